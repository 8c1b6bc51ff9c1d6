// The UART register model and its host-line pump.
#include "platform/uart.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/bios.h"
#include "platform/bus.h"
#include "platform/dos.h"
#include "platform/host_clock.h"
#include "platform/line_stats.h"

namespace platform {
namespace {

constexpr size_t kStagingBytes = 16384;  // one block read from the host
constexpr int kFifoDepth = 16;
static_assert((kFifoDepth & (kFifoDepth - 1)) == 0, "FIFO slots wrap by a mask");
// The FIFO slot of a running index, which is never negative.
constexpr int FifoSlot(int index) { return index & (kFifoDepth - 1); }
constexpr size_t kTxFloor = 128;
constexpr size_t kTxCeiling = 16384;
constexpr uint64_t kInFlightUs = 5000;     // "a few ms" of what the line drains
constexpr uint64_t kRxRetryUs = 150;       // how often a quiet host line is asked
// While bytes stream in on a slow line and nothing goes out, the host is
// asked for them in batches, as a FIFO's trigger level spares a DOS driver
// an interrupt a byte: after a read that found bytes, the next comes
// kRxBatchUs later, or kRxBatchChars characters' time on a slower line. No
// longer: a Unix socket with a modest buffer takes some ten small writes
// before it holds its writer, whose line then stands idle. Bytes after a
// quiet spell are read as soon as they come.
constexpr uint64_t kRxBatchUs = 3000;
constexpr uint64_t kRxBatchChars = 8;
constexpr uint64_t kStatusEveryUs = 5000;  // how often the modem lines are asked
// A sleep ends for them at least this often: a tty's carrier changes with
// nothing a poll would see.
constexpr uint64_t kStatusSleepUs = 1000000;
constexpr uint64_t kTxRefreshUs = 100;     // how often a held transmitter looks again
// A held transmitter looks again when half of what holds it should have
// drained, and at least every kTxLookMostUs; one whose line took all it had
// within the last kTxLookUs looks again at once.
constexpr uint64_t kTxLookUs = 1000;
constexpr uint64_t kTxLookMostUs = 20000;
// A line that has taken nothing for kTxStallUs is looked at every
// kTxStalledUs only (a peer that stopped reading).
constexpr uint64_t kTxStallUs = 2000000;
constexpr uint64_t kTxStalledUs = 50000;
constexpr uint64_t kTxHoldUs = 200;        // the longest a written byte waits in our buffer
constexpr uint64_t kRateWindowUs = 2000;
constexpr uint64_t kDrainUs = 1000000;     // bytes before a break or hang-up: wait this long
constexpr uint64_t kDrainHeldUs = 300000;  // ...or at least this long while the line takes none

// Line status register
constexpr uint8_t kLsrDr = 0x01;
constexpr uint8_t kLsrErrors = 0x1E;  // overrun, parity, framing, break
constexpr uint8_t kLsrThre = 0x20;
constexpr uint8_t kLsrTemt = 0x40;
constexpr uint8_t kLsrFifoError = 0x80;
// Modem control register
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut2 = 0x08;
// Line control register
constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kLcrBreak = 0x40;
// Interrupt identification (low nibble)
constexpr uint8_t kIirNone = 0x01;
constexpr uint8_t kIirLineStatus = 0x06;
constexpr uint8_t kIirData = 0x04;
constexpr uint8_t kIirTimeout = 0x0C;
constexpr uint8_t kIirThre = 0x02;
constexpr uint8_t kIirModem = 0x00;

class Uart : public IoDevice {
 public:
  Uart(uint16_t base, int irq, std::unique_ptr<Line> line, UartChip chip)
      : base_(base), irq_(irq), chip_(chip), line_(std::move(line)) {
    uint32_t rate = line_->InitialRate();
    uint32_t divisor = rate ? std::max<uint32_t>(1, 115200 / rate) : 1;
    divisor = std::min<uint32_t>(divisor, 0xFFFF);
    dll_ = static_cast<uint8_t>(divisor & 0xFF);
    dlm_ = static_cast<uint8_t>(divisor >> 8);
    timeout_us_ = ComputeTimeoutUs();
    in_process_ = line_->InProcess();
    line_->SetModemControl(true, true);
    uint64_t now = ClockMicros();
    RefreshStatus(now);
    msr_ &= 0xF0;  // what the line shows at attach is no change
    window_start_us_ = now;
  }

