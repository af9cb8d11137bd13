#include "platform/afx/afx.h"
#include "shared/utf.h"

bool Utf16ToUtf8(LPCWSTR text, std::string& out) { return utf::Utf16ToBytes(text, out); }

bool Utf8ToUtf16(const std::string& name, std::basic_string<WCHAR>& out) { return utf::BytesToUtf16(name, out); }

std::string Utf16ToUtf8Lossy(LPCWSTR text) { return utf::Utf16ToUtf8Lossy(text); }
