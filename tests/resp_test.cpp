// The RESP2 codec: command encoding and the incremental reply reader.
#include "resp.h"

#include <gtest/gtest.h>
#include <algorithm>

#include <string>
#include <vector>

namespace {

using resp::Reader;
using resp::Reply;
using resp::Type;

Reply Simple(std::string s) {
  return {Type::kSimple, std::move(s), 0, {}};
}
Reply Err(std::string s) {
  return {Type::kError, std::move(s), 0, {}};
}
Reply Int(int64_t v) {
  return {Type::kInteger, "", v, {}};
}
Reply Bulk(std::string s) {
  return {Type::kBulk, std::move(s), 0, {}};
}
Reply Nil() {
  return {};
}
Reply Array(std::vector<Reply> e) {
  return {Type::kArray, "", 0, std::move(e)};
}

TEST(RespEncode, ArraysOfBulkStrings) {
  EXPECT_EQ(resp::Encode({"set", "S:k", "v", "ex", "10"}),
            "*5\r\n$3\r\nset\r\n$3\r\nS:k\r\n$1\r\nv\r\n$2\r\nex\r\n$2\r\n10\r\n");
  EXPECT_EQ(resp::Encode({}), "*0\r\n");
  // Empty arguments and arbitrary bytes (CRLF, NUL, UTF-8) go byte for byte.
  std::vector<std::string> args = {"", std::string("a\r\n\0b", 5), "温度"};
  static constexpr char kWant[] = "*3\r\n$0\r\n\r\n$5\r\na\r\n\0b\r\n$6\r\n温度\r\n";
  EXPECT_EQ(resp::Encode(args), std::string(kWant, sizeof kWant - 1));
}

struct GoodCase {
  std::string wire;
  Reply want;
};

const std::vector<GoodCase>& GoodCases() {
  static const std::vector<GoodCase> cases = {
      {"+OK\r\n", Simple("OK")},
      {"+\r\n", Simple("")},
      {"-ERR unknown command\r\n", Err("ERR unknown command")},
      {":0\r\n", Int(0)},
      {":-42\r\n", Int(-42)},
      {":9223372036854775807\r\n", Int(INT64_MAX)},
      {":-9223372036854775808\r\n", Int(INT64_MIN)},
      {"$5\r\nhello\r\n", Bulk("hello")},
      {"$0\r\n\r\n", Bulk("")},
      {"$4\r\na\r\nb\r\n", Bulk("a\r\nb")},  // CRLF inside a bulk string is data
      {"$-1\r\n", Nil()},
      {"*-1\r\n", Nil()},
      {"*0\r\n", Array({})},
      {"*3\r\n$8\r\npmessage\r\n$1\r\np\r\n:1\r\n", Array({Bulk("pmessage"), Bulk("p"), Int(1)})},
      {"*2\r\n*2\r\n+a\r\n$-1\r\n*-1\r\n", Array({Array({Simple("a"), Nil()}), Nil()})},
      {"*1\r\n*1\r\n*1\r\n*0\r\n", Array({Array({Array({Array({})})})})},
  };
  return cases;
}

TEST(RespReader, GoodRepliesWhole) {
  for (const auto& c : GoodCases()) {
    Reader r;
    r.Feed(c.wire);
    Reply got;
    std::string err;
    ASSERT_EQ(r.Next(&got, &err), Reader::Status::kReply) << c.wire << err;
    EXPECT_EQ(got, c.want) << c.wire;
    EXPECT_EQ(r.Buffered(), 0u) << c.wire;
    EXPECT_EQ(r.Next(&got, &err), Reader::Status::kNeedMore) << c.wire;
  }
}

// Every reply split at every byte boundary: "need more" until the last byte arrives.
TEST(RespReader, GoodRepliesSplitAtEveryByte) {
  for (const auto& c : GoodCases()) {
    for (size_t cut = 0; cut <= c.wire.size(); ++cut) {
      Reader r;
      Reply got;
      std::string err;
      r.Feed(std::string_view(c.wire).substr(0, cut));
      if (cut < c.wire.size()) {
        ASSERT_EQ(r.Next(&got, &err), Reader::Status::kNeedMore) << c.wire << " cut " << cut;
      }
      r.Feed(std::string_view(c.wire).substr(cut));
      ASSERT_EQ(r.Next(&got, &err), Reader::Status::kReply) << c.wire << " cut " << cut;
      EXPECT_EQ(got, c.want) << c.wire << " cut " << cut;
    }
  }
}

// All replies back to back, fed one byte at a time, come out in order.
TEST(RespReader, StreamFedByteByByte) {
  std::string stream;
  for (const auto& c : GoodCases()) stream += c.wire;
  Reader r;
  std::vector<Reply> got;
  for (char ch : stream) {
    r.Feed(std::string_view(&ch, 1));
    Reply reply;
    std::string err;
    while (r.Next(&reply, &err) == Reader::Status::kReply) got.push_back(reply);
  }
  ASSERT_EQ(got.size(), GoodCases().size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], GoodCases()[i].want) << i;
}

