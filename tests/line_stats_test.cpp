// The benchmark figures of a line: what was still queued when input came
// after a quiet spell while we were streaming, kept by a line around the
// real one and only when they are asked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/bios.h"
#include "platform/line_pair.h"
#include "platform/line_stats.h"
#include "support/e2e.h"

namespace {

using platform::Line;

class LineStats : public ::testing::Test {
 protected:
  e2e::TempDir dir{"tarvex_line_stats"};
  void SetUp() override {
    platform::UseVirtualClock(10ull * 3600 * 1000000);
  }
  void TearDown() override {
    unsetenv("TARVEX_LINE_STATS");
    platform::ResetLineStats();
    platform::UseRealClock();
  }
  static void Wait(uint64_t us) { platform::AdvanceVirtualClock(us); }
  // Figures asked for, kept around our end of a cable of 4096 bytes.
  std::unique_ptr<Line> Counted(std::unique_ptr<Line> ours) {
    setenv("TARVEX_LINE_STATS", (dir.path + "/stats").c_str(), 1);
    platform::ResetLineStats();
    return platform::WithLineStats(std::move(ours));
  }
  // Streaming for 1.2 s into a far end that reads nothing: the cable
  // fills, and of the last kBlock bytes offered none is taken.
  static constexpr size_t kBlock = 300;
  static void StreamIntoAFullCable(Line& line) {
    const std::string block(kBlock, 'd');
    for (int i = 0; i < 120; ++i) {
      Wait(10000);
      line.Transmit(reinterpret_cast<const uint8_t*>(block.data()), block.size());
      line.Queued();
    }
  }
};

TEST_F(LineStats, WithoutTheVariableTheLineIsNotWrapped) {
  unsetenv("TARVEX_LINE_STATS");
  platform::ResetLineStats();
  auto [ours, peer] = platform::MakeLinePair();
  Line* raw = ours.get();
  std::unique_ptr<Line> line = platform::WithLineStats(std::move(ours));
  EXPECT_EQ(line.get(), raw);
}

TEST_F(LineStats, InputAfterAQuietSpellWhileStreamingCountsWhatIsQueued) {
  auto [ours, peer] = platform::MakeLinePair(4096);
  std::unique_ptr<Line> line = Counted(std::move(ours));
  StreamIntoAFullCable(*line);
  uint8_t in[64];
  EXPECT_EQ(line->Receive(in, sizeof in), 0u);
  Wait(25000);
  const std::string block(kBlock, 'd');
  line->Transmit(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  line->Queued();
  peer->Inject("R");  // the repositioning request
  EXPECT_EQ(line->Receive(in, sizeof in), 1u);
  peer->Inject("R");  // right after: no quiet spell before it
  EXPECT_EQ(line->Receive(in, sizeof in), 1u);
  platform::LineStatsFigures f = platform::CurrentLineStats();
  EXPECT_EQ(f.events, 1u);
  EXPECT_EQ(f.max, 4096u + kBlock);

  // Input long after the sending stopped is no request to a streaming sender.
  Wait(500000);
  peer->Inject("R");
  EXPECT_EQ(line->Receive(in, sizeof in), 1u);
  EXPECT_EQ(platform::CurrentLineStats().events, 1u);
}

// The far end may take what was queued while we wait for its answer: what
// counts is what the line holds when the request comes.
TEST_F(LineStats, WhatIsQueuedCountsAsOfTheRequestNotTheLastTransmit) {
  auto [ours, peer] = platform::MakeLinePair(4096);
  std::unique_ptr<Line> line = Counted(std::move(ours));
  StreamIntoAFullCable(*line);
  uint8_t taken[8192];
  size_t drained = 0;
  for (size_t n; (n = peer->Receive(taken, sizeof taken)) > 0;) drained += n;
  EXPECT_EQ(drained, 4096u);
  Wait(25000);
  peer->Inject("R");
  uint8_t in[64];
  EXPECT_EQ(line->Receive(in, sizeof in), 1u);
  platform::LineStatsFigures f = platform::CurrentLineStats();
  EXPECT_EQ(f.events, 1u);
  EXPECT_EQ(f.max, kBlock);  // only what the last transmit left over
}

}  // namespace
