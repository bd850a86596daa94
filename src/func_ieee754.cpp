/*
 * Decodes big-endian single-precision floats and converts them into saturated 32-bit integers.
 */
#include "func_ieee754.h"

#include <bit>
#include <cmath>
#include <limits>

float Decode_ieee754_32(ByteView b) {
  if (b.size() < 4) return 0.0f;
  uint32_t bits = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return std::bit_cast<float>(bits);
}

int32_t FloatToInt32Saturated(float f) {
  if (std::isnan(f)) return 0;
  // Compared in double, where 2147483647 is exact; as a float it would round to 2^31.
  double d = std::trunc(static_cast<double>(f));
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}
