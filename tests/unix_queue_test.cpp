// What a Unix socket still holds of our writes, from the kernel's memory
// figure.
#include <gtest/gtest.h>

#include "platform/unix_queue.h"

namespace {

using platform::UnixQueue;

TEST(UnixQueue, TheBytesOfUnreadWritesNotTheKernelsBookkeeping) {
  UnixQueue q;
  q.Wrote(100, 0, 768);
  q.Wrote(200, 768, 768 + 1280);
  q.Wrote(50, 2048, 2048 + 768);
  EXPECT_EQ(q.Unread(2816), 350u);
  EXPECT_EQ(q.Unread(2048), 250u);  // the first write has been read
  EXPECT_EQ(q.Unread(2048), 250u);  // the second one begun: it counts whole
  EXPECT_EQ(q.Unread(768), 50u);
  EXPECT_EQ(q.Unread(0), 0u);
  EXPECT_EQ(q.Unread(500), 0u);  // nothing of ours is held
}

TEST(UnixQueue, AReadBetweenTheFiguresNeverMakesAWriteLookSmallerThanItsBytes) {
  UnixQueue q;
  q.Wrote(100, 0, 768);
  // The first write is read while the second goes in: the figure grows by
  // less than the second write took.
  q.Wrote(300, 768, 1280);
  EXPECT_EQ(q.Unread(1280), 400u);
  EXPECT_EQ(q.Unread(1000), 400u);  // the safe side: the first still counts
  EXPECT_EQ(q.Unread(512), 300u);
  q.Wrote(10, 512, 400);  // a figure that fell: the write still takes its bytes
  EXPECT_EQ(q.Unread(400), 310u);
}

TEST(UnixQueue, ManyWritesAreKeptWithinBounds) {
  UnixQueue q;
  long figure = 0;
  for (int i = 0; i < 1000; ++i) {
    q.Wrote(10, figure, figure + 700);
    figure += 700;
  }
  EXPECT_EQ(q.Unread(figure), 10000u);
  EXPECT_EQ(q.Unread(700), 10u);  // the oldest, merged, have been read
}

}  // namespace