  uint16_t base() const { return base_; }
  Line* line() { return line_.get(); }

  uint8_t Read(uint16_t offset) override {
    switch (offset) {
      case 0:
        return (lcr_ & kLcrDlab) ? dll_ : ReadRbr();
      case 1:
        return (lcr_ & kLcrDlab) ? dlm_ : ier_;
      case 2:
        return ReadIir();
      case 3:
        return lcr_;
      case 4:
        return mcr_;
      case 5:
        return ReadLsr();
      case 6: {
        if (in_process_) RefreshStatus(BusMicros());
        uint8_t value = msr_;
        msr_ &= 0xF0;  // reading clears the delta bits
        return value;
      }
      default:
        return chip_ == UartChip::Ns8250 ? 0xFF : scr_;
    }
  }

  void Write(uint16_t offset, uint8_t value) override {
    switch (offset) {
      case 0:
        if (lcr_ & kLcrDlab)
          dll_ = value;
        else
          WriteThr(value);
        return;
      case 1:
        if (lcr_ & kLcrDlab)
          dlm_ = value;
        else
          WriteIer(value);
        return;
      case 2:
        WriteFcr(value);
        return;
      case 3:
        WriteLcr(value);
        return;
      case 4:
        WriteMcr(value);
        return;
      case 7:
        scr_ = value;
        return;
      default:
        return;  // LSR and MSR writes are factory tests
    }
  }

  // A run for the transmit register while THRE shows: as many bytes at
  // once as the loop of writes would put in before the transmitter holds.
  size_t OutsWhile(uint16_t data, uint16_t status, uint8_t ready, const uint8_t* bytes,
                   size_t n) override {
    if (data != 0 || status != 5 || ready != kLsrThre || (lcr_ & kLcrDlab))
      return IoDevice::OutsWhile(data, status, ready, bytes, n);
    uint64_t now = BusMicros();
    if ((held_ || queued_ > 0) && (in_process_ || now - last_tx_refresh_us_ >= kTxRefreshUs))
      RefreshTx(now);  // as the first status read does
    size_t done = 0;
    while (done < n && !held_) {
      size_t in_flight = tx_len_ + queued_;
      size_t room = std::min(kTxCeiling - tx_len_, in_flight < limit_ ? limit_ - in_flight : 1);
      size_t take = std::min(room, n - done);
      if (tx_len_ == 0) tx_first_us_ = now;
      std::memcpy(tx_buf_ + tx_len_, bytes + done, take);
      tx_len_ += take;
      done += take;
      thri_pending_ = false;
      NoteProgress();
      UpdateHeld();
      if (held_) RefreshTx(now);
    }
    return done;
  }

  // A run from the receive buffer while it holds bytes without errors. The
  // FIFO refills from what the host line gave, as it would between reads
  // while RTS is up; a byte with a status of its own ends the run.
  size_t InsWhile(uint16_t data, uint16_t status, uint8_t ready, uint8_t stop, uint8_t* bytes,
                  size_t n, uint8_t& last_status) override {
    if (data != 0 || status != 5 || ready != kLsrDr || (lcr_ & kLcrDlab))
      return IoDevice::InsWhile(data, status, ready, stop, bytes, n, last_status);
    size_t done = 0;
    while (done < n) {
      if (fifo_count_ > 0) {
        const int take =
            static_cast<int>(std::min<size_t>(static_cast<size_t>(fifo_count_), n - done));
        const int head = fifo_head_;
        int clean = take;
        if (errors_in_fifo_ > 0) {
          clean = 0;
          while (clean < take && fifo_status_[FifoSlot(head + clean)] == 0) ++clean;
        }
        FifoCopyOut(head, clean, bytes + done);
        fifo_head_ = FifoSlot(head + clean);
        fifo_count_ -= clean;
        done += static_cast<size_t>(clean);
        if (clean < take) break;  // the byte with a status is the caller's to read
        continue;
      }
      if (!(mcr_ & kMcrRts) || spos_ >= slen_) break;
      // Straight from what the host gave, up to the first byte with a status.
      size_t take = std::min(n - done, slen_ - spos_);
      size_t clean = take;
      if (staged_errors_ > 0) {
        clean = 0;
        while (clean < take && (staged_status_[spos_ + clean] & kLsrErrors) == 0) ++clean;
      }
      std::memcpy(bytes + done, staged_ + spos_, clean);
      done += clean;
      spos_ += clean;
      if (clean < take) Feed(BusMicros());  // the byte with a status goes through the FIFO
    }
    if (done > 0) {
      last_rbr_ = bytes[done - 1];
      uint64_t now = BusMicros();
      if (fifo_count_ < depth_ && spos_ < slen_ && (mcr_ & kMcrRts)) Feed(now);
      last_rx_activity_us_ = now;
      NoteProgress();
    }
    if (done < n) last_status = ReadLsr();
    (void)stop;  // every byte with a status ends the run; the caller reads it
    return done;
  }

