// The UART register model against a scripted pair line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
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

// Sets the divisor latch: 1 is 115200 bit/s, 12 is 9600, 48 is 2400.
void SetDivisor(uint16_t divisor) {
  outb(kLcr, 0x80);
  outw(kCom1, divisor);
  outb(kLcr, 0x03);
}

// Writes until the transmitter holds (THRE clear).
void FillUntilHeld() {
  for (int i = 0; i < 10000 && (inb(kLsr) & 0x20); ++i) outb(kRbr, static_cast<uint8_t>(i));
  ASSERT_EQ(inb(kLsr) & 0x20, 0);
}

// A sleep lasts until the UART next has something to do, whatever the
// wait allows: nothing wakes it on a tick.
TEST_F(UartTest, ASleepEndsWhenTheUartNextHasSomethingToDo) {
  struct Case {
    const char* what;
    uint16_t divisor;
    size_t capacity;  // what the cable takes: less than the floor holds the transmitter
    bool fifo_bytes;  // bytes wait in the FIFO below its trigger
    bool taking;      // the far end first took 32 bytes every 2 ms for a while
    bool let_go;      // the refresh before the sleep lets the transmitter go
    bool by_a_look;   // ...or a pass before it that was no wait (a look at the keyboard)
    uint64_t wait_us;
  };
  const Case cases[] = {
      {"nothing to do: the modem lines, once a second", 1, 4096, false, false, false, false, 1000000},
      {"a FIFO below its trigger: the character time-out", 12, 4096, true, false, false, false, 4166},
      {"a held transmitter: half its limit drained at the rate", 1, 32, false, false, false, false, 2776},
      {"one just short of half: a FIFO's worth of characters", 1, 56, false, false, false, false, 1388},
      {"a held transmitter on a slow line: 20 ms at most", 12, 32, false, false, false, false, 20000},
      {"a drain measured a little above the rate: still the rate", 1, 32, false, true, false, false, 2776},
      {"a transmitter let go before the sleep: no sleep", 1, 64, false, false, true, false, 1},
      {"one let go by a look just before the sleep: no sleep", 1, 64, false, false, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetMachine();
    PairLine* far = AttachPair(kCom1, 4, UartChip::Ns16550A, c.capacity);
    SetDivisor(c.divisor);
    outb(kIir, 0xC1);
    if (c.fifo_bytes) {
      outb(kIer, 0x01);
      far->Inject("12345");
      OneWait();  // brings them in
    }
    if (c.capacity < 128) {
      FillUntilHeld();
      far->TakeReceived();
      if (!c.let_go) OneWait();  // the cable takes its fill again and keeps it
      if (c.by_a_look) ServiceNoIdle();
    }
    for (int i = 0; c.taking && i < 20; ++i) {
      far->TakeReceived();
      FillUntilHeld();
      IdleWait(2000);
    }
    const uint64_t before = ClockMicros();
    IdleWait(5000000);
    EXPECT_NEAR(static_cast<double>(ClockMicros() - before), static_cast<double>(c.wait_us), 5);
  }
}

TEST_F(UartTest, AHeldTransmitterWhoseLineTakesNothingLooksSeldom) {
  PairLine* far = AttachPair(kCom1, 4, UartChip::Ns16550A, 32);
  FillUntilHeld();
  far->TakeReceived();
  uint64_t stalled_at = ClockMicros();
  while (ClockMicros() - stalled_at < 2100000) OneWait();
  EXPECT_GE(OneWait(), 40000u);
  // Taken again: looked at as its rate says again.
  far->TakeReceived();
  OneWait();
  EXPECT_LE(OneWait(), 2776u);
}

// A host line the UART reads as it would a real one (not in process): the
// test feeds it and sees when it is asked.
class HostLine : public Line {
 public:
  size_t Receive(uint8_t* buffer, size_t n) override {
    asks.push_back(ClockMicros());
    if (fd >= 0) {
      const ssize_t got = read(fd, buffer, n);
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
    const size_t take = std::min(n, pending.size());
    std::copy(pending.begin(), pending.begin() + static_cast<long>(take), buffer);
    pending.erase(0, take);
    return take;
  }
  size_t Transmit(const uint8_t*, size_t n) override {
    queued += n;
    return n;
  }
  size_t Queued() override { return queued; }
  ModemStatus Status() override { return {}; }
  void SetModemControl(bool, bool) override {}
  std::string Describe() const override { return "host"; }
  int PollFd() const override { return fd; }
  short PollEvents() const override { return fd >= 0 ? POLLIN : 0; }
  bool Fast() const override { return fast; }

  std::string pending;
  std::vector<uint64_t> asks;
  size_t queued = 0;  // what it took and never sends
  bool fast = false;
  int fd = -1;  // read from this one instead, and waited on
};

HostLine* AttachHost() {
  auto line = std::make_unique<HostLine>();
  HostLine* host = line.get();
  EXPECT_TRUE(AttachUart(kCom1, 4, std::move(line)));
  return host;
}

// Bytes streaming in on a slow line while we send nothing are asked for in
// batches, as a FIFO's trigger level spares a DOS driver an interrupt a
// byte; a sender, or a fast line, is asked again at once.
TEST_F(UartTest, AStreamToAQuietSlowLineIsTakenInBatches) {
  struct Case {
    const char* what;
    uint16_t divisor;
    bool sending;
    bool fast;
    uint64_t next_ask_us;  // after the read that found bytes
  };
  const Case cases[] = {
      {"115200 bit/s: a few ms of line", 1, false, false, 3000},
      {"2400 bit/s: eight characters", 48, false, false, 33333},
      {"a line we send on", 1, true, false, 100},
      {"a fast line", 1, false, true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetMachine();
    HostLine* host = AttachHost();
    host->fast = c.fast;
    SetDivisor(c.divisor);
    outb(kIir, 0xC1);
    if (c.sending) {
      outb(kRbr, 'x');
      OneWait();
    }
    host->pending = "abcde";
    OneWait();
    ASSERT_TRUE(host->pending.empty());
    const uint64_t read_at = host->asks.back();
    host->pending = "fghij";
    // A busy program pumps the line every 100 us meanwhile.
    while (host->asks.back() == read_at && ClockMicros() - read_at < 100000) {
      AdvanceVirtualClock(100);
      ServiceNoIdle();
    }
    const uint64_t next = host->asks.back() - read_at;
    EXPECT_GE(next, c.next_ask_us);
    EXPECT_LT(next, c.next_ask_us + 100);
  }
}

// A sleep whose poll found the line unreadable has answered what a read
// would ask: the line is not read after it.
TEST_F(UartTest, ALineASleepFoundUnreadableIsNotReadAfterIt) {
  UseRealClock();
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
  HostLine* host = AttachHost();
  host->fd = p[0];
  IdleWait(1000);
  const size_t asks = host->asks.size();
  for (int i = 0; i < 5; ++i) IdleWait(2000);
  EXPECT_EQ(host->asks.size(), asks);
  ASSERT_EQ(write(p[1], "z", 1), 1);
  IdleWait(1000000);
  EXPECT_EQ(host->asks.size(), asks + 1);
  EXPECT_EQ(inb(kRbr), 'z');
  DetachUarts();
  close(p[0]);
  close(p[1]);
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
