// The ten probes and the version each environment reports.
#include "help/multitasker.h"

#include <cstring>

#include "platform/dos_interrupts.h"

using platform::HighByte;
using platform::LowByte;
using platform::Registers;
using platform::SwapBytes;

// Until DetectMultitasker has run this is 0, and MultitaskerVersion then returns 0 as well.
uint8_t MultitaskerKind = 0;

namespace {

// The registers are taken by value, so the caller's set stays as it was and the interrupt's answer
// comes back as the result.
Registers Call(uint8_t number, Registers r) {
  platform::Intr(number, r);
  return r;
}

// CX holds "DE" (44h, 45h) and DX holds "SQ" (53h, 51h). Plain DOS rejects this date with AL =
// FFh; DESQview answers with its version in BX.
Registers DesqviewCall() {  // set date to the impossible "DESQ"
  Registers r;
  r.ax = 0x2B01;
  r.cx = 0x4445;
  r.dx = 0x5351;
  return Call(0x21, r);
}

// BX goes in as 0, so a non-zero BX afterwards is an answer.
Registers TopViewCall() {
  Registers r;
  r.ax = 0x1022;
  r.bx = 0;
  return Call(0x15, r);
}

Registers DosVersionCall() {
  Registers r;
  r.ax = 0x3000;
  return Call(0x21, r);
}

Registers WindowsEnhancedCall() {
  Registers r;
  r.ax = 0x1600;
  return Call(0x2F, r);
}

Registers DoubleDosCall() {
  Registers r;
  r.ax = 0xF400;
  return Call(0x21, r);
}

Registers WindowsStandardCall() {
  Registers r;
  r.ax = 0x4680;
  return Call(0x2F, r);
}

// ES:DI goes in as 0:0, so the probe can tell a returned address from no answer.
Registers TaskSwitcherCall() {
  Registers r;
  r.ax = 0x4B02;
  r.bx = 0;
  r.es = 0;
  r.di = 0;
  return Call(0x2F, r);
}

Registers VmixCall() {
  Registers r;
  r.ax = 0;
  return Call(0x15, r);
}

bool DesqviewProbe() {
  Registers r = DesqviewCall();
  // 021Ah is major 2, minor 26 (1Ah). An older DESQview fails here and is left to the TopView
  // probe.
  return LowByte(r.ax) != 0xFF && r.bx >= 0x021A;
}

bool TopViewProbe() { return TopViewCall().bx != 0; }

bool Os2Probe() { return LowByte(DosVersionCall().ax) == 20; }

bool WindowsEnhancedProbe() {
  uint8_t al = LowByte(WindowsEnhancedCall().ax);
  return al != 0x00 && al != 0x01 && al != 0x80 && al != 0xFF;
}

bool DoubleDosProbe() {
  uint8_t al = LowByte(DoubleDosCall().ax);
  return al == 1 || al == 2;
}

// AX goes in as 4680h, so it is 0 only when something has answered.
bool WindowsStandardProbe() { return WindowsStandardCall().ax == 0; }

bool TaskSwitcherProbe() {
  Registers r = TaskSwitcherCall();
  return (r.es != 0 || r.di != 0) && r.ax == 0;
}

// MultiDos Plus leaves its signature in the 5 bytes before its INT 15h
// handler. The address is normalised so that any segment:offset split of the
// handler's address finds the same bytes.
bool MultiDosPlusProbe() {
  Registers r;
  r.ax = 0x3515;
  r = Call(0x21, r);
  // For a handler at 1234:0003 this gives 12340h + 3 - 5 = 1233Eh, read as 1233:000E. The mask
  // keeps the address within 20 bits.
  uint32_t linear = ((static_cast<uint32_t>(r.es) << 4) + r.bx - 5) & 0xFFFFF;
  uint8_t bytes[5] = {};
  platform::ReadRealMemory(static_cast<uint16_t>(linear >> 4),
                           static_cast<uint16_t>(linear & 0x0F), bytes, sizeof bytes);
  return std::memcmp(bytes, "MDOS+", sizeof bytes) == 0;
}

bool VmixProbe() { return VmixCall().dx == 0x0798; }

bool WindowsNtProbe() { return LowByte(DosVersionCall().ax) == 30; }

struct Probe {
  uint8_t kind;
  bool (*answers)();
};

// The order matters, because the search stops at the first match: DESQview stands before TopView,
// whose call it can answer too. The numbers are those MultitaskerVersion and KindText switch on.
constexpr Probe kProbes[] = {
    {1, DesqviewProbe},        {2, TopViewProbe},      {3, Os2Probe},
    {4, WindowsEnhancedProbe}, {5, DoubleDosProbe},    {6, WindowsStandardProbe},
    {7, TaskSwitcherProbe},    {8, MultiDosPlusProbe}, {9, VmixProbe},
    {10, WindowsNtProbe},
};

}  // namespace

void DetectMultitasker() {
  MultitaskerKind = 0;
  for (const Probe& probe : kProbes) {
    if (probe.answers()) {
      MultitaskerKind = probe.kind;
      return;
    }
  }
}

// Asks the detected environment again on each call and brings its reply into major-high, minor-low
// order.
uint16_t MultitaskerVersion() {
  switch (MultitaskerKind) {
    case 1:
      return DesqviewCall().bx;
    case 2: {
      // TaskView, DESQview before 2.26 and OmniView answer 1 or 0x0A01.
      uint16_t bx = TopViewCall().bx;
      if (bx == 0x0001 || bx == 0x0A01) return 0;
      return SwapBytes(bx);
    }
    case 3:
      // The DOS call reports OS/2 2.10 as 20 in AL and 10 in AH. Swapped, that is 140Ah = 5130,
      // and 5130 / 10 = 513 = 0201h, so 2.1.
      return static_cast<uint16_t>(SwapBytes(DosVersionCall().ax) / 10);
    case 4:
      // AL holds the major and AH the minor number: 0A03h becomes 030Ah, version 3.10.
      return SwapBytes(WindowsEnhancedCall().ax);
    case 9:
      return VmixCall().ax;
    default:
      return 0;
  }
}
