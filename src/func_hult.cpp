/*
 * Generates the default Res70 layout text by expanding per-unit templates, in which a placeholder
 * digit of each field name is replaced by the unit number.
 */
#include "func_hult.h"

#include <fmt/format.h>

namespace {

// The template with every occurrence of one digit replaced by the unit number.
std::string WithUnit(std::string tmpl, char digit, int n) {
  const std::string num = std::to_string(n);
  std::string out;
  for (char c : tmpl) {
    if (c == digit) {
      out += num;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// One bit field: "1b:b0=<prefix>ps|b1=<prefix>21|..." or "1b:b0=<prefix>21|b1=<prefix>22|...".
std::string BitField(const std::string& prefix, int jzs, bool dmps) {
  std::string out;
  if (dmps) {
    out = "1b:b0=" + prefix + "ps";
    // With dmps, WithUnit changes both "1"s, so unit 2 gives "|b2=dx22". Without dmps, unit n + 1
    // goes to bit n, so jzs=1 yields only "1b:b0=dx21" and jzs=0 still yields that one field.
    for (int n = 1; n <= jzs; ++n) out += WithUnit("|b1=" + prefix + "21", '1', n);
  } else {
    out = "1b:b0=" + prefix + "21";
    for (int n = 1; n <= jzs - 1; ++n) out += fmt::format("|b{}={}2{}", n, prefix, n + 1);
  }
  return out;
}

}  // namespace

std::string GenerateMeta_Res70_A(int jzs, bool dmps) {
  std::string s = "1u:jzs,2d:sw";
  for (int n = 2; n <= jzs; ++n) s += fmt::format(",2d:hw1{}", n);
  s += ",2d:gy10,2d:gw10,2d:hy10,2d:hw11";
  for (int n = 1; n <= jzs; ++n) s += WithUnit(",2d:gy21,2d:gw21,2d:hy21,2d:hw21", '1', n);
  s += ",2u:dl10,2i:ll10";
  for (int n = 1; n <= jzs; ++n) s += WithUnit(",2u:dl20,2i:ll20", '0', n);
  s += ',';
  s += BitField("dx", jzs, dmps);
  s += ',';
  s += BitField("bj", jzs, dmps);
  return s;
}
