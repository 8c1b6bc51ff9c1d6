// A host line behind a UART: a tty, a socket, a pipe pair, stdio, or an
// in-process pair for tests. The UART model is its only user; the line never
// calls into the UART.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/machine.h"

namespace platform {

struct ModemStatus {
  bool cts = true;
  bool dsr = true;
  bool dcd = true;  // carrier: false once the far end has gone
  bool ri = false;
};

// How opening a line tells the user what it waits for (a caller, say).
using LineNotice = std::function<void(const std::string& text)>;

class Line : public PollSource {
 public:
  // Non-blocking. Copies up to n received bytes; returns the count (0 when
  // none is waiting). A failed or closed host line reads as carrier loss.
  virtual size_t Receive(uint8_t* buffer, size_t n) = 0;
  // Receive with the line-status error bits of each byte (as the UART's
  // line status register has them: 0x02 overrun, 0x04 parity, 0x08 framing,
  // 0x10 break) in status. Lines that cannot tell report 0 for every byte.
  virtual size_t ReceiveWithStatus(uint8_t* buffer, uint8_t* status, size_t n) {
    size_t got = Receive(buffer, n);
    for (size_t i = 0; i < got; ++i) status[i] = 0;
    return got;
  }
  // True for a line whose ReceiveWithStatus can report error bits; others
  // are read with Receive alone.
  virtual bool ReportsStatus() const { return false; }
  // True for an in-process line (tests): every call is cheap, so the UART
  // asks it on every access instead of at a modest cadence.
  virtual bool InProcess() const { return false; }
  // The rate the line runs at when it is attached (a tty's speed), so the
  // UART's divisor latch starts with it; 0 when the line has no rate.
  virtual uint32_t InitialRate() { return 0; }
  // Non-blocking. Takes up to n bytes for sending; returns how many it took
  // (0 when its queue is full).
  virtual size_t Transmit(const uint8_t* buffer, size_t n) = 0;
  // Bytes taken but not yet on the wire (our buffer plus the kernel's queue).
  virtual size_t Queued() { return 0; }
  // The most that may be in flight, the transmitter's buffer included: what
  // a receiver can wade through after it asked for a position again.
  virtual size_t SendCeiling() const { return 16384; }
  // Drops everything queued for sending that has not gone out yet.
  virtual void DiscardOutput() {}
  // The program reset the UART's receive FIFO: a network serial port drops
  // what its port received and has not sent yet; other lines keep theirs.
  virtual void PurgeReceived() {}
  // Hands what Transmit has buffered to the host, as far as it takes it
  // without blocking. The machine calls it before it waits; a line also
  // writes on its own once its buffer is full or has waited a few ms.
  virtual void Flush() {}
  virtual ModemStatus Status() = 0;
  // DTR and RTS as the modem control register has them. A lowered RTS stops
  // reading from the host; dropping DTR on a socket hangs up.
  virtual void SetModemControl(bool dtr, bool rts) = 0;
  // Rate from the divisor and the line control register (word length,
  // stop bits, parity), for lines that have such settings.
  virtual void SetLineSettings(uint32_t /*rate*/, uint8_t /*lcr*/) {}
  virtual void SetBreak(bool /*on*/) {}
  // Puts the host line back as it was found (termios, modem lines).
  virtual void Restore() {}
  virtual std::string Describe() const = 0;

  // ---- the machine's wait (PollFd, PollEvents and Polled are the
  // PollSource's): waits, at most max_us, until the host would take more
  // output; a line with nothing to wait on sleeps a millisecond at most.
  virtual void WaitWritable(uint64_t max_us);
  // True for a line seen to be faster than any serial line, whose host's
  // own buffers pace it: it gathers its writes itself, so the UART hands
  // it bytes without asking it to write them out at once.
  virtual bool PacedByHost() const { return false; }
  // True once bytes have moved either way faster than any serial line: a
  // wait for the far end may then look for them before it sleeps, which on
  // a slow line would only keep a processor busy between its bytes.
  virtual bool Fast() const { return PacedByHost(); }
};

}  // namespace platform
