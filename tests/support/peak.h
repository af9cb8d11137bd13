// How much memory one call adds at its peak, for the tests that hold the
// header readers' decodeBytes to what a decode really takes.
#pragma once

#include <functional>

namespace testing_support {

// How far `call` raises the process's resident peak, in bytes: measured in
// a forked child, after `warm` (a codec library's first load, say), with the
// memory earlier work left for reuse handed back first so that what the
// call touches is all new, and with the heap then kept whatever is freed,
// as a host that keeps its heap does (the most the call can cost). -1 when
// this kernel cannot reset the peak (/proc/self/clear_refs), -2 when the
// call returned false.
long long PeakGrowth(const std::function<bool()>& call, const std::function<void()>& warm = {});

}  // namespace testing_support
