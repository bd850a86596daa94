/*
 * Computes the Modbus RTU CRC-16 bit by bit and checks received frames against their trailing two
 * CRC bytes.
 */
#include "func_crc16.h"

Crc16 Crc16_A001(ByteView dat) {
  uint16_t reg = 0xFFFF;
  for (uint8_t b : dat) {
    reg ^= b;
    for (int i = 0; i < 8; ++i) {
      reg = (reg & 1) ? static_cast<uint16_t>((reg >> 1) ^ 0xA001) : static_cast<uint16_t>(reg >> 1);
    }
  }
  return {reg, static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg & 0xFF)};
}

CrcCheck Crc16_A001_Check(ByteView buf) {
  if (buf.size() < 2) {
    Crc16 c = Crc16_A001({});
    return {false, c.hi, c.lo};
  }
  Crc16 c = Crc16_A001(buf.first(buf.size() - 2));
  // The frame stores the low byte before the high byte, so lo is compared at size - 2 and hi at
  // size - 1.
  bool match = buf[buf.size() - 1] == c.hi && buf[buf.size() - 2] == c.lo;
  return {match, c.hi, c.lo};
}
