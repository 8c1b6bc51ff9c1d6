// RFC 1143's Q method as section 7 lays it down, row by row for both sides
// of an option, and two parties that settle after crossed commands.
#include <gtest/gtest.h>

#include <deque>

#include "platform/telnet_options.h"

using namespace platform;
using namespace platform::telnet;
using State = TelnetOptions::State;
using Change = TelnetOptions::Change;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kOption = 3;

// The verbs of a side: the peer's to enable and disable it, ours likewise.
struct Verbs {
  uint8_t peer_on, peer_off, our_on, our_off;
};
Verbs VerbsOf(OptionSide side) {
  return side == OptionSide::Theirs ? Verbs{WILL, WONT, DO, DONT} : Verbs{DO, DONT, WILL, WONT};
}

Bytes Command(uint8_t verb) { return {IAC, verb, kOption}; }

// Where a side starts, reached through requests and answers only.
enum class Start { NoAccepting, NoRefusing, Yes, WantNo, WantNoOpposite, WantYes, WantYesOpposite };

TelnetOptions At(Start start, OptionSide side) {
  const Verbs v = VerbsOf(side);
  TelnetOptions t;
  Bytes out;
  if (start == Start::NoAccepting) t.Accept(side, kOption);
  if (start == Start::NoAccepting || start == Start::NoRefusing) return t;
  t.Enable(side, kOption, out);
  if (start == Start::WantYes) return t;
  if (start == Start::WantYesOpposite) {
    t.Disable(side, kOption, out);
    return t;
  }
  t.Received(v.peer_on, kOption, out);
  if (start == Start::Yes) return t;
  t.Disable(side, kOption, out);
  if (start == Start::WantNoOpposite) t.Enable(side, kOption, out);
  return t;
}

}  // namespace

TEST(TelnetOptions, EachStateTakesTheTwoCommandsAsSectionSevenHasIt) {
  struct Row {
    Start start;
    bool on;  // the peer's enabling verb (WILL, DO), else its disabling one
    State after;
    Change change;
    int answer;  // 1: our enabling verb, -1: our disabling one, 0: none
  };
  const Row rows[] = {
      {Start::NoAccepting, true, State::Yes, Change::Enabled, 1},
      {Start::NoRefusing, true, State::No, Change::None, -1},
      {Start::NoAccepting, false, State::No, Change::None, 0},
      {Start::Yes, true, State::Yes, Change::None, 0},
      {Start::Yes, false, State::No, Change::Disabled, -1},
      {Start::WantNo, true, State::No, Change::Disabled, 0},  // an error: DONT answered by WILL
      {Start::WantNoOpposite, true, State::Yes, Change::None, 0},
      {Start::WantNo, false, State::No, Change::Disabled, 0},
      {Start::WantNoOpposite, false, State::WantYes, Change::None, 1},
      {Start::WantYes, true, State::Yes, Change::Enabled, 0},
      {Start::WantYesOpposite, true, State::WantNo, Change::None, -1},
      {Start::WantYes, false, State::No, Change::Refused, 0},
      {Start::WantYesOpposite, false, State::No, Change::Refused, 0},
  };
  for (OptionSide side : {OptionSide::Theirs, OptionSide::Ours}) {
    const Verbs v = VerbsOf(side);
    for (const Row& row : rows) {
      TelnetOptions t = At(row.start, side);
      Bytes out;
      EXPECT_EQ(t.Received(row.on ? v.peer_on : v.peer_off, kOption, out), row.change)
          << int(side) << " " << int(row.start) << " " << row.on;
      EXPECT_EQ(t.StateOf(side, kOption), row.after) << int(side) << " " << int(row.start) << " " << row.on;
      const Bytes answer = row.answer == 0 ? Bytes{} : Command(row.answer > 0 ? v.our_on : v.our_off);
      EXPECT_EQ(out, answer) << int(side) << " " << int(row.start) << " " << row.on;
      // The other side of the option is untouched.
      const OptionSide other = side == OptionSide::Ours ? OptionSide::Theirs : OptionSide::Ours;
      EXPECT_EQ(t.StateOf(other, kOption), State::No);
    }
  }
}

