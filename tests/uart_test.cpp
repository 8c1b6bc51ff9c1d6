// The UART register model against a scripted pair line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bios.h"
#include "platform/machine.h"
#include "platform/uart.h"
#include "support/machine_fixture.h"

namespace {

using namespace platform;
using machine_test::kCom1;

constexpr uint16_t kRbr = kCom1, kIer = kCom1 + 1, kIir = kCom1 + 2, kLcr = kCom1 + 3,
                   kMcr = kCom1 + 4, kLsr = kCom1 + 5, kMsr = kCom1 + 6, kScr = kCom1 + 7;

class UartTest : public machine_test::MachineFixture {};

TEST_F(UartTest, DivisorLatchAndFrameReachTheLine) {
  PairLine* far = AttachPair(kCom1, 4);
  outb(kLcr, 0x80);
  outw(kCom1, 3);
  EXPECT_EQ(inw(kCom1), 3);
  EXPECT_EQ(far->FarRate(), 0u);  // nothing applied while DLAB is set
  outb(kLcr, 0x1B);               // 8 data bits, even parity
  EXPECT_EQ(far->FarRate(), 38400u);
  EXPECT_EQ(far->FarLcr(), 0x1B);
  EXPECT_EQ(inb(kLcr), 0x1B);
  outb(kIer, 0x0F);  // with DLAB clear, offset 1 is the interrupt enable register
  EXPECT_EQ(inb(kIer), 0x0F);
  outb(kLcr, 0x9B);
  EXPECT_EQ(inw(kCom1), 3);
}

struct ChipCase {
  UartChip chip;
  uint8_t iir_before;
  uint8_t iir_after_fcr;
  uint8_t scratch;
};

class UartChipTest : public machine_test::MachineFixture,
                     public ::testing::WithParamInterface<ChipCase> {};

TEST_P(UartChipTest, FifoIsReportedOnlyByThe16550s) {
  AttachPair(kCom1, 4, GetParam().chip);
  EXPECT_EQ(inb(kIir), GetParam().iir_before);
  outb(kIir, 0x01);
  EXPECT_EQ(inb(kIir), GetParam().iir_after_fcr);
  outb(kScr, 0x5A);
  EXPECT_EQ(inb(kScr), GetParam().scratch);
}

INSTANTIATE_TEST_SUITE_P(Chips, UartChipTest,
                         ::testing::Values(ChipCase{UartChip::Ns8250, 0x01, 0x01, 0xFF},
                                           ChipCase{UartChip::Ns16450, 0x01, 0x01, 0x5A},
                                           ChipCase{UartChip::Ns16550, 0x01, 0x81, 0x5A},
                                           ChipCase{UartChip::Ns16550A, 0x01, 0xC1, 0x5A}));

TEST_F(UartTest, ReceivedBytesComeThroughTheFifo) {
  PairLine* far = AttachPair(kCom1, 4);
  outb(kIir, 0xC1);  // FIFO on, trigger 14
  far->Inject("0123456789abcdefghij");
  EXPECT_EQ(inb(kLsr) & 0x01, 0x01);
  std::string got;
  while (inb(kLsr) & 0x01) got.push_back(static_cast<char>(inb(kRbr)));
  EXPECT_EQ(got, "0123456789abcdefghij");  // the FIFO is topped up at every access
}

TEST_F(UartTest, A16450HoldsOneByteAtATime) {
  PairLine* far = AttachPair(kCom1, 4, UartChip::Ns16450);
  far->Inject("xyz");
  inb(kLsr);
  EXPECT_EQ(inb(kRbr), 'x');
  EXPECT_EQ(inb(kLsr) & 0x01, 0x01);  // the next one came in at that access
  EXPECT_EQ(inb(kRbr), 'y');
}

TEST_F(UartTest, TriggerLevelAndCharacterTimeOut) {
  PairLine* far = AttachPair(kCom1, 4);
  outb(kLcr, 0x80);
  outw(kCom1, 12);  // 9600 bit/s: four characters take about 4.2 ms
  outb(kLcr, 0x03);
  outb(kIir, 0xC1);
  outb(kIer, 0x01);
  far->Inject("12345");
  inb(kLsr);
  EXPECT_EQ(inb(kIir), 0xC1);  // below the trigger, not yet timed out
  uint64_t start = ClockMicros();
  while ((inb(kIir) & 0x0F) != 0x0C) {
  }
  EXPECT_GE(ClockMicros() - start, 4000u);
  EXPECT_LT(ClockMicros() - start, 6500u);
  inb(kRbr);  // reading restarts the time-out
  EXPECT_EQ(inb(kIir), 0xC1);
  far->Inject("6789abcdefghijk");
  inb(kLsr);
  EXPECT_EQ(inb(kIir), 0xC4);  // 14 or more: received data available
}

TEST_F(UartTest, LoweredRtsLeavesBytesWithTheHost) {
  PairLine* far = AttachPair(kCom1, 4);
  outb(kIir, 0xC1);
  outb(kMcr, 0x01);  // RTS down
  EXPECT_FALSE(far->FarRts());
  far->Inject("hold");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(inb(kLsr) & 0x01, 0);
  EXPECT_EQ(far->Available(), 0u);  // the cable still holds them
  outb(kMcr, 0x03);
  EXPECT_TRUE(far->FarRts());
  EXPECT_EQ(inb(kLsr) & 0x01, 0x01);
  EXPECT_EQ(inb(kRbr), 'h');
}

TEST_F(UartTest, LineErrorsBelongToTheirByte) {
  PairLine* far = AttachPair(kCom1, 4);
  outb(kIir, 0xC1);
  far->Inject("a");
  far->InjectWithStatus('b', 0x08);
  far->InjectWithStatus(0, 0x10);
  far->InjectWithStatus('c', 0x02);
  uint8_t lsr = inb(kLsr);
  EXPECT_EQ(lsr & 0x1F, 0x01);
  EXPECT_EQ(lsr & 0x80, 0x80);  // an error somewhere in the FIFO
  EXPECT_EQ(inb(kRbr), 'a');
  EXPECT_EQ(inb(kLsr) & 0x1F, 0x09);
  EXPECT_EQ(inb(kLsr) & 0x1F, 0x01);  // reading cleared it
  EXPECT_EQ(inb(kRbr), 'b');
  EXPECT_EQ(inb(kLsr) & 0x1F, 0x11);
  EXPECT_EQ(inb(kRbr), 0);
  EXPECT_EQ(inb(kLsr) & 0x1F, 0x03);
  EXPECT_EQ(inb(kRbr), 'c');
  EXPECT_EQ(inb(kLsr) & 0x9F, 0x00);
}

// Clean bytes that later fill the slots of bytes with errors show none,
// whether those were read without their status or cleared with the FIFO.
TEST_F(UartTest, AnErrorLeavesNoMarkOnTheBytesThatLaterFillItsSlot) {
  PairLine* far = AttachPair(kCom1, 4);
  for (bool cleared : {false, true}) {
    SCOPED_TRACE(cleared ? "FIFO cleared" : "read without the status");
    outb(kIir, 0xC3);  // FIFO on and empty
    far->InjectWithStatus('x', 0x08);
    far->InjectWithStatus('y', 0x04);
    if (cleared) {
      inb(kLsr);  // they are in the FIFO
      outb(kIir, 0xC3);
    } else {
      EXPECT_EQ(inb(kRbr), 'x');
      EXPECT_EQ(inb(kRbr), 'y');
    }
    std::string clean;
    for (int i = 0; i < 40; ++i) clean.push_back(static_cast<char>('A' + i));
    far->Inject(clean);  // round every slot more than twice
    std::string got;
    for (uint8_t lsr = inb(kLsr); lsr & 0x01; lsr = inb(kLsr)) {
      EXPECT_EQ(lsr & 0x9E, 0) << "at byte " << got.size();
      got.push_back(static_cast<char>(inb(kRbr)));
    }
    EXPECT_EQ(got, clean);
  }
}

TEST_F(UartTest, ModemStatusWithDeltaBits) {
  PairLine* far = AttachPair(kCom1, 4);
  EXPECT_EQ(inb(kMsr), 0xB0);  // CTS, DSR, DCD up; no change yet
  far->SetCts(false);
  EXPECT_EQ(inb(kMsr), 0xA1);
  EXPECT_EQ(inb(kMsr), 0xA0);
  far->SetCarrier(false);
  EXPECT_EQ(inb(kMsr), 0x0A);
  far->SetRing(true);
  EXPECT_EQ(inb(kMsr), 0x40);
  far->SetRing(false);
  EXPECT_EQ(inb(kMsr), 0x04);  // trailing edge of ring
}

TEST_F(UartTest, ModemControlReachesTheLineAndOut2GatesTheIrq) {
  PairLine* far = AttachPair(kCom1, 4);
  EXPECT_TRUE(far->FarDtr());
  EXPECT_TRUE(far->FarRts());
  outb(kMcr, 0x02);
  EXPECT_FALSE(far->FarDtr());
  EXPECT_TRUE(far->FarRts());

  static int calls;
  calls = 0;
  SetVector(0x0C, [] {
    ++calls;
    while (inb(kLsr) & 0x01) inb(kRbr);
    outb(0x20, 0x20);
  });
  outb(0x21, inb(0x21) & ~0x10);
  outb(kIer, 0x01);
  far->Inject("x");
  for (int i = 0; i < 5; ++i) inb(0x80);
  EXPECT_EQ(calls, 0);  // OUT2 low: the request never reaches the PIC
  outb(kMcr, 0x0B);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(inb(kLsr) & 0x01, 0);
}

TEST_F(UartTest, WrittenBytesReachTheLineWhenTheProgramWaits) {
  PairLine* far = AttachPair(kCom1, 4);
  for (char c : std::string("hello")) outb(kRbr, static_cast<uint8_t>(c));
  EXPECT_EQ(inb(kLsr) & 0x60, 0x20);  // room, but not empty
  for (int i = 0; i < 40; ++i) inb(kLsr);
  EXPECT_EQ(far->TakeReceived(), "hello");
  EXPECT_EQ(inb(kLsr) & 0x60, 0x60);
}

TEST_F(UartTest, TransmitterHoldsWhileTooMuchIsInFlight) {
  PairLine* far = AttachPair(kCom1, 4, UartChip::Ns16550A, 64);
  int written = 0;
  while ((inb(kLsr) & 0x20) && written < 10000) {
    outb(kRbr, static_cast<uint8_t>(written));
    ++written;
  }
  EXPECT_GE(written, 128);  // the floor
  EXPECT_LE(written, 4096);
  EXPECT_EQ(inb(kLsr) & 0x20, 0);
  std::string got = far->TakeReceived();
  EXPECT_EQ(got.size(), 64u);  // what the cable took
  // The far end reads; once half of the limit is gone, THRE is back.
  int polls = 0;
  while (!(inb(kLsr) & 0x20) && polls < 100000) {
    got += far->TakeReceived();
    ++polls;
  }
  EXPECT_EQ(inb(kLsr) & 0x20, 0x20);
  for (int i = 0; i < 1000 && got.size() < static_cast<size_t>(written); ++i) {
    inb(kLsr);
    got += far->TakeReceived();
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(written));
  for (int i = 0; i < written; ++i) EXPECT_EQ(static_cast<uint8_t>(got[i]), i & 0xFF);
}

// Virtual time one wait of the machine takes.
uint64_t OneWait() {
  uint64_t before = ClockMicros();
  IdleWait(1000000);
  return ClockMicros() - before;
}

TEST_F(UartTest, AHeldTransmitterLooksOftenWhileTheLineDrainsAndSeldomOnceItStalls) {
  // A cable that takes less than half the floor: one take leaves it held.
  PairLine* far = AttachPair(kCom1, 4, UartChip::Ns16550A, 32);
  for (int i = 0; i < 10000 && (inb(kLsr) & 0x20); ++i) outb(kRbr, static_cast<uint8_t>(i));
  ASSERT_EQ(inb(kLsr) & 0x20, 0);
  far->TakeReceived();
  // The queue the line reports may fall in steps: a held transmitter looks
  // again within 16 characters' time (1.39 ms at 115200 bit/s).
  for (int i = 0; i < 100; ++i) EXPECT_LE(OneWait(), 1390u);
  // Nothing more is taken: after some seconds the looks are far apart.
  uint64_t stalled_at = ClockMicros();
  while (ClockMicros() - stalled_at < 2100000) OneWait();
  EXPECT_GE(OneWait(), 40000u);
  // Taken again: looked at often again.
  far->TakeReceived();
  OneWait();
  EXPECT_LE(OneWait(), 1390u);
}

// A line faster than the drain measured so far (a socket whose reader
// takes all at once) is looked at again soon, so that the limit grows to
// what it carries instead of to what each slow look let through.
TEST_F(UartTest, AHeldTransmitterWhoseLineTookEverythingLooksAgainSoon) {
  PairLine* far = AttachPair(kCom1, 4, UartChip::Ns16550A, 1 << 20);
  std::vector<uint64_t> waits;
  int written = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 100000 && (inb(kLsr) & 0x20); ++i) outb(kRbr, static_cast<uint8_t>(written++));
    ASSERT_EQ(inb(kLsr) & 0x20, 0);
    waits.push_back(OneWait());
    far->TakeReceived();
  }
  // The first look comes at the programmed rate's pace; once the line has
  // been found empty, soon.
  EXPECT_GE(waits[0], 1000u);
  for (size_t i = 1; i < waits.size(); ++i) EXPECT_LE(waits[i], 100u) << "look " << i;
}

