#include "platform/line_telnet.h"

#include <poll.h>

#include <algorithm>

namespace platform {
namespace {

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3;
constexpr uint8_t CR = 13, NUL = 0;

}  // namespace

TelnetLine::TelnetLine(std::unique_ptr<Line> inner) : inner_(std::move(inner)) {
  // Ask for an 8-bit clean path both ways at once; answers arrive with the data.
  control_ = {IAC, WILL, OPT_BINARY, IAC, DO, OPT_BINARY, IAC, WILL, OPT_SGA, IAC, DO, OPT_SGA};
  FlushControl();
}

void TelnetLine::Reply(uint8_t verb, uint8_t option) {
  control_.push_back(IAC);
  control_.push_back(verb);
  control_.push_back(option);
}

// Answers only a change of state, so two agreeing peers never loop. Our
// opening offers count as asked: the peer's agreement needs no answer.
void TelnetLine::Negotiate(uint8_t verb, uint8_t option) {
  bool ours = option == OPT_BINARY || option == OPT_SGA;
  bool& we = option == OPT_BINARY ? we_binary_ : we_sga_;
  bool& they = option == OPT_BINARY ? they_binary_ : they_sga_;
  bool& we_asked = option == OPT_BINARY ? we_offered_binary_ : we_offered_sga_;
  bool& they_asked = option == OPT_BINARY ? we_asked_binary_ : we_asked_sga_;
  switch (verb) {
    case DO:
      if (!ours) {
        Reply(WONT, option);
      } else if (!we) {
        we = true;
        if (!we_asked) Reply(WILL, option);
        we_asked = false;
      }
      break;
    case DONT:
      if (ours && (we || we_asked)) {
        if (we) Reply(WONT, option);
        we = false;
        we_asked = false;
      }
      break;
    case WILL:
      if (option == OPT_ECHO) {
        // A server that echoes is harmless to a binary stream.
        if (!they_echo_) Reply(DO, option);
        they_echo_ = true;
      } else if (!ours) {
        Reply(DONT, option);
      } else if (!they) {
        they = true;
        if (!they_asked) Reply(DO, option);
        they_asked = false;
      }
      break;
    case WONT:
      if (ours && (they || they_asked)) {
        if (they) Reply(DONT, option);
        they = false;
        they_asked = false;
      }
      break;
  }
}

bool TelnetLine::FlushControl() {
  if (!pending_.empty()) {
    size_t took = inner_->Transmit(pending_.data(), pending_.size());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(took));
    if (!pending_.empty()) return false;
  }
  if (!control_.empty()) {
    size_t took = inner_->Transmit(control_.data(), control_.size());
    control_.erase(control_.begin(), control_.begin() + static_cast<long>(took));
  }
  return control_.empty();
}

size_t TelnetLine::Decode(const uint8_t* in, size_t n, uint8_t* out, size_t room) {
  size_t used = 0, made = 0;
  while (used < n && made < room) {
    uint8_t b = in[used++];
    switch (state_) {
      case In::Data:
        if (b == IAC) {
          state_ = In::Iac;
        } else {
          out[made++] = b;
          if (b == CR && !they_binary_) state_ = In::Cr;
        }
        break;
      case In::Cr:
        // Outside binary mode CR travels as CR NUL or CR LF; the NUL is padding.
        state_ = In::Data;
        if (b == NUL) break;
        --used;
        break;
      case In::Iac:
        if (b == IAC) {
          out[made++] = IAC;
          state_ = In::Data;
        } else if (b == DO || b == DONT || b == WILL || b == WONT) {
          verb_ = b;
          state_ = In::Verb;
        } else if (b == SB) {
          state_ = In::Sub;
        } else {
          state_ = In::Data;  // NOP, GA, AYT and friends carry no data
        }
        break;
      case In::Verb:
        Negotiate(verb_, b);
        state_ = In::Data;
        break;
      case In::Sub:
        if (b == IAC) state_ = In::SubIac;
        break;
      case In::SubIac:
        state_ = b == SE ? In::Data : In::Sub;
        break;
    }
  }
  raw_.erase(raw_.begin(), raw_.begin() + static_cast<long>(used));
  return made;
}

size_t TelnetLine::Receive(uint8_t* buffer, size_t n) {
  if (n == 0) return 0;
  uint8_t block[4096];
  size_t made = 0;
  while (made < n) {
    if (raw_.empty()) {
      size_t got = inner_->Receive(block, std::min(sizeof block, n - made + 16));
      if (got == 0) break;
      raw_.insert(raw_.end(), block, block + got);
    }
    size_t before = raw_.size();
    made += Decode(raw_.data(), raw_.size(), buffer + made, n - made);
    if (raw_.size() == before) break;
  }
  FlushControl();
  return made;
}

size_t TelnetLine::Transmit(const uint8_t* buffer, size_t n) {
  // Take nothing new while earlier encoded bytes wait: back-pressure passes through.
  if (!FlushControl()) return 0;
  size_t taken = 0;
  for (; taken < n; ++taken) {
    uint8_t b = buffer[taken];
    pending_.push_back(b);
    if (b == IAC) pending_.push_back(IAC);
    if (b == CR && !we_binary_) pending_.push_back(NUL);
  }
  size_t took = inner_->Transmit(pending_.data(), pending_.size());
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(took));
  return taken;
}

size_t TelnetLine::Queued() { return pending_.size() + control_.size() + inner_->Queued(); }
void TelnetLine::DiscardOutput() {
  pending_.clear();
  inner_->DiscardOutput();
}
ModemStatus TelnetLine::Status() { return inner_->Status(); }
void TelnetLine::SetModemControl(bool dtr, bool rts) { inner_->SetModemControl(dtr, rts); }
void TelnetLine::SetLineSettings(uint32_t rate, uint8_t lcr) { inner_->SetLineSettings(rate, lcr); }
void TelnetLine::SetBreak(bool on) { inner_->SetBreak(on); }
void TelnetLine::Restore() { inner_->Restore(); }
std::string TelnetLine::Describe() const { return "telnet over " + inner_->Describe(); }
int TelnetLine::PollFd() const { return inner_->PollFd(); }
short TelnetLine::PollEvents() const {
  short events = inner_->PollEvents();
  if (!pending_.empty() || !control_.empty()) events |= POLLOUT;
  return events;
}

}  // namespace platform
