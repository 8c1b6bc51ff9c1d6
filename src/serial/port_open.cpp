// Opening and closing a port: the UART probe, the FIFO, the receive ring,
// the interrupt vector and the controller's mask.
#include <new>

#include "platform/dos.h"
#include "platform/machine.h"
#include "serial/port.h"
#include "serial/port_internal.h"

using namespace port_detail;

namespace {

constexpr uint16_t kLargestBuffer = 32767;

PortHeapProbe g_heap_probe = nullptr;

uint32_t LargestFreeBlock() {
  if (g_heap_probe != nullptr) return g_heap_probe();
  uint64_t largest = platform::ReadProcessFigures().largest_block;
  return largest > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(largest);
}

// The host's heap has no fixed largest block: what the figure promises may
// still fail, so a refused allocation is retried at half the size.
std::unique_ptr<uint8_t[]> AllocateRing(uint16_t& size) {
  while (size > 0) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (buffer != nullptr) return buffer;
    size = static_cast<uint16_t>(size / 2);
  }
  return nullptr;
}

struct IrqPlace {
  uint16_t mask_port;
  uint8_t bit;
  uint8_t vector;
};

IrqPlace PlaceOf(uint16_t irq) {
  if (irq <= 7) return {kMasterMask, static_cast<uint8_t>(1u << irq), static_cast<uint8_t>(0x08 + irq)};
  uint16_t line = static_cast<uint16_t>(irq - 8);
  uint8_t bit = line < 8 ? static_cast<uint8_t>(1u << line) : 0;
  return {kSlaveMask, bit, static_cast<uint8_t>(0x70 + line)};
}

}  // namespace

void PortSetHeapProbe(PortHeapProbe probe) { g_heap_probe = probe; }

void PortOpen(uint16_t base_address, uint16_t irq_line, uint16_t buffer_size, uint16_t& handle) {
  // The lowest free record.
  handle = 1;
  while (handle <= kPortRecords && PortTable[handle].IsOpen) ++handle;
  if (handle > kPortRecords) {
    handle = 0;
    ReportFailure(kPortNoFreeRecord);
    return;
  }
  PortRecord& r = PortTable[handle];

  // The first read clears a real UART's delta bits; an empty bus reads all ones.
  platform::inb(static_cast<uint16_t>(base_address + kMsr));
  if (platform::inb(static_cast<uint16_t>(base_address + kMsr)) & 0x0F) {
    handle = 0;
    ReportFailure(kPortNoUart);
    return;
  }

  r.FlowOn = 1;
  r.Head = r.Tail = r.Count = 0;
  r.InterruptCount = r.BytesRead = r.BytesWritten = r.LineErrors = r.Overflows = 0;
  r.FlowBits = 2;
  r.BaseAddress = base_address;
  r.IrqLine = irq_line;

  // IER and MCR are kept for the close; OUT2 goes down while the port is set up.
  platform::cli();
  r.SavedIer = platform::inb(Reg(r, kIer));
  r.SavedMcr = platform::inb(Reg(r, kMcr));
  platform::outb(Reg(r, kMcr), r.SavedMcr & 0xF7);

  // A 16550A answers with FIFO bits, at once or once asked; its FIFO goes
  // on with the trigger at 14.
  if (platform::inb(Reg(r, kIir)) & 0xC0) {
    r.HasFifo = 1;
  } else {
    platform::outb(Reg(r, kIir), 0x01);
    r.HasFifo = (platform::inb(Reg(r, kIir)) & 0xC0) ? 1 : 0;
  }
  if (r.HasFifo) platform::outb(Reg(r, kIir), 0xE1);

  // Whatever the UART held from before is read away.
  platform::inb(Reg(r, kData));
  platform::inb(Reg(r, kLsr));

  if (irq_line != 0) {
    // The ring, no larger than the runtime can give, and its high-water mark.
    uint16_t size = buffer_size > kLargestBuffer ? kLargestBuffer : buffer_size;
    uint32_t largest = LargestFreeBlock();  // 0: the runtime could not tell
    if (largest != 0 && largest < size) size = static_cast<uint16_t>(largest);
    r.Buffer = AllocateRing(size);
    r.BufferSize = size;
    uint32_t high = static_cast<uint32_t>(r.BufferSize) * 90 / 100;
    r.HighWater = static_cast<uint16_t>(high < 10 ? 10 : high);
    // Received-data interrupt only; RTS and OUT2 up, DTR as it was.
    platform::outb(Reg(r, kIer), 0x01);
    platform::outb(Reg(r, kMcr), platform::inb(Reg(r, kMcr)) | r.FlowBits | kMcrOut2);
    // Our entry point in the vector, the IRQ open at its controller.
    IrqPlace place = PlaceOf(irq_line);
    r.SavedVector = platform::GetVector(place.vector);
    platform::SetVector(place.vector, r.Handler);
    uint8_t mask = platform::inb(place.mask_port);
    platform::outb(place.mask_port, mask & static_cast<uint8_t>(~place.bit));
    r.PicMaskBit = mask & place.bit;
  } else {
    // Polled: no ring, no handler; IER as found, OUT2 stays down.
    r.Buffer.reset();
    r.BufferSize = 0;
    r.PicMaskBit = 0;
  }

  // What came in while the port was set up would leave an interrupt pending.
  platform::inb(Reg(r, kData));
  platform::inb(Reg(r, kLsr));
  platform::sti();
  r.IsOpen = 1;
  ReportOk();
}

namespace port_detail {

void CloseRecord(PortRecord& r) {
  platform::cli();
  platform::outb(Reg(r, kIer), r.SavedIer);
  platform::outb(Reg(r, kMcr), r.SavedMcr);
  if (r.IrqLine != 0) {
    IrqPlace place = PlaceOf(r.IrqLine);
    platform::outb(place.mask_port, platform::inb(place.mask_port) | r.PicMaskBit);
    platform::SetVector(place.vector, r.SavedVector);
  }
  platform::sti();
  // The ring goes once no interrupt of the port can reach the handler.
  r.Buffer.reset();
  r.IsOpen = 0;
}

}  // namespace port_detail

void PortClose(uint16_t handle) {
  PortRecord* r = OpenRecord(handle);
  if (r == nullptr) return;
  CloseRecord(*r);
}
