#include "point/float_format.h"

#include <charconv>
#include <cmath>

namespace zx {

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+21", then laid out
  // positionally.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[32];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  // to_chars does not terminate its output: read the exponent up to `end`.
  int exponent = 0;
  bool negative_exponent = false;
  for (++p; p < end; ++p) {
    if (*p == '-') negative_exponent = true;
    else if (*p >= '0' && *p <= '9') exponent = exponent * 10 + (*p - '0');
  }
  if (negative_exponent) exponent = -exponent;
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, n);
  } else if (exponent >= n - 1) {
    out.append(digits, n);
    out.append(static_cast<size_t>(exponent - (n - 1)), '0');
  } else {
    out.append(digits, exponent + 1);
    out += '.';
    out.append(digits + exponent + 1, n - exponent - 1);
  }
}

}  // namespace zx
