// The host's answers to software interrupts: those of a plain DOS on an AT
// with no multitasker, no task switcher and no Windows loaded.
#include "platform/dos_interrupts.h"

#include <cstring>
#include <utility>

namespace platform {
namespace {

InterruptService g_service;
RealMemoryReader g_reader;

// Where the host says the INT 15h handler lives: the AT BIOS entry.
constexpr uint16_t kBiosSegment = 0xF000;
constexpr uint16_t kInt15Offset = 0xF859;

void SetLow(uint16_t& word, uint8_t value) {
  word = static_cast<uint16_t>((word & 0xFF00) | value);
}

bool ValidDate(uint16_t year, uint8_t month, uint8_t day) {
  static const uint8_t kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1980 || year > 2099 || month < 1 || month > 12 || day < 1) return false;
  if (day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0);  // exact for 1980..2099
  return !(month == 2 && day == 29 && !leap);
}

void HostDos(Registers& r) {
  switch (HighByte(r.ax)) {
    case 0x2B:  // set date: the host's date is never changed, a bad one refused
      SetLow(r.ax, ValidDate(r.cx, HighByte(r.dx), LowByte(r.dx)) ? 0x00 : 0xFF);
      break;
    case 0x30:  // get version
      r.ax = static_cast<uint16_t>((kHostDosMinor << 8) | kHostDosMajor);
      r.bx = 0;
      r.cx = 0;
      break;
    case 0x35:  // get interrupt vector
      if (LowByte(r.ax) == 0x15) {
        r.es = kBiosSegment;
        r.bx = kInt15Offset;
      } else {
        r.es = 0;
        r.bx = 0;
      }
      break;
    default:  // functions DOS does not know answer AL = 0
      SetLow(r.ax, 0x00);
      break;
  }
}

void HostBios15(Registers& r) {
  // No cassette, no TopView, nothing else: function not supported.
  r.ax = static_cast<uint16_t>(0x8600 | LowByte(r.ax));
  r.carry = true;
}

void HostInterrupt(uint8_t number, Registers& r) {
  switch (number) {
    case 0x21:
      HostDos(r);
      break;
    case 0x15:
      HostBios15(r);
      break;
    default:  // the multiplex chain and the rest leave the registers alone
      break;
  }
}

}  // namespace

void Intr(uint8_t number, Registers& registers) {
  if (g_service) {
    g_service(number, registers);
  } else {
    HostInterrupt(number, registers);
  }
}

void ReadRealMemory(uint16_t segment, uint16_t offset, uint8_t* bytes, size_t count) {
  if (g_reader) {
    g_reader(segment, offset, bytes, count);
  } else {
    std::memset(bytes, 0, count);
  }
}

void SetInterruptService(InterruptService service) { g_service = std::move(service); }
void SetRealMemoryReader(RealMemoryReader reader) { g_reader = std::move(reader); }

}  // namespace platform
