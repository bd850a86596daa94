// The test helper that runs child processes: captured streams, status, time limit.
#include <gtest/gtest.h>

#include "support/run_process.h"

namespace {

using testsupport::RunProcess;

// The shell writes each stream without a line break, so the captured text must match exactly, and
// exit 7 must come back as the status.
TEST(RunProcess, CapturesStreamsAndStatus) {
  auto r = RunProcess("/bin/sh", {"-c", "printf out; printf err >&2; exit 7"});
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.status, 7);
  EXPECT_FALSE(r.timedOut);
}

// A 200 ms limit on a 30 s sleep: the child is killed with SIGKILL (9) and reports status -1.
TEST(RunProcess, KillsAChildThatOutrunsTheLimit) {
  auto r = RunProcess("/bin/sleep", {"30"}, {.timeout = std::chrono::milliseconds(200)});
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, 9);
  EXPECT_EQ(r.status, -1);
}

// 127 is the status expected when the program cannot be started.
TEST(RunProcess, MissingProgramExits127) {
  EXPECT_EQ(RunProcess("/nonexistent/program", {}).status, 127);
}

}  // namespace
