#pragma once

#include <cstdint>

#include "bytes.h"

// 8-4-2-1 BCD, most significant byte first; a nibble above 9 counts as 0.
// Empty input gives 0; from five bytes on the 32-bit value wraps.
int32_t DecodeBcd8421(ByteView buf);
