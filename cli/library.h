// The library as the host sees it: its three conversion calls, found at run
// time, and the small text helpers both modes share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "Tavrel.h"

namespace tavrel_cli {

// The signatures are the public header's: it is the one statement of them.
struct Library {
    decltype(&::InitConvertSquareJpegImage) init = nullptr;
    decltype(&::ConvertSquareJpegImage) convert = nullptr;
    decltype(&::ExitConvertSquareJpegImage) exit = nullptr;
};

// Loads libTavrel.so.1 (then libTavrel.so) from beside the executable, else
// from the library search path. On failure `error` says why.
bool LoadTavrel(Library& library, std::string& error);

// A codec library the library needs: libjpeg and libspng are linked into it,
// the others it opens by their run-time names at the first picture that
// needs them.
struct CodecLibrary {
    const char* name;
    const char* soname;
    const char* format;  // the pictures it reads; null when every conversion needs it
};
extern const CodecLibrary kCodecLibraries[7];

// Whether the loader can open the library here (opened and closed again);
// else `error` is the loader's own message.
bool CanOpen(const char* soname, std::string& error);

// One line per codec library: its name, its run-time name, and "found" or
// "not found: " with the loader's message (what --version shows).
void PrintCodecLibraries(std::FILE* out);

// A file name's bytes as the library takes them: UTF-8 to UTF-16 (surrogate
// pairs above U+FFFF), each byte that is not part of a UTF-8 sequence as a
// lone U+DC80..U+DCFF (Python's surrogateescape). Every name converts;
// false only on a NUL byte.
bool Utf8ToUtf16(const std::string& in, std::u16string& out);

// The name as the library's message boxes show it: UTF-8, with U+FFFD for
// each byte that is not.
std::string DisplayName(const std::string& name);

// A number with its thousands grouped by commas, as the messages and the
// help give the library's limits: 10485760 is "10,485,760".
std::string Grouped(uint64_t n);

// "larger than 10,485,760 bytes, the library's limit", from the limit itself.
std::string OverSourceLimit();

// A decimal integer in [min, max], nothing else around it.
bool ParseInteger(const char* text, long long min, long long max, long long& value);

}  // namespace tavrel_cli
