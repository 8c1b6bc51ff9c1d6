// Two ports of one machine joined by a pair line move a MiB each way; the
// port with the small ring reads in bursts, so RTS must hold its peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bios.h"
#include "serial/port.h"
#include "support/machine_serial.h"

namespace {

using machine_test::kCom1;
using machine_test::kCom2;

std::vector<uint8_t> Data(size_t n, uint32_t seed) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    data[i] = static_cast<uint8_t>(seed >> 16);
  }
  return data;
}

struct Direction {
  std::vector<uint8_t> data;
  size_t sent = 0;
  size_t received = 0;
  bool in_order = true;
};

class SerialPairTest : public machine_test::SerialFixture {
 protected:
  // Writes while the port may send, up to at_most bytes.
  static void SendSome(uint16_t h, Direction& d, int at_most) {
    for (int i = 0; i < at_most && d.sent < d.data.size() && PortTxReady(h); ++i)
      PortWriteByte(h, d.data[d.sent++]);
  }
  static void ReceiveSome(uint16_t h, Direction& d, int at_most) {
    for (int i = 0; i < at_most && PortCharReady(h); ++i) {
      uint8_t byte = PortReadByte(h);
      if (d.received >= d.data.size() || byte != d.data[d.received]) d.in_order = false;
      ++d.received;
    }
  }
};

TEST_F(SerialPairTest, AMegabyteEachWayWithRtsHoldingThePeer) {
  constexpr size_t kBytes = 1 << 20;
  auto [a, b] = platform::MakeLinePair(4096);
  ASSERT_TRUE(platform::AttachUart(kCom1, 4, std::move(a)));
  ASSERT_TRUE(platform::AttachUart(kCom2, 3, std::move(b)));
  uint16_t small = 0, large = 0;
  PortOpen(kCom1, 4, 256, small);
  PortOpen(kCom2, 3, 4126, large);
  ASSERT_EQ(small, 1);
  ASSERT_EQ(large, 2);
  for (uint16_t h : {small, large}) {
    PortSetLine(h, 115200, 0, 1, 8);
    PortLowerDTR(h, false);
    PortLowerRTS(h, false);
    PortSetFlowBits(h, 2);
    PortSetReadyMask(h, 16);
  }
  ASSERT_EQ(PortTable[small].HighWater, 230);  // 26 bytes above it: more than one FIFO

  Direction to_small{Data(kBytes, 1)};
  Direction to_large{Data(kBytes, 2)};
  int holds = 0;
  uint8_t last_flow = 1;
  for (uint64_t step = 0; to_small.received < kBytes || to_large.received < kBytes; ++step) {
    ASSERT_LT(step, kBytes) << "stalled";
    SendSome(large, to_small, 32);
    SendSome(small, to_large, 32);
    ReceiveSome(large, to_large, 64);
    // The small side reads in bursts and then does other work for a while.
    if (step % 64 < 32) ReceiveSome(small, to_small, 16);
    if (PortTable[small].FlowOn == 0 && last_flow == 1) ++holds;
    last_flow = PortTable[small].FlowOn;
  }
  EXPECT_TRUE(to_small.in_order);
  EXPECT_TRUE(to_large.in_order);
  EXPECT_EQ(to_small.received, kBytes);
  EXPECT_EQ(to_large.received, kBytes);
  EXPECT_EQ(PortOverflows(small), 0);
  EXPECT_EQ(PortOverflows(large), 0);
  EXPECT_EQ(PortTable[small].LineErrors, 0);
  EXPECT_GT(holds, 10);  // flow control really had to hold the sender
}

}  // namespace
