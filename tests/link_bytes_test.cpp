// Byte level of the link: the readers with their time-outs and the carrier,
// deadlines over midnight, and sending under CTS.
#include <gtest/gtest.h>

#include "platform/bios.h"
#include "protocol/link.h"
#include "serial/port.h"
#include "state/transfer_status.h"
#include "support/link_fixture.h"

namespace {

using link_test::LinkFixture;
using link_test::WindowText;

class LinkBytes : public LinkFixture {};

TEST_F(LinkBytes, ReadByteTimedOfTwoTicksWaitsTwoToThreeTicks) {
  for (int round = 0; round < 5; ++round) {
    uint32_t ticks = platform::BiosTicks();
    uint64_t start = Now();
    EXPECT_EQ(ReadByteTimed(2), RX_TIMEOUT);
    uint64_t waited = Now() - start;
    EXPECT_GE(waited, 109000u);
    EXPECT_LE(waited, 166000u);
    uint32_t elapsed = platform::BiosTicks() - ticks;
    EXPECT_GE(elapsed, 2u);
    EXPECT_LE(elapsed, 3u);
    platform::AdvanceVirtualClock(17000u * static_cast<uint64_t>(round + 1));  // other phases
  }
}

TEST_F(LinkBytes, EveryReaderTimesOutAfterLinkTimeout) {
  Link.LinkTimeout = 18;
  using Reader = int (*)();
  for (Reader read : {Reader{ReadByte}, Reader{ReadByteSkipFlow}}) {
    uint64_t start = Now();
    EXPECT_EQ(read(), RX_TIMEOUT);
    EXPECT_GE(Now() - start, 18u * 54900u);
    EXPECT_LE(Now() - start, 19u * 55000u);
  }
}

TEST_F(LinkBytes, BytesInTheRingComeBeforeTheCarrierLoss) {
  struct Row { int (*read)(); const char* name; };
  const Row rows[] = {{ReadByte, "ReadByte"},
                      {ReadByteSkipFlow, "ReadByteSkipFlow"},
                      {[] { return ReadByteTimed(2); }, "ReadByteTimed"}};
  for (const Row& row : rows) {
    far->SetCarrier(true);
    Arrive("AB");
    far->SetCarrier(false);
    uint64_t start = Now();
    EXPECT_EQ(row.read(), 'A') << row.name;
    EXPECT_EQ(row.read(), 'B') << row.name;
    EXPECT_EQ(row.read(), RX_NOCARRIER) << row.name;
    EXPECT_LT(Now() - start, 60000u) << row.name;  // no time-out waited
  }
}

TEST_F(LinkBytes, SkipFlowDropsXonAndXoffWithoutEndingTheWait) {
  Inject("\x11" "A" "\x13\x11\x13" "B");
  EXPECT_EQ(ReadByteSkipFlow(), 'A');
  EXPECT_EQ(ReadByteSkipFlow(), 'B');
  Inject("\x11\x13");
  EXPECT_EQ(ReadByte(), 0x11);
  EXPECT_EQ(ReadByte(), 0x13);

  // Flow bytes dribbling in do not stretch the wait.
  Link.LinkTimeout = 18;
  uint64_t start = Now();
  uint64_t next = start;
  platform::SetVirtualClockHook([&] {
    if (platform::ClockMicros() >= next) {
      far->Inject("\x11");
      next += 100000;
    }
  });
  EXPECT_EQ(ReadByteSkipFlow(), RX_TIMEOUT);
  platform::SetVirtualClockHook(nullptr);
  EXPECT_LE(Now() - start, 19u * 55000u);
}

TEST_F(LinkBytes, DeadlinesSurviveMidnight) {
  // Two seconds before midnight a wait of 36 ticks (two seconds) ends on time.
  platform::UseVirtualClock(86399ull * 1000000ull - 1000000ull);
  uint64_t start = Now();
  EXPECT_EQ(ReadByteTimed(36), RX_TIMEOUT);
  EXPECT_LT(platform::BiosTicks(), 100u);  // the count has wrapped
  EXPECT_GE(Now() - start, 36u * 54900u);
  // The last tick of the day is a little longer, as on the BIOS.
  EXPECT_LE(Now() - start, 40u * 55000u);

  // A deadline checked late, after midnight, is still seen as passed.
  platform::UseVirtualClock(86399ull * 1000000ull);
  uint32_t deadline = DeadlineAfter(2);
  EXPECT_FALSE(DeadlinePassed(deadline));
  platform::AdvanceVirtualClock(3000000);
  EXPECT_LT(platform::BiosTicks(), 100u);
  EXPECT_TRUE(DeadlinePassed(deadline));
}

TEST_F(LinkBytes, SendByteWaitsForCtsButNotForever) {
  Link.LinkTimeout = 36;
  far->SetCts(false);
  uint64_t start = Now();
  SendByte('A');
  uint64_t waited = Now() - start;
  // Up to 180 ticks for the transmitter (CTS is in the ready mask), then one
  // LinkTimeout for CTS itself.
  EXPECT_GE(waited, (180u + 36u) * 54900u);
  EXPECT_LE(waited, (182u + 38u) * 55000u);
  EXPECT_EQ(Sent(), "A");

  // The line counts as dead now: the next bytes go without waiting.
  start = Now();
  SendByte('B');
  SendByte('C');
  EXPECT_LT(Now() - start, 100000u);
  EXPECT_EQ(Sent(), "BC");

  // CTS back: normal sending; CTS that comes back during the wait ends it.
  far->SetCts(true);
  SendByte('D');
  EXPECT_EQ(Sent(), "D");
  far->SetCts(false);
  uint64_t rise = Now() + 1000000;
  platform::SetVirtualClockHook([&] {
    if (platform::ClockMicros() >= rise) far->SetCts(true);
  });
  start = Now();
  SendByte('E');
  platform::SetVirtualClockHook(nullptr);
  EXPECT_GE(Now() - start, 1000000u);
  EXPECT_LT(Now() - start, 1200000u);
  EXPECT_EQ(Sent(), "E");
}

TEST_F(LinkBytes, ACtsThatStaysLowIsToldWithItsFix) {
  Link.LinkTimeout = 36;
  far->SetCts(false);
  TransferStatus.StatusMessage.clear();
  SendByte('A');
  EXPECT_NE(TransferStatus.StatusMessage.find("Tarvex: CTS low"), std::string::npos);
  EXPECT_NE(TransferStatus.StatusMessage.find(",nomodem"), std::string::npos);
  EXPECT_LE(TransferStatus.StatusMessage.size(), 43u);  // the last-message field
}

TEST_F(LinkBytes, SendByteDoesNotWaitOnALostCarrier) {
  far->SetCts(false);
  far->SetCarrier(false);
  uint64_t start = Now();
  SendByte('A');
  EXPECT_LT(Now() - start, 100000u);
}

TEST_F(LinkBytes, StopAndBreakEmptiesTheRingAndSendsABreak) {
  Arrive("stale");
  int breaks = far->FarBreaks();
  StopAndBreak();
  EXPECT_FALSE(PortCharReady(handle));
  EXPECT_EQ(far->FarBreaks(), breaks + 1);
}

}  // namespace
