// The library as the host sees it: its three conversion calls, found at run
// time, and the small text helpers both modes share.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel_cli {

struct Library {
    int (*init)(void) = nullptr;
    int (*convert)(const char16_t*, const char16_t*, int32_t) = nullptr;
    void (*exit)(void) = nullptr;
};

// Loads libTavrel.so.1 (then libTavrel.so) from beside the executable, else
// from the library search path. On failure `error` says why.
bool LoadTavrel(Library& library, std::string& error);

// Strict UTF-8 to UTF-16 (surrogate pairs above U+FFFF); false on malformed input.
bool Utf8ToUtf16(const std::string& in, std::u16string& out);

// A decimal integer in [min, max], nothing else around it.
bool ParseInteger(const char* text, long long min, long long max, long long& value);

}  // namespace tavrel_cli
