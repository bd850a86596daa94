#pragma once

#include <cstdint>

#include "bytes.h"

// IEEE-754 single precision from four bytes, most significant byte first.
// Fewer than four bytes give 0.
float Decode_ieee754_32(ByteView b);

// Truncation toward zero into 32 bits; NaN gives 0, values outside the range saturate.
int32_t FloatToInt32Saturated(float f);
