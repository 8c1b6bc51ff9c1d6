// The in-process null-modem pair.
#include "platform/line_pair.h"

#include <algorithm>
#include <deque>

namespace platform {

namespace {
constexpr uint8_t kBreakStatus = 0x10;

struct Unit {
  uint8_t byte;
  uint8_t status;
};
}  // namespace

struct PairShared {
  struct Side {
    std::deque<Unit> outgoing;  // sent by this side, for the other
    bool dtr = true;
    bool rts = true;
    bool ri = false;
    bool break_on = false;
    int breaks = 0;
    uint32_t rate = 0;
    uint8_t lcr = 0;
    std::function<void()> script;  // runs when the other side polls
  };
  Side side[2];
  size_t capacity = 4096;
  bool hung = false;
  bool in_script = false;
};

PairLine::PairLine(std::shared_ptr<PairShared> shared, int side)
    : shared_(std::move(shared)), side_(side) {}

PairLine::~PairLine() = default;

size_t PairLine::Receive(uint8_t* buffer, size_t n) {
  uint8_t status[256];
  size_t total = 0;
  while (total < n) {
    size_t chunk = std::min(n - total, sizeof status);
    size_t got = ReceiveWithStatus(buffer + total, status, chunk);
    total += got;
    if (got < chunk) break;
  }
  return total;
}

void PairLine::RunScript() {
  PairShared& s = *shared_;
  PairShared::Side& far = s.side[1 - side_];
  if (far.script && !s.in_script) {
    s.in_script = true;
    std::function<void()> script = far.script;  // it may replace itself
    script();
    s.in_script = false;
  }
}

size_t PairLine::ReceiveWithStatus(uint8_t* buffer, uint8_t* status, size_t n) {
  RunScript();
  std::deque<Unit>& in = shared_->side[1 - side_].outgoing;
  size_t got = 0;
  while (got < n && !in.empty()) {
    buffer[got] = in.front().byte;
    status[got] = in.front().status;
    in.pop_front();
    ++got;
  }
  return got;
}

size_t PairLine::Transmit(const uint8_t* buffer, size_t n) {
  RunScript();
  if (shared_->hung) return n;  // nobody listens any more
  std::deque<Unit>& out = shared_->side[side_].outgoing;
  size_t room = out.size() < shared_->capacity ? shared_->capacity - out.size() : 0;
  size_t taken = std::min(n, room);
  for (size_t i = 0; i < taken; ++i) out.push_back(Unit{buffer[i], 0});
  return taken;
}

size_t PairLine::Queued() { return shared_->side[side_].outgoing.size(); }

void PairLine::DiscardOutput() { shared_->side[side_].outgoing.clear(); }

ModemStatus PairLine::Status() {
  RunScript();
  PairShared& s = *shared_;
  PairShared::Side& far = s.side[1 - side_];
  ModemStatus status;
  status.cts = far.rts && !s.hung;
  status.dsr = far.dtr && !s.hung;
  status.dcd = far.dtr && !s.hung;
  status.ri = far.ri && !s.hung;
  return status;
}

void PairLine::SetModemControl(bool dtr, bool rts) {
  shared_->side[side_].dtr = dtr;
  shared_->side[side_].rts = rts;
}

void PairLine::SetLineSettings(uint32_t rate, uint8_t lcr) {
  shared_->side[side_].rate = rate;
  shared_->side[side_].lcr = lcr;
}

void PairLine::SetBreak(bool on) {
  PairShared::Side& me = shared_->side[side_];
  if (on && !me.break_on) {
    ++me.breaks;
    if (!shared_->hung) me.outgoing.push_back(Unit{0, kBreakStatus});
  }
  me.break_on = on;
}

void PairLine::Inject(const std::string& bytes) {
  if (shared_->hung) return;
  for (char c : bytes) shared_->side[side_].outgoing.push_back(Unit{static_cast<uint8_t>(c), 0});
}

void PairLine::InjectWithStatus(uint8_t byte, uint8_t status) {
  if (shared_->hung) return;
  shared_->side[side_].outgoing.push_back(Unit{byte, status});
}

std::string PairLine::TakeReceived() {
  std::deque<Unit>& in = shared_->side[1 - side_].outgoing;
  std::string bytes;
  for (const Unit& u : in)
    if (!(u.status & kBreakStatus)) bytes.push_back(static_cast<char>(u.byte));
  in.clear();
  return bytes;
}

size_t PairLine::Available() const { return shared_->side[1 - side_].outgoing.size(); }

void PairLine::SetCarrier(bool up) { shared_->side[side_].dtr = up; }
void PairLine::SetCts(bool up) { shared_->side[side_].rts = up; }
void PairLine::SetRing(bool on) { shared_->side[side_].ri = on; }
void PairLine::Hangup() { shared_->hung = true; }

bool PairLine::FarDtr() const { return shared_->side[1 - side_].dtr; }
bool PairLine::FarRts() const { return shared_->side[1 - side_].rts; }
bool PairLine::FarBreak() const { return shared_->side[1 - side_].break_on; }
int PairLine::FarBreaks() const { return shared_->side[1 - side_].breaks; }
uint32_t PairLine::FarRate() const { return shared_->side[1 - side_].rate; }
uint8_t PairLine::FarLcr() const { return shared_->side[1 - side_].lcr; }

void PairLine::SetScript(std::function<void()> fn) { shared_->side[side_].script = std::move(fn); }

std::pair<std::unique_ptr<PairLine>, std::unique_ptr<PairLine>> MakeLinePair(size_t capacity) {
  auto shared = std::make_shared<PairShared>();
  shared->capacity = capacity;
  return {std::make_unique<PairLine>(shared, 0), std::make_unique<PairLine>(shared, 1)};
}

}  // namespace platform
