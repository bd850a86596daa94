#pragma once

#include <string>

// The default fixed-read layout for jzs units; dmps selects the variant whose bit
// fields name bit 0 dxps/bjps and bit N unit N. For jzs >= 1 it covers 14*jzs+15 bytes.
std::string GenerateMeta_Res70_A(int jzs, bool dmps);
