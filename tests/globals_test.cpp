// Station code and file-name splitting from the executable's path; the date-time text.
#include <gtest/gtest.h>

#include "globals.h"

namespace {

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
