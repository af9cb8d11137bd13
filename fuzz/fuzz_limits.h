// The limits every fuzz target runs under, set before its first input.
#pragma once

#include "shared/limits.h"

namespace fuzzing {

inline void UseFuzzingLimits() {
    limits::Limits l = limits::kDefaultLimits;
    // Keeps a run under libFuzzer's 1 GiB memory limit, as codec fuzzers do.
    l.maxPixels = uint64_t(1) << 24;
    // The canvas grows with the square of the longer side, past what the
    // pixel limit bounds: 128 MiB keeps it within the same budget.
    l.maxCanvasBytes = uint64_t(1) << 27;
    limits::Set(l);
}

}  // namespace fuzzing
