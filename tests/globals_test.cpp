// Station code and file-name splitting from the executable's path; the date-time text.
#include <gtest/gtest.h>

#include "globals.h"
#include "platform/platform.h"

namespace {

// The extension starts at the last dot of the last path element. A dot in a directory does not
// count, and a name that starts with its only dot, such as ".hidden", is all extension.
TEST(FilenameSplit, Cases) {
  struct Case {
    const char* file;
    FileParts want;
  } cases[] = {
      {"/opt/st/vesktx-1001", {"/opt/st/", "vesktx-1001", ""}},
      {"/opt/st/vesktx-1001.exe", {"/opt/st/", "vesktx-1001", ".exe"}},
      {"/opt/st/pump.old.exe", {"/opt/st/", "pump.old", ".exe"}},
      {"/opt/st/pump.old", {"/opt/st/", "pump", ".old"}},
      {"/opt/st.d/vesktx", {"/opt/st.d/", "vesktx", ""}},
      {"vesktx.exe", {"", "vesktx", ".exe"}},
      {".hidden", {"", "", ".hidden"}},
      {"", {"", "", ""}},
  };
  for (const auto& c : cases) {
    FileParts p = FilenameSplit(c.file);
    EXPECT_EQ(p.dir, c.want.dir) << c.file;
    EXPECT_EQ(p.base, c.want.base) << c.file;
    EXPECT_EQ(p.ext, c.want.ext) << c.file;
  }
}

// Where the backslash separates path elements (Windows), both separators count; elsewhere a
// backslash is an ordinary character of a name.
TEST(FilenameSplit, Backslashes) {
  // Decided at run time from the platform's separator list, so each case holds two expectations.
  const bool windows = platform::PathSeparators().find('\\') != std::string_view::npos;
  struct Case {
    const char* file;
    FileParts onWindows, elsewhere;
  } cases[] = {
      {"C:\\st\\vesktx-1001.exe",
       {"C:\\st\\", "vesktx-1001", ".exe"},
       {"", "C:\\st\\vesktx-1001", ".exe"}},
      {"C:/st\\sub/vesktx-1001.exe",
       {"C:/st\\sub/", "vesktx-1001", ".exe"},
       {"C:/st\\sub/", "vesktx-1001", ".exe"}},
      {"D:\\st.d/x\\vesktx", {"D:\\st.d/x\\", "vesktx", ""}, {"D:\\st.d/", "x\\vesktx", ""}},
      {"\\\\server\\share\\热站-7.exe",
       {"\\\\server\\share\\", "热站-7", ".exe"},
       {"", "\\\\server\\share\\热站-7", ".exe"}},
  };
  for (const auto& c : cases) {
    // Elsewhere only '/' splits. For "D:\\st.d/x\\vesktx" that gives the dir "D:\\st.d/" and the
    // base "x\\vesktx".
    const FileParts& want = windows ? c.onWindows : c.elsewhere;
    FileParts p = FilenameSplit(c.file);
    EXPECT_EQ(p.dir, want.dir) << c.file;
    EXPECT_EQ(p.base, want.base) << c.file;
    EXPECT_EQ(p.ext, want.ext) << c.file;
  }
  // The station code of an installed copy comes from the base name only.
  EXPECT_EQ(StationCodeFrom(FilenameSplit("C:\\st-2\\vesktx-1001.exe").base, "host"),
            windows ? "1001" : "2\\vesktx-1001");
}

// The code is the text after the first hyphen ("a-b-c" gives "b-c"). No hyphen, or one at the very
// start, gives the fallback, while a trailing hyphen gives an empty code.
TEST(StationCodeFrom, Cases) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"vesktx-1001", "1001"}, {"a-b-c", "b-c"}, {"ab-cde", "cde"}, {"box-ex", "ex"}, {"x-", ""},
      {"vesktx", "host"},      {"-9", "host"},   {"", "host"},
  };
  for (const auto& c : cases) EXPECT_EQ(StationCodeFrom(c.base, "host"), c.want) << c.base;
}

// Only the length and separator positions of the YYYY-MM-DD HH:MM:SS shape are checked; the digits
// are not.
TEST(DateTimeText, FormatsLocalTime) {
  std::string t = DateTimeText(std::chrono::system_clock::now());
  ASSERT_EQ(t.size(), 19u) << t;
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[7], '-');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[13], ':');
  EXPECT_EQ(t[16], ':');
}

}  // namespace
