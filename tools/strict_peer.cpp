// strict_peer: a far end of a tarvex line that keeps to the described
// protocol to the letter, with frame code of its own (letter_frames.h): a
// receiver whose header hunt counts every stray byte against the garbage
// allowance, stale data included, and a sender that streams through large
// socket buffers. It also reads a line simulator's tap, to say how much of
// the old stream reached a receiver after it asked for a position again.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "letter_frames.h"

namespace {

const char kUsage[] =
    "usage: strict_peer [OPTION]... SCENARIO [ARG]...\n"
    "The far end of a tarvex line on descriptor N (default: stdin and stdout),\n"
    "keeping to the protocol as described, with frame code of its own.\n"
    "\n"
    "  receive DIR      take a batch into DIR: the header hunt allows 2 x the\n"
    "                   line rate (32767 above 16383) bytes that form no header,\n"
    "                   stale data included; a time-out of 180 ticks asks again\n"
    "  send FILE        send FILE: unpaced, 4096-byte subpackets, large socket\n"
    "                   buffers; a position asked for is sent again from there\n"
    "  decode           read frames from stdin, print one line for each\n"
    "  examples         print frames and checks built here, in hex\n"
    "  analyse TAP      read a linesim tap (A the sender, B the receiver): for\n"
    "                   every RPOS, the bytes that reached the receiver after\n"
    "                   it before the DATA header that answered it\n"
    "\n"
    "Options:\n"
    "  --fd N           the line\n"
    "  --accept         descriptor N listens: the line is its first caller\n"
    "  --rate BPS       the line rate the protocol counts with (default 115200)\n"
    "  --sndbuf BYTES   send buffer asked for by send (default 4194304)\n"
    "  --timeout S      give up after S seconds (default 300)\n"
    "\n"
    "receive and send end with one line on stderr:\n"
    "  strict_peer: ok|failed[: WHY] files=N bytes=N rpos=N most_garbage=N\n"
    "  allowance=N stale=N,... most_in_flight=N\n"
    "rpos counts the RPOS sent (receive) or obeyed (send); most_garbage is the\n"
    "most of the allowance one hunt used; stale lists the bytes each hunt after\n"
    "an RPOS took; most_in_flight the most the socket held unsent or unacked.\n"
    "Exit status: 0 when the batch ended as described, 1 when it failed, 2 for\n"
    "a usage error.\n";

using Clock = std::chrono::steady_clock;
constexpr size_t kRingSize = 4126;  // what the receive ring holds
constexpr int kReceiverTicks = 180;

// Line and Sender keep a reference to this struct rather than a copy, so it must outlive them and
// be complete before they are built; main changes the descriptors for --accept first. The input
// and output descriptors differ only in the default case, since --fd and --accept set both to one
// number.
struct Options {
  int fd_in = 0, fd_out = 1;
  bool accept = false;
  long rate = 115200;
  int sndbuf = 4 << 20;
  double timeout = 300;
};

// Does not return, so callers need no fallback after it; main relies on that as its last
// statement.
[[noreturn]] void Usage(const std::string& why) {
  fprintf(stderr, "strict_peer: %s\n%s", why.c_str(), kUsage);
  exit(2);
}

std::string Hex(const std::string& bytes) {
  std::string out;
  for (char c : bytes) letter::HexByte(out, static_cast<uint8_t>(c));
  return out;
}

// ---- the line: a receive ring filled from the descriptor, blocking writes

class Line {
 public:
  // The clock for the whole run starts here, at construction, so the wait for a caller under
  // --accept is not counted against it.
  Line(const Options& o) : o_(o), start_(Clock::now()) {}

  bool OutOfTime() const { return Seconds() > o_.timeout; }
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  // A byte from the ring, waiting up to seconds for one.
  int Next(double seconds) {
    // Bytes already in the ring are handed out even after a hang-up or past the overall limit;
    // those two are looked at only once the ring is empty, and both come back as kNoCarrier.
    // kTimeout means just that this one wait ran out.
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (ring_.empty()) {
      if (hung_up_ || OutOfTime()) return letter::kNoCarrier;
      const double left = std::chrono::duration<double>(until - Clock::now()).count();
      if (left <= 0) return letter::kTimeout;
      // Waits in slices of at most 0.2 s so that the overall limit is noticed during a long wait.
      // The added millisecond keeps a remainder below 1 ms from becoming a zero wait that spins.
      Fill(static_cast<int>(std::min(left, 0.2) * 1000) + 1);
    }
    const int b = ring_.front();
    ring_.erase(ring_.begin());
    return b;
  }
  // Bytes waiting, as the ring holds them now.
  bool Waiting() {
    // Polls only when the ring is empty, and with no wait, so a sender can call this between
    // subpackets without slowing the stream.
    if (ring_.empty()) Fill(0);
    return !ring_.empty();
  }
  // Drops only what the ring holds. Bytes still queued in the kernel or under way arrive later,
  // which is why stale data can still reach a hunt after a flush.
  void Flush() { ring_.clear(); }

