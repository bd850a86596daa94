// The command-line pieces every fleet-side program shares: one table of accepted and
// refused forms each, and the first line of a URL file.
#include "program_head.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

TEST(ProgramHead, OptionWords) {
  const struct {
    const char* word;
    const char* name;
    const char* inlineValue;  // nullptr: none
  } cases[] = {
      {"--listen=127.0.0.1:1", "--listen", "127.0.0.1:1"},
      {"--listen=", "--listen", ""},
      {"--a=b=c", "--a", "b=c"},
      {"--listen", "--listen", nullptr},
      {"-x=1", "-x=1", nullptr},  // only long options take an inline value
      {"redis://u:p@h", "redis://u:p@h", nullptr},
  };
  for (const auto& c : cases) {
    const tools::OptionWord w = tools::SplitOptionWord(c.word);
    EXPECT_EQ(w.name, c.name) << c.word;
    EXPECT_EQ(w.inlineValue.has_value(), c.inlineValue != nullptr) << c.word;
    // The text is compared only when both sides have a value; a mismatch in whether one is present
    // is already reported by the check above.
    if (c.inlineValue && w.inlineValue) {
      EXPECT_EQ(*w.inlineValue, c.inlineValue) << c.word;
    }
  }
}

TEST(ProgramHead, WholeNumbersAndListenAddresses) {
  // n starts at -7 so the check after the loop can show that no refused text wrote to it.
  int n = -7;
  // Within the range 1 to 100, these cover the bounds, fractions, exponents, spaces on either
  // side, a sign, hex and a value beyond 32 bits.
  for (const char* refused :
       {"", "0", "101", "1.5", "1e2", " 5", "5 ", "+5", "0x10", "99999999999"}) {
    EXPECT_FALSE(tools::ParseWholeNumber(refused, 1, 100, &n)) << refused;
  }
  EXPECT_EQ(n, -7);  // untouched by a refusal
  EXPECT_TRUE(tools::ParseWholeNumber("100", 1, 100, &n));
  EXPECT_EQ(n, 100);

  const struct {
    const char* text;
    bool hostOptional;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:8480", false, true, "127.0.0.1", 8480},
      {"[::1]:0", false, true, "::1", 0},
      {"8480", true, true, "keep", 8480},
      {"8480", false, false, "", 0},
      {"::1:8480", false, false, "", 0},  // IPv6 without brackets is ambiguous
      {"h:65536", false, false, "", 0},
      {"h:-1", false, false, "", 0},
      {":80", false, false, "", 0},
      {"[::1]8480", false, false, "", 0},
  };
  for (const auto& c : cases) {
    // The outputs are preset so the "8480" case with hostOptional can show that a port alone
    // leaves the host as "keep".
    std::string host = "keep";
    uint16_t port = 1;
    EXPECT_EQ(tools::ParseHostPort(c.text, c.hostOptional, &host, &port), c.ok) << c.text;
    // Outputs are checked only for accepted texts; what a refusal leaves in them is not checked.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST(ProgramHead, FirstLineOfFileIsTrimmed) {
  const std::string file =
      (std::filesystem::temp_directory_path() / "vesktx-program-head-test").string();
  {
    std::ofstream out(file, std::ios::binary);
    // Leading blanks and the trailing CR must both be trimmed, and the second line must be
    // ignored.
    out << " \t redis://h:6379 \r\nsecond line\n";
  }
  std::string line = "old";
  ASSERT_TRUE(tools::FirstLineOfFile(file, &line));
  EXPECT_EQ(line, "redis://h:6379");
  std::remove(file.c_str());
  // Once the file is removed, reading it must fail.
  EXPECT_FALSE(tools::FirstLineOfFile(file, &line));
}

}  // namespace
