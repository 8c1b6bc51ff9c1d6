// The pace of the streaming displays: about ten a second, and at once for
// news a person must see (a message, an error).
#include <gtest/gtest.h>

#include "platform/bios.h"
#include "protocol/progress_pace.h"
#include "state/transfer_status.h"

namespace {

class ProgressPace : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::UseVirtualClock(12ull * 3600 * 1000000);
    ResetProgressPace();
    TransferStatus = TransferStatusRecord{};
  }
  void TearDown() override { platform::UseRealClock(); }
};

TEST_F(ProgressPace, AboutTenASecondWhileNothingElseChanges) {
  int shown = 0;
  for (int i = 0; i < 1000; ++i) {  // a subpacket every millisecond for a second
    shown += ProgressDisplayDue();
    platform::AdvanceVirtualClock(1000);
  }
  EXPECT_GE(shown, 9);
  EXPECT_LE(shown, 11);
}

TEST_F(ProgressPace, MessagesAndErrorsAreShownAtOnce) {
  EXPECT_TRUE(ProgressDisplayDue());
  EXPECT_FALSE(ProgressDisplayDue());
  TransferStatus.StatusMessage = "Tarvex: QXC Error at >1024";
  EXPECT_TRUE(ProgressDisplayDue());
  EXPECT_FALSE(ProgressDisplayDue());
  ++TransferStatus.BadCount;
  EXPECT_TRUE(ProgressDisplayDue());
  EXPECT_FALSE(ProgressDisplayDue());
  // A clock that stepped back (midnight) does not hold the display.
  platform::UseVirtualClock(1000);
  EXPECT_TRUE(ProgressDisplayDue());
}

}  // namespace
