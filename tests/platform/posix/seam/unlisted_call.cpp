// Must not compile: SEAM_FAILS names a call that points.def does not list
// (tests/CMakeLists.txt expects the compiler to say so).
#include "platform/posix/seam/seam.h"

bool Listed() { return SEAM_FAILS("CreateDIBSection"); }
bool Unlisted() { return SEAM_FAILS("CreateDibSection"); }
