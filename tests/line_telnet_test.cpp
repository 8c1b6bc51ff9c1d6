#include <gtest/gtest.h>

#include "platform/line_telnet.h"

using namespace platform;

namespace {

// The far end of the TCP connection, as bytes.
struct Wire : Line {
  std::vector<uint8_t> to_us;    // what the peer sends
  std::vector<uint8_t> from_us;  // what reached the peer
  size_t room = SIZE_MAX;        // bytes it takes before it is full
  int flushes = 0;
  size_t Receive(uint8_t* b, size_t n) override {
    size_t k = std::min(n, to_us.size());
    std::copy(to_us.begin(), to_us.begin() + static_cast<long>(k), b);
    to_us.erase(to_us.begin(), to_us.begin() + static_cast<long>(k));
    return k;
  }
  size_t Transmit(const uint8_t* b, size_t n) override {
    n = std::min(n, room);
    if (room != SIZE_MAX) room -= n;
    from_us.insert(from_us.end(), b, b + n);
    return n;
  }
  void Flush() override { ++flushes; }
  ModemStatus Status() override { return {}; }
  void SetModemControl(bool, bool) override {}
  std::string Describe() const override { return "wire"; }
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
};

using Bytes = std::vector<uint8_t>;
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

struct Telnet : testing::Test {
  Wire* wire = new Wire;
  TelnetLine line{std::unique_ptr<Line>(wire)};
  Bytes Read() {
    uint8_t buf[8192];
    size_t n = line.Receive(buf, sizeof buf);
    return Bytes(buf, buf + n);
  }
  void Send(const Bytes& b) { ASSERT_EQ(line.Transmit(b.data(), b.size()), b.size()); }
  void AgreeBinary() {
    wire->to_us = {IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3};
    Read();
    wire->from_us.clear();
  }
};

}  // namespace

// Our offers at the start: binary and suppress-go-ahead both ways, and echo
// from the answering side (a door on the caller's socket) to the caller.
TEST(TelnetSides, OffersAtTheStart) {
  struct Row {
    TelnetSide side;
    uint8_t echo_verb;
  };
  for (Row row : {Row{TelnetSide::Calling, DO}, Row{TelnetSide::Answering, WILL}}) {
    auto* wire = new Wire;
    TelnetLine line{std::unique_ptr<Line>(wire), row.side};
    EXPECT_EQ(wire->from_us, (Bytes{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC,
                                    row.echo_verb, 1}));
  }
}

// Each side agrees to the half of echo it asked for (without answering the
// agreement) and refuses the other, which would send bytes back.
TEST(TelnetSides, EchoGoesOneWayOnly) {
  struct Row {
    TelnetSide side;
    Bytes asked;
    Bytes answer;
  };
  const Row rows[] = {
      {TelnetSide::Calling, {IAC, WILL, 1}, {}},
      {TelnetSide::Calling, {IAC, DO, 1}, {IAC, WONT, 1}},
      {TelnetSide::Answering, {IAC, DO, 1}, {}},
      {TelnetSide::Answering, {IAC, WILL, 1}, {IAC, DONT, 1}},
  };
  for (const Row& row : rows) {
    auto* wire = new Wire;
    TelnetLine line{std::unique_ptr<Line>(wire), row.side};
    wire->from_us.clear();
    wire->to_us = row.asked;
    wire->to_us.push_back('x');
    uint8_t buf[16];
    ASSERT_EQ(line.Receive(buf, sizeof buf), 1u);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(wire->from_us, row.answer) << int(row.side) << " " << int(row.asked[1]);
  }
}

TEST_F(Telnet, AgreementToOurOffersIsNotAnsweredAgain) {
  AgreeBinary();
  EXPECT_TRUE(line.SendingBinary());
  EXPECT_TRUE(line.ReceivingBinary());
  EXPECT_TRUE(wire->from_us.empty());
}

TEST_F(Telnet, EveryByteValueSurvivesBothWaysInBinaryMode) {
  AgreeBinary();
  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));
  Send(all);
  Bytes expected;
  for (uint8_t b : all) {
    expected.push_back(b);
    if (b == IAC) expected.push_back(IAC);  // only IAC is doubled; CR goes alone
  }
  EXPECT_EQ(wire->from_us, expected);
  wire->to_us = expected;
  EXPECT_EQ(Read(), all);
}

