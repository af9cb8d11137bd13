#include <cmath>
#include <cstdint>
#include <cstring>

#include "pipeline/converter.h"
#include "pipeline/steps.h"
#include "platform/kernel/memory.h"
#include "shared/dibstride.h"
#include "shared/limits.h"

namespace {

// Paints white every byte of a bottom-up 24-bit canvas outside the w x h
// rectangle at (x, y) from its top left, which the caller fills next. The
// bands above and below are whole rows, filled in one call each, so the
// platform can give them white pages it already has.
void FillWhiteAround(NDib* canvas, INT x, INT y, INT w, INT h) {
    const BITMAPINFOHEADER& d = canvas->m_pBMI->bmiHeader;
    const size_t stride = size_t(DibStride(d));
    BYTE* bits = canvas->m_pBits;
    const INT first = d.biHeight - h - y;  // lowest stored row of the rectangle
    FillMemory(bits, size_t(first) * stride, 0xFF);
    const size_t left = size_t(x) * 3;
    const size_t right = size_t(x + w) * 3;
    for (INT row = first; row < first + h; ++row) {
        BYTE* line = bits + size_t(row) * stride;
        std::memset(line, 0xFF, left);
        std::memset(line + right, 0xFF, stride - right);
    }
    FillMemory(bits + size_t(first + h) * stride, size_t(y) * stride, 0xFF);
}

// Replaces a slot with a new side x side bitmap, or leaves it empty. White
// except for the rectangle `keep` (x, y, w, h), whose pixels the caller paints.
NDib* NewWhiteSquare(NDib*& slot, INT side, const INT* keep = nullptr) {
    if (slot) {
        delete slot;
        slot = nullptr;
    }
    if (side > MaxCanvasSide()) return nullptr;
    slot = new NDib;
    if (!slot) return nullptr;
    if (!slot->Create(side, side)) {
        delete slot;
        slot = nullptr;
        return nullptr;
    }
    if (keep)
        FillWhiteAround(slot, keep[0], keep[1], keep[2], keep[3]);
    else
        std::memset(slot->m_pBits, 0xFF, size_t(slot->ImageSize()));
    return slot;
}

}  // namespace

INT MaxCanvasSide() {
    const uint64_t maxBytes = limits::Current().maxCanvasBytes;
    auto bytes = [](uint64_t side) { return DibStride(uint64_t(24), side) * side; };
    // About the square root of a third of the bytes; rows are padded to 4.
    uint64_t side = uint64_t(std::sqrt(double(maxBytes) / 3.0)) + 2;
    while (bytes(side) > maxBytes) --side;
    return INT(side);
}

INT MakeTemp() {
    NConvertSquareJpegImage* converter = g_pConvert;
    if (converter->m_pTemp) {
        delete converter->m_pTemp;
        converter->m_pTemp = nullptr;
    }
    const INT w = converter->m_pClone->m_pBMI->bmiHeader.biWidth;
    const INT h = converter->m_pClone->m_pBMI->bmiHeader.biHeight;
    INT side, x = 0, y = 0;
    if (w < h) {
        side = h;
        x = (side - w) / 2;
    } else if (w == h) {
        side = h;
    } else {
        side = w;
        y = (side - h) / 2;
    }
    // The picture covers its own rectangle: only the bands beside it need white.
    const INT keep[4] = {x, y, w, h};
    NDib* canvas = NewWhiteSquare(converter->m_pTemp, side, keep);
    if (!canvas) return 0;
    return PasteDib(converter->m_pClone, canvas, x, y);
}

INT MakeSquare() {
    NConvertSquareJpegImage* converter = g_pConvert;
    const INT T = converter->m_nSquareSize;
    NDib* square = NewWhiteSquare(converter->m_pSquare, T);
    if (!square) return 0;

    NDib* canvas = converter->m_pTemp;
    const INT Ws = canvas->m_pBMI->bmiHeader.biWidth;
    if (Ws < T) {
        const INT d = (T - Ws) / 2;
        PasteDib(canvas, square, d, d);
    } else if (Ws == T) {
        PasteDib(canvas, square, 0, 0);
    } else {
        CDC display;
        display.Attach(CreateDCW(TEXT("DISPLAY"), nullptr, nullptr, nullptr));
        CDC memory;
        memory.Attach(CreateCompatibleDC(display.m_hDC));
        CGdiObject* previous = memory.SelectObject(square);
        // A reduction that did not happen would leave a blank square: fail instead.
        const BOOL drawn = previous && canvas->Stretch(memory.m_hDC, T, T, Ws, Ws);
        memory.SelectObject(previous);
        if (!drawn) {
            delete converter->m_pSquare;
            converter->m_pSquare = nullptr;
            return 0;
        }
    }
    return 1;
}