  int Irq() const override { return irq_; }

  // OUT2 drives the tri-state buffer between the UART and the bus's IRQ
  // line, which is up while the chip identifies an interrupt.
  bool IrqAsserted(uint64_t now) override {
    if (!(mcr_ & kMcrOut2) || ier_ == 0) return false;
    return (Identify(now) & kIirNone) == 0;
  }

  void Pump(uint64_t now, bool force) override {
    if (now - last_status_us_ >= kStatusEveryUs) RefreshStatus(now);
    // A sleep whose poll showed the line unreadable has just answered the
    // question a read would ask.
    const bool unreadable = force && rx_unreadable_;
    rx_unreadable_ = false;
    if (unreadable) {
      last_rx_try_us_ = now;
      rx_streaming_ = false;
    }
    if (mcr_ & kMcrRts) {
      if (spos_ >= slen_ && !unreadable && now >= rx_batch_us_ &&
          (force || rx_streaming_ || in_process_ || now - last_rx_try_us_ >= kRxRetryUs))
        ReceiveFromHost(now);
      if (spos_ < slen_ && fifo_count_ < depth_) Feed(now);
    }
    if (tx_len_ > 0) {
      if (held_ || force || now - tx_first_us_ >= kTxHoldUs) RefreshTx(now);
    } else if (held_ && (in_process_ || now - last_tx_refresh_us_ >= kTxRefreshUs)) {
      RefreshTx(now);
    }
  }

  void BeforeIdle(uint64_t now) override {
    if (tx_len_ > 0 || held_)
      RefreshTx(now);
    else
      line_->Flush();
  }

  // The line says what to wait for: output when the host would not take
  // its bytes (a line that refuses ours to keep little in flight drains on
  // its own, and NextDeadline wakes us for that), input unless the staged
  // block still holds bytes.
  PollSource* IdleSource(uint64_t now, bool& input_wanted) override {
    input_wanted = CanTakeFromHost() && now >= rx_batch_us_;
    rx_asked_ = input_wanted;
    return line_.get();
  }

  void Waited(short revents) override {
    rx_unreadable_ = rx_asked_ && !(revents & (POLLIN | POLLHUP | POLLERR));
    rx_asked_ = false;
  }

  bool WantsLook() const override { return line_ && line_->Fast(); }

