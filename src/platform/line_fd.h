// A host line over descriptors: one read and one written (the same one for a
// socket or a tty). The ground every host line stands on:
// - Input is read in blocks into our buffer, or straight into a caller's
//   that takes a whole block. After a read found nothing the next one waits
//   a quarter millisecond, unless the machine has waited (asked PollEvents)
//   since and the wait did not show the line unreadable, so a polling driver
//   costs no syscall per byte and no read between its turns that a poll
//   has just answered.
// - Output is gathered and written in blocks: once half the send limit is
//   gathered, once it has waited 2 ms, when the machine waits, or on Flush.
//   A line faster than any serial one is paced by the host's buffers
//   (PacedByHost): the UART no longer asks it to write out at once, so its
//   writes are as large as the limit allows, and what the kernel holds is
//   asked once per write.
// - The send limit (our buffer plus the kernel's queue) follows what the host
//   is seen to drain: 8 ms of it, at least 128 bytes (on a 115200 bit/s
//   line some 11 ms: less runs dry between the program's turns, and a
//   window that ran dry doubles the limit), at most 16 KiB (only a line
//   faster than any serial one gets there). Transmit takes nothing
//   while the queue is at the limit, nor while the kernel refuses more. The
//   kernel's queue is what TIOCOUTQ says, for TCP what is not yet sent, for
//   a Unix socket the bytes of our writes not yet read (UnixQueue). A TCP
//   connection to a slow line (a terminal server, a network serial port)
//   programmed below 19200 bit/s also holds what the far end has taken but
//   not yet sent on: what its window says it holds, at most what the
//   programmed rate cannot have carried since (it is not told when it
//   empties while we send nothing).
// - A far end that takes nothing at all while output waits is waited for;
//   only after the stall bound (60 s, or wait= when longer) it counts as a
//   failed host. Bytes are never dropped while the line is up.
// - A TCP connection, Unix socket or pipe faster than any serial line gets
//   a send buffer (a capacity) the size of the in-flight bound; then only
//   the kernel's refusal holds us. A line read and written on two
//   descriptors is watched on both while output waits (PollFdOut).
// - A failed host (EOF, EIO, a reset connection, a failed write) is carrier
//   loss: DCD reads low once the bytes that came before it are taken, and
//   later output is swallowed so that a writer never stalls.
// On its own it behaves as a socket or a pipe: DCD is "connected", CTS and
// DSR are up, a lowered RTS stops reading from the host (the kernel's buffers
// then push back on the sender), and dropping DTR after it was up hangs up.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/descriptor.h"
#include "platform/line.h"
#include "platform/line_restore.h"
#include "platform/unix_queue.h"

namespace platform {

enum class FdKind { Tty, Socket, Pipe, Other, Closed };
FdKind KindOfFd(int fd);

// Whose descriptors they are decides what hanging up and the end do.
enum class FdOwnership {
  Owned,      // ours alone (a tty path, tcp, listen): hang-up shuts down and closes
  Inherited,  // fd:N from the caller: closed by us, the caller's copy stays
  Stdio,      // 0 and 1: never closed, only no longer used
};

class FdLine : public Line {
 public:
  FdLine(int in_fd, int out_fd, FdOwnership ownership, std::string description);
  ~FdLine() override;
  FdLine(const FdLine&) = delete;
  FdLine& operator=(const FdLine&) = delete;

  // Saves the descriptors' modes and makes them non-blocking (a socket is
  // left as it is and used with per-call flags). False, with a message in
  // error, when the host refuses.
  bool Prepare(std::string& error);

  size_t Receive(uint8_t* buffer, size_t n) override;
  size_t Transmit(const uint8_t* buffer, size_t n) override;
  size_t Queued() override;
  void DiscardOutput() override;
  void Flush() override;
  ModemStatus Status() override;
  void SetModemControl(bool dtr, bool rts) override;
  // The programmed rate paces what a TCP connection's far end is taken to
  // carry on (see above); a tty line sets its own speed instead.
  void SetLineSettings(uint32_t rate, uint8_t lcr) override;
  // What is still buffered goes out first (waiting half a second at most,
  // and on a tty until the kernel has sent it). After this the line is
  // inert: the descriptors are back in their old modes (possibly blocking)
  // and no longer used.
  void Restore() override;
  std::string Describe() const override;
  int PollFd() const override;
  short PollEvents() const override;
  // Output held by a full stdout while PollFd watches stdin.
  int PollFdOut() const override;
  // A poll that found nothing to read is no reason to read at once.
  void Polled(short revents) override;
  bool PacedByHost() const override { return tx_grown_ && !HostGone(); }
  bool Fast() const override { return (tx_grown_ || rx_fast_) && !HostGone(); }

  // For cables without modem lines: CTS, DSR and DCD read up. A failed
  // host still reads as carrier loss.
  void SetModemLinesIgnored(bool ignored) { modem_lines_ignored_ = ignored; }
  // The host line failed, was hung up or restored.
  bool HostGone() const { return failed_ || hung_up_ || restored_; }
  size_t SendLimit() const { return limit_; }
  size_t SendCeiling() const override { return ceiling_; }
  // How long a far end may take nothing at all before it counts as gone:
  // the longer of kStallFloorSeconds and seconds.
  void SetStallBound(int seconds);
  // The most that may be in flight at a programmed rate (0: none known).
  static size_t InFlightBound(uint32_t rate);
  static constexpr int kStallFloorSeconds = 60;

