// RTS raised by hand (after a disk write) while receive flow control holds
// the peer must not let the ring overflow.
#include <gtest/gtest.h>

#include <string>

#include "serial/port.h"
#include "support/machine_serial.h"

namespace {

using namespace platform;
using machine_test::kCom1;

class SerialRtsByHandTest : public machine_test::SerialFixture {};

TEST_F(SerialRtsByHandTest, RaisingRtsByHandWhileHeldWaitsForTheRingToDrain) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 200, 115200, &far);
  far->Inject(std::string(5000, 'z'));
  for (int i = 0; i < 500; ++i) PortCharReady(h);  // flow control holds the peer
  ASSERT_EQ(PortTable[h].FlowOn, 0);
  PortLowerRTS(h, true);   // the disk is busy
  PortLowerRTS(h, false);  // the write is done, but the ring is past its mark
  for (int i = 0; i < 500; ++i) PortCharReady(h);
  EXPECT_EQ(PortTable[h].FlowOn, 0);
  EXPECT_FALSE(far->FarRts());
  EXPECT_EQ(PortOverflows(h), 0);
  size_t got = 0;
  for (int i = 0; i < 100000 && got < 5000; ++i) {
    if (PortCharReady(h)) {
      PortReadByte(h);
      ++got;
    }
  }
  EXPECT_EQ(got, 5000u);
  EXPECT_EQ(PortOverflows(h), 0);
  EXPECT_TRUE(far->FarRts());
}

TEST_F(SerialRtsByHandTest, RaisingRtsByHandWhileFlowingRaisesIt) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 4126, 115200, &far);
  PortLowerRTS(h, true);
  PortCharReady(h);
  EXPECT_FALSE(far->FarRts());
  PortLowerRTS(h, false);
  PortCharReady(h);
  EXPECT_TRUE(far->FarRts());
}

}  // namespace
