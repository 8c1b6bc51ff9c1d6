#include "platform/telnet_options.h"

namespace platform {
namespace {

using namespace telnet;

void Put(std::vector<uint8_t>& out, uint8_t verb, uint8_t option) {
  out.push_back(IAC);
  out.push_back(verb);
  out.push_back(option);
}

// The verbs we send for a side: to have it on, to have it off.
uint8_t OnVerb(OptionSide side) { return side == OptionSide::Ours ? WILL : DO; }
uint8_t OffVerb(OptionSide side) { return side == OptionSide::Ours ? WONT : DONT; }

}  // namespace

void TelnetOptions::Accept(OptionSide side, uint8_t option, bool yes) { At(side, option).accept = yes; }

void TelnetOptions::Enable(OptionSide side, uint8_t option, std::vector<uint8_t>& out) {
  Entry& e = At(side, option);
  e.accept = true;
  switch (e.state) {
    case State::No:
      e.state = State::WantYes;
      Put(out, OnVerb(side), option);
      break;
    case State::WantNo:
      e.opposite = true;
      break;
    case State::WantYes:
      e.opposite = false;
      break;
    case State::Yes:
      break;
  }
}

void TelnetOptions::Disable(OptionSide side, uint8_t option, std::vector<uint8_t>& out) {
  Entry& e = At(side, option);
  e.accept = false;
  switch (e.state) {
    case State::Yes:
      e.state = State::WantNo;
      Put(out, OffVerb(side), option);
      break;
    case State::WantNo:
      e.opposite = false;
      break;
    case State::WantYes:
      e.opposite = true;
      break;
    case State::No:
      break;
  }
}

TelnetOptions::Change TelnetOptions::Received(uint8_t verb, uint8_t option, std::vector<uint8_t>& out) {
  const OptionSide side = verb == WILL || verb == WONT ? OptionSide::Theirs : OptionSide::Ours;
  Entry& e = At(side, option);
  if (verb == WILL || verb == DO) {
    switch (e.state) {
      case State::No:
        // The peer asks.
        if (!e.accept || e.turned_off > 1) {
          Put(out, OffVerb(side), option);
          return Change::None;
        }
        e.state = State::Yes;
        Put(out, OnVerb(side), option);
        return Change::Enabled;
      case State::Yes:
        return Change::None;
      case State::WantNo:
        // Our request to disable answered the wrong way: an error by the
        // RFC, which ends the negotiation where we last wanted the side.
        e.state = e.opposite ? State::Yes : State::No;
        e.opposite = false;
        return e.state == State::Yes ? Change::None : Change::Disabled;
      case State::WantYes:
        if (e.opposite) {
          e.state = State::WantNo;
          e.opposite = false;
          Put(out, OffVerb(side), option);
          return Change::None;
        }
        e.state = State::Yes;
        return Change::Enabled;
    }
  }
  if (verb == WONT || verb == DONT) {
    switch (e.state) {
      case State::No:
        return Change::None;
      case State::Yes:
        e.state = State::No;
        if (e.turned_off < 2) ++e.turned_off;  // twice is final: see the header
        Put(out, OffVerb(side), option);
        return Change::Disabled;
      case State::WantNo:
        if (e.opposite) {
          e.state = State::WantYes;
          e.opposite = false;
          Put(out, OnVerb(side), option);
          return Change::None;
        }
        e.state = State::No;
        return Change::Disabled;
      case State::WantYes:
        e.state = State::No;
        e.opposite = false;
        return Change::Refused;
    }
  }
  return Change::None;
}

}  // namespace platform
