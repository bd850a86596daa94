// The command line: accepted forms, the stop rules and every refusal.
#include <gtest/gtest.h>

#include "flags.h"

namespace {

// The exact usage text every refusal must end with. It names the program "./vesktx-1001" because
// that is the first argument Argv puts in front, so the two must change together.
const std::string kUsage =
    "Usage of ./vesktx-1001:\n"
    "  -temp string\n"
    "    \t创建ini配置模板文件\n"
    "  -v\t查看程序版本号\n";

// Builds a whole argument vector from the words after the program name. The name inserted first is
// the one the expected usage text repeats.
std::vector<std::string> Argv(std::vector<std::string> args) {
  args.insert(args.begin(), "./vesktx-1001");
  return args;
}

// Each case must be accepted: no exit status, nothing on stderr, and the given temp and v. For
// example, {"-v=0", "--v"} ends true because the later bare flag sets v again.
TEST(ParseFlags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string temp;
    bool v;
  } cases[] = {
      {{}, "", false},
      {{"-v"}, "", true},
      {{"--v"}, "", true},
      {{"-v=true"}, "", true},
      {{"-v=T"}, "", true},
      {{"-v=1"}, "", true},
      {{"-v", "-v=False"}, "", false},  // the last value wins
      {{"-v=0", "--v"}, "", true},
      {{"-temp", "t.ini"}, "t.ini", false},
      {{"--temp", "t.ini"}, "t.ini", false},
      {{"-temp=t.ini"}, "t.ini", false},
      {{"-temp="}, "", false},
      {{"-temp=a=b"}, "a=b", false},
      {{"-temp", "-v"}, "-v", false},  // -temp takes the next argument, whatever it is
      {{"-temp=a", "-temp", "b"}, "b", false},
      {{"-v", "-temp", "t.ini"}, "t.ini", true},
      // The examination stops at the first non-option, at a lone "-" and after "--".
      {{"extra", "-v"}, "", false},
      {{"-", "-v"}, "", false},
      {{"--", "-v"}, "", false},
      {{"-v", "extra", "-x"}, "", true},
      {{"-temp", "t.ini", "--", "-bad"}, "t.ini", false},
  };
  // The printed argument list makes a failing case identifiable among the many run by one loop.
  for (const auto& c : cases) {
    FlagResult r = ParseFlags(Argv(c.args));
    std::string where = ::testing::PrintToString(c.args);
    // An empty exitStatus is how an accepted command line is told apart from a refusal.
    EXPECT_FALSE(r.exitStatus) << where;
    EXPECT_EQ(r.stderrText, "") << where;
    EXPECT_EQ(r.temp, c.temp) << where;
    EXPECT_EQ(r.v, c.v) << where;
  }
}

// Every refusal ends with status 2. Its stderr is the error line and a newline followed by the
// usage text, or the usage text alone for a help request.
TEST(ParseFlags, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the error line; empty for a help request
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-V"}, "flag provided but not defined: -V"},  // names are case-sensitive
      {{"-Temp", "a"}, "flag provided but not defined: -Temp"},
      {{"-v", "-temp"}, "flag needs an argument: -temp"},
      {{"--temp"}, "flag needs an argument: -temp"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"-v=a\"b"}, "invalid boolean value \"a\\\"b\" for -v: parse error"},
      // the word is quoted like every %q: invisible and invalid bytes escaped
      {{"-v=是\t\x01\x7f"}, "invalid boolean value \"是\\t\\x01\\x7f\" for -v: parse error"},
      {{"-v=\xff\xe3\x80"}, "invalid boolean value \"\\xff\\xe3\\x80\" for -v: parse error"},
      {{"-v=1\xe3\x80\x80"}, "invalid boolean value \"1\\u3000\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-help=1"}, ""},
      {{"-v", "-h", "-x"}, ""},  // the first refused argument decides
  };
  for (const auto& c : cases) {
    FlagResult r = ParseFlags(Argv(c.args));
    std::string where = ::testing::PrintToString(c.args);
    // This is an ASSERT because the next line dereferences exitStatus. A failure here leaves the
    // whole test, so later cases go unreported.
    ASSERT_TRUE(r.exitStatus) << where;
    EXPECT_EQ(*r.exitStatus, 2) << where;
    // For {"-x"} the expected stderr is "flag provided but not defined: -x\n" followed by kUsage.
    // For {"-h"}, whose line is empty, it is kUsage alone.
    EXPECT_EQ(r.stderrText, (c.line.empty() ? "" : c.line + "\n") + kUsage) << where;
  }
}

// The usage names the program exactly as given, full path included, not reduced to its base name.
TEST(FlagUsage, NamesTheProgramAsInvoked) {
  EXPECT_EQ(FlagUsage("/opt/st/vesktx-7"),
            "Usage of /opt/st/vesktx-7:\n  -temp string\n    \t创建ini配置模板文件\n"
            "  -v\t查看程序版本号\n");
}

}  // namespace