TEST(RespReader, BadInputIsAFinalProtocolError) {
  const std::string longLine = "+" + std::string(Reader::kMaxLineLength + 10, 'x');
  const std::string deep = [] {
    std::string s;
    for (int i = 0; i <= Reader::kMaxDepth; ++i) s += "*1\r\n";
    return s + ":1\r\n";
  }();
  const std::vector<std::string> cases = {
      "?x\r\n",                     // unknown type byte
      "\r\n",                       // no type byte at all
      ":\r\n",                      // empty integer
      ":12a\r\n",                   // trailing junk
      ":+5\r\n",                    // sign that Redis never sends
      ":99999999999999999999\r\n",  // beyond 64 bits
      "$-2\r\n",                    // negative length other than -1
      "$abc\r\n",                   // length not a number
      "$3\r\nabcde\r\n",            // bulk longer than announced
      "$3\r\nab\r\n\r\n",           // CRLF not where the length says
      "$999999999999\r\n",          // beyond the bulk limit
      "*-5\r\n",                    // negative count other than -1
      "*x\r\n",                     // count not a number
      "*2\r\n:1\r\n?\r\n",          // bad element inside an array
      longLine,                     // no CRLF within the line limit
      deep,                         // arrays nested beyond the limit
  };
  for (const auto& wire : cases) {
    Reader r;
    r.Feed(wire);
    Reply got;
    std::string err;
    ASSERT_EQ(r.Next(&got, &err), Reader::Status::kProtocolError) << wire.substr(0, 40);
    EXPECT_FALSE(err.empty());
    // The error stays: no later bytes can make the stream good again.
    r.Feed("+OK\r\n");
    std::string again;
    EXPECT_EQ(r.Next(&got, &again), Reader::Status::kProtocolError);
    EXPECT_EQ(again, err);
  }
}

// Bad input split at every byte boundary: never a reply, and the error once the
// offending byte is there.
TEST(RespReader, BadInputSplitAtEveryByte) {
  const std::vector<std::string> cases = {"*2\r\n:1\r\n?\r\n", "$3\r\nabcde\r\n", ":12a\r\n"};
  for (const auto& wire : cases) {
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
      Reader r;
      Reply got;
      std::string err;
      r.Feed(std::string_view(wire).substr(0, cut));
      EXPECT_NE(r.Next(&got, &err), Reader::Status::kReply) << wire << " cut " << cut;
      r.Feed(std::string_view(wire).substr(cut));
      EXPECT_EQ(r.Next(&got, &err), Reader::Status::kProtocolError) << wire << " cut " << cut;
    }
  }
}

TEST(RespReader, HugeAnnouncedArrayDoesNotAllocateUpFront) {
  Reader r;
  r.Feed("*4000000000\r\n:1\r\n");
  Reply got;
  std::string err;
  EXPECT_EQ(r.Next(&got, &err), Reader::Status::kNeedMore);
}

// A reader with a bound of its own refuses a longer bulk string from its header alone,
// before any of its bytes arrive.
TEST(RespReader, OwnBulkBoundRefusesLongerStrings) {
  Reader r(8);
  r.Feed("$8\r\n12345678\r\n$9\r\n");
  Reply got;
  std::string err;
  ASSERT_EQ(r.Next(&got, &err), Reader::Status::kReply);
  EXPECT_EQ(got.str, "12345678");
  EXPECT_EQ(r.Next(&got, &err), Reader::Status::kProtocolError);
  EXPECT_EQ(err, "Protocol error, bulk string too long");
}

// A reader that discards longer bulk strings hands each on as an empty one marked
// oversized, holds none of its bytes, and goes on with the stream, however the bytes are
// cut into pieces (the whole wire, then every cut in two, then byte by byte).
TEST(RespReader, DiscardedOversizedBulkKeepsTheStream) {
  const std::string big(300, 'x');
  const std::string wire =
      "*4\r\n$8\r\npmessage\r\n$1\r\np\r\n$1\r\nc\r\n$300\r\n" + big + "\r\n+OK\r\n$3\r\nabc\r\n";
  auto expect = [&](const std::vector<std::string_view>& pieces, const std::string& how) {
    Reader r(16, true);
    std::vector<Reply> got;
    size_t mostBuffered = 0;
    for (const std::string_view piece : pieces) {
      r.Feed(piece);
      mostBuffered = std::max(mostBuffered, r.Buffered());
      Reply reply;
      std::string err;
      Reader::Status st;
      while ((st = r.Next(&reply, &err)) == Reader::Status::kReply) got.push_back(reply);
      ASSERT_EQ(st, Reader::Status::kNeedMore) << how << ": " << err;
    }
    ASSERT_EQ(got.size(), 3u) << how;
    ASSERT_EQ(got[0].elements.size(), 4u) << how;
    EXPECT_EQ(got[0].elements[2].str, "c") << how;
    EXPECT_TRUE(got[0].elements[3].oversized) << how;
    EXPECT_EQ(got[0].elements[3].type, resp::Type::kBulk) << how;
    EXPECT_EQ(got[0].elements[3].str, "") << how;
    EXPECT_FALSE(got[0].elements[2].oversized) << how;
    EXPECT_EQ(got[1].str, "OK") << how;
    EXPECT_EQ(got[2].str, "abc") << how;
    if (pieces.size() > 2) {
      EXPECT_LT(mostBuffered, 64u) << how << ": the big string was held";
    }
  };
  expect({wire}, "whole");
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    expect({std::string_view(wire).substr(0, cut), std::string_view(wire).substr(cut)},
           "cut at " + std::to_string(cut));
  }
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < wire.size(); ++i) bytes.push_back(std::string_view(wire).substr(i, 1));
  expect(bytes, "byte by byte");
}

}  // namespace
