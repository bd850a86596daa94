// The JSON form of the real-time record sent to UDP receivers.
#include <gtest/gtest.h>

#include "json.h"

namespace {

TEST(JsonString, EscapeTable) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"串口连接失败", "\"串口连接失败\""},
      {"€😀", "\"€😀\""},
      {"\x7f/", "\"\x7f/\""},
      // every byte that is not part of valid UTF-8 becomes \ufffd
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe4\xb8"
       "x",
       R"("\ufffd\ufffdx")"},  // cut short by an ASCII byte
  };
  // A fresh empty out per case means the expected text includes the surrounding quotes
  // AppendJsonString adds.
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonRecord, SortedKeysAndNumbers) {
  EXPECT_EQ(EncodeJson(Record{}), "{}");
  Record r{{"fzdm", std::string("10&01")}, {"com", std::string("COM3")},
           {"TX70", std::string("70=01")}, {"jzs", int32_t{2}},
           {"ll10", int32_t{-20}},         {"bj21", int32_t{1}}};
  EXPECT_EQ(EncodeJson(r),
            R"({"TX70":"70=01","bj21":1,"com":"COM3","fzdm":"10\u002601","jzs":2,"ll10":-20})");
}

// By bytes, é (lead byte 0xC3) sorts after "z".
TEST(JsonRecord, KeysInByteOrderBeyondAscii) {
  Record r{{"\xc3\xa9", int32_t{1}}, {"z", int32_t{2}}, {"A", int32_t{3}}};
  EXPECT_EQ(EncodeJson(r), "{\"A\":3,\"z\":2,\"\xc3\xa9\":1}");
}

// A string-to-string map encodes with the same key order and escaping.
TEST(JsonRecord, ErrorMap) {
  std::map<std::string, std::string> errs{{"tx_open", "串口连接失败"}, {"tx70", "a\"b"}};
  EXPECT_EQ(EncodeJson(errs), "{\"tx70\":\"a\\\"b\",\"tx_open\":\"串口连接失败\"}");
}

}  // namespace
