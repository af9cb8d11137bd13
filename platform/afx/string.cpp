#include "platform/afx/afx.h"
#include "platform/kernel/utf.h"

namespace {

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
        utf::AppendUtf8(out, c);
    }
    return true;
}

bool Utf8ToUtf16(const std::string& name, std::basic_string<WCHAR>& out) { return utf::BytesToUtf16(name, out); }

std::string Utf16ToUtf8Lossy(LPCWSTR text) {
    std::string out;
    if (!text) return out;
    for (LPCWSTR p = text; *p;) {
        char32_t c;
        if (!Next(p, c)) c = 0xFFFD;
        utf::AppendUtf8(out, c);
    }
    return out;
}