TEST_F(Telnet, NegotiationInsideTheDataIsAnsweredAndRemoved) {
  AgreeBinary();
  wire->to_us = {'a', IAC, DO, 24, 'b', IAC, WILL, 31, 'c', IAC, SB, 24, 1, IAC, SE, 'd',
                 IAC, 241 /* NOP */, 'e'};
  EXPECT_EQ(Read(), (Bytes{'a', 'b', 'c', 'd', 'e'}));
  EXPECT_EQ(wire->from_us, (Bytes{IAC, WONT, 24, IAC, DONT, 31}));
}

TEST_F(Telnet, OutsideBinaryModeCrTravelsAsCrNul) {
  wire->to_us = {IAC, DONT, 0, IAC, WONT, 0};
  Read();
  EXPECT_EQ(wire->from_us.size(), 15u);  // a refusal of our own offer needs no answer
  wire->from_us.clear();
  Send({'x', 13, 'y'});
  EXPECT_EQ(wire->from_us, (Bytes{'x', 13, 0, 'y'}));
  wire->to_us = {'x', 13, 0, 'y', 13, 10};
  EXPECT_EQ(Read(), (Bytes{'x', 13, 'y', 13, 10}));
}

// Binary mode refused or turned off is told, once per change, since 8-bit
// data may not get through; back on both ways, that is told too.
TEST(TelnetBinary, ChangesOfBinaryModeAreTold) {
  auto* wire = new Wire;
  std::vector<std::pair<std::string, bool>> told;
  TelnetLine line{std::unique_ptr<Line>(wire), TelnetSide::Calling,
                  [&told](const std::string& text, bool on) { told.emplace_back(text, on); }};
  uint8_t buf[16];
  const struct {
    Bytes from_peer;
    const char* said;  // "" for nothing
    bool on;
  } steps[] = {
      {{IAC, DONT, 0}, "refused BINARY", false},
      {{IAC, DO, 0, IAC, WILL, 0}, "on again", true},
      {{IAC, WONT, 0}, "turned BINARY off", false},
      {{IAC, WONT, 0, IAC, DONT, 0}, "turned BINARY off", false},
  };
  for (const auto& step : steps) {
    told.clear();
    wire->to_us = step.from_peer;
    line.Receive(buf, sizeof buf);
    ASSERT_EQ(told.size(), 1u) << step.said;
    EXPECT_NE(told[0].first.find(step.said), std::string::npos) << told[0].first;
    EXPECT_EQ(told[0].second, step.on) << step.said;
    EXPECT_TRUE(line.Status().dcd);
  }
}

TEST_F(Telnet, AnIacSplitAcrossReadsIsStillOneByte) {
  AgreeBinary();
  wire->to_us = {'a', IAC};
  EXPECT_EQ(Read(), (Bytes{'a'}));
  wire->to_us = {IAC, 'b'};
  EXPECT_EQ(Read(), (Bytes{IAC, 'b'}));
}

TEST_F(Telnet, BinaryIsAssumedUntilThePeerRefusesIt) {
  // A socket handed over after the BBS negotiated: nobody answers our offers.
  Send({13, 0, IAC, 'a'});
  Bytes expected = {IAC, WILL, 0, IAC, DO,  0,   IAC, WILL, 3,  IAC, DO, 3,
                    IAC, DO,   1, 13,  0,   IAC, IAC, 'a'};
  EXPECT_EQ(wire->from_us, expected);
  wire->to_us = {13, 0, 'b'};
  EXPECT_EQ(Read(), (Bytes{13, 0, 'b'}));
}

TEST_F(Telnet, OptionChangesAfterAgreementAreAnsweredOnceEach) {
  AgreeBinary();
  wire->to_us = {IAC, DO, 0, IAC, WILL, 0};  // already so: no answer
  Read();
  EXPECT_TRUE(wire->from_us.empty());
  wire->to_us = {IAC, WONT, 0, IAC, DONT, 0};
  Read();
  EXPECT_EQ(wire->from_us, (Bytes{IAC, DONT, 0, IAC, WONT, 0}));
  EXPECT_FALSE(line.SendingBinary());
  EXPECT_FALSE(line.ReceivingBinary());
  wire->from_us.clear();
  wire->to_us = {IAC, WILL, 0, IAC, DO, 0};  // and back on: agreed
  Read();
  EXPECT_EQ(wire->from_us, (Bytes{IAC, DO, 0, IAC, WILL, 0}));
  EXPECT_TRUE(line.SendingBinary());
  EXPECT_TRUE(line.ReceivingBinary());
  // Turned off a second time, it stays off: agreeing each time is how two
  // of us would toggle it for ever after a crossed pair.
  wire->to_us = {IAC, WONT, 0, IAC, WILL, 0};
  Read();
  EXPECT_EQ(wire->from_us, (Bytes{IAC, DO, 0, IAC, WILL, 0, IAC, DONT, 0, IAC, DONT, 0}));
  EXPECT_FALSE(line.ReceivingBinary());
}

