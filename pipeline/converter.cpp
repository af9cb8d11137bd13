#include "pipeline/converter.h"

#include "platform/gdiplus/gdiplus.h"

IMPLEMENT_DYNAMIC(NConvertSquareJpegImage, CObject)

NConvertSquareJpegImage* g_pConvert = nullptr;

namespace {
void DeleteSlot(NDib*& slot) {
    if (slot) {
        delete slot;
        slot = nullptr;
    }
}
}  // namespace

NConvertSquareJpegImage::~NConvertSquareJpegImage() {
    // The imaging library goes first; the bitmaps do not need it.
    if (m_gdiplusToken != 0) Gdiplus::GdiplusShutdown(m_gdiplusToken);
    DeleteSlot(m_pClone);
    DeleteSlot(m_pTemp);
    DeleteSlot(m_pSquare);
}

void ReleaseImages(NConvertSquareJpegImage* converter) {
    DeleteSlot(converter->m_pClone);
    DeleteSlot(converter->m_pTemp);
    DeleteSlot(converter->m_pSquare);
}
