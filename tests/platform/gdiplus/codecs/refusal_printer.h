// Refusals by name in test failures, rather than as a byte.
#pragma once

#include <ostream>

#include "platform/limits.h"

namespace limits {
inline void PrintTo(Refusal r, std::ostream* os) { *os << RefusalName(r); }
}  // namespace limits
