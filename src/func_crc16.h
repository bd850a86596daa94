#pragma once

#include <cstdint>

#include "bytes.h"

// CRC-16 of Modbus RTU: reflected polynomial 0xA001, initial 0xFFFF, no final XOR.
struct Crc16 {
  uint16_t crc16;
  uint8_t hi;
  uint8_t lo;
};
Crc16 Crc16_A001(ByteView dat);

// A received frame whose last two bytes carry its CRC, low byte first. hi/lo are those
// of the CRC computed over the frame without its last two bytes. A frame shorter than
// two bytes never matches (its CRC is computed over nothing).
struct CrcCheck {
  bool match;
  uint8_t hi;
  uint8_t lo;
};
CrcCheck Crc16_A001_Check(ByteView buf);
