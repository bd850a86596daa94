// The Unicode text rules: UTF-8 decoding, lower-case mapping, white space, printability,
// the trims built on them and the %q quoting.
#include <gtest/gtest.h>

#include "quote.h"
#include "unicode.h"

namespace {

// A code point as a number for failure messages (streams refuse char32_t).
uint32_t U(char32_t cp) {
  return static_cast<uint32_t>(cp);
}

std::string Utf8(char32_t cp) {
  std::string s;
  unicode::AppendUtf8(s, cp);
  return s;
}

TEST(Unicode, DecodeAcceptsWellFormedAndRefusesTheRestBytewise) {
  struct Case {
    std::string in;
    char32_t cp;
    size_t size;
    bool valid;
  } cases[] = {
      {"A", 'A', 1, true},
      {"\xC3\xA4", 0xE4, 2, true},
      {"\xE3\x80\x80", 0x3000, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC0\x80", 0xC0, 1, false},          // overlong NUL
      {"\xE0\x80\x80", 0xE0, 1, false},      // overlong
      {"\xED\xA0\x80", 0xED, 1, false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0xF4, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xF5, 1, false},
      {"\x80", 0x80, 1, false},      // stray continuation byte
      {"\xE3\x80", 0xE3, 1, false},  // cut short
      {"\xE3\x80"
       "A",
       0xE3, 1, false},  // continuation missing
  };
  for (const auto& c : cases) {
    const unicode::Rune r = unicode::DecodeAt(c.in, 0);
    EXPECT_EQ(U(r.cp), U(c.cp)) << c.in;
    EXPECT_EQ(r.size, c.size) << c.in;
    EXPECT_EQ(r.valid, c.valid) << c.in;
  }
  for (char32_t cp : {char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                      char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    const std::string s = Utf8(cp);
    const unicode::Rune r = unicode::DecodeAt(s, 0);
    EXPECT_TRUE(r.valid && r.cp == cp && r.size == s.size()) << std::hex << U(cp);
  }
}

TEST(Unicode, SimpleLowerCaseMappingAcrossScripts) {
  struct Case {
    char32_t upper, lower;
  } cases[] = {
      {'A', 'a'},         {'Z', 'z'},       {'a', 'a'}, {'@', '@'}, {0x00C4, 0x00E4},  // Ä ä
      {0x0178, 0x00FF},                                                                // Ÿ ÿ
      {0x0130, 'i'},                         // İ: simple mapping to plain i
      {0x01C5, 0x01C6},                      // ǅ (title case) ǆ
      {0x0391, 0x03B1},                      // Α α
      {0x03A3, 0x03C3},                      // Σ σ
      {0x03F4, 0x03B8},                      // ϴ θ
      {0x0401, 0x0451},                      // Ё ё
      {0x042F, 0x044F},                      // Я я
      {0x0531, 0x0561},                      // Armenian Ա ա
      {0x0556, 0x0586},                      // Armenian Ֆ ֆ
      {0x10A0, 0x2D00},                      // Georgian Ⴀ ⴀ
      {0x1E9E, 0x00DF},                      // ẞ ß
      {0x212A, 'k'},                         // Kelvin sign
      {0x2160, 0x2170},                      // Roman numeral Ⅰ ⅰ
      {0xFF21, 0xFF41},                      // full-width Ａ ａ
      {0xFF3A, 0xFF5A},                      // full-width Ｚ ｚ
      {0x10400, 0x10428},                    // Deseret
      {0x03C3, 0x03C3},                      // lower case stays
      {0x4E2D, 0x4E2D},                      // 中 has no case
      {0x0100, 0x0101},   {0x0101, 0x0101},  // alternating upper and lower
  };
  for (const auto& c : cases) {
    EXPECT_EQ(U(unicode::ToLower(c.upper)), U(c.lower)) << std::hex << U(c.upper);
  }
  EXPECT_EQ(unicode::ToLower("ÄB Σ Жж Ա ＡＢ 中"), "äb σ жж ա ａｂ 中");
  EXPECT_EQ(unicode::ToLower("A\xFF"
                             "B\xE3\x80"),
            "a\xFF"
            "b\xE3\x80");  // invalid bytes kept
}

TEST(Unicode, WhiteSpaceIsTheWhiteSpaceProperty) {
  for (char32_t cp : std::initializer_list<char32_t>{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0,
                                                     0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                                                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(unicode::IsSpace(cp)) << std::hex << U(cp);
  }
  // zero-width space, byte-order mark, Mongolian vowel separator, letters, NUL
  for (char32_t cp : std::initializer_list<char32_t>{0x200B, 0xFEFF, 0x180E, 0x1F, 0x08, 'a',
                                                     0x4E2D, 0x00, 0x2060}) {
    EXPECT_FALSE(unicode::IsSpace(cp)) << std::hex << U(cp);
  }
}

TEST(Unicode, PrintableIsLettersMarksNumbersPunctuationSymbolsAndTheAsciiSpace) {
  for (char32_t cp : {char32_t{' '}, char32_t{'~'}, char32_t{'a'}, char32_t{0xE9},
                      char32_t{0x0301} /* combining mark */, char32_t{0x4E2D}, char32_t{0x3001},
                      char32_t{0xFF01}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0x20000}}) {
    EXPECT_TRUE(unicode::IsPrint(cp)) << std::hex << U(cp);
  }
  for (char32_t cp : {char32_t{'\t'}, char32_t{0x7F}, char32_t{0x85}, char32_t{0xA0},
                      char32_t{0xAD} /* soft hyphen: format */, char32_t{0x3000}, char32_t{0x2028},
                      char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x0378} /* unassigned */,
                      char32_t{0xE000} /* private use */, char32_t{0xD800}, char32_t{0x10FFFF}}) {
    EXPECT_FALSE(unicode::IsPrint(cp)) << std::hex << U(cp);
  }
}

TEST(Unicode, TrimRemovesUnicodeWhiteSpaceButNeverInvalidBytes) {
  const std::string ideo = "\xE3\x80\x80";  // U+3000
  const std::string nbsp = "\xC2\xA0";      // U+00A0
  struct Case {
    std::string in, left, right, both;
  } cases[] = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {ideo + "2" + ideo, "2" + ideo, ideo + "2", "2"},
      {nbsp + " a b " + nbsp, "a b " + nbsp, nbsp + " a b", "a b"},
      {"\xE2\x80\x8A"
       "x\xC2\x85",
       "x\xC2\x85",
       "\xE2\x80\x8A"
       "x",
       "x"},  // U+200A, U+0085
      {"a" + ideo + "b", "a" + ideo + "b", "a" + ideo + "b", "a" + ideo + "b"},
      // a lone A0 byte, a cut-short U+3000 and a zero-width space are not white space
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
      {"\xE3\x80 x \xE3\x80", "\xE3\x80 x \xE3\x80", "\xE3\x80 x \xE3\x80", "\xE3\x80 x \xE3\x80"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::TrimLeftSpace(c.in), c.left) << c.in;
    EXPECT_EQ(unicode::TrimRightSpace(c.in), c.right) << c.in;
    EXPECT_EQ(unicode::TrimSpace(c.in), c.both) << c.in;
  }
}

TEST(Quote, EachEscapeClass) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc 1+2", R"("abc 1+2")"},
      {"中文 äé Ωж ＡＢ 😀", "\"中文 äé Ωж ＡＢ 😀\""},  // printable stays as it is
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},                            // bytes that are not UTF-8
      {"\xC0\x80", R"("\xc0\x80")"},                            // overlong form: two invalid bytes
      {"\xE3\x80", R"("\xe3\x80")"},                            // cut short
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                    // surrogate
      {"\xC2\x85\xC2\xA0\xC2\xAD", R"("\u0085\u00a0\u00ad")"},  // control, space, format
      {"a\xE3\x80\x80"
       "b",
       R"("a\u3000b")"},  // full-width space
      {"\xE2\x80\xA8\xEF\xBB\xBF", R"("\u2028\ufeff")"},
      {"\xCD\xB8", R"("\u0378")"},              // unassigned
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag: format, above U+FFFF
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},  // noncharacter
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