  uint64_t NextDeadline(uint64_t now) override {
    if (released_) {
      released_ = false;
      return now;
    }
    uint64_t deadline = UINT64_MAX;
    if (fifo_mode_ && (ier_ & 0x01) && fifo_count_ > 0 && fifo_count_ < trigger_) {
      uint64_t expiry = last_rx_activity_us_ + timeout_us_;
      if (expiry > now) deadline = expiry;
    }
    if (CanTakeFromHost() && rx_batch_us_ > now) deadline = std::min(deadline, rx_batch_us_);
    if (held_ || tx_short_) {
      // The queue drains on its own: look again when half of what holds
      // the transmitter should be gone, and less often while the line
      // takes nothing at all (a peer that stopped reading).
      uint64_t wait = kTxRefreshUs;
      size_t in_flight = tx_len_ + queued_;
      size_t excess = in_flight > limit_ / 2 ? in_flight - limit_ / 2 : 0;
      // A line drains at its programmed rate. The drain measured says more
      // only once it is well above that: over a socket that frees our
      // writes in steps its samples jump, and early looks find the queue
      // where it was.
      const uint64_t programmed = CharsPerSecond();
      const uint64_t drain = rate_ > 2 * programmed ? rate_ : programmed;
      // The queue a line reports may fall in steps (a Unix socket frees a
      // write only once it is all read): a look finding it just short of
      // half waits a FIFO's worth of characters, not for each step.
      if (drain > 0)
        wait = std::max<uint64_t>(wait, std::max<uint64_t>(excess, kFifoDepth) * 1000000ull / drain);
      wait = std::min(wait, kTxLookMostUs);
      // A line that took all we had by the last look is faster than the
      // drain measured so far (which is only what we gave it): looking
      // soon lets the limit grow to what it takes, while it still takes.
      if (ran_dry_ && now - last_drain_us_ < kTxLookUs) wait = kTxRefreshUs;
      if (now - last_drain_us_ >= kTxStallUs) wait = kTxStalledUs;
      deadline = std::min(deadline, now + wait);
    }
    // A waiter for CTS or DSR looks at the modem lines at their cadence.
    const bool lines_down = (msr_ & 0x30) != 0x30;
    deadline = std::min(deadline, last_status_us_ + (lines_down ? kStatusEveryUs : kStatusSleepUs));
    return deadline;
  }

  // Output still buffered goes to the line, waiting a bounded time.
  void DrainTx(uint64_t max_us) {
    uint64_t start = MonotonicMicros();
    uint64_t moved_us = start;
    size_t left = tx_len_;
    for (;;) {
      RefreshTx(ClockMicros());
      if (tx_len_ == 0 || in_process_ || VirtualClockActive()) return;
      const uint64_t now = MonotonicMicros();
      if (tx_len_ < left) {
        left = tx_len_;
        moved_us = now;
      }
      // A line that holds its output (flow control) takes nothing: the
      // program's ending does not wait the whole time for it.
      if (now - start >= max_us || now - moved_us >= HeldDrainUs()) return;
      uint64_t spent = now - start;
      // Wait for the host to take more, or a millisecond for a line that
      // holds back on its own.
      line_->WaitWritable(std::min<uint64_t>(max_us - spent, 10000));
    }
  }

 private:
  // count bytes of the FIFO from slot index on, to out; runs, not bytes,
  // as every store through out may alias the chip's state.
  void FifoCopyOut(int index, int count, uint8_t* out) const {
    const int first = std::min(count, kFifoDepth - index);
    std::memcpy(out, fifo_bytes_ + index, static_cast<size_t>(first));
    std::memcpy(out + first, fifo_bytes_, static_cast<size_t>(count - first));
  }

  // count bytes from from into the FIFO ring to (its bytes or its
  // statuses), from slot index on.
  static void FifoCopyIn(int index, int count, const uint8_t* from, uint8_t* to) {
    const int first = std::min(count, kFifoDepth - index);
    std::memcpy(to + index, from, static_cast<size_t>(first));
    std::memcpy(to, from + first, static_cast<size_t>(count - first));
  }

  // The error bits of the byte at the head, cleared: a status is told once,
  // and a later feed without errors writes none over it.
  uint8_t TakeHeadStatus() {
    const uint8_t status = fifo_status_[fifo_head_];
    if (status) {
      fifo_status_[fifo_head_] = 0;
      --errors_in_fifo_;
    }
    return status;
  }

  // FCR or chip changed: the derived FIFO mode.
  void UpdateFifoMode() {
    bool enabled = fcr_ & 0x01;
    fifo_mode_ = chip_ == UartChip::Ns16550A && enabled;
    fifo_bits_ = 0;
    if (enabled && chip_ == UartChip::Ns16550A) fifo_bits_ = 0xC0;
    if (enabled && chip_ == UartChip::Ns16550) fifo_bits_ = 0x80;
    depth_ = fifo_mode_ ? kFifoDepth : 1;
    static constexpr int kLevels[4] = {1, 4, 8, 14};
    trigger_ = kLevels[fcr_ >> 6];
  }
  uint16_t Divisor() const { return static_cast<uint16_t>(dll_ | (dlm_ << 8)); }

