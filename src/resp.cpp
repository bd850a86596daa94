/*
 * Encodes commands into RESP and decodes replies from a byte stream that arrives in pieces. Feed
 * appends bytes to buf_, and Next parses one reply starting at pos_ through the recursive
 * ParseOne, which reads headers with ReadLine and ReadLength. A parse that runs out of bytes
 * leaves pos_ where it was, so the next call starts that reply again from its first byte. need_
 * spares reparsing until an awaited bulk string can be whole, and skip_ lets Feed drop the tail of
 * a discarded bulk string before it is buffered.
 */
#include "resp.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace resp {

namespace {

// For "abc" this appends "$3\r\nabc\r\n"; the length counts bytes, so binary arguments pass
// unchanged.
void AppendBulk(std::string* out, std::string_view arg) {
  *out += fmt::format("${}\r\n", arg.size());
  out->append(arg);
  *out += "\r\n";
}

// Strict decimal: optional '-', then digits only, within 64 bits.
bool ParseInt64(std::string_view text, int64_t* out) {
  // "-1" and "42" pass; "+5", "4 2", empty text and values beyond 64 bits do not.
  if (text.empty() || text[0] == '+') return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

std::string Encode(std::span<const std::string> args) {
  // For example, {"get","k"} becomes "*2\r\n$3\r\nget\r\n$1\r\nk\r\n".
  std::string out = fmt::format("*{}\r\n", args.size());
  for (const auto& a : args) AppendBulk(&out, a);
  return out;
}

std::string Encode(std::initializer_list<std::string_view> args) {
  std::string out = fmt::format("*{}\r\n", args.size());
  for (auto a : args) AppendBulk(&out, a);
  return out;
}

namespace {
constexpr char kOversizedMarker = '\0';
}  // namespace

void Reader::Feed(std::string_view bytes) {
  // Bytes still owed by a discarded bulk string are dropped first. With skip_ at 100 and 40 bytes
  // arriving, all 40 go and skip_ becomes 60.
  const size_t dropped = std::min(skip_, bytes.size());
  skip_ -= dropped;
  bytes.remove_prefix(dropped);
  // Drop what earlier replies consumed before the buffer grows further.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    // Compacting only once half the buffer is consumed keeps erasures infrequent. need_ is an
    // offset into buf_, so it shifts down with pos_.
    buf_.erase(0, pos_);
    need_ = need_ > pos_ ? need_ - pos_ : 0;
    pos_ = 0;
  }
  buf_.append(bytes);
}

Reader::Status Reader::Next(Reply* out, std::string* err) {
  if (error_) {
    *err = *error_;
    return Status::kProtocolError;
  }
  if (buf_.size() < need_) return Status::kNeedMore;
  // Cleared so that a parse stopping elsewhere can set its own threshold.
  need_ = 0;
  size_t pos = pos_;
  Reply reply;
  // The parse works on a copy of the position; pos_ advances only when a reply is whole.
  switch (ParseOne(&pos, 0, &reply)) {
    case Parse::kDone:
      pos_ = pos;
      *out = std::move(reply);
      return Status::kReply;
    case Parse::kIncomplete:
      return Status::kNeedMore;
    case Parse::kBad:
      break;
  }
  *err = *error_;
  return Status::kProtocolError;
}

// A line ends at the first CRLF; a line longer than kMaxLineLength is a protocol error.
Reader::Parse Reader::ReadLine(size_t* pos, std::string_view* line) {
  std::string_view rest(buf_.data() + *pos, buf_.size() - *pos);
  size_t crlf = rest.find("\r\n");
  if (crlf == std::string_view::npos) {
    // One byte over the limit is allowed, since a trailing '\r' may be the first half of a CRLF.
    if (rest.size() > kMaxLineLength + 1) {
      error_ = "Protocol error, line too long";
      return Parse::kBad;
    }
    return Parse::kIncomplete;
  }
  if (crlf > kMaxLineLength) {
    error_ = "Protocol error, line too long";
    return Parse::kBad;
  }
  *line = rest.substr(0, crlf);
  *pos += crlf + 2;
  return Parse::kDone;
}

Reader::Parse Reader::ReadLength(size_t* pos, int64_t* n) {
  std::string_view line;
  Parse p = ReadLine(pos, &line);
  if (p != Parse::kDone) return p;
  // -1 marks nil; anything below it is malformed.
  if (!ParseInt64(line, n) || *n < -1) {
    error_ = fmt::format("Protocol error, bad length \"{}\"", line);
    return Parse::kBad;
  }
  return Parse::kDone;
}

Reader::Parse Reader::ParseOne(size_t* pos, int depth, Reply* out) {
  if (*pos >= buf_.size()) return Parse::kIncomplete;
  const char kind = buf_[*pos];
  size_t at = *pos + 1;
  Parse p = Parse::kDone;
  switch (kind) {
    case '+':
    case '-': {
      std::string_view line;
      if ((p = ReadLine(&at, &line)) != Parse::kDone) return p;
      out->type = kind == '+' ? Type::kSimple : Type::kError;
      out->str.assign(line);
      break;
    }
    case ':': {
      std::string_view line;
      if ((p = ReadLine(&at, &line)) != Parse::kDone) return p;
      out->type = Type::kInteger;
      if (!ParseInt64(line, &out->integer)) {
        error_ = fmt::format("Protocol error, bad integer \"{}\"", line);
        return Parse::kBad;
      }
      break;
    }
    case '$': {
      int64_t n = 0;
      if ((p = ReadLength(&at, &n)) != Parse::kDone) return p;
      if (n == -1) {
        out->type = Type::kNil;
        break;
      }
      if ((n > kMaxBulkLength || n > maxBulkLength_) && discardOversized_) {
        // The bulk string's header and what came of it give way to the marker (a byte no
        // reply starts with), and the rest of it is dropped as it arrives.
        const size_t whole = static_cast<size_t>(n) + 2;
        const size_t here = std::min(whole, buf_.size() - at);
        // For example, with n = 1000 and 300 body bytes buffered, whole is 1002, and the header
        // plus those 300 bytes become one marker byte. skip_ = 702 for Feed to drop, and the
        // recursion then parses the marker at *pos.
        buf_.replace(*pos, at - *pos + here, 1, kOversizedMarker);
        skip_ = whole - here;
        return ParseOne(pos, depth, out);
      }
      if (n > kMaxBulkLength || n > maxBulkLength_) {
        error_ = "Protocol error, bulk string too long";
        return Parse::kBad;
      }
      const auto len = static_cast<size_t>(n);
      if (buf_.size() - at < len + 2) {
        // An absolute end offset: Next will not reparse until the buffer reaches it.
        need_ = at + len + 2;
        return Parse::kIncomplete;
      }
      if (buf_.compare(at + len, 2, "\r\n") != 0) {
        error_ = "Protocol error, bulk string not followed by CRLF";
        return Parse::kBad;
      }
      out->type = Type::kBulk;
      out->str.assign(buf_, at, len);
      at += len + 2;
      break;
    }
    case '*': {
      int64_t n = 0;
      if ((p = ReadLength(&at, &n)) != Parse::kDone) return p;
      if (n == -1) {
        out->type = Type::kNil;
        break;
      }
      if (n > kMaxArrayLength) {
        error_ = "Protocol error, array too long";
        return Parse::kBad;
      }
      if (depth + 1 > kMaxDepth) {
        error_ = "Protocol error, arrays nested too deeply";
        return Parse::kBad;
      }
      out->type = Type::kArray;
      // Every element takes at least 3 bytes: reserve no more than the buffer can hold.
      out->elements.reserve(std::min<size_t>(static_cast<size_t>(n), (buf_.size() - at) / 3));
      for (int64_t i = 0; i < n; ++i) {
        Reply element;
        // An incomplete element leaves the whole array incomplete; it is reparsed from its start
        // later.
        if ((p = ParseOne(&at, depth + 1, &element)) != Parse::kDone) return p;
        out->elements.push_back(std::move(element));
      }
      break;
    }
    case kOversizedMarker:
      // A marker is only ever written by the discard branch, so without discarding it is a stray
      // byte.
      if (!discardOversized_) {
        error_ = "Protocol error, got \"\\x00\" as reply type byte";
        return Parse::kBad;
      }
      out->type = Type::kBulk;
      out->oversized = true;
      break;
    default:
      error_ = fmt::format("Protocol error, got \"\\x{:02x}\" as reply type byte",
                           static_cast<unsigned char>(kind));
      return Parse::kBad;
  }
  *pos = at;
  return Parse::kDone;
}

}  // namespace resp