// Two lines joined back to back, as two programs on telnet lines: commands
// slipped in towards both (a crossed pair each way) cost a few answers, and
// the data goes through.
TEST(TelnetPair, CrossedCommandsSlippedInBothWaysSettle) {
  const Bytes injections[] = {
      {IAC, WONT, 3, IAC, WILL, 3},
      {IAC, DONT, 3, IAC, DO, 3},
      {IAC, WONT, 1, IAC, WILL, 1, IAC, DONT, 1, IAC, DO, 1},
      {IAC, WILL, 24, IAC, DO, 24, IAC, WONT, 3, IAC, DO, 3},
  };
  for (const Bytes& injected : injections) {
    auto* wa = new Wire;
    auto* wb = new Wire;
    TelnetLine a{std::unique_ptr<Line>(wa), TelnetSide::Answering};
    TelnetLine b{std::unique_ptr<Line>(wb), TelnetSide::Calling};
    uint8_t buf[256];
    // Rounds of delivery until both are quiet; the commands each one sent.
    auto exchange = [&](int rounds, size_t sent[2]) {
      for (int i = 0; i < rounds && !(wa->from_us.empty() && wb->from_us.empty()); ++i) {
        sent[0] += wa->from_us.size() / 3;
        sent[1] += wb->from_us.size() / 3;
        wb->to_us.insert(wb->to_us.end(), wa->from_us.begin(), wa->from_us.end());
        wa->to_us.insert(wa->to_us.end(), wb->from_us.begin(), wb->from_us.end());
        wa->from_us.clear();
        wb->from_us.clear();
        a.Receive(buf, sizeof buf);
        b.Receive(buf, sizeof buf);
      }
    };
    size_t sent[2] = {0, 0};
    exchange(100, sent);
    ASSERT_TRUE(wa->from_us.empty() && wb->from_us.empty());
    wa->to_us = injected;
    wb->to_us = injected;
    a.Receive(buf, sizeof buf);
    b.Receive(buf, sizeof buf);
    sent[0] = sent[1] = 0;
    exchange(100, sent);
    EXPECT_TRUE(wa->from_us.empty() && wb->from_us.empty()) << "still negotiating";
    for (size_t n : sent) EXPECT_LE(n, injected.size() / 3 * 2 + 4) << n;
    EXPECT_TRUE(a.Status().dcd && b.Status().dcd);
    const Bytes data = {'x', IAC, 13, 0, 'y'};
    ASSERT_EQ(a.Transmit(data.data(), data.size()), data.size());
    wb->to_us = wa->from_us;
    ASSERT_EQ(b.Receive(buf, sizeof buf), data.size());
    EXPECT_EQ(Bytes(buf, buf + data.size()), data);
  }
}

TEST_F(Telnet, ABackedUpLineTakesNothingNewAndRepliesWaitBehindTheData) {
  AgreeBinary();
  wire->room = 3;
  Send({'a', IAC, 'b', 'c'});  // encoded a IAC IAC b c: the wire takes a IAC IAC
  EXPECT_EQ(wire->from_us, (Bytes{'a', IAC, IAC}));
  EXPECT_EQ(line.Queued(), 2u);
  uint8_t more = 'd';
  EXPECT_EQ(line.Transmit(&more, 1), 0u);
  wire->to_us = {IAC, DO, 24};
  Read();
  wire->room = SIZE_MAX;
  line.Flush();
  EXPECT_EQ(wire->from_us, (Bytes{'a', IAC, IAC, 'b', 'c', IAC, WONT, 24}));
  EXPECT_GE(wire->flushes, 1);
}

TEST_F(Telnet, DiscardingNeverLeavesHalfADoubledIac) {
  AgreeBinary();
  wire->room = 2;
  Send({'a', IAC, 'b'});  // a IAC | IAC b
  EXPECT_EQ(wire->from_us, (Bytes{'a', IAC}));
  line.DiscardOutput();
  wire->room = SIZE_MAX;
  line.Flush();
  Send({'c'});
  EXPECT_EQ(wire->from_us, (Bytes{'a', IAC, IAC, 'c'}));
}