TEST(TelnetOptions, RequestsAskOnlyFromARestingStateAndQueueOtherwise) {
  struct Row {
    Start start;
    bool enable;
    State after;
    int sent;  // as in the table above
  };
  const Row rows[] = {
      {Start::NoRefusing, true, State::WantYes, 1},
      {Start::NoRefusing, false, State::No, 0},
      {Start::Yes, true, State::Yes, 0},
      {Start::Yes, false, State::WantNo, -1},
      {Start::WantNo, true, State::WantNo, 0},          // queued
      {Start::WantYes, false, State::WantYes, 0},       // queued
      {Start::WantYesOpposite, true, State::WantYes, 0},  // the queued one taken back
      {Start::WantNoOpposite, false, State::WantNo, 0},
  };
  for (OptionSide side : {OptionSide::Theirs, OptionSide::Ours}) {
    const Verbs v = VerbsOf(side);
    for (const Row& row : rows) {
      TelnetOptions t = At(row.start, side);
      Bytes out;
      if (row.enable) t.Enable(side, kOption, out);
      else t.Disable(side, kOption, out);
      EXPECT_EQ(t.StateOf(side, kOption), row.after) << int(side) << " " << int(row.start);
      const Bytes sent = row.sent == 0 ? Bytes{} : Command(row.sent > 0 ? v.our_on : v.our_off);
      EXPECT_EQ(out, sent) << int(side) << " " << int(row.start);
    }
  }
  // What was queued goes out once the first request is answered.
  TelnetOptions t = At(Start::WantYes, OptionSide::Theirs);
  Bytes out;
  t.Disable(OptionSide::Theirs, kOption, out);
  t.Received(WILL, kOption, out);
  EXPECT_EQ(out, Command(DONT));
  EXPECT_EQ(t.StateOf(OptionSide::Theirs, kOption), State::WantNo);
}

TEST(TelnetOptions, ASideThePeerTurnedOffTwiceIsNotAgreedToAgain) {
  for (OptionSide side : {OptionSide::Theirs, OptionSide::Ours}) {
    const Verbs v = VerbsOf(side);
    TelnetOptions t = At(Start::Yes, side);
    Bytes out;
    t.Received(v.peer_off, kOption, out);
    out.clear();
    EXPECT_EQ(t.Received(v.peer_on, kOption, out), Change::Enabled);  // once more
    EXPECT_EQ(out, Command(v.our_on));
    t.Received(v.peer_off, kOption, out);
    out.clear();
    EXPECT_EQ(t.Received(v.peer_on, kOption, out), Change::None);
    EXPECT_EQ(out, Command(v.our_off));
    EXPECT_EQ(t.StateOf(side, kOption), State::No);
    // Our own request still may.
    out.clear();
    t.Enable(side, kOption, out);
    EXPECT_EQ(out, Command(v.our_on));
  }
}

// Two parties that agreed on the option both ways; a relay slips commands
// in towards each. They exchange their answers until both are quiet.
TEST(TelnetOptions, TwoPartiesSettleAfterCrossedCommandsEitherWay) {
  const Bytes injections[] = {
      {WONT, WILL}, {WILL, WONT}, {DONT, DO}, {DO, DONT}, {WONT, DONT, WILL, DO},
      {WONT, WILL, WONT, WILL, WONT, WILL},
  };
  for (const Bytes& injected : injections) {
    TelnetOptions party[2];
    for (TelnetOptions& p : party) {
      Bytes out;
      for (OptionSide side : {OptionSide::Ours, OptionSide::Theirs}) {
        p.Enable(side, kOption, out);
        p.Received(side == OptionSide::Ours ? DO : WILL, kOption, out);
      }
    }
    std::deque<uint8_t> towards[2];  // verbs on their way to each party
    for (auto& way : towards) way.assign(injected.begin(), injected.end());
    int sent[2] = {0, 0};
    for (int step = 0; step < 1000 && !(towards[0].empty() && towards[1].empty()); ++step) {
      const int to = towards[step % 2].empty() ? 1 - step % 2 : step % 2;
      const uint8_t verb = towards[to].front();
      towards[to].pop_front();
      Bytes out;
      party[to].Received(verb, kOption, out);
      for (size_t i = 0; i + 2 < out.size(); i += 3) towards[1 - to].push_back(out[i + 1]);
      sent[to] += static_cast<int>(out.size() / 3);
    }
    EXPECT_TRUE(towards[0].empty() && towards[1].empty()) << "still negotiating";
    EXPECT_LE(sent[0], static_cast<int>(injected.size()) * 2 + 4);
    EXPECT_LE(sent[1], static_cast<int>(injected.size()) * 2 + 4);
    // Both ends see the option the same way.
    EXPECT_EQ(party[0].StateOf(OptionSide::Ours, kOption), party[1].StateOf(OptionSide::Theirs, kOption));
    EXPECT_EQ(party[0].StateOf(OptionSide::Theirs, kOption), party[1].StateOf(OptionSide::Ours, kOption));
  }
}
