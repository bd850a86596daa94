// The codecs and correction formulas shared by both answer decoders.
#include <gtest/gtest.h>

#include "bytes.h"
#include "func_bcd.h"
#include "func_crc16.h"
#include "func_ieee754.h"
#include "funcs.h"

namespace {

// Each nibble counts as one decimal digit, high nibble first, and a nibble above 9 counts as 0. So
// 0x1A gives 10, 0xB7 gives 7 and 0xFF 0xFF gives 0. Empty input gives 0.
TEST(DecodeBcd8421, Cases) {
  struct Case {
    Bytes in;
    int32_t want;
  } cases[] = {
      {{0x12, 0x34}, 1234},
      {{0x01, 0x59}, 159},
      {{0x1A}, 10},
      {{0xB7}, 7},
      {{0x99, 0x99}, 9999},
      {{0x00}, 0},
      {{}, 0},
      {{0xFF, 0xFF}, 0},
      // five bytes wrap in 32 bits instead of overflowing: 9999999999 mod 2^32
      {{0x99, 0x99, 0x99, 0x99, 0x99}, static_cast<int32_t>(9999999999LL % 4294967296LL)},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBcd8421(c.in), c.want) << ToHex(c.in);
}

// The empty input yields 0xFFFF, the initial register value. hi and lo are the two halves of
// crc16: 0x0A84 splits into 0x0A and 0x84.
TEST(Crc16, KnownFrames) {
  Bytes req = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  Crc16 c = Crc16_A001(req);
  EXPECT_EQ(c.crc16, 0x0A84);
  EXPECT_EQ(c.hi, 0x0A);
  EXPECT_EQ(c.lo, 0x84);

  Crc16 empty = Crc16_A001({});
  EXPECT_EQ(empty.crc16, 0xFFFF);
  EXPECT_EQ(empty.hi, 0xFF);
  EXPECT_EQ(empty.lo, 0xFF);

  // The check reads the frame's last two bytes as lo then hi, and reports them whether or not they
  // match. The swapped frame shows the same hi and lo but fails.
  Bytes good = {0x01, 0x03, 0x02, 0x00, 0x01, 0x79, 0x84};
  CrcCheck ok = Crc16_A001_Check(good);
  EXPECT_TRUE(ok.match);
  EXPECT_EQ(ok.hi, 0x84);
  EXPECT_EQ(ok.lo, 0x79);

  Bytes swapped = {0x01, 0x03, 0x02, 0x00, 0x01, 0x84, 0x79};
  CrcCheck bad = Crc16_A001_Check(swapped);
  EXPECT_FALSE(bad.match);
  EXPECT_EQ(bad.hi, 0x84);
  EXPECT_EQ(bad.lo, 0x79);

  // The request of the worked Modbus example carries its own CRC.
  EXPECT_TRUE(Crc16_A001_Check(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}).match);
  // A one-byte frame cannot hold a CRC and never matches.
  EXPECT_FALSE(Crc16_A001_Check(Bytes{0x01}).match);
}

// Items are split at commas and applied left to right; an item not opening with + - * / does
// nothing. An unparsable operand counts as 0, so "+abc" keeps 5, "*abc" gives 0 and "/abc" keeps
// 5, like the zero divisor. An operand out of 32-bit range saturates, so "-99999999999" subtracts
// 2147483647. Results wrap: 2147483647+1 gives INT32_MIN, and 65536*65536 gives 0.
TEST(Calc, FormulaTable) {
  struct Case {
    int32_t x;
    const char* formula;
    int32_t want;
  } cases[] = {
      {1234, "/10", 123},
      {-7, "/2", -3},
      {5, "+3,*2", 16},
      {5, "-3", 2},
      {5, "*-2", -10},
      {5, "/-1", -5},
      {5, "x3", 5},
      {5, "+abc", 5},
      {5, "*abc", 0},
      {5, "*", 0},
      {5, "*10 ", 0},
      {5, "+3, +4", 8},
      // items are not trimmed, Unicode white space neither
      {5, "*10\xE3\x80\x80", 0},
      {5, "+3,\xE3\x80\x80+4", 8},
      {5, "+\u00A04", 5},
      {5, "", 5},
      {5, "+3,", 8},
      {5, ",,+3", 8},
      {2147483647, "+1", -2147483648},
      {0, "+99999999999", 2147483647},
      {0, "-99999999999", -2147483647},
      {0, "+-99999999999", -2147483648},
      {-2147483647 - 1, "/-1", -2147483647 - 1},
      {-2147483647 - 1, "*-1", -2147483647 - 1},
      {65536, "*65536", 0},
      {5, "+", 5},
      {5, "+-", 5},
      // a zero divisor leaves the value unchanged
      {5, "/0", 5},
      {5, "/", 5},
      {5, "/abc", 5},
  };
  // The message shows the input value and formula so the failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(calc(c.x, c.formula), c.want) << c.x << " " << c.formula;
}

