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
  setenv("TARVEX_LINE_STATS", (dir.path + "/stats").c_str(), 1);
  platform::ResetLineStats();
  auto [ours, peer] = platform::MakeLinePair(4096);
  std::unique_ptr<Line> line = platform::WithLineStats(std::move(ours));
  const std::string block(300, 'd');
  const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
  uint8_t in[64];
  // Streaming for 1.2 s into a far end that reads nothing: the cable
  // fills, and of the last 300 bytes offered none is taken.
  for (int i = 0; i < 120; ++i) {
    Wait(10000);
    line->Transmit(bytes, block.size());
    line->Queued();
  }
  EXPECT_EQ(line->Receive(in, sizeof in), 0u);
  Wait(25000);
  line->Transmit(bytes, block.size());
  line->Queued();
  peer->Inject("R");  // the repositioning request
  EXPECT_EQ(line->Receive(in, sizeof in), 1u);
  peer->Inject("R");  // right after: no quiet spell before it
  EXPECT_EQ(line->Receive(in, sizeof in), 1u);
  platform::LineStatsFigures f = platform::CurrentLineStats();
  EXPECT_EQ(f.events, 1u);
  EXPECT_EQ(f.max, 4096u + 300u);

  // Input long after the sending stopped is no request to a streaming sender.
  Wait(500000);
  peer->Inject("R");
  EXPECT_EQ(line->Receive(in, sizeof in), 1u);
  EXPECT_EQ(platform::CurrentLineStats().events, 1u);
}

// The far end may take what was queued while we wait for its answer: what
// counts is what the line holds when the request comes.
TEST_F(LineStats, WhatIsQueuedCountsAsOfTheRequestNotTheLastTransmit) {
  setenv("TARVEX_LINE_STATS", (dir.path + "/stats").c_str(), 1);
  platform::ResetLineStats();
  auto [ours, peer] = platform::MakeLinePair(4096);
  std::unique_ptr<Line> line = platform::WithLineStats(std::move(ours));
  const std::string block(300, 'd');
  const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
  for (int i = 0; i < 120; ++i) {
    Wait(10000);
    line->Transmit(bytes, block.size());
    line->Queued();
  }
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
  EXPECT_EQ(f.max, 300u);  // only what the last transmit left over
}

}  // namespace