  // How long a drain waits for a line that takes nothing: a slow line moves
  // our bytes on in steps of a few dozen.
  uint64_t HeldDrainUs() const {
    const uint64_t cps = CharsPerSecond();
    return cps > 0 ? std::max<uint64_t>(kDrainHeldUs, 64 * 1000000ull / cps) : kDrainHeldUs;
  }

  // Characters a second at the programmed rate and frame.
  uint64_t CharsPerSecond() const { return timeout_us_ > 0 ? 4 * 1000000ull / timeout_us_ : 0; }

  // Four character times at the programmed rate and frame.
  uint64_t ComputeTimeoutUs() const {
    uint64_t bits = 1 + 5 + (lcr_ & 0x03) + ((lcr_ & 0x08) ? 1 : 0) + ((lcr_ & 0x04) ? 2 : 1);
    uint64_t divisor = Divisor() ? Divisor() : 65536;
    return 4 * bits * divisor * 1000000ull / 115200;
  }

  bool LineErrorPending() const {
    return fifo_count_ > 0 && (fifo_status_[fifo_head_] & kLsrErrors);
  }

  // The interrupt the UART identifies now, by the chip's priority order.
  uint8_t Identify(uint64_t now) const {
    uint8_t fifo_bits = fifo_bits_;
    if ((ier_ & 0x04) && LineErrorPending()) return kIirLineStatus | fifo_bits;
    if ((ier_ & 0x01) && fifo_count_ > 0) {
      if (!fifo_mode_ || fifo_count_ >= trigger_) return kIirData | fifo_bits;
      if (now - last_rx_activity_us_ >= timeout_us_) return kIirTimeout | fifo_bits;
    }
    if ((ier_ & 0x02) && thri_pending_) return kIirThre | fifo_bits;
    if ((ier_ & 0x08) && (msr_ & 0x0F)) return kIirModem | fifo_bits;
    return kIirNone | fifo_bits;
  }

  uint8_t ReadIir() {
    uint8_t value = Identify(BusMicros());
    if ((value & 0x0F) == kIirThre) thri_pending_ = false;
    return value;
  }

  uint8_t ReadRbr() {
    if (fifo_count_ == 0) return last_rbr_;
    TakeHeadStatus();
    last_rbr_ = fifo_bytes_[fifo_head_];
    fifo_head_ = FifoSlot(fifo_head_ + 1);
    --fifo_count_;
    last_rx_activity_us_ = BusMicros();
    NoteProgress();
    return last_rbr_;
  }

  uint8_t ReadLsr() {
    uint64_t now = BusMicros();
    if ((held_ || queued_ > 0) && (in_process_ || now - last_tx_refresh_us_ >= kTxRefreshUs))
      RefreshTx(now);
    uint8_t value = 0;
    if (fifo_mode_ && errors_in_fifo_ > 0) value |= kLsrFifoError;
    if (fifo_count_ > 0) {
      value |= kLsrDr;
      // The error bits belong to the byte at the head; reading clears them.
      value |= TakeHeadStatus();
    }
    if (!held_) {
      value |= kLsrThre;
      released_ = false;  // the program has seen it
    }
    if (!held_ && tx_len_ == 0 && queued_ == 0) value |= kLsrTemt;
    return value;
  }

  void WriteThr(uint8_t value) {
    if (tx_len_ >= kTxCeiling) return;  // written while full: lost, as on the chip
    uint64_t now = BusMicros();
    if (tx_len_ == 0) tx_first_us_ = now;
    tx_buf_[tx_len_++] = value;
    thri_pending_ = false;
    NoteProgress();
    UpdateHeld();
    if (held_) RefreshTx(now);
  }

  void WriteIer(uint8_t value) {
    value &= 0x0F;
    if ((value & 0x02) && !(ier_ & 0x02) && !held_) thri_pending_ = true;
    ier_ = value;
  }

