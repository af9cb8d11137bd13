#include "platform/afx/afx.h"

namespace {

void Append(std::string& out, char32_t c) {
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

// Decodes one code point; false on a lone surrogate.
bool Next(LPCWSTR& p, char32_t& c) {
    char16_t u = *p++;
    if (u >= 0xD800 && u <= 0xDBFF) {
        char16_t v = *p;
        if (v < 0xDC00 || v > 0xDFFF) return false;
        ++p;
        c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(v) - 0xDC00);
        return true;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    c = u;
    return true;
}

}  // namespace

bool Utf16ToUtf8(LPCWSTR text, std::string& out) {
    out.clear();
    if (!text) return false;
    for (LPCWSTR p = text; *p;) {
        char32_t c;
        if (!Next(p, c)) {
            out.clear();
            return false;
        }
        Append(out, c);
    }
    return true;
}

std::string Utf16ToUtf8Lossy(LPCWSTR text) {
    std::string out;
    if (!text) return out;
    for (LPCWSTR p = text; *p;) {
        char32_t c;
        if (!Next(p, c)) c = 0xFFFD;
        Append(out, c);
    }
    return out;
}
