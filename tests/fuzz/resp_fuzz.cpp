// The RESP reader gives the same replies, and the same final state, whether a byte stream
// arrives whole or cut at arbitrary points.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_support.h"
#include "resp.h"

namespace {

// buffered is filled only when no protocol error was seen, so two runs that both fail compare
// equal on it at 0.
struct Outcome {
  std::vector<resp::Reply> replies;
  bool protocolError = false;
  std::string error;
  size_t buffered = 0;
};

// Calls Next until it asks for more bytes or reports a protocol error, appending each reply.
// Repeated calls on one reader therefore accumulate into the same Outcome.
void Drain(resp::Reader& r, Outcome* o) {
  for (;;) {
    resp::Reply reply;
    std::string err;
    switch (r.Next(&reply, &err)) {
      case resp::Reader::Status::kReply:
        o->replies.push_back(std::move(reply));
        continue;
      case resp::Reader::Status::kProtocolError:
        o->protocolError = true;
        o->error = err;
        return;
      case resp::Reader::Status::kNeedMore:
        return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<size_t> cuts;
  // At most 16 piece lengths of 0 to 64 bytes; a length of 0 feeds an empty piece, which the
  // reader must accept.
  const size_t nCuts = in.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t i = 0; i < nCuts; ++i) cuts.push_back(in.ConsumeIntegralInRange<size_t>(0, 64));
  const std::string stream = in.ConsumeRemainingBytesAsString();

  resp::Reader whole;
  whole.Feed(stream);
  Outcome w;
  Drain(whole, &w);
  if (!w.protocolError) w.buffered = whole.Buffered();

  resp::Reader split;
  Outcome s;
  size_t pos = 0;
  for (size_t i = 0; pos < stream.size(); ++i) {
    // Once the cuts are used up, the rest goes in one piece. For a 10-byte stream with cuts {3,
    // 0}, the pieces are 3, 0 and then 7 bytes.
    const size_t len = std::min(stream.size() - pos, i < cuts.size() ? cuts[i] : stream.size());
    split.Feed(std::string_view(stream).substr(pos, len));
    pos += len;
    if (!s.protocolError) Drain(split, &s);
  }
  // Also runs when the stream is empty and the loop never fed anything.
  Drain(split, &s);
  if (!s.protocolError) s.buffered = split.Buffered();

  // Only the error flag must match; the two messages are shown for diagnosis but not compared.
  fuzz::Check(w.replies == s.replies, "the same replies whole and split");
  fuzz::Check(w.protocolError == s.protocolError, "the same protocol error whole and split",
              w.error + " | " + s.error);
  fuzz::Check(w.buffered == s.buffered, "the same bytes left over whole and split");
  for (const resp::Reply& r : w.replies) {
    fuzz::Check(r.type != resp::Type::kBulk || r.str.size() <= resp::Reader::kMaxBulkLength,
                "a bulk string within the limit");
  }
  return 0;
}