  void WriteFcr(uint8_t value) {
    if (chip_ == UartChip::Ns8250 || chip_ == UartChip::Ns16450) return;  // no FIFO control
    if (!(value & 0x01)) {
      fcr_ = 0;
      UpdateFifoMode();
      return;
    }
    if (value & 0x02) {
      fifo_count_ = 0;
      fifo_head_ = 0;
      errors_in_fifo_ = 0;
      std::memset(fifo_status_, 0, sizeof fifo_status_);  // a clean feed writes no status
      line_->PurgeReceived();
    }
    if (value & 0x04) {
      tx_len_ = 0;
      line_->DiscardOutput();
      queued_ = line_->Queued();
      UpdateHeld();
    }
    fcr_ = value & 0xC9;
    UpdateFifoMode();
  }

  void WriteLcr(uint8_t value) {
    bool had_break = lcr_ & kLcrBreak;
    bool has_break = value & kLcrBreak;
    lcr_ = value;
    timeout_us_ = ComputeTimeoutUs();
    if (has_break != had_break) {
      if (has_break) DrainTx(kDrainUs);  // what was written goes before the break
      line_->SetBreak(has_break);
    }
    if (!(lcr_ & kLcrDlab)) ApplySettings();
  }

  void ApplySettings() {
    uint16_t divisor = Divisor();
    uint8_t frame = lcr_ & 0x3F;
    if (settings_applied_ && divisor == applied_divisor_ && frame == applied_lcr_) return;
    settings_applied_ = true;  // the first time always: the line may run otherwise
    applied_divisor_ = divisor;
    applied_lcr_ = frame;
    line_->SetLineSettings(divisor ? 115200u / divisor : 0, frame);
  }

  void WriteMcr(uint8_t value) {
    value &= 0x1F;
    bool had_dtr = mcr_ & kMcrDtr;
    bool had_rts = mcr_ & kMcrRts;
    bool dtr = value & kMcrDtr;
    bool rts = value & kMcrRts;
    if (had_dtr && !dtr) DrainTx(kDrainUs);  // what was written goes before a hang-up
    mcr_ = value;
    if (dtr != had_dtr || rts != had_rts) line_->SetModemControl(dtr, rts);
    if (rts && !had_rts) rx_streaming_ = true;  // ask the host again at once
  }

  bool CanTakeFromHost() const { return (mcr_ & kMcrRts) && spos_ >= slen_; }

  void ReceiveFromHost(uint64_t now) {
    spos_ = 0;
    staged_errors_ = 0;
    if (line_->ReportsStatus()) {
      slen_ = line_->ReceiveWithStatus(staged_, staged_status_, kStagingBytes);
      for (size_t i = 0; i < slen_; ++i) staged_errors_ += (staged_status_[i] & kLsrErrors) != 0;
    } else {
      slen_ = line_->Receive(staged_, kStagingBytes);  // every status stays 0
    }
    last_rx_try_us_ = now;
    rx_streaming_ = slen_ > 0;
    // A batch is due later only where the wait is what costs: a slow line
    // that streams to us while we send nothing (a sender looks at once for
    // the far end's requests, and wakes for its own bytes anyway).
    const bool batched = slen_ > 0 && !in_process_ && tx_len_ == 0 && queued_ == 0 && !held_ &&
                         !line_->Fast();
    rx_batch_us_ = batched ? now + std::max(kRxBatchUs, kRxBatchChars * timeout_us_ / 4) : 0;
  }

  void Feed(uint64_t now) {
    const int room = fifo_count_ < depth_ ? depth_ - fifo_count_ : 0;
    const size_t staged = slen_ > spos_ ? slen_ - spos_ : 0;
    const int take = static_cast<int>(std::min<size_t>(static_cast<size_t>(room), staged));
    const int tail = FifoSlot(fifo_head_ + fifo_count_);
    FifoCopyIn(tail, take, staged_ + spos_, fifo_bytes_);
    if (staged_errors_ > 0) {
      uint8_t status[kFifoDepth];
      int errors = 0;
      for (int k = 0; k < take; ++k) {
        status[k] = staged_status_[spos_ + static_cast<size_t>(k)] & kLsrErrors;
        errors += status[k] != 0;
      }
      FifoCopyIn(tail, take, status, fifo_status_);
      errors_in_fifo_ += errors;
    }
    fifo_count_ += take;
    spos_ += static_cast<size_t>(take);
    last_rx_activity_us_ = now;
    NoteProgress();
  }

