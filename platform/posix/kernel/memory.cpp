#include "platform/kernel/memory.h"

#include "platform/posix/kernel/pages.h"

void FillMemory(VOID* Destination, size_t Length, BYTE Fill) { pages::Fill(Destination, Fill, Length); }