 protected:
  // What the host says of its modem lines; a socket or pipe has all up.
  virtual ModemStatus HostStatus() { return ModemStatus{}; }
  // DTR or RTS changed; dtr_dropped: DTR went from up to down.
  virtual void HostModemControl(bool dtr, bool rts, bool dtr_dropped);
  // Adds what the line keeps of a descriptor's modes before they change.
  virtual void SaveHostModes(SavedFdModes& /*modes*/) {}
  // Changes the modes (raw mode for a tty) once they are saved.
  virtual bool ApplyHostModes(std::string& /*error*/) { return true; }
  // Ends the connection as dropping DTR does on a socket.
  void HangUp();
  // The host failed with errno err (0: end of file).
  void MarkFailed(int err);
  static uint64_t NowUs();

  int in_fd_;
  int out_fd_;

 private:
  static constexpr size_t kReadBlock = 16384;
  static constexpr size_t kLimitFloor = 128;
  static constexpr size_t kLimitCeiling = 16384;  // our buffer
  static constexpr size_t kInFlightMost = 24576;
  // The smallest write a Unix socket gets: a write its reader has begun
  // counts whole, so what we hold in flight at a slow line's floor shows
  // to within this.
  static constexpr size_t kUnixPiece = 32;
  static constexpr uint64_t kRetryUs = 250;
  static constexpr uint64_t kPacedRetryUs = 40;
  static constexpr uint64_t kGatherUs = 2000;
  static constexpr uint64_t kDrainWindowUs = 20000;
  static constexpr uint64_t kQueueTargetUs = 8000;
  static constexpr uint64_t kLastBytesUs = 500000;
  static constexpr uint64_t kFastBytesPerSecond = 1000000;
  static constexpr uint64_t kRateWindowUs = 10000;
  static constexpr uint64_t kFigureFreshUs = 50;
  static constexpr int kFastSocketBuffer = 65536;
  static constexpr uint32_t kPeerCountedBelow = 19200;  // bit/s

  bool WantsInput() const;
  bool HasOutput() const { return !HostGone() && tx_len_ > 0; }
  bool CarrierLost() const;
  size_t Fill(uint64_t now, uint8_t* to, size_t room);
  void WriteOut(uint64_t now, bool force);
  void WriteIfDue(uint64_t now);
  void RefreshKernelQueue(uint64_t now, bool force);
  size_t KernelQueued(uint64_t now);
  long UnixFigure(uint64_t now);
  long KernelFigure() const;  // what the kernel says it holds
  size_t Room(uint64_t now);
  void NoteDrain(uint64_t now);
  size_t PeerHeld(uint64_t now, size_t unsent);
  bool PeerWindow(uint32_t& window);
  void CheckStall(uint64_t now, size_t queued);
  void ReleaseDescriptors();
  void NoteArrival(uint64_t now, size_t bytes);
  static void GrowSocketBuffer(int fd, int option);
  void BoundSocketBuffer(int fd) const;
  void BoundPipe(int fd);
  void TcpSendBuffer(int fd) const;
  void DrainOutput(uint64_t max_us);

  FdOwnership ownership_;
  // What the line closes at its end; a caller's standard descriptors stay.
  Descriptor owned_in_;
  Descriptor owned_out_;
  std::string description_;
  bool in_socket_ = false;
  bool in_tcp_ = false;
  bool out_socket_ = false;
  bool out_unix_ = false;
  bool out_tcp_ = false;
  FdKind out_kind_ = FdKind::Other;

  SavedFdModes saved_[2];
  int saved_count_ = 0;
  int slots_[2] = {-1, -1};

  uint8_t rx_[kReadBlock];
  size_t rx_pos_ = 0;
  size_t rx_len_ = 0;
  bool read_empty_ = false;
  uint64_t read_empty_us_ = 0;
  mutable bool read_waited_ = true;

  uint8_t tx_[kLimitCeiling];
  size_t tx_len_ = 0;
  uint64_t tx_since_us_ = 0;
  bool write_blocked_ = false;
  uint64_t write_blocked_us_ = 0;
  mutable bool write_waited_ = false;
  long figure_ = -1;  // a Unix socket's figure as last asked, and when
  uint64_t figure_us_ = 0;

  UnixQueue unix_queue_;
  size_t kernel_q_ = 0;
  uint64_t kernel_q_us_ = 0;
  uint64_t written_ = 0;
  size_t limit_ = 1024;
  size_t ceiling_ = InFlightBound(0);
  struct RateWindow {
    uint64_t start_us = 0;
    uint64_t bytes = 0;
    bool Fast(uint64_t now, size_t moved);
  };
  bool tx_grown_ = false;
  bool pipe_unbounded_ = false;  // a fast pipe whose capacity could not be set
  bool rx_fast_ = false;
  RateWindow tx_rate_;
  RateWindow rx_rate_;
  bool window_open_ = false;
  bool window_dry_ = false;
  uint64_t window_start_us_ = 0;
  uint64_t window_drained_ = 0;

  // The far end of a TCP connection (PeerHeld).
  uint64_t line_bytes_per_s_ = 0;  // from the programmed rate; 0: not known
  uint32_t peer_window_max_ = 0;
  uint64_t peer_sent_ = 0;  // written_ less what the kernel has not yet sent
  uint64_t peer_model_ = 0;
  uint64_t peer_model_us_ = 0;
  bool peer_window_known_ = true;
  // A far end that takes nothing (CheckStall).
  uint64_t stall_bound_us_ = uint64_t{kStallFloorSeconds} * 1000000u;
  uint64_t last_taken_us_ = 0;
  uint64_t taken_mark_ = 0;
  bool refused_ = false;  // the last Transmit left bytes with the caller

  bool control_known_ = false;
  bool dtr_ = false;
  bool rts_ = true;
  bool modem_lines_ignored_ = false;
  bool failed_ = false;
  int error_ = 0;
  bool hung_up_ = false;
  bool restored_ = false;
};

}  // namespace platform