  void RefreshStatus(uint64_t now) {
    ModemStatus status = line_->Status();
    uint8_t lines = (status.cts ? 0x10 : 0) | (status.dsr ? 0x20 : 0) | (status.ri ? 0x40 : 0) |
                    (status.dcd ? 0x80 : 0);
    uint8_t old = msr_ & 0xF0;
    uint8_t delta = 0;
    if ((old ^ lines) & 0x10) delta |= 0x01;
    if ((old ^ lines) & 0x20) delta |= 0x02;
    if ((old & 0x40) && !(lines & 0x40)) delta |= 0x04;  // trailing edge of ring
    if ((old ^ lines) & 0x80) delta |= 0x08;
    msr_ = static_cast<uint8_t>(lines | (msr_ & 0x0F) | delta);
    if (old != lines) NoteProgress();
    last_status_us_ = now;
  }

  // Hands our buffer to the line and learns how much the line holds.
  void RefreshTx(uint64_t now) {
    if (tx_len_ > 0) {
      size_t taken = line_->Transmit(tx_buf_, tx_len_);
      if (taken > 0) {
        if (taken > tx_len_) taken = tx_len_;
        std::memmove(tx_buf_, tx_buf_ + taken, tx_len_ - taken);
        tx_len_ -= taken;
        accepted_total_ += taken;
        NoteProgress();
      }
      tx_short_ = tx_len_ > 0;
      if (tx_short_) tx_first_us_ = now;
    } else {
      tx_short_ = false;
    }
    if (!line_->PacedByHost()) line_->Flush();
    size_t queued = line_->Queued();
    if (queued != queued_ || accepted_total_ != accepted_at_refresh_ || !(held_ || tx_short_))
      last_drain_us_ = now;
    accepted_at_refresh_ = accepted_total_;
    queued_ = queued;
    last_tx_refresh_us_ = now;
    SampleRate(now);
    UpdateHeld();
  }

  // The drain rate: bytes that left the line per second. A window in which
  // the queue never ran dry measures the line; otherwise it only shows that
  // the line can do at least that much.
  void SampleRate(uint64_t now) {
    uint64_t drained = accepted_total_ > queued_ ? accepted_total_ - queued_ : 0;
    bool busy = tx_len_ > 0 || queued_ > 0;
    if (now - window_start_us_ >= kRateWindowUs) {
      uint64_t moved = drained > window_drained_ ? drained - window_drained_ : 0;
      uint64_t sample = moved * 1000000ull / (now - window_start_us_);
      if (window_busy_ && busy)
        rate_ = (rate_ + sample) / 2;
      else
        rate_ = std::max(rate_, sample);
      window_start_us_ = now;
      window_drained_ = drained;
      window_busy_ = busy;
      uint64_t limit = rate_ * kInFlightUs / 1000000ull;
      // A line the host's buffers pace gets the most, as any line that fast would.
      const size_t ceiling = std::clamp(line_->SendCeiling(), kTxFloor, kTxCeiling);
      if (line_->PacedByHost()) limit = ceiling;
      limit_ = static_cast<size_t>(std::clamp<uint64_t>(limit, kTxFloor, ceiling));
    } else if (!busy) {
      window_busy_ = false;
    }
  }

  // Transmitter-empty clears while too much is in flight and comes back once
  // half of the limit has drained, so writes go out in batches.
  void UpdateHeld() {
    size_t in_flight = tx_len_ + queued_;
    if (held_) {
      if (in_flight <= limit_ / 2 && tx_len_ < kTxCeiling) {
        held_ = false;
        ran_dry_ = in_flight == 0;
        // What a waiting program waits for, wherever the refresh came
        // (the keyboard's look just before a sleep, say): the next sleep
        // ends before it begins, so that the program looks again.
        released_ = true;
      }
    } else if (in_flight >= limit_ || tx_len_ >= kTxCeiling) {
      held_ = true;
    }
    bool thre = !held_;
    if (thre && !last_thre_) thri_pending_ = true;
    last_thre_ = thre;
  }

