#include <memory>

#include "codec/bridge.h"
#include "pipeline/converter.h"
#include "pipeline/guard.h"
#include "pipeline/steps.h"
#include "platform/kernel/fileapi.h"

namespace {

// The folder part of a path ("." for a bare name), where the new file is
// written first so that the final move stays on one file system.
CString FolderOf(const CString& path) {
    std::u16string p(path.GetString());
    size_t slash = p.find_last_of(u'/');
    if (slash == std::u16string::npos) return CString(u".");
    if (slash == 0) return CString(u"/");
    return CString(p.substr(0, slash).c_str());
}

}  // namespace

INT SaveSquare(CString path) {
    NConvertSquareJpegImage* converter = g_pConvert;
    UINT count = 0;
    std::unique_ptr<BYTE[]> jpeg(
        EncodeDibToJpeg(converter->m_pSquare->m_pBMI, converter->m_pSquare->m_pBits, &count, converter->m_nQuality));
    if (!jpeg) return 0;

    // The destination keeps its old content until the whole new picture is
    // on disk: write a new file beside it, then move it over.
    WCHAR temp[MAX_PATH];
    if (!GetTempFileNameW(FolderOf(path), u"tavrel", 0, temp)) return 0;
    const bool written = GuardStep<bool>(false, [&] {
        CFile file;
        if (!file.Open(temp, CFile::modeCreate | CFile::modeReadWrite, nullptr)) return false;
        file.Write(jpeg.get(), count);
        file.Close();
        return true;
    });
    if (written) {
        CFileStatus existing;
        if (CFile::GetStatus(path, existing) ? ReplaceFileW(path, temp, nullptr, 0, nullptr, nullptr)
                                             : MoveFileExW(temp, path, MOVEFILE_REPLACE_EXISTING))
            return 1;
    }
    DeleteFileW(temp);
    return 0;
}
