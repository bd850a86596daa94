// The log's fixed store of waiting lines: whole lines in order, one gap when full, a line
// too long to ever fit dropped alone, the note room, and the two halves handed out in turn.
#include <gtest/gtest.h>

#include <string>

#include "line_queue.h"

namespace {

using vlog::LineQueue;

TEST(LineQueue, LinesComeOutWholeAndInOrder) {
  LineQueue q(64);
  EXPECT_TRUE(q.Empty());
  EXPECT_TRUE(q.Push({"a ", "one", "\n"}));
  EXPECT_TRUE(q.Push({"b ", "", "\n"}));
  EXPECT_FALSE(q.Empty());
  EXPECT_EQ(q.Take(), "a one\nb \n");
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Take(), "");
}

// Once a line does not fit, every line is dropped until the lines are taken, also one that
// would still fit; then the queue takes lines again and the count starts over.
TEST(LineQueue, FullQueueDropsUntilTaken) {
  LineQueue q(10);
  EXPECT_TRUE(q.Push({"12345678\n"}));  // 9 of 10 bytes
  EXPECT_FALSE(q.Push({"ab\n"}));
  EXPECT_FALSE(q.Accepts(0));
  EXPECT_FALSE(q.Push({"\n"}));  // would fit, but the gap goes on
  EXPECT_EQ(q.TakeDropped(), 2u);
  EXPECT_EQ(q.TakeDropped(), 0u);
  EXPECT_EQ(q.Take(), "12345678\n");
  EXPECT_TRUE(q.Push({"0123456789"}));  // exactly the capacity
  EXPECT_EQ(q.Take(), "0123456789");
}

TEST(LineQueue, LineLongerThanTheCapacityIsDropped) {
  LineQueue q(8);
  EXPECT_FALSE(q.Push({"0123", "45678"}));
  EXPECT_EQ(q.TakeDropped(), 1u);
  EXPECT_EQ(q.Take(), "");
}

// A line that could never fit is dropped alone, whatever its length and whatever waits
// already: the next line that fits is queued without a Take in between.
TEST(LineQueue, NoLengthStopsTheLinesAfterIt) {
  const std::string cap(16, 'c');
  struct Case {
    std::string before;  // queued first
    std::string longLine;
  } cases[] = {
      {"", cap + "x"},
      {"", std::string(1 << 20, 'x')},
      {"a\n", cap + "x"},
      {"a\n", std::string(1 << 20, 'x')},
  };
  for (const auto& c : cases) {
    LineQueue q(16);
    if (!c.before.empty()) {
      ASSERT_TRUE(q.Push({c.before}));
    }
    EXPECT_FALSE(q.Push({c.longLine, "\n"}));
    EXPECT_EQ(q.Dropped(), 1u);
    EXPECT_TRUE(q.Accepts(3));
    EXPECT_TRUE(q.Push({"ok\n"})) << c.longLine.size();
    EXPECT_EQ(q.TakeDropped(), 1u);
    EXPECT_EQ(q.Take(), c.before + "ok\n");
  }
}

// Notes go into their own room: they never make a line drop, and a full queue still takes
// them.
TEST(LineQueue, NotesUseTheirOwnRoom) {
  LineQueue q(10);
  EXPECT_TRUE(q.Push({"123456789\n"}));
  q.PushNote("note one\n");
  EXPECT_FALSE(q.Push({"x\n"}));
  q.PushNote("note two\n");
  EXPECT_EQ(q.Take(), "123456789\nnote one\nnote two\n");

  q.PushNote("first\n");
  EXPECT_TRUE(q.Push({"123456789\n"}));  // the note before it takes none of the capacity
  EXPECT_EQ(q.Take(), "first\n123456789\n");
}

TEST(LineQueue, NoteBeyondItsRoomIsLeftOutWhole) {
  LineQueue q(4);
  const std::string big(LineQueue::kNoteRoom - 2, 'n');
  EXPECT_TRUE(q.PushNote(big));
  EXPECT_FALSE(q.PushNote("abc"));  // 1 byte too many
  EXPECT_TRUE(q.PushNote("ab"));
  EXPECT_EQ(q.Take(), big + "ab");
  EXPECT_TRUE(q.PushNote("abc"));  // the next half has its room again
}

// A taken batch stays as it was while new lines come in (they go to the other half).
TEST(LineQueue, TakenLinesStayWhileNewOnesArrive) {
  LineQueue q(16);
  ASSERT_TRUE(q.Push({"first\n"}));
  const std::string_view taken = q.Take();
  ASSERT_TRUE(q.Push({"second\n"}));
  EXPECT_EQ(taken, "first\n");
  EXPECT_EQ(q.Take(), "second\n");
}

}  // namespace
