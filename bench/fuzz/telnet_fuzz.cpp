// Two negotiating parties: two telnet lines joined back to back, as two
// programs on telnet lines are, with commands slipped in towards either of
// them (by a relay, a confused peer) between their own output. Once the
// input is spent, the two exchange what they still have to say; they must
// fall quiet within a bounded number of rounds (no endless answering of
// answers), and the data each sent must have reached the other whole,
// unless a slipped-in command about BINARY left the two ends coding it
// differently (the sender binary, the receiver as a network virtual
// terminal), which only the peer's own answers keep in step.
//
// Byte 0: bit 0, the first party is the answering side (else calling);
// bit 1, the second; bit 2, the second is a network serial port client
// (RFC 2217), which asks for COM-PORT-OPTION and then sends its commands.
// Then operations, each a byte whose low three bits choose:
//   0, 1  the first (second) party's output goes to the other, which reads
//   2, 3  commands slipped in towards the first (second) party: the next
//         byte's low five bits count them, two bytes each (a verb chosen
//         from WILL, WONT, DO, DONT and the two-byte commands, an option)
//   4, 5  the first (second) party sends data: the next byte's count of
//         bytes, IAC among them
//   6     both exchange everything once
//   7     nothing
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/line_rfc2217.h"
#include "platform/line_telnet.h"

namespace {

using namespace platform;
using namespace platform::telnet;

constexpr int kSettleRounds = 100;

// One end of the connection as bytes.
struct Wire : Line {
  std::vector<uint8_t> to_us;    // what the other party sent, not yet read
  std::vector<uint8_t> from_us;  // what this party sent, not yet delivered
  size_t Receive(uint8_t* b, size_t n) override {
    const size_t k = std::min(n, to_us.size());
    std::copy(to_us.begin(), to_us.begin() + static_cast<long>(k), b);
    to_us.erase(to_us.begin(), to_us.begin() + static_cast<long>(k));
    return k;
  }
  size_t Transmit(const uint8_t* b, size_t n) override {
    from_us.insert(from_us.end(), b, b + n);
    return n;
  }
  ModemStatus Status() override { return {}; }
  void SetModemControl(bool, bool) override {}
  std::string Describe() const override { return "wire"; }
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
};

struct Party {
  Wire* wire = new Wire;
  std::unique_ptr<TelnetLine> line;
  std::vector<uint8_t> sent, got;  // data
  uint8_t counter = 0;

  void Read() {
    uint8_t buffer[512];
    for (;;) {
      const size_t n = line->Receive(buffer, sizeof buffer);
      if (n == 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
  }
  void Send(size_t n) {
    std::vector<uint8_t> data(n);
    for (uint8_t& b : data) b = (++counter % 5 == 0) ? IAC : counter;
    fuzz::Check(line->Transmit(data.data(), n) == n, "a line that takes everything took less");
    sent.insert(sent.end(), data.begin(), data.end());
  }
};

// What moved: true when anything was on its way.
bool Deliver(Party& from, Party& to) {
  if (from.wire->from_us.empty()) return false;
  to.wire->to_us.insert(to.wire->to_us.end(), from.wire->from_us.begin(), from.wire->from_us.end());
  from.wire->from_us.clear();
  to.Read();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  Party party[2];
  party[0].line = std::make_unique<TelnetLine>(
      std::unique_ptr<Line>(party[0].wire),
      (options & 1) ? TelnetSide::Answering : TelnetSide::Calling);
  if (options & 4) {
    party[1].line = std::make_unique<Rfc2217Line>(std::unique_ptr<Line>(party[1].wire), false, nullptr);
  } else {
    party[1].line = std::make_unique<TelnetLine>(
        std::unique_ptr<Line>(party[1].wire),
        (options & 2) ? TelnetSide::Answering : TelnetSide::Calling);
  }
  static const uint8_t kVerbs[] = {WILL, WONT, DO, DONT, 241, 249};
  bool binary_slipped = false;
  size_t at = 1;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  while (at < size) {
    const uint8_t op = next();
    const int who = op & 1;
    switch (op & 7) {
      case 0:
      case 1:
        Deliver(party[who], party[1 - who]);
        break;
      case 2:
      case 3: {
        // Slipped in after what the party got so far, between two commands.
        const int count = next() & 31;
        std::vector<uint8_t>& in = party[who].wire->to_us;
        for (int i = 0; i < count; ++i) {
          const uint8_t verb = kVerbs[next() % sizeof kVerbs];
          const uint8_t option = next();
          in.push_back(IAC);
          in.push_back(verb);
          if (verb >= WILL) in.push_back(option);
          if (verb >= WILL && option == BINARY) binary_slipped = true;
        }
        party[who].Read();
        break;
      }
      case 4:
      case 5:
        party[who].Send(next());
        break;
      case 6:
        Deliver(party[0], party[1]);
        Deliver(party[1], party[0]);
        break;
      default:
        break;
    }
  }
  int rounds = 0;
  for (bool moved = true; moved; ++rounds) {
    fuzz::Check(rounds < kSettleRounds, "the two parties never stop negotiating");
    const bool one = Deliver(party[0], party[1]);
    const bool two = Deliver(party[1], party[0]);
    moved = one || two;
  }
  if (binary_slipped) return 0;
  for (int p = 0; p < 2; ++p) {
    fuzz::Check(party[1 - p].got == party[p].sent, "data did not arrive as it was sent");
  }
  return 0;
}
