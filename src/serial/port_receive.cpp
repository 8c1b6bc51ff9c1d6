// The receive interrupt, the ring buffer and receive flow control.
#include <algorithm>

#include "platform/machine.h"
#include "serial/port.h"
#include "serial/port_internal.h"

using namespace port_detail;

namespace {

// Interrupt entry point n: record n, without a search.
template <int N>
void Entry() {
  PortRecord& r = PortTable[N];
  if (!(platform::inb(Reg(r, kIir)) & 0x01)) PortReceiveInterrupt(r);
  if (r.IrqLine > 7) platform::outb(kSlaveCommand, kEndOfInterrupt);
  platform::outb(kMasterCommand, kEndOfInterrupt);
}

constexpr platform::InterruptHandler kEntries[kPortRecords + 1] = {
    nullptr, &Entry<1>, &Entry<2>, &Entry<3>, &Entry<4>, &Entry<5>, &Entry<6>, &Entry<7>, &Entry<8>};

uint16_t NextIndex(uint16_t index, uint16_t size) {
  return static_cast<uint16_t>(index + 1 >= size ? 0 : index + 1);
}

uint16_t NextIndexBy(uint16_t index, uint16_t n, uint16_t size) {
  uint32_t next = static_cast<uint32_t>(index) + n;
  return static_cast<uint16_t>(next >= size ? next - size : next);
}

void HoldPeer(PortRecord& r) {
  platform::outb(Reg(r, kMcr), platform::inb(Reg(r, kMcr)) & static_cast<uint8_t>(~r.FlowBits));
  r.FlowOn = 0;
}

void RaiseFlow(PortRecord& r) {
  platform::outb(Reg(r, kMcr), platform::inb(Reg(r, kMcr)) | r.FlowBits);
  r.FlowOn = 1;
}

}  // namespace

namespace port_detail {
platform::InterruptHandler EntryPoint(int n) { return kEntries[n]; }
}  // namespace port_detail

void PortReceiveInterrupt(PortRecord& r) {
  platform::sti();  // timer, keyboard and higher IRQs go on while we drain
  ++r.InterruptCount;
  for (;;) {
    // Runs of good bytes go into the ring as far as it has room before it
    // wraps. Under flow control a run stops at the high-water mark; there
    // the peer is held at once, and what the FIFO still holds follows.
    // The byte that ends a run is taken as ever.
    uint8_t status = 0;
    uint16_t room = static_cast<uint16_t>(
        std::min<int>(r.BufferSize - r.Count, r.BufferSize - r.Head));
    if (r.FlowOn == 1 && r.Count >= r.HighWater) HoldPeer(r);
    if (r.FlowBits && r.FlowOn == 1)
      room = static_cast<uint16_t>(std::min<int>(room, r.HighWater - r.Count));
    size_t got = 0;
    if (room > 0) {
      got = platform::InsWhile(Reg(r, kData), Reg(r, kLsr), kLsrDataReady, kLsrErrors,
                               r.Buffer.get() + r.Head, room, status);
      r.Head = NextIndexBy(r.Head, static_cast<uint16_t>(got), r.BufferSize);
      r.Count = static_cast<uint16_t>(r.Count + got);
      if (got == room) continue;
    } else {
      status = platform::inb(Reg(r, kLsr));
    }
    if (!(status & kLsrDataReady)) break;
    uint8_t byte = platform::inb(Reg(r, kData));
    if (status & kLsrErrors) {
      ++r.LineErrors;
    } else if (r.Count >= r.BufferSize) {
      ++r.Overflows;
    } else {
      r.Buffer[r.Head] = byte;
      r.Head = NextIndex(r.Head, r.BufferSize);
      ++r.Count;
    }
  }
  if (r.FlowOn == 1 && r.Count >= r.HighWater) HoldPeer(r);
}

bool PortCharReady(uint16_t handle) {
  PortRecord* r = OpenRecord(handle);
  if (r == nullptr) return false;
  ReportOk();
  // On the PC the interrupt fills the ring behind the program's back; here
  // it is taken when the ring runs empty, which makes this a poll that may
  // end in an idle wait. A program working through what it holds is not
  // waiting, and the next fill comes in one larger piece.
  if (r->Count == 0) platform::Service();
  return r->Count != 0;
}

uint8_t PortReadByte(uint16_t handle) {
  PortRecord* r = OpenRecord(handle);
  if (r == nullptr) return 0;
  ReportOk();
  while (r->Count == 0) platform::Service();
  platform::cli();
  ++r->BytesRead;
  uint8_t byte = r->Buffer[r->Tail];
  r->Tail = NextIndex(r->Tail, r->BufferSize);
  --r->Count;
  if (r->FlowOn != 1 && r->Count < r->HighWater) RaiseFlow(*r);
  platform::sti();
  return byte;
}

uint16_t PortPeekBytes(uint16_t handle, const uint8_t*& bytes) {
  bytes = nullptr;
  if (!PortCharReady(handle)) return 0;
  const PortRecord& r = PortTable[handle];
  bytes = r.Buffer.get() + r.Tail;
  return static_cast<uint16_t>(std::min<int>(r.Count, r.BufferSize - r.Tail));
}

void PortTakeBytes(uint16_t handle, uint16_t n) {
  PortRecord* r = OpenRecord(handle);
  if (r == nullptr || n == 0) return;
  ReportOk();
  platform::cli();
  if (n > r->Count) n = r->Count;
  r->BytesRead = static_cast<uint16_t>(r->BytesRead + n);
  r->Tail = NextIndexBy(r->Tail, n, r->BufferSize);
  r->Count = static_cast<uint16_t>(r->Count - n);
  if (r->FlowOn != 1 && r->Count < r->HighWater) RaiseFlow(*r);
  platform::sti();
}

void PortFlush(uint16_t handle) {
  PortRecord* r = OpenRecord(handle);
  if (r == nullptr) return;
  platform::cli();
  r->Count = r->Head = r->Tail = 0;
  if (r->FlowOn == 0 && r->BufferSize - r->Count > 16) RaiseFlow(*r);
  platform::sti();
  ReportOk();
}

uint16_t PortOverflows(uint16_t handle) {
  PortRecord* r = OpenRecord(handle);
  if (r == nullptr) return 0;
  ReportOk();
  return r->Overflows;
}
