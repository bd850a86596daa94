// The default fixed-read layout generated from the unit count.
#include <gtest/gtest.h>

#include "func_hult.h"

namespace {

// Each case pins the whole layout: comma-separated items of a one-digit width, a type letter, a
// colon and a name. For jzs of 0 or below, only the unit-10 items remain, and the bit items still
// name dx21 and bj21, or dxps and bjps alone when dmps is set. With dmps, b0 goes to the ps name
// and every unit bit moves up by one.
TEST(GenerateMetaRes70A, ExactTexts) {
  struct Case {
    int jzs;
    bool dmps;
    const char* want;
  } cases[] = {
      {1, false,
       "1u:jzs,2d:sw,2d:gy10,2d:gw10,2d:hy10,2d:hw11,2d:gy21,2d:gw21,2d:hy21,2d:hw21,2u:dl10,2i:"
       "ll10,2u:dl21,2i:ll21,1b:b0=dx21,1b:b0=bj21"},
      {1, true,
       "1u:jzs,2d:sw,2d:gy10,2d:gw10,2d:hy10,2d:hw11,2d:gy21,2d:gw21,2d:hy21,2d:hw21,2u:dl10,2i:"
       "ll10,2u:dl21,2i:ll21,1b:b0=dxps|b1=dx21,1b:b0=bjps|b1=bj21"},
      {2, false,
       "1u:jzs,2d:sw,2d:hw12,2d:gy10,2d:gw10,2d:hy10,2d:hw11,2d:gy21,2d:gw21,2d:hy21,2d:hw21,2d:"
       "gy22,2d:gw22,2d:hy22,2d:hw22,2u:dl10,2i:ll10,2u:dl21,2i:ll21,2u:dl22,2i:ll22,1b:b0=dx21|"
       "b1=dx22,1b:b0=bj21|b1=bj22"},
      {2, true,
       "1u:jzs,2d:sw,2d:hw12,2d:gy10,2d:gw10,2d:hy10,2d:hw11,2d:gy21,2d:gw21,2d:hy21,2d:hw21,2d:"
       "gy22,2d:gw22,2d:hy22,2d:hw22,2u:dl10,2i:ll10,2u:dl21,2i:ll21,2u:dl22,2i:ll22,1b:b0=dxps|"
       "b1=dx21|b2=dx22,1b:b0=bjps|b1=bj21|b2=bj22"},
      {3, false,
       "1u:jzs,2d:sw,2d:hw12,2d:hw13,2d:gy10,2d:gw10,2d:hy10,2d:hw11,2d:gy21,2d:gw21,2d:hy21,2d:"
       "hw21,2d:gy22,2d:gw22,2d:hy22,2d:hw22,2d:gy23,2d:gw23,2d:hy23,2d:hw23,2u:dl10,2i:ll10,2u:"
       "dl21,2i:ll21,2u:dl22,2i:ll22,2u:dl23,2i:ll23,1b:b0=dx21|b1=dx22|b2=dx23,1b:b0=bj21|b1=bj22|"
       "b2=bj23"},
      {3, true,
       "1u:jzs,2d:sw,2d:hw12,2d:hw13,2d:gy10,2d:gw10,2d:hy10,2d:hw11,2d:gy21,2d:gw21,2d:hy21,2d:"
       "hw21,2d:gy22,2d:gw22,2d:hy22,2d:hw22,2d:gy23,2d:gw23,2d:hy23,2d:hw23,2u:dl10,2i:ll10,2u:"
       "dl21,2i:ll21,2u:dl22,2i:ll22,2u:dl23,2i:ll23,1b:b0=dxps|b1=dx21|b2=dx22|b3=dx23,1b:b0=bjps|"
       "b1=bj21|b2=bj22|b3=bj23"},
      {0, false,
       "1u:jzs,2d:sw,2d:gy10,2d:gw10,2d:hy10,2d:hw11,2u:dl10,2i:ll10,1b:b0=dx21,1b:b0=bj21"},
      {0, true,
       "1u:jzs,2d:sw,2d:gy10,2d:gw10,2d:hy10,2d:hw11,2u:dl10,2i:ll10,1b:b0=dxps,1b:b0=bjps"},
      {-3, false,
       "1u:jzs,2d:sw,2d:gy10,2d:gw10,2d:hy10,2d:hw11,2u:dl10,2i:ll10,1b:b0=dx21,1b:b0=bj21"},
  };
  // The message carries jzs only, so the two dmps cases of one count report alike.
  for (const auto& c : cases) EXPECT_EQ(GenerateMeta_Res70_A(c.jzs, c.dmps), c.want) << c.jzs;
}

// The layout covers 14 * jzs + 15 bytes: the answer length of the fixed read.
TEST(GenerateMetaRes70A, CoversTheAnswerLength) {
  for (int jzs = 0; jzs <= 12; ++jzs) {
    // dmps alternates so both bit layouts are measured. In the shown cases it changes only the bit
    // names, never a width.
    std::string meta = GenerateMeta_Res70_A(jzs, jzs % 2 == 0);
    int bytes = 0;
    size_t start = 0;
    for (;;) {
      size_t comma = meta.find(',', start);
      // The width is the single digit that opens each item. This holds for every item form the
      // generator emits here (1u, 2d, 2u, 2i, 1b).
      bytes += meta[start] - '0';
      // The last item has no comma after it, so its width is added before the loop breaks.
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // For jzs=1: 1 + 2 + 8 for four unit-10 items + 8 for four unit-21 items + 4 + 4 + 2 = 29 = 14
    // + 15. For jzs=0 the unit-21 items vanish, giving 17 rather than 15.
    EXPECT_EQ(bytes, jzs == 0 ? 17 : 14 * jzs + 15) << jzs;
  }
}

// Unit numbers are appended whole, so unit 10 gives hw110, gy210 and dl210. With dmps its bit is
// b10, since b0 is taken.
TEST(GenerateMetaRes70A, TenUnitsTakeTheWholeNumber) {
  std::string meta = GenerateMeta_Res70_A(10, true);
  for (const char* part : {"2d:hw110", "2d:gy210", "2u:dl210", "|b10=dx210"})
    EXPECT_NE(meta.find(part), std::string::npos) << part;
}

}  // namespace
