// The receive interrupt, the ring buffer and receive flow control.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/bus.h"
#include "platform/machine.h"
#include "serial/port.h"
#include "support/machine_serial.h"

namespace {

using namespace platform;
using machine_test::kCom1;

class SerialReceiveTest : public machine_test::SerialFixture {
 protected:
  // Lets the machine run (the program polls, as while it waits for the
  // clock) until the ring holds count bytes or nothing more comes.
  void PumpUntilCount(uint16_t h, uint16_t count) {
    for (int i = 0; i < 2000 && PortTable[h].Count < count; ++i) Service();
  }
  void Settle(uint16_t) {
    for (int i = 0; i < 200; ++i) Service();
  }
  std::string ReadAll(uint16_t h) {
    std::string got;
    while (PortCharReady(h)) got.push_back(static_cast<char>(PortReadByte(h)));
    return got;
  }
};

std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + i % 23));
  return s;
}

TEST_F(SerialReceiveTest, BytesArriveInOrder) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 4126, 115200, &far);
  far->Inject("Hello, world");
  Settle(h);
  EXPECT_EQ(ReadAll(h), "Hello, world");
  EXPECT_EQ(PortTable[h].BytesRead, 12);
  EXPECT_GT(PortTable[h].InterruptCount, 0);
}

TEST_F(SerialReceiveTest, FlowDropsAtTheHighWaterMarkAndRisesBelowIt) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 4126, 115200, &far);
  ASSERT_EQ(PortTable[h].HighWater, 3713);
  far->Inject(Pattern(3712));
  PumpUntilCount(h, 3712);
  Settle(h);
  EXPECT_EQ(PortTable[h].Count, 3712);
  EXPECT_TRUE(far->FarRts());  // one short of the mark
  far->Inject("x");
  PumpUntilCount(h, 3713);
  EXPECT_EQ(PortTable[h].Count, 3713);
  EXPECT_FALSE(far->FarRts());
  EXPECT_EQ(PortTable[h].FlowOn, 0);
  EXPECT_EQ(inb(kCom1 + 4) & 0x02, 0);
  EXPECT_EQ(PortReadByte(h), 'A');
  EXPECT_EQ(PortTable[h].Count, 3712);
  EXPECT_TRUE(far->FarRts());
  EXPECT_EQ(PortTable[h].FlowOn, 1);
}

TEST_F(SerialReceiveTest, HeldPeerIsNotTakenFromAndResumes) {
  PairLine* far = nullptr;
  // High water 180: the 20 bytes above it take the FIFO's worth that comes
  // in when RTS rises again.
  uint16_t h = OpenLikeStartUp(kCom1, 4, 200, 115200, &far);
  far->Inject(Pattern(900));
  Settle(h);
  EXPECT_FALSE(far->FarRts());
  EXPECT_GE(PortTable[h].Count, 180);
  EXPECT_LE(PortTable[h].Count, 200);
  std::string got;
  for (int i = 0; i < 20000 && got.size() < 900; ++i) {
    if (PortCharReady(h)) got.push_back(static_cast<char>(PortReadByte(h)));
  }
  EXPECT_EQ(got, Pattern(900));
  EXPECT_EQ(PortOverflows(h), 0);
}

TEST_F(SerialReceiveTest, AFullRingKeepsTheOldestBytes) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 10, 115200, &far);
  PortSetFlowBits(h, 0);  // like a peer that ignores RTS
  far->Inject("0123456789");
  PumpUntilCount(h, 10);
  EXPECT_EQ(PortTable[h].Count, 10);
  EXPECT_EQ(PortOverflows(h), 0);
  far->Inject("X");
  Settle(h);
  EXPECT_EQ(PortOverflows(h), 1);
  EXPECT_EQ(PortTable[h].Count, 10);
  EXPECT_EQ(ReadAll(h), "0123456789");
}

