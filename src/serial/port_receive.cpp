// The receive interrupt, the ring buffer and receive flow control.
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
    uint8_t status = platform::inb(Reg(r, kLsr));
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
  if (r.FlowOn == 1 && r.Count >= r.HighWater) {
    platform::outb(Reg(r, kMcr), platform::inb(Reg(r, kMcr)) & static_cast<uint8_t>(~r.FlowBits));
    r.FlowOn = 0;
  }
}

bool PortCharReady(uint16_t handle) {
  PortRecord* r = OpenRecord(handle);
  if (r == nullptr) return false;
  ReportOk();
  // On the PC the interrupt fills the ring behind the program's back; here
  // it is taken now. Only an empty ring makes this a poll that may end in
  // an idle wait: a program working through what it holds is not waiting.
  if (r->Count == 0)
    platform::Service();
  else
    platform::ServiceNoIdle();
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
