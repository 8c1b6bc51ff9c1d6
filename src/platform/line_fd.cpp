#include "platform/line_fd.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "platform/dos.h"
#include "platform/host_clock.h"

namespace platform {

FdKind KindOfFd(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return FdKind::Closed;
  if (S_ISSOCK(st.st_mode)) return FdKind::Socket;
  if (S_ISFIFO(st.st_mode)) return FdKind::Pipe;
  if (S_ISCHR(st.st_mode) && isatty(fd)) return FdKind::Tty;
  return FdKind::Other;
}

FdLine::FdLine(int in_fd, int out_fd, FdOwnership ownership, std::string description)
    : in_fd_(in_fd), out_fd_(out_fd), ownership_(ownership), description_(std::move(description)) {
  if (ownership_ != FdOwnership::Stdio) {
    owned_in_.Reset(in_fd_);
    if (out_fd_ != in_fd_) owned_out_.Reset(out_fd_);
  }
  in_socket_ = KindOfFd(in_fd_) == FdKind::Socket;
  if (in_socket_) {
    int domain = 0;
    socklen_t len = sizeof domain;
    in_tcp_ = getsockopt(in_fd_, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 &&
              (domain == AF_INET || domain == AF_INET6);
  }
  out_kind_ = KindOfFd(out_fd_);
  out_socket_ = out_kind_ == FdKind::Socket;
  if (out_socket_) {
    int domain = 0;
    socklen_t len = sizeof domain;
    const bool known = getsockopt(out_fd_, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0;
    out_unix_ = known && domain == AF_UNIX;
    out_tcp_ = known && (domain == AF_INET || domain == AF_INET6);
  }
}

FdLine::~FdLine() {
  Restore();
  ReleaseDescriptors();
}

uint64_t FdLine::NowUs() { return MonotonicMicros(); }

bool FdLine::Prepare(std::string& error) {
  const int fds[2] = {in_fd_, out_fd_};
  const int count = in_fd_ == out_fd_ ? 1 : 2;
  // Everything is saved before anything changes: stdin and stdout may share
  // one open file and so its flags.
  for (int i = 0; i < count; ++i) {
    SavedFdModes m;
    m.fd = fds[i];
    if (KindOfFd(m.fd) != FdKind::Socket) {
      m.flags = fcntl(m.fd, F_GETFL);
      if (m.flags < 0) {
        error = std::string("cannot use descriptor ") + std::to_string(m.fd) + ": " +
                strerror(errno);
        return false;
      }
      m.has_flags = true;
    }
    SaveHostModes(m);
    saved_[i] = m;
    saved_count_ = i + 1;
    slots_[i] = RememberFdModes(m);
  }
  for (int i = 0; i < count; ++i) {
    const SavedFdModes& m = saved_[i];
    if (m.has_flags && fcntl(m.fd, F_SETFL, m.flags | O_NONBLOCK) != 0) {
      error = std::string("cannot make descriptor ") + std::to_string(m.fd) +
              " non-blocking: " + strerror(errno);
      return false;
    }
  }
  return ApplyHostModes(error);
}

void FdLine::DrainOutput(uint64_t max_us) {
  const uint64_t start = NowUs();
  while (!HostGone() && NowUs() - start < max_us) {
    if (tx_len_ > 0) WriteOut(NowUs(), true);
    if (tx_len_ == 0 && (out_kind_ != FdKind::Tty || KernelQueued(NowUs()) == 0)) return;
    if (tx_len_ > 0) {
      pollfd p{out_fd_, POLLOUT, 0};
      poll(&p, 1, 10);
    } else {
      usleep(2000);  // a tty sends its queue at its own pace
    }
  }
}

void FdLine::Restore() {
  if (restored_) return;
  DrainOutput(kLastBytesUs);
  restored_ = true;
  for (int i = saved_count_ - 1; i >= 0; --i) {
    RestoreFdModes(saved_[i]);
    ForgetFdModes(slots_[i]);
    slots_[i] = -1;
  }
  saved_count_ = 0;
}

void FdLine::ReleaseDescriptors() {
  if (ownership_ == FdOwnership::Stdio) return;
  if (ownership_ == FdOwnership::Owned && in_socket_ && in_fd_ >= 0) shutdown(in_fd_, SHUT_RDWR);
  owned_in_.Reset();
  owned_out_.Reset();
  in_fd_ = -1;
  out_fd_ = -1;
}

void FdLine::MarkFailed(int err) {
  if (failed_) return;
  failed_ = true;
  error_ = err;
  tx_len_ = 0;
}

void FdLine::HangUp() {
  DrainOutput(kLastBytesUs);  // what was written goes before the hang-up
  hung_up_ = true;
  tx_len_ = 0;
  rx_pos_ = rx_len_ = 0;
  for (int i = saved_count_ - 1; i >= 0; --i) {
    RestoreFdModes(saved_[i]);
    ForgetFdModes(slots_[i]);
    slots_[i] = -1;
  }
  saved_count_ = 0;
  ReleaseDescriptors();
}

bool FdLine::CarrierLost() const {
  return hung_up_ || restored_ || (failed_ && rx_pos_ == rx_len_);
}

bool FdLine::WantsInput() const {
  return !HostGone() && rts_ && rx_pos_ == rx_len_ && in_fd_ >= 0;
}

// ---- input

// Reads a block into to (room bytes); the count, 0 when there was none.
size_t FdLine::Fill(uint64_t now, uint8_t* to, size_t room) {
  if (!WantsInput()) return 0;
  if (read_empty_ && !read_waited_ && now - read_empty_us_ < kRetryUs) return 0;
  read_waited_ = false;
  for (;;) {
    ssize_t got = in_socket_ ? recv(in_fd_, to, room, MSG_DONTWAIT) : read(in_fd_, to, room);
    if (got > 0) {
      // A short read took all there was: the next one waits for a poll or
      // the retry time instead of a call that would find nothing.
      read_empty_ = static_cast<size_t>(got) < room;
      read_empty_us_ = now;
      NoteArrival(now, static_cast<size_t>(got));
      return static_cast<size_t>(got);
    }
    if (got == 0) {
      MarkFailed(0);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      read_empty_ = true;
      read_empty_us_ = now;
      return 0;
    }
    MarkFailed(errno);
    return 0;
  }
}

size_t FdLine::Receive(uint8_t* buffer, size_t n) {
  const uint64_t now = NowUs();
  WriteIfDue(now);
  // A caller that takes a whole block gets it straight from the host, one
  // copy fewer; a smaller one is served from our block.
  if (rx_pos_ == rx_len_ && n >= sizeof rx_) return Fill(now, buffer, n);
  if (rx_pos_ == rx_len_) {
    rx_pos_ = 0;
    rx_len_ = Fill(now, rx_, sizeof rx_);
  }
  size_t take = std::min(n, rx_len_ - rx_pos_);
  if (take > 0) {
    memcpy(buffer, rx_ + rx_pos_, take);
    rx_pos_ += take;
  }
  return take;
}

// ---- output

size_t FdLine::KernelQueued(uint64_t now) {
  // A fast socket or pipe holds us only by refusing: its send buffer or
  // capacity, set to the bound, keeps what the kernel holds (sent or not)
  // within it, so there is nothing to ask.
  const bool bounded_pipe = out_kind_ == FdKind::Pipe && !pipe_unbounded_;
  if ((out_unix_ || out_tcp_ || bounded_pipe) && tx_grown_) return 0;
  if (out_unix_) return unix_queue_.Unread(UnixFigure(now));
  const long figure = KernelFigure();
  return figure > 0 ? static_cast<size_t>(figure) : 0;
}

void FdLine::SetLineSettings(uint32_t rate, uint8_t lcr) {
  const uint64_t bits = 1 + 5 + (lcr & 0x03) + ((lcr & 0x08) ? 1 : 0) + ((lcr & 0x04) ? 2 : 1);
  // Only a slow line's rate: there a far end's few KiB hold seconds of
  // line, more than a receiver's garbage allowance; a faster one would only
  // be held to the programmed rate on a network that carries more.
  line_bytes_per_s_ = rate < kPeerCountedBelow ? rate / bits : 0;
  ceiling_ = InFlightBound(rate);
  limit_ = std::min(limit_, ceiling_);
  uint32_t window = 0;
  if (out_tcp_ && PeerWindow(window)) peer_window_max_ = std::max(peer_window_max_, window);
}

// The far end's window as it last told it; false when the kernel does not say.
bool FdLine::PeerWindow(uint32_t& window) {
  if (!peer_window_known_ || out_fd_ < 0) return false;
  tcp_info info {};
  socklen_t len = sizeof info;
  if (getsockopt(out_fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) {
    peer_window_known_ = false;
    return false;
  }
  window = info.tcpi_snd_wnd;
  return true;
}

// A receiver hunting for a header after it asked for a position again
// wades through what was in flight: half its garbage allowance at the rate
// (twice the rate, 32767 above 16383 bit/s) leaves it room for the noise.
size_t FdLine::InFlightBound(uint32_t rate) {
  const size_t allowance = rate == 0 || rate > 16383 ? 32767 : 2 * size_t{rate};
  return std::clamp(allowance / 2, kLimitFloor, kInFlightMost);
}

void FdLine::SetStallBound(int seconds) {
  stall_bound_us_ = uint64_t(std::max(seconds, kStallFloorSeconds)) * 1000000u;
}

// What a TCP connection's far end has taken and not yet sent on: a
// terminal server's buffer, say, that drains at the serial line's rate
// while its window is shut; stale bytes there reach a receiver after a
// repositioning request like any others. Its window says how full it is
// (its largest window is taken as empty; a window is only told in steps),
// but only when it answers what we send: while we hold back, the bytes the
// programmed rate has carried since are taken as gone. Without a rate or the window (an old kernel) only our
// own queue counts.
size_t FdLine::PeerHeld(uint64_t now, size_t unsent) {
  uint32_t window = 0;
  if (!out_tcp_ || tx_grown_ || line_bytes_per_s_ == 0 || !PeerWindow(window)) return 0;
  int outq = 0;
  if (ioctl(out_fd_, SIOCOUTQ, &outq) != 0) outq = 0;
  const uint64_t unacked = static_cast<size_t>(std::max(outq, 0)) > unsent ? outq - unsent : 0;
  peer_window_max_ = std::max(peer_window_max_, window);
  const uint64_t by_window = peer_window_max_ - window + unacked;

  const uint64_t sent = written_ > unsent ? written_ - unsent : 0;
  if (peer_model_ == 0) peer_model_us_ = now;  // an idle far line banks no time
  if (sent > peer_sent_) peer_model_ += sent - peer_sent_;
  peer_sent_ = std::max(peer_sent_, sent);
  const uint64_t carried = (now - peer_model_us_) * line_bytes_per_s_ / 1000000u;
  if (carried > 0) {
    peer_model_ -= std::min(carried, peer_model_);
    peer_model_us_ += carried * 1000000u / line_bytes_per_s_;
  }
  peer_model_ = std::min(peer_model_, by_window);
  return static_cast<size_t>(peer_model_);
}

// A far end that takes nothing at all, for the stall bound, while output
// waits is gone: carrier loss ends the run; nothing is dropped before.
// Only the host's own figures count as taken (what we wrote, what the
// kernel sent or the reader read), never the far end's modelled drain.
void FdLine::CheckStall(uint64_t now, size_t unsent) {
  const uint64_t mark = written_ + (written_ > unsent ? written_ - unsent : 0);
  const bool waiting = tx_len_ > 0 || unsent > 0 || refused_;
  if (!waiting || mark != taken_mark_ || last_taken_us_ == 0) {
    taken_mark_ = mark;
    last_taken_us_ = now;
    return;
  }
  if (now - last_taken_us_ >= stall_bound_us_) MarkFailed(ETIMEDOUT);
}

long FdLine::KernelFigure() const {
  if (out_fd_ < 0) return 0;
  int queued = 0;
  int rc = -1;
  switch (out_kind_) {
    case FdKind::Socket:
      // TCP: what is not yet sent. Bytes sent but not yet acknowledged are
      // on the wire, as a tty's sent bytes are; a peer that acknowledges
      // late must not hold us back.
      rc = out_tcp_ ? ioctl(out_fd_, SIOCOUTQNSD, &queued) : -1;
      if (rc != 0) rc = ioctl(out_fd_, SIOCOUTQ, &queued);
      break;
    case FdKind::Tty:
      rc = ioctl(out_fd_, TIOCOUTQ, &queued);
      break;
    case FdKind::Pipe:
      rc = ioctl(out_fd_, FIONREAD, &queued);  // Linux answers for either end
      break;
    default:
      break;
  }
  if (rc != 0 || queued <= 0) return 0;
  return queued;
}

void FdLine::RefreshKernelQueue(uint64_t now, bool force) {
  // A TCP line the kernel paces sends what it holds the moment the far
  // end's window opens, and nothing tells us: asked seldom, it sat idle.
  const uint64_t retry_us = out_tcp_ && tx_grown_ ? kPacedRetryUs : kRetryUs;
  if (HostGone() || (!force && now - kernel_q_us_ < retry_us)) return;
  const size_t unsent = KernelQueued(now);
  kernel_q_ = unsent + PeerHeld(now, unsent);
  kernel_q_us_ = now;
  NoteDrain(now);
  CheckStall(now, unsent);
}

// A TCP connection whose bytes come or go faster than any serial line is a
// network link without line errors: its kernel buffers grow, so that the
// kernel keeps it busy between our turns. A Unix socket that fast (a socket
// pair from a BBS or terminal host) is the same link: only the kernel's
// refusal holds us, as on TCP, instead of the bytes its reader has yet to
// take, and its send buffer holds what the line's limit did. Slow lines,
// of either kind (a Unix socket may stand for a simulated noisy one), keep
// modest buffers and count what the far end holds, which is what bounds
// the stale bytes a receiver wades through after an error.
void FdLine::GrowSocketBuffer(int fd, int option) {
  const int size = kFastSocketBuffer;
  setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
}

// A fast TCP line's kernel holds its unsent and unacknowledged bytes up to
// its send buffer, the in-flight bound, and a write that finds it full
// waits in poll for the far end's acknowledgements: counting them
// ourselves would leave us looking for them, at a fraction of the speed.
// Our buffer keeps to half the bound (NoteDrain), so all of it stays
// within one and a half.
void FdLine::TcpSendBuffer(int fd) const {
  const int size = static_cast<int>(ceiling_ / 2);  // the kernel doubles what is set
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// The bytes a Unix socket's reader has yet to take are the stale bytes
// after an error: its send buffer holds as many as the line's limit, the
// bound from when they counted against it. The modest buffer of a slow
// line, half of that, left the reader waiting between our writes.
void FdLine::BoundSocketBuffer(int fd) const {
  const int size = static_cast<int>(ceiling_ / 2);  // the kernel doubles what is set
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// A pipe that fast (stdout to an SSH channel, say) is the same: its
// capacity, set to the bound, holds what is in flight. A pipe whose
// capacity cannot be set keeps being asked what it holds.
void FdLine::BoundPipe(int fd) {
  const int size = static_cast<int>(ceiling_);
  if (fcntl(fd, F_SETPIPE_SZ, size) < size) pipe_unbounded_ = true;
}

// Bytes that moved one way, counted over windows of kRateWindowUs; true
// once a window has seen a fast line. A window that already holds what a
// fast line moves in all of it says so at once: the rest cannot take that
// back.
bool FdLine::RateWindow::Fast(uint64_t now, size_t moved) {
  if (bytes == 0) start_us = now;
  bytes += moved;
  const uint64_t elapsed = now - start_us;
  if (elapsed < kRateWindowUs) {
    if (bytes < kFastBytesPerSecond * kRateWindowUs / 1000000) return false;
    bytes = 0;
    return true;
  }
  const bool fast = bytes * 1000000 / elapsed >= kFastBytesPerSecond;
  bytes = 0;
  return fast;
}

void FdLine::NoteArrival(uint64_t now, size_t bytes) {
  if (rx_fast_ || !rx_rate_.Fast(now, bytes)) return;
  rx_fast_ = true;
  if (in_tcp_) {
    GrowSocketBuffer(in_fd_, SO_RCVBUF);
    // The window was clamped when the connection was made, to the modest
    // buffer of then; the kernel may or may not let it grow with the
    // buffer, and a window held at 4 KiB costs a fast line half its speed.
    const int clamp = kFastSocketBuffer;
    setsockopt(in_fd_, IPPROTO_TCP, TCP_WINDOW_CLAMP, &clamp, sizeof clamp);
  }
}

// Over windows of about 20 ms in which something was queued, the bytes the
// host took set the limit to 8 ms of them. A window in which the queue ran
// dry says the host could take more than it was given: the limit doubles.
void FdLine::NoteDrain(uint64_t now) {
  // A line the kernel paces has the ceiling from the moment it is seen
  // fast: doubling up from a slow line's limit would hold it back for
  // several windows, and a window in which the far end took little (a
  // pause, a busy machine) would set a limit so small that the line could
  // never again show what it carries.
  if (tx_grown_) {
    limit_ = out_tcp_ ? ceiling_ / 2 : ceiling_;
    return;
  }
  const size_t queued = tx_len_ + kernel_q_;
  const uint64_t drained = written_ > kernel_q_ ? written_ - kernel_q_ : 0;
  if (!window_open_) {
    if (queued > 0) {
      window_open_ = true;
      window_dry_ = false;
      window_start_us_ = now;
      window_drained_ = drained;
    }
    return;
  }
  if (queued == 0) window_dry_ = true;
  const uint64_t elapsed = now - window_start_us_;
  if (elapsed < kDrainWindowUs) return;
  const uint64_t moved = drained > window_drained_ ? drained - window_drained_ : 0;
  if (window_dry_) {
    limit_ = std::min(limit_ * 2, ceiling_);
  } else {
    const uint64_t target = moved * kQueueTargetUs / elapsed;
    limit_ = static_cast<size_t>(std::clamp<uint64_t>(target, kLimitFloor, ceiling_));
  }

  window_open_ = queued > 0;
  window_dry_ = false;
  window_start_us_ = now;
  window_drained_ = drained;
}

// A Unix socket's figure asked a moment ago, by a write or a look at the
// queue in the same turn, is still good: its reader can only have made it
// smaller, which keeps what we count in flight on the safe side.
long FdLine::UnixFigure(uint64_t now) {
  if (figure_ < 0 || now - figure_us_ >= kFigureFreshUs) {
    figure_ = KernelFigure();
    figure_us_ = now;
  }
  return figure_;
}

void FdLine::WriteOut(uint64_t now, bool force) {
  if (tx_len_ == 0 || HostGone()) return;
  if (!force && write_blocked_ && !write_waited_ && now - write_blocked_us_ < kRetryUs) return;
  write_waited_ = false;
  // A Unix socket frees a write only once it has all been read, so what it
  // reports falls in steps of our writes: quarters of what will be in
  // flight let a held transmitter see the queue fall before it runs dry.
  // The kernel is asked once around them all: what they added is shared
  // out evenly (small writes take the same bookkeeping each).
  const bool stepped = out_unix_ && !tx_grown_;
  const size_t piece = stepped ? std::max<size_t>((kernel_q_ + tx_len_) / 4, kUnixPiece) : tx_len_;
  constexpr size_t kMostPieces = 16;
  size_t pieces[kMostPieces];
  size_t count = 0;
  const long before = stepped ? UnixFigure(now) : 0;
  size_t done = 0;
  bool refused = false;
  while (done < tx_len_ && (!stepped || count < kMostPieces)) {
    const size_t want = std::min(tx_len_ - done, piece);
    ssize_t put = out_socket_ ? send(out_fd_, tx_ + done, want, MSG_DONTWAIT | MSG_NOSIGNAL)
                              : write(out_fd_, tx_ + done, want);
    if (put > 0) {
      if (stepped) pieces[count++] = static_cast<size_t>(put);
      done += static_cast<size_t>(put);
      // A fast Unix socket takes some half of its buffer a call: the rest
      // goes with the next write instead of in a call of its own.
      if (out_unix_ && tx_grown_ && static_cast<size_t>(put) < want) break;
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      refused = true;
      break;
    }
    MarkFailed(put < 0 ? errno : EIO);
    return;
  }
  if (count > 0) {
    figure_ = KernelFigure();
    figure_us_ = now;
    const long share = figure_ > before ? (figure_ - before) / static_cast<long>(count) : 0;
    for (size_t i = 0; i < count; ++i) {
      const long from = before + share * static_cast<long>(i);
      unix_queue_.Wrote(pieces[i], from, i + 1 == count ? std::max(figure_, from) : from + share);
    }
  }
  write_blocked_ = refused;
  if (write_blocked_) write_blocked_us_ = now;
  if (done > 0) {
    memmove(tx_, tx_ + done, tx_len_ - done);
    tx_len_ -= done;
    tx_since_us_ = now;
    written_ += done;
    const bool pipe = out_kind_ == FdKind::Pipe;
    if ((out_tcp_ || out_unix_ || pipe) && !tx_grown_ && tx_rate_.Fast(now, done)) {
      if (out_tcp_) TcpSendBuffer(out_fd_);
      if (out_unix_) BoundSocketBuffer(out_fd_);
      if (pipe) BoundPipe(out_fd_);
      tx_grown_ = true;  // the refresh below puts the limit at the ceiling
    }
    RefreshKernelQueue(now, true);
  }
}

void FdLine::WriteIfDue(uint64_t now) {
  if (tx_len_ == 0) return;
  if (write_waited_ || now - tx_since_us_ >= kGatherUs) WriteOut(now, false);
}

size_t FdLine::Room(uint64_t now) {
  if (write_blocked_ && tx_len_ > 0) return 0;  // the kernel is full: it says when it is not
  if (tx_len_ + kernel_q_ >= limit_) RefreshKernelQueue(now, false);
  const size_t used = tx_len_ + kernel_q_;
  if (used >= limit_) return 0;
  return std::min(limit_ - used, sizeof tx_ - tx_len_);
}

size_t FdLine::Transmit(const uint8_t* buffer, size_t n) {
  if (HostGone()) return n;
  const uint64_t now = NowUs();
  size_t room = Room(now);
  if (room == 0 && tx_len_ > 0) {
    WriteOut(now, false);
    room = Room(now);
  }
  const size_t take = std::min(n, room);
  refused_ = take < n;
  if (take > 0) {
    if (tx_len_ == 0) tx_since_us_ = now;
    memcpy(tx_ + tx_len_, buffer, take);
    tx_len_ += take;
  }
  // A TCP line the kernel paces is written when our buffer is full: half
  // as many calls, and no more held than before. A fast Unix socket takes
  // part of a write and leaves the rest to the next one, which must not
  // wait for a full buffer.
  const size_t write_at = tx_grown_ && out_tcp_ ? limit_ : limit_ / 2;
  if (tx_len_ >= std::max<size_t>(write_at, 1)) {
    WriteOut(now, false);
  } else {
    WriteIfDue(now);
  }
  return HostGone() ? n : take;
}

void FdLine::Flush() { WriteOut(NowUs(), true); }

size_t FdLine::Queued() {
  if (HostGone()) return 0;
  const uint64_t now = NowUs();
  WriteIfDue(now);
  RefreshKernelQueue(now, false);
  return tx_len_ + kernel_q_;
}

void FdLine::DiscardOutput() {
  tx_len_ = 0;
  if (!HostGone() && out_kind_ == FdKind::Tty) tcflush(out_fd_, TCOFLUSH);
}

// ---- modem lines

ModemStatus FdLine::Status() {
  ModemStatus s;
  if (!HostGone()) {
    WriteIfDue(NowUs());
    s = HostStatus();
  }
  if (modem_lines_ignored_) s.cts = s.dsr = s.dcd = true;
  if (CarrierLost()) s.dcd = false;
  return s;
}

void FdLine::SetModemControl(bool dtr, bool rts) {
  if (control_known_ && dtr == dtr_ && rts == rts_) return;
  const bool dropped = control_known_ && dtr_ && !dtr;
  control_known_ = true;
  dtr_ = dtr;
  rts_ = rts;
  if (!HostGone()) HostModemControl(dtr, rts, dropped);
}

void FdLine::HostModemControl(bool /*dtr*/, bool /*rts*/, bool dtr_dropped) {
  if (dtr_dropped) HangUp();
}

// ---- polling

int FdLine::PollFd() const {
  if (WantsInput()) return in_fd_;
  if (HasOutput()) return out_fd_;
  return -1;
}

short FdLine::PollEvents() const {
  read_waited_ = true;
  write_waited_ = true;
  const int fd = PollFd();
  if (fd < 0) return 0;
  short events = 0;
  if (WantsInput()) events |= POLLIN;
  if (HasOutput() && fd == out_fd_) events |= POLLOUT;
  return events;
}

int FdLine::PollFdOut() const {
  if (!HasOutput() || out_fd_ == in_fd_ || PollFd() == out_fd_) return -1;
  write_waited_ = true;
  return out_fd_;
}

void FdLine::Polled(short revents) {
  if (!(revents & (POLLIN | POLLHUP | POLLERR))) read_waited_ = false;
}

std::string FdLine::Describe() const {
  if (!failed_) return description_;
  if (error_ == 0) return description_ + " (closed by the far end)";
  return description_ + " (" + strerror(error_) + ")";
}

}  // namespace platform
