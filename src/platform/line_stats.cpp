#include "platform/line_stats.h"

#include <cstdio>
#include <string>

#include "platform/bus.h"
#include "platform/dos.h"

namespace platform {
namespace {

// Input after a quiet spell of kQuietInputUs, while we have been sending
// without a pause of kSendingUs for kStreamingUs, is counted: a
// repositioning request reaching a streaming sender. (A held transmitter
// takes bytes in bursts; the protocol pauses 500 ms after each header but
// data.)
constexpr uint64_t kQuietInputUs = 20000;
constexpr uint64_t kSendingUs = 300000;
constexpr uint64_t kStreamingUs = 1000000;

// Passes everything to the line inside and watches what crosses it.
class StatsLine : public Line {
 public:
  explicit StatsLine(std::unique_ptr<Line> inner) : inner_(std::move(inner)) {}

  size_t Receive(uint8_t* buffer, size_t n) override { return Arrived(inner_->Receive(buffer, n)); }
  size_t ReceiveWithStatus(uint8_t* buffer, uint8_t* status, size_t n) override {
    return Arrived(inner_->ReceiveWithStatus(buffer, status, n));
  }
  bool ReportsStatus() const override { return inner_->ReportsStatus(); }
  bool InProcess() const override { return inner_->InProcess(); }
  uint32_t InitialRate() override { return inner_->InitialRate(); }
  size_t Transmit(const uint8_t* buffer, size_t n) override {
    const size_t taken = inner_->Transmit(buffer, n);
    if (n > 0) {
      const uint64_t now = BusMicros();
      if (now - last_send_us_ > kSendingUs) stream_start_us_ = now;
      last_send_us_ = now;
    }
    offered_ = n > taken ? n - taken : 0;
    return taken;
  }
  size_t Queued() override { return queued_ = inner_->Queued(); }
  void DiscardOutput() override {
    offered_ = 0;
    inner_->DiscardOutput();
  }
  void PurgeReceived() override { inner_->PurgeReceived(); }
  void Flush() override { inner_->Flush(); }
  ModemStatus Status() override { return inner_->Status(); }
  void SetModemControl(bool dtr, bool rts) override { inner_->SetModemControl(dtr, rts); }
  void SetLineSettings(uint32_t rate, uint8_t lcr) override { inner_->SetLineSettings(rate, lcr); }
  void SetBreak(bool on) override { inner_->SetBreak(on); }
  void Restore() override { inner_->Restore(); }
  std::string Describe() const override { return inner_->Describe(); }
  int PollFd() const override { return inner_->PollFd(); }
  short PollEvents() const override { return inner_->PollEvents(); }
  void Polled(short revents) override { inner_->Polled(revents); }
  void WaitWritable(uint64_t max_us) override { inner_->WaitWritable(max_us); }
  bool PacedByHost() const override { return inner_->PacedByHost(); }
  size_t SendCeiling() const override { return inner_->SendCeiling(); }
  bool Fast() const override { return inner_->Fast(); }

 private:
  size_t Arrived(size_t got) {
    if (got == 0) return 0;
    const uint64_t now = BusMicros();
    // What the line holds now: its figure from the last transmit is from
    // before the wait the input ended, when it was fuller.
    if (now - last_input_us_ >= kQuietInputUs && now - last_send_us_ <= kSendingUs &&
        last_send_us_ - stream_start_us_ >= kStreamingUs)
      NoteQueuedAtInput(offered_ + Queued());
    last_input_us_ = now;
    return got;
  }

  std::unique_ptr<Line> inner_;
  size_t offered_ = 0;  // what the last Transmit left over
  size_t queued_ = 0;   // what the line last said it holds
  uint64_t last_send_us_ = 0;
  uint64_t stream_start_us_ = 0;
  uint64_t last_input_us_ = 0;
};

struct State {
  bool looked = false;
  std::string path;
  bool exit_registered = false;
  unsigned long events = 0;
  unsigned long long total = 0;
  size_t max = 0;
};
State state;

void WriteStats() {
  if (state.path.empty()) return;
  char text[128];
  const double mean =
      state.events ? static_cast<double>(state.total) / static_cast<double>(state.events) : 0.0;
  const int n = snprintf(text, sizeof text, "events=%lu queued_mean=%.1f queued_max=%zu\n",
                         state.events, mean, state.max);
  DosFile file;
  if (n <= 0 || !FileCreate(file, state.path)) return;
  FileWrite(file, text, static_cast<uint32_t>(n));
  FileClose(file);
}

}  // namespace

bool LineStatsWanted() {
  if (!state.looked) {
    state.looked = true;
    state.path = GetEnv("TARVEX_LINE_STATS");
    if (!state.path.empty() && !state.exit_registered) {
      state.exit_registered = true;
      AtPlatformExit(&WriteStats);
    }
  }
  return !state.path.empty();
}

std::unique_ptr<Line> WithLineStats(std::unique_ptr<Line> line) {
  if (!line || !LineStatsWanted()) return line;
  return std::make_unique<StatsLine>(std::move(line));
}

void NoteQueuedAtInput(size_t queued) {
  if (!LineStatsWanted()) return;
  ++state.events;
  state.total += queued;
  if (queued > state.max) state.max = queued;
}

LineStatsFigures CurrentLineStats() { return {state.events, state.total, state.max}; }

void ResetLineStats() {
  const bool registered = state.exit_registered;
  state = State{};
  state.exit_registered = registered;
}

}  // namespace platform