TEST_F(UartTest, BreakFollowsTheBytesBeforeIt) {
  auto [ours, theirs] = MakeLinePair();
  PairLine* far = theirs.get();
  ASSERT_TRUE(AttachUart(kCom1, 4, std::move(ours)));
  outb(kRbr, 'A');
  outb(kLcr, 0x43);
  EXPECT_TRUE(far->FarBreak());
  EXPECT_EQ(far->FarBreaks(), 1);
  outb(kLcr, 0x03);
  EXPECT_FALSE(far->FarBreak());
  // The break travels as a zero byte with the break status, after the 'A'.
  uint8_t bytes[4];
  uint8_t status[4];
  ASSERT_EQ(far->ReceiveWithStatus(bytes, status, 4), 2u);
  EXPECT_EQ(bytes[0], 'A');
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(status[1], 0x10);
}

TEST_F(UartTest, TwoUartsOnOnePairTalk) {
  auto [a, b] = MakeLinePair();
  ASSERT_TRUE(AttachUart(kCom1, 4, std::move(a)));
  ASSERT_TRUE(AttachUart(machine_test::kCom2, 3, std::move(b), UartChip::Ns16450));
  EXPECT_FALSE(AttachUart(kCom1, 4, MakeLinePair().first));  // address taken
  for (char c : std::string("ping")) outb(kRbr, static_cast<uint8_t>(c));
  std::string got;
  for (int i = 0; i < 1000 && got.size() < 4; ++i) {
    if (inb(machine_test::kCom2 + 5) & 1) got.push_back(static_cast<char>(inb(machine_test::kCom2)));
  }
  EXPECT_EQ(got, "ping");
  outb(machine_test::kCom2 + 4, 0x00);  // B drops RTS and DTR: A sees CTS, DSR, DCD go
  EXPECT_EQ(inb(kMsr) & 0xF0, 0x00);
}

}  // namespace
