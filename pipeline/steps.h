// The steps of one conversion, in the order the driver runs them. Each works
// on the converter g_pConvert designates and shows no message of its own.
#pragma once

#include "platform/afx/afx.h"

// Reads and decodes the source file: a new bitmap the caller owns, or null.
HBITMAP LoadSourceBitmap(CString path);
// Copies the bitmap into a new 24-bit NDib in m_pClone.
INT MakeClone(HBITMAP bitmap);
// The white square canvas with the picture centred, in m_pTemp.
INT MakeTemp();
// The output square of side m_nSquareSize, in m_pSquare.
INT MakeSquare();
// Encodes m_pSquare as JPEG and writes it to the destination.
INT SaveSquare(CString path);

// The longest side a square canvas can have: its 24-bit pixels must stay
// within the canvas limit (shared/limits.h).
INT MaxCanvasSide();
