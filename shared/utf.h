// UTF-8 and UTF-16 for file names, shared by the library and its host: a
// name's bytes travel as UTF-16, each byte that is not part of a UTF-8
// sequence as a lone U+DC80..U+DCFF (as Python's surrogateescape does it),
// so that every Linux name converts and comes back as the same bytes; and
// the one-line form of a message text, which the host shows as the library does.
#pragma once

#include <string>

namespace utf {

inline void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// A name's bytes as UTF-16 (surrogate pairs above U+FFFF). False only on a
// NUL byte, which no name holds.
template <class Char>
bool BytesToUtf16(const std::string& name, std::basic_string<Char>& out) {
    out.clear();
    out.reserve(name.size());
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = p + name.size();
    while (p < end) {
        if (*p == 0) return false;
        char32_t c = *p;
        const int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        bool ok = extra >= 0 && end - p > extra;
        if (ok && extra > 0) {
            c &= 0x3Fu >> extra;
            for (int i = 1; i <= extra && ok; ++i) {
                ok = (p[i] & 0xC0) == 0x80;
                c = (c << 6) | (p[i] & 0x3F);
            }
            static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
            ok = ok && c >= kMin[extra] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
        }
        if (!ok) {
            out += Char(0xDC00 + *p++);  // a byte that is not UTF-8
            continue;
        }
        p += extra + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += Char(0xD800 + (c >> 10));
            out += Char(0xDC00 + (c & 0x3FF));
        } else {
            out += Char(c);
        }
    }
    return true;
}

// Decodes one code point of a NUL-terminated UTF-16 text and steps past it;
// false on a lone surrogate (p then past it too).
template <class Char>
bool NextCodePoint(const Char*& p, char32_t& c) {
    const char16_t u = char16_t(*p++);
    if (u >= 0xD800 && u <= 0xDBFF) {
        const char16_t v = char16_t(*p);
        if (v < 0xDC00 || v > 0xDFFF) return false;
        ++p;
        c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(v) - 0xDC00);
        return true;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    c = u;
    return true;
}

// The inverse of BytesToUtf16 for a NUL-terminated text: a name's bytes,
// U+DC80..U+DCFF going back to the file system as the byte it stands for.
// False (out empty) on a null text or any other lone surrogate, which no
// name's bytes give.
template <class Char>
bool Utf16ToBytes(const Char* text, std::string& out) {
    out.clear();
    if (!text) return false;
    for (const Char* p = text; *p;) {
        if (*p >= 0xDC80 && *p <= 0xDCFF) {
            out += char(*p++ - 0xDC00);
            continue;
        }
        char32_t c;
        if (!NextCodePoint(p, c)) {
            out.clear();
            return false;
        }
        AppendUtf8(out, c);
    }
    return true;
}

// For display only: UTF-8 with every lone surrogate (a name byte that was
// not UTF-8 among them) shown as U+FFFD; empty for a null text.
template <class Char>
std::string Utf16ToUtf8Lossy(const Char* text) {
    std::string out;
    if (!text) return out;
    for (const Char* p = text; *p;) {
        char32_t c;
        if (!NextCodePoint(p, c)) c = 0xFFFD;
        AppendUtf8(out, c);
    }
    return out;
}

// One box must stay one line, whatever a path in it holds: control
// characters (U+0000 to U+001F, U+007F) are shown as \n, \r, \t or \xHH
// (two lowercase hex digits), and the backslash as \\, so that the text can
// be read back exactly. They are all single bytes in UTF-8.
inline std::string EscapeControls(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace utf