  uint16_t base_;
  int irq_;
  UartChip chip_;
  std::unique_ptr<Line> line_;

  uint8_t dll_ = 1, dlm_ = 0;
  uint8_t ier_ = 0, fcr_ = 0, lcr_ = 0x03, mcr_ = kMcrDtr | kMcrRts, msr_ = 0, scr_ = 0;
  uint16_t applied_divisor_ = 0;
  uint8_t applied_lcr_ = 0;
  uint64_t timeout_us_ = 0;
  bool settings_applied_ = false;

  bool in_process_ = false;
  bool fifo_mode_ = false;
  uint8_t fifo_bits_ = 0;
  int depth_ = 1;
  int trigger_ = 1;

  uint8_t fifo_bytes_[kFifoDepth] = {};
  uint8_t fifo_status_[kFifoDepth] = {};  // 0 for a byte without an error; cleared once read
  int fifo_head_ = 0;
  int fifo_count_ = 0;
  int errors_in_fifo_ = 0;  // entries whose status is not yet read
  uint8_t last_rbr_ = 0;
  uint64_t last_rx_activity_us_ = 0;

  uint8_t staged_[kStagingBytes] = {};
  uint8_t staged_status_[kStagingBytes] = {};
  size_t staged_errors_ = 0;  // bytes with a status in the staged block
  size_t spos_ = 0, slen_ = 0;
  bool rx_streaming_ = true;
  uint64_t last_rx_try_us_ = 0;
  uint64_t rx_batch_us_ = 0;  // the host is asked again from then on (a batch is due)
  bool rx_asked_ = false;       // the machine's sleep watched the line's input
  bool rx_unreadable_ = false;  // and found none
  uint64_t last_status_us_ = 0;

  uint8_t tx_buf_[kTxCeiling] = {};
  size_t tx_len_ = 0;
  uint64_t tx_first_us_ = 0;
  size_t queued_ = 0;
  bool tx_short_ = false;
  uint64_t last_drain_us_ = 0;  // the line last took or sent something
  uint64_t accepted_at_refresh_ = 0;
  bool held_ = false;
  bool released_ = false;  // let go since the last sleep began
  bool ran_dry_ = false;  // the transmitter was last let go with nothing left in flight
  bool last_thre_ = true;
  bool thri_pending_ = false;
  uint64_t last_tx_refresh_us_ = 0;
  size_t limit_ = kTxFloor;
  uint64_t accepted_total_ = 0;
  uint64_t rate_ = 0;  // bytes per second
  uint64_t window_start_us_ = 0;
  uint64_t window_drained_ = 0;
  bool window_busy_ = false;
};

std::vector<std::unique_ptr<Uart>>& Uarts() {
  static std::vector<std::unique_ptr<Uart>> uarts;
  return uarts;
}

void UartsAtExit() {
  for (auto& uart : Uarts()) {
    uart->DrainTx(kDrainUs);
    uart->line()->Restore();
  }
}

}  // namespace

bool AttachUart(uint16_t base, int irq, std::unique_ptr<Line> line, UartChip chip) {
  if (!line || irq < 0 || irq > 15) return false;
  auto uart = std::make_unique<Uart>(base, irq, WithLineStats(std::move(line)), chip);
  if (!AttachIoDevice(base, 8, uart.get())) return false;
  static bool exit_registered = false;
  if (!exit_registered) {
    AtPlatformExit(&UartsAtExit);
    exit_registered = true;
  }
  Uarts().push_back(std::move(uart));
  return true;
}

void DetachUarts() {
  for (auto& uart : Uarts()) {
    DetachIoDevice(uart.get());
    uart->line()->Restore();
  }
  Uarts().clear();
}

Line* UartLine(uint16_t base) {
  for (auto& uart : Uarts())
    if (uart->base() == base) return uart->line();
  return nullptr;
}

}  // namespace platform