  // Writes everything while the ring goes on filling; false once the line is gone.
  bool Put(const std::string& bytes) {
    // Both directions are served in one loop: if incoming bytes were left alone while the output
    // is blocked, two ends writing at once could each wait for the other to read. A hang-up that
    // Fill sees on the input also ends the write on the next round.
    size_t at = 0;
    while (at < bytes.size()) {
      if (hung_up_ || OutOfTime()) return false;
      pollfd p[2] = {{o_.fd_out, POLLOUT, 0}, {o_.fd_in, POLLIN, 0}};
      // With a full ring the input is left out of the poll, otherwise its readiness would wake the
      // loop at once each time. p[1].revents then keeps its initial 0. The 100 ms limit lets the
      // overall time-out be checked while the output is stuck.
      poll(p, ring_.size() < kRingSize ? 2 : 1, 100);
      if (p[1].revents) Fill(0);
      if (!(p[0].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
      ssize_t n = send(o_.fd_out, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      // send works only on sockets; for a pipe, file or terminal, as stdout may be, it fails with
      // ENOTSOCK and plain write takes over. That write can raise SIGPIPE, which main has set to
      // be ignored.
      if (n < 0 && errno == ENOTSOCK) n = write(o_.fd_out, bytes.data() + at, bytes.size() - at);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        hung_up_ = true;
        return false;
      }
      at += static_cast<size_t>(n);
      int queued = 0;
      // Sampled after each successful write, when the queue is near its fullest. Where the
      // descriptor does not know this request, the figure stays as it was.
      if (ioctl(o_.fd_out, SIOCOUTQ, &queued) == 0) most_in_flight_ = std::max<long>(most_in_flight_, queued);
    }
    return true;
  }
  // The described pause after a header: the ring fills meanwhile.
  void Pause(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until && !hung_up_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      // With a full ring Fill returns at once, so looping on it would burn the processor until the
      // pause is over; the rest is slept in one go.
      if (ring_.size() >= kRingSize) {
        usleep(static_cast<useconds_t>(left * 1000));
        break;
      }
      Fill(static_cast<int>(left) + 1);
    }
  }
  long MostInFlight() const { return most_in_flight_; }

 private:
  // Reads no more than the ring has room for: with 4000 bytes held it asks for at most 126. What
  // does not fit stays in the kernel, so a slow reader holds the far end back through flow control
  // instead of losing bytes.
  void Fill(int wait_ms) {
    if (ring_.size() >= kRingSize || hung_up_) return;
    pollfd p{o_.fd_in, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return;
    uint8_t buffer[kRingSize];
    const ssize_t n = read(o_.fd_in, buffer, kRingSize - ring_.size());
    if (n > 0) {
      ring_.insert(ring_.end(), buffer, buffer + n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // End of input or a real read error; an interrupted or empty read is not taken for one. The
      // flag is never cleared, so from here on Fill reads nothing more and Put fails.
      hung_up_ = true;
    }
  }

  const Options& o_;
  Clock::time_point start_;
  std::vector<uint8_t> ring_;
  bool hung_up_ = false;
  long most_in_flight_ = 0;
};

// What one run did, for the closing line.
struct Figures {
  int files = 0;
  long bytes = 0;
  int rpos = 0;
  std::vector<uint64_t> stale;  // bytes each hunt after an RPOS took
};

// Prints the closing line and turns the outcome into the exit status, so that Run can return its
// result directly. An empty stale list is shown as "-", which keeps the field from being blank.
int End(bool ok, const std::string& why, const Figures& f, const letter::Reader& reader, const Line& line) {
  std::string stale;
  for (uint64_t s : f.stale) stale += (stale.empty() ? "" : ",") + std::to_string(s);
  fprintf(stderr,
          "strict_peer: %s%s files=%d bytes=%ld rpos=%d most_garbage=%ld allowance=%ld stale=%s "
          "most_in_flight=%ld\n",
          ok ? "ok" : "failed: ", ok ? "" : why.c_str(), f.files, f.bytes, f.rpos, reader.MostGarbage(),
          reader.Allowance(), stale.empty() ? "-" : stale.c_str(), line.MostInFlight());
  return ok ? 0 : 1;
}

// Codes without a text of their own are taken for header types and shown by number.
std::string Why(int c) {
  switch (c) {
    case letter::kGarbageExceeded: return "garbage allowance exceeded while hunting for a header";
    case letter::kCancelled: return "the far end cancelled";
    case letter::kTimeout: return "time-out";
    case letter::kNoCarrier: return "the line is gone";
    case letter::kError: return "bad frame";
    default: return "header " + std::to_string(c);
  }
}

void SendCancel(Line& line) {
  line.Flush();
  // The NUL is added as a counted string because a NUL inside a C literal would end it early and
  // never be sent. The result of Put is ignored: the run has failed by now whether or not the far
  // end hears of it.
  line.Put(std::string(12, '\x18') + std::string(12, '\x08') + std::string(1, '\0'));
}

// ---- the receiver

class Receiver {
 public:
  // The reader pulls its bytes through a lambda that holds this, so a Receiver must stay where it
  // was built; a copy's reader would read from the original's line.
  Receiver(const Options& o, const std::string& dir)
      : line_(o), reader_([this](double s) { return line_.Next(s); }, o.rate, kReceiverTicks), dir_(dir) {}

  // Alternates between Init, which waits for an offer, and ReceiveFile, which takes it, until Init
  // reports 15 for the end of the batch. The first file that fails ends the whole batch with a
  // cancel.
  int Run() {
    int r = Init();
    while (r == 4) {
      const int f = ReceiveFile();
      if (f != letter::kEof) return Fail(why_);
      r = Init();
    }
    if (r != 15) return Fail(why_.empty() ? Why(r) : why_);
    SayGoodbye();
    return End(true, "", figures_, reader_, line_);
  }

 private:
  int Fail(const std::string& why) {
    SendCancel(line_);
    return End(false, why, figures_, reader_, line_);
  }

  bool Hex(uint8_t type, uint32_t n) { return line_.Put(letter::HexHeader(type, n)); }
  // Sends the same four bytes with RINIT, ACK and NAK; Examples builds its rinit line from them
  // too.
  bool HexReady(uint8_t type) {
    const uint8_t ready[4] = {0, 0, 0, 0x23};
    return line_.Put(letter::HexHeader(type, ready));
  }

  // The ready phase: 4 (an offer is in block_), 15 (the batch is over), or
  // what ended it.
  int Init() {
    // An attempt is one RINIT and the headers that follow it. A damaged offer or an SINIT is
    // answered inside the attempt and costs nothing; a time-out, a bad frame or an unexpected
    // header ends it, and after ten such ends the receiver gives up.
    for (int attempts = 10; attempts > 0; --attempts) {
      HexReady(letter::kRinit);
      for (;;) {
        uint8_t h[4] = {};
        const int c = reader_.GetHeader(h);
        if (c == letter::kFile) {
          // An offer counts only if its subpacket ended with kCrcW and arrived whole; any other
          // result asks for it again with a NAK.
          if (reader_.GetSubpacket(block_, [this] { line_.Flush(); }) == letter::Got(letter::kCrcW)) return 4;
          HexReady(letter::kNak);
        } else if (c == letter::kSinit) {
          std::string attention;
          const bool good = reader_.GetSubpacket(attention, [this] { line_.Flush(); }) == letter::Got(letter::kCrcW);
          HexReady(good ? letter::kAck : letter::kNak);
        } else if (c == letter::kCompl || c == letter::kFin) {
          // Kept because SayGoodbye sends the same four bytes back in its own FIN.
          memcpy(fin_, h, 4);
          return 15;
        } else if (c == letter::kCanHeader || c == letter::kNoCarrier || c == letter::kGarbageExceeded ||
                   c == letter::kCancelled) {
          why_ = Why(c);
          return c;
        } else {
          break;  // the attempt ends
        }
      }
    }
    why_ = "no sender";
    return -1;
  }

  // One file: letter::kEof when it is whole, else a failure (why_ says).
  int ReceiveFile() {
    // The name is the part of the offer before the first NUL, or the whole block if there is none.
    std::string name = block_.substr(0, block_.find('\0'));
    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Each separator in turn cuts away everything up to its last occurrence, so "C:\DOCS\A.TXT"
    // becomes "\DOCS\A.TXT" and then "A.TXT". An empty name or ".." leaves a path to a directory,
    // which open refuses to write.
    for (char sep : {':', '\\', '/'}) {
      const size_t at = name.rfind(sep);
      if (at != std::string::npos) name = name.substr(at + 1);
    }
    const std::string path = dir_ + "/" + name;
    // An existing file is emptied, in line with ReceiveData starting at position 0, and a symbolic
    // link as the last part of the path is refused. A transfer that fails later leaves what it has
    // written in place.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      why_ = "cannot write " + path;
      return -1;
    }
    const int result = ReceiveData(fd);
    close(fd);
    if (result == letter::kEof) figures_.files++;
    return result;
  }

  int ReceiveData(int fd) {
    // The number of bytes written so far and so the only offset at which data is accepted. It
    // moves only after a successful write, so an RPOS or ACK never claims more than the file has.
    uint32_t position = 0;
    // Failures allowed in a row: ten are answered with a new RPOS and the eleventh gives up. Each
    // subpacket that is written sets it back to 10.
    int retries = 10;
    std::string data;
    uint8_t h[4];
    int c;
  ask:
    Hex(letter::kRpos, position);
    figures_.rpos++;
    c = reader_.GetHeader(h);
    // Only the hunt directly after an RPOS is recorded, because that is the one that has to get
    // through the remains of the old stream; hunts from next_header are left out.
    figures_.stale.push_back(reader_.Hunted());
    goto header;
  next_header:
    c = reader_.GetHeader(h);
  header:
    switch (c) {
      case letter::kData:
        // A frame from before the last RPOS can still turn up here. With position at 8192, a DATA
        // header for 4096 is not read any further; the receiver uses up one retry and asks for
        // 8192 again.
        if (letter::Number(h) != position) {
          if (--retries < 0) return Failed("bad position");
          goto ask;
        }
        goto data;
      case letter::kNak:
      case letter::kTimeout:
        if (--retries < 0) return Failed("time-out");
        goto ask;
      case letter::kFile:
        // The sender is repeating its offer, so it has not acted on the RPOS. The subpacket is
        // read only to get it off the line, into data and not block_, and the position is asked
        // for again at no cost in retries.
        reader_.GetSubpacket(data, [this] { line_.Flush(); });
        goto ask;
      case letter::kEof:
        // An EOF for some other offset is passed over without a new RPOS: it belongs to the stream
        // before the last request, and the answer to that request may still be on its way.
        if (letter::Number(h) == position) return letter::kEof;
        goto next_header;
      case letter::kError:
        if (--retries < 0) return Failed("bad header");
        goto ask;
      default:
        return Failed(Why(c));
    }
  data:
    c = reader_.GetSubpacket(data, [this] { line_.Flush(); });
    if (c == letter::kGotCan || c == letter::kNoCarrier) return Failed(Why(c));
    if (c == letter::kError || c == letter::kTimeout) {
      if (c == letter::kError) line_.Flush();  // and a line break, which a socket has not
      if (--retries < 0) return Failed(c == letter::kError ? "bad subpacket" : "time-out");
      goto ask;
    }
    // The range test relies on the codes for kCrcG and kCrcQ lying between those for kCrcE and
    // kCrcW. Anything outside leads to a new RPOS.
    if (c < letter::Got(letter::kCrcE) || c > letter::Got(letter::kCrcW)) goto ask;
    // Writes at an explicit offset, so the descriptor's own file position plays no part. A short
    // write counts as a disk error and is not continued.
    if (pwrite(fd, data.data(), data.size(), position) != static_cast<ssize_t>(data.size())) {
      return Failed("disk write error");
    }
    position += static_cast<uint32_t>(data.size());
    figures_.bytes += static_cast<long>(data.size());
    retries = 10;
    // The way a subpacket ended decides two things. After kCrcW and kCrcQ the sender is owed an
    // ACK; after kCrcW and kCrcE the frame is over and a header comes next, while after kCrcG and
    // kCrcQ another subpacket of the same frame follows.
    if (c == letter::Got(letter::kCrcW) || c == letter::Got(letter::kCrcQ)) Hex(letter::kAck, position);
    if (c == letter::Got(letter::kCrcW) || c == letter::Got(letter::kCrcE)) goto next_header;
    goto data;
  }

  int Failed(const std::string& why) {
    why_ = why;
    return -1;
  }

  void SayGoodbye() {
    line_.Flush();
    // Repeats the FIN up to four times. Silence, a lost line, 0x10 or the letter O ends it; any
    // other byte is taken as noise, flushed, and uses up a try. The batch already counts as good,
    // so nothing here can turn it into a failure.
    for (int tries = 4; tries > 0;) {
      line_.Put(letter::HexHeader(letter::kFin, fin_));
      const int c = reader_.ReadByteTimed(2);
      if (c == 0x10 || c == letter::kTimeout || c == letter::kNoCarrier) return;
      line_.Flush();
      if (c == 'O') return;
      --tries;
    }
  }

  // Must stay declared ahead of reader_, whose callback reads from it: members are built in this
  // order and destroyed in reverse.
  Line line_;
  letter::Reader reader_;
  std::string dir_;
  // The last offer, filled by Init and read by ReceiveFile, so it is valid only after Init has
  // returned 4.
  std::string block_;
  uint8_t fin_[4] = {};
  std::string why_;
  Figures figures_;
};

// ---- the sender

class Sender {
 public:
  Sender(const Options& o, const std::string& path)
      : o_(o), line_(o), reader_([this](double s) { return line_.Next(s); }, o.rate, kReceiverTicks),
        path_(path) {}

  // The file is opened before anything goes out on the line. From there the order is fixed:
  // RQINIT, the receiver's RINIT, the offer, the data, and FIN.
  int Run() {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) return Fail("cannot read " + path_);
    fd_ = fd;
    size_ = st.st_size;
    // Large buffers, as a sender that never looks at what it has in flight has.
    if (setsockopt(o_.fd_out, SOL_SOCKET, SO_SNDBUFFORCE, &o_.sndbuf, sizeof o_.sndbuf) != 0) {
      setsockopt(o_.fd_out, SOL_SOCKET, SO_SNDBUF, &o_.sndbuf, sizeof o_.sndbuf);
    }
    if (!line_.Put("AR") || !line_.Put(letter::HexHeader(letter::kRqinit, 0u))) return Fail("the line is gone");
    if (!AwaitReceiverInit()) return Fail(why_);
    const int offered = Offer();
    if (offered < 0) return Fail(why_);
    if (offered == 0 && SendData() != 0) return Fail(why_);
    // A file the receiver skipped (5) adds nothing to the count, but the batch still ends normally
    // and reports ok.
    figures_.files += offered == 0;
    EndBatch();
    return End(true, "", figures_, reader_, line_);
  }

 private:
  int Fail(const std::string& why) {
    SendCancel(line_);
    return End(false, why, figures_, reader_, line_);
  }
  bool Binary(uint8_t type, uint32_t n) {
    if (!line_.Put(letter::BinaryHeader(type, n))) return false;
    // Pauses after every header except DATA, whose subpackets have to follow straight on.
    if (type != letter::kData) line_.Pause(500);
    return true;
  }

  bool AwaitReceiverInit() {
    for (int i = 0; i < 10; ++i) {
      uint8_t h[4] = {};
      const int c = reader_.GetHeader(h);
      if (c == letter::kRinit) return true;
      // A time-out ends the wait at once, as do the codes below kError. A merely damaged header,
      // kError itself, is answered with a NAK like any unexpected one, up to ten times.
      if (c == letter::kCanHeader || c == letter::kTimeout || c == letter::kNoCarrier || c < letter::kError) {
        why_ = Why(c);
        return false;
      }
      line_.Put(letter::HexHeader(letter::kNak, 0u));
    }
    why_ = "no RINIT";
    return false;
  }

  // 0: the receiver asked for a position (in position_); 5: skipped; -1.
  int Offer() {
    struct tm local {};
    struct stat st {};
    fstat(fd_, &st);
    localtime_r(&st.st_mtime, &local);
    // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole path is the name.
    std::string name = path_.substr(path_.rfind('/') + 1);
    // The time is the file's modification time in local terms, with the seconds rounded down to an
    // even number: 37 becomes 36.
    const std::string block = letter::FileBlock(name, size_, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                              local.tm_hour, local.tm_min, local.tm_sec & ~1);
    const uint8_t option[4] = {0, 0, 0, 3};
    for (;;) {
      if (!line_.Put(letter::BinaryHeader(letter::kFile, option))) break;
      line_.Pause(500);
      if (!line_.Put(letter::Subpacket(block, letter::kCrcW))) break;
      line_.Pause(500);
      for (;;) {
        uint8_t h[4] = {};
        const int c = reader_.GetHeader(h);
        // A receiver may have repeated its RINIT before it saw the offer. Offering again for each
        // one would put extra offers on the line, so it is skipped and the wait goes on.
        if (c == letter::kRinit) continue;
        if (c == letter::kSkip) return 5;
        if (c == letter::kRpos) {
          position_ = letter::Number(h);
          return 0;
        }
        if (c == letter::kCanHeader || c == letter::kNoCarrier || c == letter::kTimeout || c == letter::kFin ||
            c == letter::kAbort || c < letter::kError) {
          why_ = Why(c);
          return -1;
        }
        break;  // offered again
      }
    }
    why_ = "the line is gone";
    return -1;
  }

  // The data phase: 0 when the file is confirmed, -1 (why_ says).
  int SendData() {
    std::string buffer(letter::kMaxData, '\0');
    int c;
    // The receiver may already have sent something more, such as a second RPOS; that is dealt with
    // before a frame is started at a position that could be out of date.
    if (line_.Waiting()) goto reply;
  frame:
    if (!Binary(letter::kData, position_)) return Gone();
  subpacket : {
    const ssize_t n = pread(fd_, buffer.data(), buffer.size(), position_);
    if (n < 0) return Failed("cannot read " + path_);
    // A read shorter than the buffer means the end of the file and closes the frame. With
    // 4096-byte subpackets a file of 10000 bytes goes out as 4096, 4096 and 1808, the last with
    // kCrcE; one of 8192 ends with an empty kCrcE subpacket.
    const uint8_t end = static_cast<size_t>(n) < buffer.size() ? letter::kCrcE : letter::kCrcG;
    if (!line_.Put(letter::Subpacket(buffer.substr(0, static_cast<size_t>(n)), end))) return Gone();
    position_ += static_cast<uint32_t>(n);
    // The highest position reached, so data sent again after an RPOS is not counted twice.
    figures_.bytes = std::max<long>(figures_.bytes, position_);
    // Looks at the back channel after each subpacket without waiting on it. Only kCan or '*' can
    // begin a header; other bytes are thrown away.
    while (line_.Waiting()) {
      const int b = reader_.ReadByteTimed(2);
      if (b == letter::kCan || b == '*') {
        // An empty kCrcE subpacket closes the open frame, so the receiver looks for a header next
        // and not for more data. The byte that gave the reply away has been consumed, and
        // AwaitReply hunts on from the one after it.
        if (!line_.Put(letter::Subpacket("", letter::kCrcE))) return Gone();
        goto reply;
      }
      if (b == letter::kNoCarrier) return Gone();
    }
    if (end == letter::kCrcG) goto subpacket;
  }
  eof:
    if (!Binary(letter::kEof, position_)) return Gone();
    c = AwaitReply();
    if (c == letter::kRpos) {
      // A further reply is waiting, perhaps a newer RPOS, so it is read before data goes out from
      // this position.
      if (line_.Waiting()) goto reply;
      goto frame;
    }
    // An ACK here answers data and not the EOF, so the EOF is sent again. Only RINIT or SKIP shows
    // that the receiver is done with this file.
    if (c == letter::kAck) goto eof;
    if (c == letter::kRinit || c == letter::kSkip) return 0;
    return -1;
  reply:
    c = AwaitReply();
    if (c == letter::kRinit || c == letter::kSkip) return 0;
    if (c != letter::kAck && c != letter::kRpos) return -1;
    // Replies can pile up; going round until none is waiting lets the last RPOS decide where the
    // next frame starts. An ACK leaves position_ alone, so after one the stream goes on from where
    // it stopped.
    while (line_.Waiting()) {
      const int b = reader_.ReadByteTimed(2);
      if (b == letter::kCan || b == '*') goto reply;
      if (b == letter::kNoCarrier) return Gone();
    }
    goto frame;
  }

  // Waits for a header that means something to the data phase. RPOS is the one reply that changes
  // state here, by moving position_; a damaged or unexpected header is answered with a NAK and the
  // wait goes on. Seven time-outs in one call are tolerated and the eighth fails.
  int AwaitReply() {
    for (int left = 7;;) {
      uint8_t h[4] = {};
      const int c = reader_.GetHeader(h);
      line_.Flush();
      if (c == letter::kTimeout) {
        if (--left < 0) return Failed("time-out");
        continue;
      }
      if (c == letter::kCanHeader || c == letter::kAbort || c == letter::kFin || c == letter::kNoCarrier ||
          c < letter::kError) {
        return Failed(c == letter::kNoCarrier || c < letter::kError ? Why(c) : "remote abort");
      }
      if (c == letter::kRpos) {
        position_ = letter::Number(h);
        figures_.rpos++;
        return c;
      }
      if (c == letter::kSkip || c == letter::kRinit || c == letter::kAck) return c;
      Binary(letter::kNak, position_);
    }
  }

  void EndBatch() {
    // Has no result, because the file has been confirmed or skipped by now. Up to twenty FINs go
    // out; a FIN in return, a refusal, a time-out or a lost line ends it, and other headers make
    // it try again.
    for (int tries = 0; tries < 20; ++tries) {
      if (!Binary(letter::kFin, position_)) return;
      uint8_t h[4] = {};
      const int c = reader_.GetHeader(h);
      if (c == letter::kFin) {
        line_.Pause(500);
        return;
      }
      if (c == letter::kFerr || c == letter::kCanHeader || c == letter::kNoCarrier || c == letter::kTimeout) return;
    }
  }

  int Failed(const std::string& why) {
    why_ = why;
    return -1;
  }
  int Gone() { return Failed("the line is gone"); }

  const Options& o_;
  Line line_;
  letter::Reader reader_;
  std::string path_;
  int fd_ = -1;
  long size_ = 0;
  // The offset of the next byte to send: moved forward by each subpacket and set, forwards or
  // back, by an RPOS.
  uint32_t position_ = 0;
  std::string why_;
  Figures figures_;
};

// ---- reading frames from stdin, and the examples

int Decode(const Options& o) {
  Line line(o);
  letter::Reader reader([&](double s) { return line.Next(s); }, o.rate, kReceiverTicks);
  for (;;) {
    uint8_t h[4] = {};
    const int c = reader.GetHeader(h);
    // Negative results are failures of the reader, the end of the input among them, so this is
    // also the normal way out and returns 0.
    if (c < 0) {
      printf("result %d\n", c);
      return 0;
    }
    printf("header %d %s\n", c, Hex(std::string(reinterpret_cast<char*>(h), 4)).c_str());
    if (c != letter::kFile && c != letter::kData && c != letter::kSinit && c != letter::kCommand) continue;
    // Starts as if a kCrcG had just been seen, so at least one subpacket is read, and goes on
    // while the end code promises another. kCrcE, kCrcW or an error leads back to the header hunt.
    for (int r = letter::Got(letter::kCrcG); r == letter::Got(letter::kCrcG) || r == letter::Got(letter::kCrcQ);) {
      std::string data;
      r = reader.GetSubpacket(data, [&] { line.Flush(); });
      if (r >= letter::Got(letter::kCrcE) && r <= letter::Got(letter::kCrcW)) {
        printf("subpacket %c %s\n", r & 0xFF, Hex(data).c_str());
      } else {
        printf("subpacket result %d\n", r);
      }
    }
  }
}

int Examples() {
  const uint8_t ready[4] = {0, 0, 0, 0x23}, resume[4] = {0, 0, 0, 3};
  printf("rinit %s\n", Hex(letter::HexHeader(letter::kRinit, ready)).c_str());
  printf("ack %s\n", Hex(letter::HexHeader(letter::kAck, 0x01020304u)).c_str());
  printf("file %s\n", Hex(letter::BinaryHeader(letter::kFile, resume)).c_str());
  printf("abc %s\n", Hex(letter::Subpacket("abc", letter::kCrcW)).c_str());
  uint16_t crc16 = 0;
  uint32_t crc32 = 0xFFFFFFFFu;
  for (char c : std::string("123456789")) {
    crc16 = letter::Crc16(static_cast<uint8_t>(c), crc16);
    crc32 = letter::Crc32(static_cast<uint8_t>(c), crc32);
  }
  // The 16-bit check is completed by running two zero bytes through it, the 32-bit one by
  // inverting it when it is printed.
  crc16 = letter::Crc16(0, letter::Crc16(0, crc16));
  printf("crc16 %04x\ncrc32 %08x\n", crc16, ~crc32);
  std::string escapes;
  for (int b : {0x11, 0x13, 0x18, 0x91, 0x93, 0x98, 0x0D, 0x10, 0x7F, 0x90, 0xFF}) {
    std::string one;
    letter::Escaped(one, static_cast<uint8_t>(b));
    escapes += " " + Hex(std::string(1, static_cast<char>(b))) + ":" + Hex(one);
  }
  printf("escape%s\n", escapes.c_str());
  // Name, size and time are fixed, so the printed block does not depend on a file or on the local
  // time zone.
  printf("block %s\n", Hex(letter::FileBlock("README.TXT", 1200, 1993, 10, 4, 12, 0, 0)).c_str());
  return 0;
}

// ---- the tap

int Analyse(const std::string& tap_path) {
  FILE* f = fopen(tap_path.c_str(), "rb");
  if (!f) Usage("cannot read " + tap_path);
  std::string ab, ba;
  struct Ask {
    uint32_t position;
    size_t at;  // bytes from A to B delivered when it was seen
  };
  std::vector<Ask> asks;
  size_t scanned = 0;
  uint8_t head[5];
  while (fread(head, 1, 5, f) == 5) {
    // A tap record is a direction byte, a 32-bit length with the low byte first, and that many
    // bytes. The length bytes 02 01 00 00, for example, mean 258.
    const size_t n = head[1] | head[2] << 8 | head[3] << 16 | static_cast<size_t>(head[4]) << 24;
    std::string bytes(n, '\0');
    // A last record that was cut short is dropped, and the analysis uses what came before it.
    if (fread(bytes.data(), 1, n, f) != n) break;
    (head[0] == '>' ? ab : ba) += bytes;
    if (head[0] != '<') continue;
    // A whole RPOS hex header with a good check.
    for (size_t at; (at = ba.find("**\x18Z09", scanned)) != std::string::npos && at + 18 <= ba.size();) {
      scanned = at + 1;
      uint8_t v[7];
      bool digits = true;
      for (int i = 0; i < 7 && digits; ++i) {
        const std::string pair = ba.substr(at + 4 + 2 * i, 2);
        char* end = nullptr;
        v[i] = static_cast<uint8_t>(strtoul(pair.c_str(), &end, 16));
        // strtoul stops at the first character that is no digit, so reaching the end of the pair
        // shows that both were hex.
        digits = *end == '\0';
      }
      uint16_t crc = 0;
      // The seven bytes are the type, four of position and two of check. Running the check bytes
      // through as well leaves 0 for an intact header, so no zero bytes are added as in Examples.
      for (uint8_t b : v) crc = letter::Crc16(b, crc);
      if (digits && crc == 0) asks.push_back({letter::Number(v + 1), ab.size()});
    }
  }
  fclose(f);
  size_t most = 0;
  for (const Ask& a : asks) {
    // The search starts at the count noted when the RPOS was seen, so an earlier DATA header for
    // the same position is not taken for the answer. With the request at 50000 and the header at
    // 58192, 8192 old bytes came in between.
    const size_t answer = ab.find(letter::BinaryHeader(letter::kData, a.position), a.at);
    if (answer == std::string::npos) {
      printf("rpos %u at %zu: not answered, %zu bytes after it\n", a.position, a.at, ab.size() - a.at);
      // Without an answer, everything delivered after the request counts as old stream and can set
      // the maximum.
      most = std::max(most, ab.size() - a.at);
    } else {
      printf("rpos %u at %zu: %zu bytes after it before DATA %u\n", a.position, a.at, answer - a.at, a.position);
      most = std::max(most, answer - a.at);
    }
  }
  printf("rpos=%zu most_after_rpos=%zu a>b=%zu b>a=%zu\n", asks.size(), most, ab.size(), ba.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Makes a write to a closed pipe fail with an error that Line::Put can report, where the signal
  // would end the process before the closing line.
  signal(SIGPIPE, SIG_IGN);
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    // The first argument without two leading dashes is the scenario, so options have to come
    // before it; what follows it goes to the scenario untouched.
    if (arg.rfind("--", 0) != 0) break;
    if (arg == "--accept") {
      o.accept = true;
      continue;
    }
    if (i + 1 >= argc) Usage(arg + " wants a value");
    const std::string value = argv[++i];
    if (arg == "--fd") {
      o.fd_in = o.fd_out = atoi(value.c_str());
    } else if (arg == "--rate") {
      o.rate = atol(value.c_str());
    } else if (arg == "--sndbuf") {
      o.sndbuf = atoi(value.c_str());
    } else if (arg == "--timeout") {
      o.timeout = atof(value.c_str());
    } else {
      Usage("unknown option " + arg);
    }
  }
  if (i >= argc) Usage("no scenario");
  const std::string scenario = argv[i++];
  const std::vector<std::string> args(argv + i, argv + argc);
  // These three are settled before the --accept step, so they never wait for a caller. Decode
  // reads from the input descriptor as the options left it.
  if (scenario == "examples") return Examples();
  if (scenario == "analyse" && args.size() == 1) return Analyse(args[0]);
  if (scenario == "decode") return Decode(o);
  if (o.accept) {
    pollfd p{o.fd_in, POLLIN, 0};
    const bool called = poll(&p, 1, static_cast<int>(o.timeout * 1000)) == 1;
    const int fd = called ? accept4(o.fd_in, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (fd < 0) {
      fprintf(stderr, "strict_peer: failed: nobody called\n");
      return 1;
    }
    // Only one caller is served, so the listening socket is closed as soon as the line has been
    // accepted and takes its place.
    close(o.fd_in);
    o.fd_in = o.fd_out = fd;
  }
  if (scenario == "receive" && args.size() == 1) return Receiver(o, args[0]).Run();
  if (scenario == "send" && args.size() == 1) return Sender(o, args[0]).Run();
  Usage("no such scenario, or not its arguments: " + scenario);
}