TEST_F(SerialReceiveTest, IndicesWrapInsideTheRing) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 10, 115200, &far);
  PortSetFlowBits(h, 0);
  std::string all;
  for (int round = 0; round < 7; ++round) {
    std::string chunk = Pattern(7 + round).substr(round, 7);
    far->Inject(chunk);
    PumpUntilCount(h, 7);
    all += ReadAll(h);
    EXPECT_LT(PortTable[h].Head, 10);
    EXPECT_LT(PortTable[h].Tail, 10);
    EXPECT_EQ(PortTable[h].Head, PortTable[h].Tail);
    EXPECT_EQ(PortTable[h].Head, (7 * (round + 1)) % 10);
  }
  EXPECT_EQ(all.size(), 49u);
  EXPECT_EQ(all.substr(0, 7), Pattern(7));
}

TEST_F(SerialReceiveTest, LineErrorsAreDroppedAndABreakIsStored) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 100, 115200, &far);
  far->Inject("a");
  far->InjectWithStatus('b', 0x08);  // framing
  far->InjectWithStatus('c', 0x04);  // parity
  far->InjectWithStatus('d', 0x02);  // overrun: the byte that carries it goes too
  far->InjectWithStatus(0, 0x10);    // break
  far->Inject("e");
  Settle(h);
  EXPECT_EQ(PortTable[h].LineErrors, 3);
  EXPECT_EQ(ReadAll(h), std::string("a\0e", 3));
}

// The interrupt takes runs of good bytes; each byte with a status of its
// own is handled as ever, wherever it falls.
TEST_F(SerialReceiveTest, RunsAroundBytesWithErrorsKeepEveryGoodByteInOrder) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 4126, 115200, &far);
  std::string want;
  for (int part = 0; part < 6; ++part) {
    std::string run = Pattern(300 + 97 * part).substr(part);
    far->Inject(run);
    want += run;
    if (part % 2 == 0) {
      far->InjectWithStatus('!', 0x08);  // dropped
    } else {
      far->InjectWithStatus(0, 0x10);  // a break: stored
      want.push_back('\0');
    }
  }
  std::string got;
  for (int i = 0; i < 20000 && got.size() < want.size(); ++i) {
    const uint8_t* bytes = nullptr;
    uint16_t n = PortPeekBytes(h, bytes);
    got.append(reinterpret_cast<const char*>(bytes), n);
    PortTakeBytes(h, n);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(PortTable[h].LineErrors, 3);
  EXPECT_EQ(PortOverflows(h), 0);
}

TEST_F(SerialReceiveTest, PeekShowsUpToTheWrapAndTakeReleasesTheHeldPeer) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 100, 115200, &far);
  far->Inject(Pattern(60));
  PumpUntilCount(h, 60);
  EXPECT_EQ(ReadAll(h).size(), 60u);
  far->Inject(Pattern(95));  // wraps at 100; high water 90
  PumpUntilCount(h, 95);
  ASSERT_FALSE(far->FarRts());
  const uint8_t* bytes = nullptr;
  EXPECT_EQ(PortPeekBytes(h, bytes), 40);  // up to the wrap
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 40), Pattern(40));
  PortTakeBytes(h, 40);
  EXPECT_TRUE(far->FarRts());  // below the mark again
  EXPECT_EQ(PortTable[h].BytesRead, 100);
  EXPECT_EQ(PortPeekBytes(h, bytes), PortTable[h].Count);
  EXPECT_EQ(bytes, PortTable[h].Buffer.get());
  EXPECT_EQ(ReadAll(h), Pattern(95).substr(40));
  EXPECT_EQ(PortPeekBytes(h, bytes), 0);
  PortTakeBytes(h, 5);  // nothing there: nothing taken
  EXPECT_EQ(PortTable[h].Count, 0);
}

