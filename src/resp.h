// RESP2, the wire format of Redis, without any I/O: commands go out as arrays of bulk
// strings; replies come back as simple strings, errors, integers, bulk strings and arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace resp {

enum class Type { kSimple, kError, kInteger, kBulk, kNil, kArray };

// One reply. kNil stands for both the null bulk string ($-1) and the null array (*-1).
struct Reply {
  Type type = Type::kNil;
  std::string str;              // kSimple, kError, kBulk
  int64_t integer = 0;          // kInteger
  std::vector<Reply> elements;  // kArray
  // kBulk from a reader that discards oversized bulk strings: this one was longer than its
  // bound, and str is empty (its bytes were dropped as they arrived).
  bool oversized = false;

  bool operator==(const Reply&) const = default;
};

// "*<n>\r\n" then "$<len>\r\n<bytes>\r\n" per argument; arguments go byte for byte.
std::string Encode(std::span<const std::string> args);
std::string Encode(std::initializer_list<std::string_view> args);

// Incremental reader in the manner of hiredis: feed bytes as they arrive, then take
// replies one by one. A protocol error is final: the stream cannot be resynchronised.
class Reader {
 public:
  // Limits that keep a broken or hostile peer from making us allocate without bound.
  static constexpr int64_t kMaxBulkLength = 512LL * 1024 * 1024;  // what Redis itself allows
  static constexpr int64_t kMaxArrayLength = 1LL << 32;
  static constexpr size_t kMaxLineLength = 64 * 1024;  // a header or simple line, without CRLF
  static constexpr int kMaxDepth = 32;                 // nesting of arrays

  enum class Status { kReply, kNeedMore, kProtocolError };

  Reader() = default;
  // A reader that refuses bulk strings longer than maxBulkLength (at most kMaxBulkLength):
  // for a user that wants no reply held whole beyond its own bound.
  // With discardOversized such a bulk string is no error: it comes as an empty one marked
  // oversized, its bytes dropped as they arrive (never held), and the stream goes on.
  explicit Reader(int64_t maxBulkLength, bool discardOversized = false)
      : maxBulkLength_(maxBulkLength), discardOversized_(discardOversized) {}

  void Feed(std::string_view bytes);

  // kReply fills *out; kNeedMore: the buffered bytes hold no whole reply yet;
  // kProtocolError fills *err (and stays so for every later call).
  Status Next(Reply* out, std::string* err);

  // Bytes fed but not yet taken as replies.
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  enum class Parse { kDone, kIncomplete, kBad };
  Parse ParseOne(size_t* pos, int depth, Reply* out);
  Parse ReadLine(size_t* pos, std::string_view* line);
  Parse ReadLength(size_t* pos, int64_t* n);

  int64_t maxBulkLength_ = kMaxBulkLength;
  bool discardOversized_ = false;
  size_t skip_ = 0;  // bytes of a discarded bulk string still to come (and be dropped)
  std::string buf_;
  size_t pos_ = 0;
  // The buffer's size below which the reply in progress cannot be whole: the end of the
  // bulk string the last parse stopped in (0: unknown). Until it has arrived nothing is
  // parsed again, so a reply of megabytes fed 16 KiB at a time is walked a few times, not
  // once per piece (each walk copies the bulk strings already whole).
  size_t need_ = 0;
  std::optional<std::string> error_;
};

}  // namespace resp
