// Line settings, the modem-control lines, break, status and polled sending.
#include "platform/bios.h"
#include "platform/machine.h"
#include "serial/port.h"
#include "serial/port_internal.h"

using namespace port_detail;

namespace {

// The divisor latch, read with DLAB set and put back clear. Runs with
// interrupts disabled: the handler must not read the data register while
// DLAB is set.
uint16_t ReadDivisor(const PortRecord& r) {
  platform::cli();
  uint8_t lcr = platform::inb(Reg(r, kLcr));
  platform::outb(Reg(r, kLcr), lcr | kLcrDlab);
  uint16_t divisor = platform::inw(Reg(r, kData));
  platform::outb(Reg(r, kLcr), lcr & static_cast<uint8_t>(~kLcrDlab));
  platform::sti();
  return divisor;
}

void SetModemBit(uint16_t handle, uint8_t bit, bool lower) {
  PortRecord* r = OpenRecord(handle);
  if (r == nullptr) return;
  platform::cli();  // the receive interrupt rewrites this register too
  uint8_t mcr = platform::inb(Reg(*r, kMcr));
  // While receive flow control holds the peer, a line raised by hand would
  // stay up until the ring overflows: the interrupt only lowers it on the
  // way into the held state. The first read below the mark raises it.
  if (!lower && r->FlowOn == 0 && (r->FlowBits & bit)) bit = 0;
  mcr = lower ? static_cast<uint8_t>(mcr & ~bit) : static_cast<uint8_t>(mcr | bit);
  platform::outb(Reg(*r, kMcr), mcr);
  platform::sti();
  ReportOk();
}

// Ticks from start to now on the BIOS count, across midnight.
uint32_t TicksSince(uint32_t start, uint32_t now) {
  return now >= start ? now - start : now + platform::kTicksPerDay - start;
}

}  // namespace

void PortSetLine(uint16_t handle, uint32_t rate, uint8_t parity, uint8_t stop_bits,
                 uint8_t data_bits) {
  PortRecord* r = OpenRecord(handle);
  if (r == nullptr) return;
  platform::cli();
  platform::outb(Reg(*r, kLcr), kLcrDlab);
  // A rate of 0 has no divisor; the latch keeps what it holds.
  if (rate >= 1) platform::outw(Reg(*r, kData), static_cast<uint16_t>((115200u / rate) & 0xFFFF));
  uint8_t lcr = 0;
  switch (parity) {
    case 1: lcr = 0x18; break;  // even
    case 2: lcr = 0x08; break;  // odd
    case 3: lcr = 0x28; break;  // mark
    case 4: lcr = 0x38; break;  // space
    default: break;
  }
  if (stop_bits == 2) lcr |= 0x04;
  lcr = static_cast<uint8_t>(lcr + (data_bits - 5));
  platform::outb(Reg(*r, kLcr), lcr);
  platform::inb(Reg(*r, kLsr));
  platform::sti();
  ReportOk();
}

uint32_t PortGetRate(uint16_t handle) {
  PortRecord* r = OpenRecord(handle);
  if (r == nullptr) return 75;
  uint16_t divisor = ReadDivisor(*r);
  ReportOk();
  return divisor != 0 ? 115200u / divisor : 75;
}

void PortLowerDTR(uint16_t handle, bool lower) { SetModemBit(handle, kMcrDtr, lower); }
void PortLowerRTS(uint16_t handle, bool lower) { SetModemBit(handle, kMcrRts, lower); }

void PortSendBreak(uint16_t handle) {
  PortRecord* r = OpenRecord(handle);
  if (r == nullptr) return;
  uint32_t duration = ReadDivisor(*r) / 200u;
  if (duration < 1) duration = 1;
  // The wait counts elapsed ticks rather than comparing with start +
  // duration, so a break that spans midnight (the count drops to 0) still
  // ends after its duration.
  uint32_t start = platform::BiosTicks();
  platform::outb(Reg(*r, kLcr), platform::inb(Reg(*r, kLcr)) | kLcrBreak);
  while (TicksSince(start, platform::BiosTicks()) <= duration) {
  }
  platform::outb(Reg(*r, kLcr), platform::inb(Reg(*r, kLcr)) & static_cast<uint8_t>(~kLcrBreak));
  ReportOk();
}

void PortSetReadyMask(uint16_t handle, uint16_t mask) {
  PortRecord* r = ValidRecord(handle);
  if (r == nullptr) return;
  r->ReadyMask = static_cast<uint8_t>(mask % 255);
  ReportOk();
}

void PortSetFlowBits(uint16_t handle, uint16_t bits) {
  PortRecord* r = ValidRecord(handle);
  if (r == nullptr) return;
  r->FlowBits = static_cast<uint8_t>(bits % 255);
  ReportOk();
}

namespace {

bool ModemStatusBit(uint16_t handle, uint8_t bit) {
  PortRecord* r = ValidRecord(handle);
  if (r == nullptr) return false;
  ReportOk();
  if (!r->IsOpen) return false;
  return platform::inb(Reg(*r, kMsr)) & bit;
}

}  // namespace

bool PortCTS(uint16_t handle) { return ModemStatusBit(handle, kMsrCts); }
bool PortCarrier(uint16_t handle) { return ModemStatusBit(handle, kMsrDcd); }

bool PortTxReady(uint16_t handle) {
  PortRecord* r = OpenRecord(handle);
  if (r == nullptr) return false;
  ReportOk();
  if (!(platform::inb(Reg(*r, kLsr)) & kLsrThre)) return false;
  return (platform::inb(Reg(*r, kMsr)) & r->ReadyMask) == r->ReadyMask;
}

uint16_t PortWriteBytes(uint16_t handle, const uint8_t* bytes, uint16_t n) {
  PortRecord* r = OpenRecord(handle);
  if (r == nullptr) return 0;
  ReportOk();
  // The modem lines change only as the machine samples them, never inside
  // one run: they are read once.
  uint8_t lines = static_cast<uint8_t>(r->ReadyMask | kMsrCts);
  if ((platform::inb(Reg(*r, kMsr)) & lines) != lines) return 0;
  uint16_t done =
      static_cast<uint16_t>(platform::OutsWhile(Reg(*r, kData), Reg(*r, kLsr), kLsrThre, bytes, n));
  r->BytesWritten = static_cast<uint16_t>(r->BytesWritten + done);
  return done;
}

bool PortTxEmpty(uint16_t handle) {
  PortRecord* r = OpenRecord(handle);
  if (r == nullptr) return false;
  ReportOk();
  return platform::inb(Reg(*r, kLsr)) & kLsrThre;
}

void PortWriteByte(uint16_t handle, uint8_t value) {
  PortRecord* r = OpenRecord(handle);
  if (r == nullptr) return;
  while (!(platform::inb(Reg(*r, kLsr)) & kLsrThre)) {
  }
  platform::outb(Reg(*r, kData), value);
  ++r->BytesWritten;
  ReportOk();
}
