#include "platform/line_telnet.h"

#include <poll.h>

#include <algorithm>

#include "platform/host_clock.h"

namespace platform {
namespace {

using namespace telnet;
constexpr uint8_t CR = 13, NUL = 0;
constexpr uint64_t kLastBytesUs = 500000;

}  // namespace

TelnetLine::TelnetLine(std::unique_ptr<Line> inner, TelnetSide side, BinaryNotice binary_notice)
    : inner_(std::move(inner)), binary_notice_(std::move(binary_notice)) {
  // An 8-bit clean path both ways at once; answers arrive with the data.
  const OptionSide echo = side == TelnetSide::Answering ? OptionSide::Ours : OptionSide::Theirs;
  for (uint8_t option : {BINARY, SGA}) {
    options_.Enable(OptionSide::Ours, option, control_);
    options_.Enable(OptionSide::Theirs, option, control_);
  }
  options_.Enable(echo, ECHO, control_);
  FlushControl();
}

bool TelnetLine::SendingBinary() const {
  return options_.StateOf(OptionSide::Ours, BINARY) != TelnetOptions::State::No;
}

bool TelnetLine::ReceivingBinary() const {
  return options_.StateOf(OptionSide::Theirs, BINARY) != TelnetOptions::State::No;
}

void TelnetLine::Request(OptionSide side, uint8_t option) {
  options_.Enable(side, option, control_);
  FlushControl();
}

void TelnetLine::Negotiate(uint8_t verb, uint8_t option) {
  const TelnetOptions::Change change = options_.Received(verb, option, control_);
  if (change == TelnetOptions::Change::None) return;
  const OptionSide side = verb == WILL || verb == WONT ? OptionSide::Theirs : OptionSide::Ours;
  if (option == BINARY) TellBinary(change);
  OptionChanged(side, option, change);
}

void TelnetLine::TellBinary(TelnetOptions::Change change) {
  if (!binary_notice_) return;
  if (change == TelnetOptions::Change::Enabled) {
    if (binary_off_told_ && SendingBinary() && ReceivingBinary()) {
      binary_off_told_ = false;
      binary_notice_("telnet peer turned BINARY on again", true);
    }
    return;
  }
  binary_off_told_ = true;
  binary_notice_(std::string("telnet peer ") +
                     (change == TelnetOptions::Change::Refused ? "refused BINARY" : "turned BINARY off") +
                     ": 8-bit data may not get through",
                 false);
}

// Gives bytes to the inner line as far as it takes them.
void TelnetLine::Hand(std::vector<uint8_t>& bytes, std::vector<uint8_t>* seconds) {
  const size_t took = std::min(inner_->Transmit(bytes.data(), bytes.size()), bytes.size());
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(took));
  if (seconds) seconds->erase(seconds->begin(), seconds->begin() + static_cast<long>(took));
}

void TelnetLine::SendControl(const std::vector<uint8_t>& bytes) {
  control_.insert(control_.end(), bytes.begin(), bytes.end());
  FlushControl();
}

// Data taken earlier goes first, then the replies; true when both are gone.
bool TelnetLine::FlushControl() {
  if (!pending_.empty()) {
    Hand(pending_, &second_);
    if (!pending_.empty()) return false;
  }
  if (!control_.empty()) Hand(control_, nullptr);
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
          if (b == CR && !ReceivingBinary()) state_ = In::Cr;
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
          sub_.clear();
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
        if (b == IAC) {
          state_ = In::SubIac;
        } else if (sub_.size() < kSubLimit) {
          sub_.push_back(b);
        }
        break;
      case In::SubIac:
        state_ = b == SE ? In::Data : In::Sub;
        if (b == SE) Subnegotiation(sub_);
        if (b == IAC && sub_.size() < kSubLimit) sub_.push_back(IAC);
        break;
    }
  }
  raw_.erase(raw_.begin(), raw_.begin() + static_cast<long>(used));
  return made;
}

void TelnetLine::Pump() {
  uint8_t block[4096];
  while (held_.size() < kHoldLimit) {
    if (raw_.empty()) {
      const size_t got = inner_->Receive(block, sizeof block);
      if (got == 0) break;
      raw_.insert(raw_.end(), block, block + got);
    }
    // Decoding never makes more bytes than it reads.
    const size_t at = held_.size(), before = raw_.size();
    held_.resize(at + before);
    held_.resize(at + Decode(raw_.data(), raw_.size(), held_.data() + at, before));
    if (raw_.size() == before) break;
  }
  FlushControl();
}

size_t TelnetLine::Receive(uint8_t* buffer, size_t n) {
  if (n == 0) return 0;
  uint8_t block[4096];
  size_t made = std::min(n, held_.size());
  std::copy(held_.begin(), held_.begin() + static_cast<long>(made), buffer);
  held_.erase(held_.begin(), held_.begin() + static_cast<long>(made));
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
  const bool nvt = !SendingBinary();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = buffer[i];
    pending_.push_back(b);
    second_.push_back(0);
    if (b == IAC || (b == CR && nvt)) {
      pending_.push_back(b == IAC ? IAC : NUL);
      second_.push_back(1);
    }
  }
  Hand(pending_, &second_);
  return n;
}

size_t TelnetLine::Queued() { return pending_.size() + control_.size() + inner_->Queued(); }

void TelnetLine::DiscardOutput() {
  size_t keep = 0;
  while (keep < pending_.size() && second_[keep]) ++keep;
  pending_.resize(keep);
  second_.resize(keep);
}

void TelnetLine::Flush() {
  FlushControl();
  inner_->Flush();
}

ModemStatus TelnetLine::Status() { return inner_->Status(); }
void TelnetLine::SetModemControl(bool dtr, bool rts) { inner_->SetModemControl(dtr, rts); }
void TelnetLine::SetLineSettings(uint32_t rate, uint8_t lcr) { inner_->SetLineSettings(rate, lcr); }
void TelnetLine::SetBreak(bool on) { inner_->SetBreak(on); }

void TelnetLine::Restore() {
  const uint64_t start = MonotonicMicros();
  while (!FlushControl() && MonotonicMicros() - start < kLastBytesUs) {
    inner_->Flush();
    poll(nullptr, 0, 1);  // the inner line makes room as its host drains
  }
  inner_->Restore();
}

std::string TelnetLine::Describe() const { return "telnet over " + inner_->Describe(); }
int TelnetLine::PollFd() const { return inner_->PollFd(); }
// The inner line asks for POLLOUT while the host holds its bytes; ours wait
// only for its room, which the machine looks at again by deadline.
short TelnetLine::PollEvents() const { return inner_->PollEvents(); }

}  // namespace platform
