// A terminal device as the line: a serial port (tty:/dev/ttyUSB0), or a tty
// handed over as fd:N or on stdin. Raw mode with the receiver on and modem
// status ignored by the kernel (CLOCAL) and kernel RTS/CTS off, because the
// driver does its own flow control; the divisor's rate as the nearest
// standard speed and the word format from the line control register; DTR and
// RTS to the device, CTS, DSR, DCD and RI from it (read at most every 5 ms);
// break held as a level. Everything is put back by Restore. A device
// without modem lines (a pseudo-terminal) reads CTS, DSR and DCD up; carrier
// loss there is EOF or EIO.
#pragma once
#include <termios.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/line_fd.h"
#include "platform/line_lock.h"

namespace platform {

class TtyLine : public FdLine {
 public:
  TtyLine(int in_fd, int out_fd, FdOwnership ownership, std::string description);
  void SetLineSettings(uint32_t rate, uint8_t lcr) override;
  void SetBreak(bool on) override;
  // The device's speed as found (a terminal program may have set it).
  uint32_t InitialRate() override;
  // The device answers for its modem lines (a serial port, not a
  // pseudo-terminal), so a low DCD or CTS is real.
  virtual bool HasModemLines() const { return modem_lines_; }
  // The port is ours alone (TIOCEXCL set, lock file taken) until Restore.
  void HoldLock(TtyLock lock) {
    lock_ = std::move(lock);
    exclusive_ = true;
  }

 protected:
  ModemStatus HostStatus() override;
  void HostModemControl(bool dtr, bool rts, bool dtr_dropped) override;
  void SaveHostModes(SavedFdModes& modes) override;
  bool ApplyHostModes(std::string& error) override;

 private:
  static constexpr uint64_t kStatusEveryUs = 5000;
  termios applied_{};
  bool have_applied_ = false;
  bool modem_lines_ = true;  // the device answers TIOCMGET
  ModemStatus status_{};
  uint64_t status_us_ = 0;
  bool status_known_ = false;
  bool break_on_ = false;
  TtyLock lock_;
  bool exclusive_ = false;
};

// Opens a terminal device by path, non-blocking, close-on-exec, without
// making it the controlling terminal, for this program's use alone
// (line_lock.h); a port in use is refused, naming who holds it.
std::unique_ptr<FdLine> OpenTtyLine(const std::string& path, std::string& error);

// The pieces, for tests.
// The standard speed nearest to rate (by ratio); chosen gets its bit rate.
speed_t NearestSpeed(uint32_t rate, uint32_t& chosen);
// The bit rate of a speed code; 0 for B0 or an unknown code.
uint32_t SpeedRate(speed_t speed);
// Raw mode for a line: no echo, no translation, no signals, no software or
// kernel hardware flow control; VMIN 1 and VTIME 0, which on a non-blocking
// descriptor tells an empty read (EAGAIN) from a hang-up (0).
void MakeRawLine(termios& tio);
// Word length, stop bits and parity from a line control register value.
void ApplyLineControl(termios& tio, uint8_t lcr);
// TIOCMGET bits with DTR and RTS set as given, all other bits kept.
int MergeModemBits(int bits, bool dtr, bool rts);

}  // namespace platform
