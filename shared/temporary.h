// The name of the library's temporary file: a save writes the new picture
// to .tav-PID-HEX.tmp beside the file it replaces, then renames it over that
// file, so a process killed mid-save leaves one. The library makes the name
// and its host knows a leftover by it: both take the form from here.
// Pure code on any character type, with no allocation (a signal handler
// reads names).
#pragma once

#include <cstddef>
#include <cstdint>

namespace temporary {

inline constexpr char kPrefix[] = ".tav-";
inline constexpr char kSuffix[] = ".tmp";
// The unique part is a 32-bit number: at most 8 hex digits.
inline constexpr int kMaxUniqueDigits = 8;
// The longest name, with its terminating zero: the prefix, a 32-bit PID in
// decimal, "-", the unique part, the suffix.
inline constexpr size_t kMaxNameChars = sizeof kPrefix - 1 + 10 + 1 + kMaxUniqueDigits + sizeof kSuffix - 1 + 1;

namespace detail {

template <class Char>
Char* Put(Char* out, const char* text) {
    while (*text) *out++ = Char(*text++);
    return out;
}

template <class Char>
Char* PutNumber(Char* out, uint32_t value, uint32_t base) {
    char reversed[10];
    int n = 0;
    do {
        reversed[n++] = "0123456789ABCDEF"[value % base];
        value /= base;
    } while (value);
    while (n > 0) *out++ = Char(reversed[--n]);
    return out;
}

}  // namespace detail

// Writes the terminated name of process `pid`'s file `unique` (not 0) into
// `out`, which holds kMaxNameChars; the characters written before the zero.
template <class Char>
size_t FormatName(Char* out, uint32_t pid, uint32_t unique) {
    Char* at = detail::Put(out, kPrefix);
    at = detail::PutNumber(at, pid, 10);
    *at++ = Char('-');
    at = detail::PutNumber(at, unique, 16);
    at = detail::Put(at, kSuffix);
    *at = Char(0);
    return size_t(at - out);
}

// The PID in a name of exactly the form FormatName writes (decimal PID and
// uppercase hex, each without leading zeros, the PID no larger than an int
// holds); 0 for any other name.
template <class Char>
uint32_t Owner(const Char* name) {
    for (const char* p = kPrefix; *p; ++p, ++name)
        if (*name != Char(*p)) return 0;
    if (*name < Char('1') || *name > Char('9')) return 0;
    uint64_t pid = 0;
    for (; *name >= Char('0') && *name <= Char('9'); ++name) {
        pid = pid * 10 + uint64_t(*name - Char('0'));
        if (pid > 0x7FFFFFFF) return 0;
    }
    if (*name++ != Char('-')) return 0;
    const Char* hex = name;
    if (*name == Char('0')) return 0;
    while ((*name >= Char('0') && *name <= Char('9')) || (*name >= Char('A') && *name <= Char('F'))) ++name;
    if (name == hex || name - hex > kMaxUniqueDigits) return 0;
    for (const char* p = kSuffix; *p; ++p, ++name)
        if (*name != Char(*p)) return 0;
    return *name == Char(0) ? uint32_t(pid) : 0;
}

}  // namespace temporary
