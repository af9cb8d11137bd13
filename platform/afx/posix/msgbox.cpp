#include <unistd.h>

#include <string>

#include "platform/afx/afx.h"
#include "shared/utf.h"
#include "platform/posix/seam/seam.h"
#include "platform/user/winuser.h"


// No window system here: a box becomes one line on standard error, and the
// caller goes on as if OK was pressed.
int AfxMessageBox(LPCWSTR lpszText, UINT, UINT) {
#if SEAM_ACTIVE
    if (seam::RecordingMessageBoxes()) {
        seam::AddMessageBox(lpszText);
        return IDOK;
    }
#endif
    std::string line = "Tavrel: " + utf::EscapeControls(Utf16ToUtf8Lossy(lpszText)) + "\n";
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
