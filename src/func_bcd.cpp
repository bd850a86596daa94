#include "func_bcd.h"

int32_t DecodeBcd8421(ByteView buf) {
  uint32_t v = 0;  // unsigned so that a long input wraps instead of overflowing
  for (uint8_t b : buf) {
    uint32_t hi = b >> 4, lo = b & 0x0F;
    if (hi > 9) hi = 0;
    if (lo > 9) lo = 0;
    v = v * 100u + hi * 10u + lo;
  }
  return static_cast<int32_t>(v);
}
