// The largest integer a JavaScript number holds exactly.
#pragma once

#include <cstdint>

namespace zx {

// 2^53 - 1: 64-bit integers within ±kMaxSafeInteger reach JavaScript as numbers, others as BigInt.
inline constexpr int64_t kMaxSafeInteger = 9007199254740991;

}  // namespace zx
