#include <unistd.h>

#include <string>

#include "platform/afx/afx.h"
#include "platform/seam/seam.h"

namespace {

// One box must stay one line, whatever a path in it holds: control
// characters (U+0000 to U+001F, U+007F) are shown as \n, \r, \t or \xHH
// (two lowercase hex digits), and the backslash as \\, so that the text can
// be read back exactly. They are all single bytes in UTF-8.
std::string EscapeControls(const std::string& text) {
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

}  // namespace

// No window system here: a box becomes one line on standard error, and the
// caller goes on as if OK was pressed.
int AfxMessageBox(LPCWSTR lpszText, UINT, UINT) {
#if SEAM_ACTIVE
    if (seam::RecordingMessageBoxes()) {
        seam::AddMessageBox(lpszText);
        return IDOK;
    }
#endif
    std::string line = "Tavrel: " + EscapeControls(Utf16ToUtf8Lossy(lpszText)) + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= size_t(n);
    }
    return IDOK;
}
