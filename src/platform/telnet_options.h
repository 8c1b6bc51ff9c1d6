// Telnet option negotiation by RFC 1143's Q method. Each option has two
// sides: ours (we say WILL or WONT, the peer DO or DONT) and the peer's (it
// says WILL or WONT, we DO or DONT). Each side is NO, YES, WANTNO or WANTYES;
// the two WANT states carry a queue bit for the opposite request made while
// the first is unanswered. A command that confirms what a side already is,
// or answers our own request, gets no reply, so two parties negotiating
// this way never answer each other's answers.
//
// One rule beyond the RFC: a side the peer turned off from YES may come
// back once; turned off a second time, its requests to have it back are
// refused. A crossed pair slipped in between two parties (WONT then WILL,
// say, from a relay or a confused peer) looks to each of them like a change
// of mind of the other; agreeing each time, they would toggle the option
// for ever.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace platform {

namespace telnet {
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t BINARY = 0, ECHO = 1, SGA = 3;
}  // namespace telnet

// Ours: the side we enable (WILL); theirs: the side the peer enables.
enum class OptionSide : uint8_t { Ours, Theirs };

class TelnetOptions {
 public:
  enum class State : uint8_t { No, Yes, WantNo, WantYes };
  // What a received command did to a side.
  enum class Change : uint8_t {
    None,
    Enabled,   // YES now: the peer agreed to our request, or asked and we agreed
    Disabled,  // NO now after YES or our own request to disable
    Refused,   // NO now: the peer refused our request to enable
  };

  // The sides we agree to when the peer asks for them; none at first.
  void Accept(OptionSide side, uint8_t option, bool yes = true);
  // Our own requests. The commands they need are appended to out.
  void Enable(OptionSide side, uint8_t option, std::vector<uint8_t>& out);
  void Disable(OptionSide side, uint8_t option, std::vector<uint8_t>& out);
  // A command from the peer (WILL, WONT, DO or DONT); the answer, if one is
  // due, is appended to out.
  Change Received(uint8_t verb, uint8_t option, std::vector<uint8_t>& out);

  State StateOf(OptionSide side, uint8_t option) const { return At(side, option).state; }

 private:
  struct Entry {
    State state = State::No;
    bool opposite = false;  // the queue bit
    bool accept = false;
    uint8_t turned_off = 0;  // by the peer, from YES
  };
  Entry& At(OptionSide side, uint8_t option) {
    return (side == OptionSide::Ours ? ours_ : theirs_)[option];
  }
  const Entry& At(OptionSide side, uint8_t option) const {
    return (side == OptionSide::Ours ? ours_ : theirs_)[option];
  }

  std::array<Entry, 256> ours_{};
  std::array<Entry, 256> theirs_{};
};

}  // namespace platform
