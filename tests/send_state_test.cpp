// What the sender's phases share: the ESC check between blocks and the
// progress hook.
#include <gtest/gtest.h>

#include "platform/bios.h"
#include "protocol/send_state.h"

namespace {

TEST(SenderEscape, OnlyEscCountsAndAnyWaitingKeyIsTaken) {
  struct Row {
    uint16_t key;
    bool escape;
  };
  const Row rows[] = {
      {0x011B, true}, {27, true}, {0x1E61, false}, {0x1C0D, false}, {0x4B00, false},
  };
  for (const Row& row : rows) {
    platform::PushKey(row.key);
    EXPECT_EQ(SenderEscapePressed(), row.escape) << row.key;
    EXPECT_FALSE(platform::KeyPressed()) << row.key;
  }
  EXPECT_FALSE(SenderEscapePressed());  // no key waiting
}

int g_progress_calls = 0;
void CountProgress() { ++g_progress_calls; }

TEST(SenderProgress, TheHookRunsWhenOneIsSet) {
  g_progress_calls = 0;
  ResetSenderState();
  CallSenderOnProgress();  // none set: nothing happens
  Sender.OnProgress = CountProgress;
  CallSenderOnProgress();
  CallSenderOnProgress();
  EXPECT_EQ(g_progress_calls, 2);
  ResetSenderState();
}

}  // namespace