TEST_F(SerialReceiveTest, FlushOfAHeldPortRaisesRtsAtOnce) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 100, 115200, &far);
  far->Inject(Pattern(95));
  PumpUntilCount(h, 95);
  ASSERT_FALSE(far->FarRts());
  PortFlush(h);
  EXPECT_EQ(PortTable[h].Count, 0);
  EXPECT_EQ(PortTable[h].Head, 0);
  EXPECT_EQ(PortTable[h].Tail, 0);
  EXPECT_TRUE(far->FarRts());
  EXPECT_EQ(PortTable[h].FlowOn, 1);
}

TEST_F(SerialReceiveTest, ErrorsOfTheReceiveOperations) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 100, 115200, &far);
  far->Inject("z");
  Settle(h);
  PortReadByte(0);
  EXPECT_FALSE(PortResultOk);
  EXPECT_EQ(PortResultCode, kPortBadHandle);
  PortReadByte(2);
  EXPECT_EQ(PortResultCode, kPortNotOpen);
  EXPECT_FALSE(PortCharReady(9));
  EXPECT_EQ(PortResultCode, kPortBadHandle);
  EXPECT_EQ(PortOverflows(2), 0);
  EXPECT_EQ(PortResultCode, kPortNotOpen);
  PortFlush(2);
  EXPECT_EQ(PortResultCode, kPortNotOpen);
  EXPECT_EQ(PortTable[h].Count, 1);  // nothing touched
  EXPECT_EQ(PortReadByte(h), 'z');
  EXPECT_TRUE(PortResultOk);
}

struct AckCase {
  uint16_t base;
  int irq;
  std::vector<std::pair<uint16_t, uint8_t>> acks;
};

class SerialAckTest : public machine_test::SerialFixture,
                      public ::testing::WithParamInterface<AckCase> {};

TEST_P(SerialAckTest, ControllersAreAcknowledgedSlaveFirst) {
  const AckCase& c = GetParam();
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(c.base, c.irq, 100, 115200, &far);
  std::vector<std::pair<uint16_t, uint8_t>> trace;
  TracePortWrites(&trace);
  far->Inject("q");
  for (int i = 0; i < 200; ++i) PortCharReady(h);
  TracePortWrites(nullptr);
  std::vector<std::pair<uint16_t, uint8_t>> acks;
  for (const auto& w : trace)
    if (w.first == 0x20 || w.first == 0xA0) acks.push_back(w);
  EXPECT_EQ(acks, c.acks);
  EXPECT_EQ(PortTable[h].InterruptCount, 1);
  EXPECT_EQ(PortReadByte(h), 'q');
}

INSTANTIATE_TEST_SUITE_P(
    Irqs, SerialAckTest,
    ::testing::Values(AckCase{0x3F8, 4, {{0x20, 0x20}}}, AckCase{0x2F8, 7, {{0x20, 0x20}}},
                      AckCase{0x2E8, 10, {{0xA0, 0x20}, {0x20, 0x20}}},
                      AckCase{0x3E8, 15, {{0xA0, 0x20}, {0x20, 0x20}}}));

TEST_F(SerialReceiveTest, AnInterruptWithNothingPendingOnlyAcknowledges) {
  PairLine* far = nullptr;
  uint16_t h = OpenLikeStartUp(kCom1, 4, 100, 115200, &far);
  far->Inject("w");
  // The byte sits in the UART while the IRQ is masked; the IIR shows it
  // pending, so the entry point is called with interrupts of another
  // device in mind: with nothing pending at this UART, nothing is read.
  std::vector<std::pair<uint16_t, uint8_t>> trace;
  outb(kCom1 + 1, 0x00);  // no interrupt enabled: the IIR shows none pending
  TracePortWrites(&trace);
  cli();
  PortTable[h].Handler();
  sti();
  TracePortWrites(nullptr);
  EXPECT_EQ(PortTable[h].InterruptCount, 0);
  EXPECT_EQ(PortTable[h].Count, 0);
  EXPECT_EQ(trace, (std::vector<std::pair<uint16_t, uint8_t>>{{0x20, 0x20}}));
  EXPECT_EQ(inb(kCom1 + 5) & 0x01, 0x01);  // the byte is still in the UART
}

}  // namespace
