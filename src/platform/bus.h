// Devices on the emulated I/O bus, and the hooks between the machine, its
// devices and the clock. Platform code and tests use this; the system's own
// code reaches devices only through inb/outb.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/machine.h"

namespace platform {

// A device that answers a range of I/O addresses. Offsets are relative to
// the base it was attached at. Only Read and Write are required; a plain
// register stub in a test overrides nothing else.
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual uint8_t Read(uint16_t offset) = 0;
  virtual void Write(uint16_t offset, uint8_t value) = 0;

  // The string loops of OutsWhile and InsWhile (machine.h) on this device's
  // registers; a device may move a whole run at once. The loop by Read and
  // Write is the meaning.
  virtual size_t OutsWhile(uint16_t data, uint16_t status, uint8_t ready, const uint8_t* bytes,
                           size_t n) {
    size_t done = 0;
    while (done < n && (Read(status) & ready) == ready) Write(data, bytes[done++]);
    return done;
  }
  virtual size_t InsWhile(uint16_t data, uint16_t status, uint8_t ready, uint8_t stop,
                          uint8_t* bytes, size_t n, uint8_t& last_status) {
    size_t done = 0;
    for (; done < n; ++done) {
      last_status = Read(status);
      if ((last_status & ready) != ready || (last_status & stop)) break;
      bytes[done] = Read(data);
    }
    return done;
  }

  // Interrupt request line (0 to 15), or -1 for none.
  virtual int Irq() const { return -1; }
  // The level of the request line now.
  virtual bool IrqAsserted(uint64_t /*now_us*/) { return false; }
  // Moves host data in and out. force: the program is about to wait or has
  // just waited, so take what the host has even if a pump was done lately.
  virtual void Pump(uint64_t /*now_us*/, bool /*force*/) {}
  // Before the machine sleeps: hand everything buffered to the host.
  virtual void BeforeIdle(uint64_t /*now_us*/) {}
  // What the machine waits on for this device while idle (a host line),
  // null for nothing; input_wanted false leaves its input out of the wait
  // (the device could not take the bytes yet, or takes them in batches).
  // Asked after NextDeadline, at the same time.
  virtual PollSource* IdleSource(uint64_t /*now_us*/, bool& input_wanted) {
    input_wanted = false;
    return nullptr;
  }
  // What a sleep's poll found on that source: poll(2) revents, 0 when it
  // timed out. Called only after a sleep in a poll that watched the source.
  virtual void Waited(short /*revents*/) {}
  // The latest time the machine may sleep to (a FIFO time-out, a transmit
  // queue that will have drained); UINT64_MAX for no limit.
  virtual uint64_t NextDeadline(uint64_t /*now_us*/) { return UINT64_MAX; }
  // True while the host behind it moves bytes faster than any serial line,
  // so that an idle wait may look for them before it sleeps.
  virtual bool WantsLook() const { return false; }
};

// Puts a device at base..base+count-1. False when any of it is taken. The
// machine does not own the device; DetachIoDevice or ResetMachine drops it.
bool AttachIoDevice(uint16_t base, uint16_t count, IoDevice* device);
void DetachIoDevice(IoDevice* device);

// Devices and the clock report that something new happened (a byte moved, a
// status line changed, the tick count advanced), so the machine does not
// take the polling loop for an idle one.
void NoteProgress();
// The tick count moved: news for the polling loop, but no sign of a line
// coming to life, so the machine keeps the longer sleep of a quiet line.
void NoteTick();

// The clock as the machine last read it, at the latest platform entry
// point: what a device's register access goes by (an access follows its
// entry point's service at once, so this saves reading the clock again).
uint64_t BusMicros();

// Microseconds from now (ClockMicros) until the tick count next moves.
uint64_t MicrosUntilNextTick(uint64_t now_us);
// Microseconds from now until the tick count first reads tick; 0 when it
// reads tick now or went past it less than half a day ago.
uint64_t MicrosUntilTick(uint64_t now_us, uint32_t tick);

// True while an interrupt handler runs; host lines are not pumped then, as
// no byte arrives on a real line during the few microseconds of a handler.
bool InInterrupt();

// Tests: every outb from now on is appended to trace (port, value); null
// stops the trace.
void TracePortWrites(std::vector<std::pair<uint16_t, uint8_t>>* trace);


}  // namespace platform
