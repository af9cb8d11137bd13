// Live-object counters the platform keeps under the test seam. Objects kept
// in the platform's handle tables stay reachable, so the leak detector cannot
// see them: a conversion must bring every counter back to where it started.
#pragma once

#include <array>

#include "platform/posix/seam/seam.h"

namespace fuzzing {

using Counts = std::array<long, 6>;

inline Counts LiveObjects() {
    return {seam::Counter("gdi.objects"),  seam::Counter("gdi.dcs"),    seam::Counter("gdiplus.images"),
            seam::Counter("gdiplus.allocations"), seam::Counter("ole.streams"), seam::Counter("heap.blocks")};
}

}  // namespace fuzzing
