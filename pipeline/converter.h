// The converter: the state one conversion's steps work on, reached through
// the module-wide g_pConvert.
#pragma once

#include "dib/dib.h"
#include "platform/afx/afx.h"

class NConvertSquareJpegImage : public CObject {
    DECLARE_DYNAMIC(NConvertSquareJpegImage)
public:
    NConvertSquareJpegImage() = default;
    ~NConvertSquareJpegImage() override;

    ULONG_PTR m_gdiplusToken = 0;
    NDib* m_pClone = nullptr;
    NDib* m_pTemp = nullptr;
    NDib* m_pSquare = nullptr;
    INT m_nSquareSize = 500;
    INT m_nQuality = 90;
};

extern NConvertSquareJpegImage* g_pConvert;

// Deletes the bitmaps in the three slots, in slot order, and empties them.
void ReleaseImages(NConvertSquareJpegImage* converter);
