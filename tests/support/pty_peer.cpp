/*
 * Helpers for the test's side of a pseudo-terminal; a failure is recorded as a non-fatal test
 * failure and the test goes on with what it got.
 */
#include "support/pty_peer.h"

#include <gtest/gtest.h>

std::unique_ptr<platform::PtyMaster> MakePty() {
  std::string err;
  auto pty = platform::PtyMaster::Create(&err);
  EXPECT_TRUE(pty) << err;
  return pty;
}

Bytes ReadCount(platform::PtyMaster& pty, size_t count, std::chrono::milliseconds timeout) {
  Bytes got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t buf[512];
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    // Each read asks for at most the bytes still missing and waits 20 ms, so it never takes more
    // than count and the deadline is checked often.
    platform::IoResult r =
        pty.Read(std::span<uint8_t>(buf, std::min(sizeof buf, count - got.size())),
                 std::chrono::milliseconds(20));
    if (r.err) break;
    got.insert(got.end(), buf, buf + r.count);
  }
  return got;
}

Bytes ReadUntilQuiet(platform::PtyMaster& pty, std::chrono::milliseconds quiet) {
  Bytes got;
  uint8_t buf[512];
  for (;;) {
    platform::IoResult r = pty.Read(buf, quiet);
    // A read that waits the whole quiet time and gets nothing, or fails, ends the collection.
    if (r.err || r.count == 0) return got;
    got.insert(got.end(), buf, buf + r.count);
  }
}

Bytes HexBytes(std::string_view hex) {
  Bytes b;
  EXPECT_TRUE(HexDecodeStrict(hex, &b)) << hex;
  return b;
}
