#include "platform/kernel/fileapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/afx/afx.h"
#include "platform/seam/seam.h"

namespace {

bool ToWide(const std::string& utf8, LPWSTR out, size_t capacity) {
    std::u16string wide;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = utf8[i];
        char32_t cp;
        int n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
        else if ((c >> 3) == 30) { cp = c & 0x07; n = 4; }
        else return false;
        if (i + n > utf8.size()) return false;
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            wide += char16_t(0xD800 + (cp >> 10));
            wide += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            wide += char16_t(cp);
        }
    }
    if (wide.size() + 1 > capacity) return false;
    for (size_t i = 0; i < wide.size(); ++i) out[i] = wide[i];
    out[wide.size()] = 0;
    return true;
}

}  // namespace

UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT, LPWSTR lpTempFileName) {
    std::string dir, prefix;
    if (!lpTempFileName || !Utf16ToUtf8(lpPathName, dir) || !Utf16ToUtf8(lpPrefixString ? lpPrefixString : u"", prefix))
        return 0;
    if (SEAM_FAILS("GetTempFileNameW")) return 0;
    if (dir.empty()) dir = ".";
    if (dir.back() != '/') dir += '/';
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        UINT unique = (rd() & 0x7FFFFFFF) | 1;
        std::string name = dir + "." + prefix + std::to_string(unique) + ".tmp";
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return 0;
        }
        ::close(fd);
        if (!ToWide(name, lpTempFileName, MAX_PATH)) {
            ::unlink(name.c_str());
            return 0;
        }
        return unique;
    }
    return 0;
}

BOOL ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName, LPCWSTR, DWORD, LPVOID, LPVOID) {
    std::string replaced, replacement;
    if (!Utf16ToUtf8(lpReplacedFileName, replaced) || !Utf16ToUtf8(lpReplacementFileName, replacement)) return FALSE;
    if (SEAM_FAILS("ReplaceFileW")) return FALSE;
    char* real = ::realpath(replaced.c_str(), nullptr);
    if (!real) return FALSE;
    std::string target(real);
    std::free(real);
    struct stat st;
    if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return FALSE;
    if (::chmod(replacement.c_str(), st.st_mode & 07777) != 0) return FALSE;
    return ::rename(replacement.c_str(), target.c_str()) == 0;
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    std::string from, to;
    if (!Utf16ToUtf8(lpExistingFileName, from) || !Utf16ToUtf8(lpNewFileName, to)) return FALSE;
    if (SEAM_FAILS("MoveFileExW")) return FALSE;
    if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) {
        // link() fails when the name exists, which is what a plain move wants.
        if (::link(from.c_str(), to.c_str()) != 0) return FALSE;
        ::unlink(from.c_str());
        return TRUE;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
    std::string path;
    if (!Utf16ToUtf8(lpFileName, path)) return FALSE;
    return ::unlink(path.c_str()) == 0;
}
