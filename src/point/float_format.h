#pragma once

#include <string>

namespace zx {

// Shortest decimal text that reads back as the same double, in positional notation (no
// exponent): 1 -> "1", 1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001", -0 -> "-0",
// NaN -> "NaN", infinities -> "inf" / "-inf". Appends to `out`.
void append_float(std::string& out, double value);

}  // namespace zx
