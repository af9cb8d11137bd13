#include <memory>

#include "codec/bridge.h"
#include "pipeline/converter.h"
#include "pipeline/guard.h"
#include "pipeline/steps.h"
#include "shared/limits.h"

HBITMAP LoadSourceBitmap(CString path) {
    CFileStatus status;
    if (!CFile::GetStatus(path, status)) return nullptr;
    // Folders, pipes and devices are no picture files; refusing them here
    // also keeps a conversion from ever waiting on a pipe.
    if (status.m_attribute & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return nullptr;
    const ULONGLONG size = status.m_size;
    if ((size >> 32) != 0 || (size & 0xFFFFFFFFu) > limits::kMaxSourceBytes) return nullptr;

    return GuardStep<HBITMAP>(nullptr, [&]() -> HBITMAP {
        CFile file;
        const UINT bytes = UINT(size & 0xFFFFFFFFu);
        std::unique_ptr<BYTE[]> buffer(new BYTE[bytes ? bytes : 1]);
        UINT count = 0;
        if (file.Open(path, CFile::modeRead | CFile::typeBinary, nullptr) == TRUE) {
            count = file.Read(buffer.get(), bytes);
            file.Close();
        }
        // A picture whose canvas could never be made is refused before its
        // pixels cost anything.
        return DecodeImageBytes(buffer.get(), count, UINT(MaxCanvasSide()));
    });
}

INT MakeClone(HBITMAP bitmap) {
    NConvertSquareJpegImage* converter = g_pConvert;
    if (converter->m_pClone) {
        delete converter->m_pClone;
        converter->m_pClone = nullptr;
    }
    converter->m_pClone = new NDib;
    if (!converter->m_pClone) return 0;
    return converter->m_pClone->CopyFromBitmap(bitmap) ? 1 : 0;
}
