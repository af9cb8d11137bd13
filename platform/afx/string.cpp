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
        // A host holds a name byte that was not UTF-8 as U+DC80..U+DCFF:
        // it goes back to the file system as that byte.
        if (*p >= 0xDC80 && *p <= 0xDCFF) {
            out += char(*p++ - 0xDC00);
            continue;
        }
        char32_t c;
        if (!Next(p, c)) {
            out.clear();
            return false;
        }
        Append(out, c);
    }
    return true;
}

bool Utf8ToUtf16(const std::string& name, std::basic_string<WCHAR>& out) {
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = p + name.size();
    while (p < end) {
        char32_t c = *p;
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (c == 0) return false;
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
            out += char16_t(0xDC00 + *p++);  // a byte that is not UTF-8
            continue;
        }
        p += extra + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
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
