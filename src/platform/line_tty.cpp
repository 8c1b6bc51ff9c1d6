#include "platform/line_tty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

struct StandardSpeed {
  uint32_t rate;
  speed_t code;
};

constexpr StandardSpeed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// How far apart two rates are, as the larger over the smaller.
double Ratio(uint32_t a, uint32_t b) {
  return a > b ? static_cast<double>(a) / b : static_cast<double>(b) / a;
}

bool NoModemLines(int err) { return err == ENOTTY || err == EINVAL; }

}  // namespace

speed_t NearestSpeed(uint32_t rate, uint32_t& chosen) {
  const StandardSpeed* best = &kSpeeds[0];
  if (rate == 0) rate = 1;
  for (const StandardSpeed& s : kSpeeds) {
    if (Ratio(rate, s.rate) < Ratio(rate, best->rate)) best = &s;
  }
  chosen = best->rate;
  return best->code;
}

uint32_t SpeedRate(speed_t speed) {
  for (const StandardSpeed& s : kSpeeds) {
    if (s.code == speed) return s.rate;
  }
  return 0;
}

void MakeRawLine(termios& tio) {
  cfmakeraw(&tio);
  tio.c_iflag &= ~(IXOFF | IXANY | INPCK | IGNPAR);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~CRTSCTS;
  // With VMIN 0 an empty read would return 0 like a hang-up; with 1 and the
  // descriptor non-blocking it fails with EAGAIN, and 0 means the end.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
}

// Line control register: bits 0-1 word length 5 to 8, bit 2 two stop bits,
// bit 3 parity on, bit 4 even, bit 5 stick parity (mark when odd, space when
// even).
void ApplyLineControl(termios& tio, uint8_t lcr) {
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  tio.c_cflag |= kSizes[lcr & 0x03];
  if (lcr & 0x04) tio.c_cflag |= CSTOPB;
  if (lcr & 0x08) {
    tio.c_cflag |= PARENB;
    if (!(lcr & 0x10)) tio.c_cflag |= PARODD;
    if (lcr & 0x20) tio.c_cflag |= CMSPAR;
  }
}

int MergeModemBits(int bits, bool dtr, bool rts) {
  bits &= ~(TIOCM_DTR | TIOCM_RTS);
  if (dtr) bits |= TIOCM_DTR;
  if (rts) bits |= TIOCM_RTS;
  return bits;
}

TtyLine::TtyLine(int in_fd, int out_fd, FdOwnership ownership, std::string description)
    : FdLine(in_fd, out_fd, ownership, std::move(description)) {}

void TtyLine::SaveHostModes(SavedFdModes& modes) {
  if (!isatty(modes.fd)) return;
  if (tcgetattr(modes.fd, &modes.tio) == 0) modes.has_termios = true;
  if (ioctl(modes.fd, TIOCMGET, &modes.modem_bits) == 0) {
    modes.has_modem_bits = true;
  } else if (NoModemLines(errno) && modes.fd == in_fd_) {
    modem_lines_ = false;
  }
  if (modes.fd == in_fd_ && modes.has_termios) {
    applied_ = modes.tio;
    have_applied_ = true;
  }
  if (modes.fd == in_fd_) KeepLock(lock_, exclusive_, modes);
}

bool TtyLine::ApplyHostModes(std::string& error) {
  if (!have_applied_) {
    error = "cannot read the terminal settings of " + Describe() + ": " + strerror(errno);
    return false;
  }
  MakeRawLine(applied_);
  if (tcsetattr(in_fd_, TCSANOW, &applied_) != 0) {
    error = "cannot set raw mode on " + Describe() + ": " + strerror(errno);
    return false;
  }
  return true;
}

void TtyLine::SetLineSettings(uint32_t rate, uint8_t lcr) {
  if (HostGone() || !have_applied_) return;
  termios tio = applied_;
  if (rate > 0) {
    uint32_t chosen = 0;
    const speed_t speed = NearestSpeed(rate, chosen);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
  }
  ApplyLineControl(tio, lcr);
  if (tio.c_cflag == applied_.c_cflag && cfgetospeed(&tio) == cfgetospeed(&applied_) &&
      cfgetispeed(&tio) == cfgetispeed(&applied_)) {
    return;
  }
  if (tcsetattr(in_fd_, TCSANOW, &tio) == 0) {
    applied_ = tio;
  } else if (errno == EIO || errno == ENODEV || errno == ENXIO) {
    MarkFailed(errno);
  }
}

uint32_t TtyLine::InitialRate() {
  return have_applied_ ? SpeedRate(cfgetospeed(&applied_)) : 0;
}

void TtyLine::SetBreak(bool on) {
  if (HostGone() || on == break_on_) return;
  break_on_ = on;
  ioctl(out_fd_, on ? TIOCSBRK : TIOCCBRK);
}

ModemStatus TtyLine::HostStatus() {
  if (!modem_lines_) return ModemStatus{};
  const uint64_t now = NowUs();
  if (status_known_ && now - status_us_ < kStatusEveryUs) return status_;
  int bits = 0;
  if (ioctl(in_fd_, TIOCMGET, &bits) != 0) {
    if (NoModemLines(errno)) {
      modem_lines_ = false;
    } else {
      MarkFailed(errno);
    }
    return ModemStatus{};
  }
  status_.cts = (bits & TIOCM_CTS) != 0;
  status_.dsr = (bits & TIOCM_DSR) != 0;
  status_.dcd = (bits & TIOCM_CAR) != 0;
  status_.ri = (bits & TIOCM_RNG) != 0;
  status_us_ = now;
  status_known_ = true;
  return status_;
}

void TtyLine::HostModemControl(bool dtr, bool rts, bool /*dtr_dropped*/) {
  if (!modem_lines_) return;
  int bits = 0;
  if (ioctl(in_fd_, TIOCMGET, &bits) != 0) {
    if (NoModemLines(errno)) {
      modem_lines_ = false;
    } else {
      MarkFailed(errno);
    }
    return;
  }
  bits = MergeModemBits(bits, dtr, rts);
  if (ioctl(in_fd_, TIOCMSET, &bits) != 0 && !NoModemLines(errno)) MarkFailed(errno);
  status_known_ = false;
}

std::unique_ptr<FdLine> OpenTtyLine(const std::string& path, std::string& error) {
  TtyLock lock;
  if (!TakeLockFile(path, lock, error)) return nullptr;
  Descriptor device(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  const int fd = device.Get();
  if (fd < 0) {
    const int err = errno;
    error = "cannot open " + path + ": " + strerror(err);
    if (err == EACCES) error += " (is the user in the device's group, such as dialout?)";
    if (err == EBUSY) error = InUseMessage(path);
    return nullptr;
  }
  if (!isatty(fd)) {
    error = path + " is not a terminal device";
    return nullptr;
  }
  if (!LockOpenTty(fd, path, error)) return nullptr;
  auto line = std::make_unique<TtyLine>(device.Release(), fd, FdOwnership::Owned, "tty:" + path);
  line->HoldLock(std::move(lock));
  if (!line->Prepare(error)) return nullptr;
  // What the device held from before the run (the tail of an aborted
  // session, modem chatter) would be read as a cancel or a header. A line
  // handed over on stdio or fd:N keeps its input: a session runs there.
  tcflush(fd, TCIFLUSH);
  return line;
}

}  // namespace platform