// The result is a new reversed vector; the argument is left as it was.
TEST(ReverseBytes, LeavesInputAlone) {
  Bytes in = {1, 2, 3};
  EXPECT_EQ(ReverseBytes(in), (Bytes{3, 2, 1}));
  EXPECT_EQ(in, (Bytes{1, 2, 3}));
  EXPECT_EQ(ReverseBytes(Bytes{7}), Bytes{7});
  EXPECT_EQ(ReverseBytes(Bytes{}), Bytes{});
}

// Letters compare under one-to-one simple case mapping of UTF-8 characters. "İ" matches "i" and
// the Kelvin sign matches "k", but "ß" never matches the two letters "ss". Bytes that are not
// UTF-8 are compared unchanged, and different lengths in characters never match.
TEST(EqualIgnorecase, Cases) {
  struct Case {
    const char* s1;
    const char* s2;
    bool want;
  } cases[] = {
      {"feef", "FEEF", true},
      {"feef", "FeEf", true},
      {"feef", "fee", false},
      {"fee", "feef", false},
      {"", "", true},
      {"ÄÖ Ÿ Ǆ", "äö ÿ ǆ", true},      // Latin
      {"ΩΠ ΣΑ ϴ", "ωπ σα θ", true},    // Greek
      {"Жж Ё Ѡ Ӑ", "жж ё ѡ ӑ", true},  // Cyrillic
      {"ԱԲ Ֆ", "աբ ֆ", true},          // Armenian
      {"ＦＥＥＦ", "ｆｅｅｆ", true},  // full-width Latin
      {"ＦＥＥＦ", "feef", false},     // full-width is not ASCII
      {"İ", "i", true},                // simple mapping: one character
      {"\xE2\x84\xAA", "k", true},     // Kelvin sign
      {"ß", "ss", false},              // no full case folding
      {"Σ", "ς", false},               // final sigma is a letter of its own
      {"\xff", "\xfe", false},
      {"a\xff", "A\xff", true},  // bytes that are not UTF-8 compare as they are
      {"\xC3", "\xC3\x84", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualIgnorecase(c.s1, c.s2), c.want) << c.s1 << " " << c.s2;
}

// The four bytes are read big-endian: 0x41480000 is 12.5. Saturation truncates toward zero, maps
// NaN to 0, and clamps values beyond int32 to INT32_MIN or INT32_MAX.
TEST(Ieee754, DecodeAndSaturate) {
  EXPECT_FLOAT_EQ(Decode_ieee754_32(Bytes{0x41, 0x48, 0x00, 0x00}), 12.5f);
  EXPECT_FLOAT_EQ(Decode_ieee754_32(Bytes{0xC2, 0xC8, 0x00, 0x00}), -100.0f);
  EXPECT_EQ(FloatToInt32Saturated(12.5f), 12);
  EXPECT_EQ(FloatToInt32Saturated(-12.9f), -12);
  EXPECT_EQ(FloatToInt32Saturated(Decode_ieee754_32(Bytes{0x7F, 0xC0, 0x00, 0x00})), 0);  // NaN
  EXPECT_EQ(FloatToInt32Saturated(Decode_ieee754_32(Bytes{0x7F, 0x80, 0x00, 0x00})),
            2147483647);  // +inf
  EXPECT_EQ(FloatToInt32Saturated(-1e20f), -2147483647 - 1);
  EXPECT_EQ(FloatToInt32Saturated(3e9f), 2147483647);
}

// HexPrefixDecode keeps only the leading run of whole valid hex pairs, stopping at a bad pair or a
// lone trailing digit. "0z03" gives nothing because its first pair is already bad.
TEST(Hex, EncodeAndDecode) {
  EXPECT_EQ(ToHex(Bytes{0x01, 0xAB, 0xFF}), "01abff");
  EXPECT_EQ(ToHex(Bytes{}), "");
  EXPECT_EQ(HexPrefixDecode("010300000002C40B"),
            (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0xC4, 0x0B}));
  EXPECT_EQ(HexPrefixDecode("0103zz"), (Bytes{0x01, 0x03}));
  EXPECT_EQ(HexPrefixDecode("0103a"), (Bytes{0x01, 0x03}));
  EXPECT_EQ(HexPrefixDecode("0z03"), Bytes{});
}

// The expected text matches each byte XORed with the key, written as two lowercase hex digits: 's'
// is 0x73, and 0x73 ^ 0x5A = 0x29. Decryption accepts either letter case.
TEST(SimpleDecrypt, RoundTripAndErrors) {
  EXPECT_EQ(SimpleEncrypt("secret", 0x5A), "293f39283f2e");
  DecryptResult r = SimpleDecrypt("293f39283f2e", 0x5A);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.text, "secret");
  EXPECT_EQ(SimpleDecrypt("293F39283F2E", 0x5A).text, "secret");
  EXPECT_TRUE(SimpleDecrypt("abc", 0x5A).err);  // odd length
  EXPECT_TRUE(SimpleDecrypt("zz", 0x5A).err);   // not hex
  EXPECT_FALSE(SimpleDecrypt("", 0x5A).err);    // empty decodes to empty
}

}  // namespace
