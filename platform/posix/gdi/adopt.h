// For the imaging stand-in: a DIB section over pixel memory that already
// holds the picture, so a decoded picture becomes a bitmap without a copy.
#pragma once

#include "platform/gdi/wingdi.h"

namespace gdi {

// Takes over `bits`, a block of `bytes` from pages::Allocate laid out as
// `info` describes (24 or 32 bits, BI_RGB, either row order): the section
// frees it, and a refusal (null) frees it at once.
HBITMAP CreateSectionOver(const BITMAPINFO* info, BYTE* bits, size_t bytes);

}  // namespace gdi
