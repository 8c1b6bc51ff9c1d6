// The emulated PC: I/O bus, interrupt flag, vector table, two 8259s, and
// interrupt delivery on the program's thread.
#include "platform/machine.h"

#include <poll.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/bios.h"
#include "platform/bus.h"
#include "platform/signal_wake.h"
#include "platform/uart.h"

namespace platform {
namespace {

// A polling loop is taken for idle after this many polls without news...
constexpr int kSpinPolls = 32;
// ...that came closer together than this on average (slower polls are a
// program doing real work between them).
constexpr uint64_t kSpinWindowUs = 500;
// Unproductive polls after which buffered output goes to the host.
constexpr int kFlushPolls = 4;
// A loop that says it waits (IdlePoll) sleeps until the tick count moves:
// past the host lines, the keyboard and the devices' own deadlines, which
// end any sleep, the tick count is all it looks at. A loop the machine
// only finds spinning may be busy after all (a probe of the ports, a frame
// given up byte by byte): its sleeps are short, and after this many in a
// row with nothing new a little longer. Under the virtual clock every wait
// is a short step, so that scripted peers act between them.
constexpr uint32_t kIdleSliceUs = 1000;
constexpr int kQuietWaits = 50;
constexpr uint32_t kQuietSliceUs = 4000;
constexpr uint64_t kPastTickUs = 200;  // wake just after the tick, not just before
constexpr int kPassesPerReading = 4;  // passes that share one reading of the host clock
constexpr uint64_t kLookWindowUs = 200;  // progress this recent makes an idle wait look first
constexpr uint64_t kLookUs = 250;        // for this long at most
constexpr uint64_t kLookStepUs = 3;      // between two questions to the host
constexpr uint64_t kSharedCpuUs = 20;     // a yield this long let another program run
constexpr uint64_t kMoveEveryUs = 1000;   // at most one move to another processor this often
constexpr int kSharedYields = 3;          // long yields in a row that show a shared processor
constexpr uint64_t kNapUs = 50;           // one nap after a look that found nothing
constexpr uint64_t kNapsUs = 2000;        // naps for this long at most before a real sleep

// A pause in a busy look, which lets a sibling hyperthread or the
// hypervisor have the core.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// One 8259A. Only what a PC program does with it: the mask, end of
// interrupt (non-specific and specific), reading IRR/ISR, and the
// initialisation words (the vector base is honoured, the rest ignored).
struct Pic {
  uint8_t imr = 0xFF;
  uint8_t isr = 0;
  uint8_t vector_base = 0;
  bool read_isr = false;
  int init_step = 0;  // 0: none; 1..3: expecting ICW2..ICW4
  bool needs_icw4 = false;
};

struct Mapping {
  uint16_t base;
  uint16_t count;
  IoDevice* device;
  int irq;
};

struct State {
  std::vector<Mapping> map;
  std::vector<PollSource*> sources;
  InterruptHandler vectors[256] = {};
  Pic master;
  Pic slave;
  bool if_flag = true;
  int interrupt_depth = 0;
  uint64_t bus_now = 0;  // the clock at the latest entry point
  int passes_on_reading = kPassesPerReading;  // passes that used the latest reading
  uint64_t progress_us = 0;  // the pass time of the latest progress
  uint64_t moved_us = 0;     // when we last left a shared processor
  int long_yields = 0;       // looks in a row whose yield let another program run
  bool pumping = false;
  bool progress = false;
  int idle_polls = 0;
  int quiet_waits = 0;  // spinning sleeps since the last progress
  uint64_t run_start_us = 0;
  std::vector<std::pair<uint16_t, uint8_t>>* trace = nullptr;

  State() { ResetPics(); }
  void ResetPics() {
    master = Pic{};
    slave = Pic{};
    master.imr = 0xF8;  // timer, keyboard and the cascade open, as the BIOS leaves them
    master.vector_base = 0x08;
    slave.imr = 0xFF;
    slave.vector_base = 0x70;
  }
};

State g_state;
inline State& S() { return g_state; }

// Index of the lowest set bit (the highest priority), 8 for none.
inline int LowestBit(uint8_t bits) { return bits ? __builtin_ctz(bits) : 8; }

// ---- PIC registers

void PicCommand(Pic& pic, uint8_t value) {
  if (value & 0x10) {  // ICW1
    pic.imr = 0;
    pic.isr = 0;
    pic.read_isr = false;
    pic.init_step = 1;
    pic.needs_icw4 = value & 0x01;
    return;
  }
  if ((value & 0x18) == 0x08) {  // OCW3
    if (value & 0x02) pic.read_isr = value & 0x01;
    return;
  }
  switch (value >> 5) {  // OCW2
    case 1: {  // non-specific EOI: the highest-priority bit in service
      int bit = LowestBit(pic.isr);
      if (bit < 8) pic.isr &= static_cast<uint8_t>(~(1u << bit));
      break;
    }
    case 3:  // specific EOI
      pic.isr &= static_cast<uint8_t>(~(1u << (value & 7)));
      break;
    default:
      break;  // rotation modes: not used on a PC
  }
}

void PicData(Pic& pic, uint8_t value) {
  switch (pic.init_step) {
    case 1:
      pic.vector_base = value & 0xF8;
      pic.init_step = 2;
      return;
    case 2:
      pic.init_step = pic.needs_icw4 ? 3 : 0;
      return;
    case 3:
      pic.init_step = 0;
      return;
    default:
      pic.imr = value;
  }
}

// ---- interrupt lines and delivery
//
// The request lines are taken as levels and looked at only when the
// processor could take an interrupt: a UART holds its line until it is
// served, so nothing is lost by not watching it in between.

// The request lines of the devices on the IRQs in wanted.
uint16_t SampleLines(uint64_t now, uint16_t wanted) {
  State& s = S();
  uint16_t level = 0;
  const Mapping* m = s.map.data();
  const Mapping* end = m + s.map.size();
  for (; m != end; ++m) {
    if (m->irq < 0) continue;
    uint16_t bit = static_cast<uint16_t>(1u << m->irq);
    if ((wanted & bit) && !(level & bit) && m->device->IrqAsserted(now)) level |= bit;
  }
  return level;
}

// Bits below the highest-priority one in service (all when none is).
inline uint8_t Above(uint8_t isr) { return static_cast<uint8_t>((1u << LowestBit(isr)) - 1); }

// The IRQs the controllers would pass on now: unmasked, and of higher
// priority than anything in service (fully nested mode; the slave's IRQs
// rank at the master's input 2).
uint16_t EligibleIrqs() {
  State& s = S();
  uint8_t master = static_cast<uint8_t>(~s.master.imr) & Above(s.master.isr);
  uint16_t eligible = master & 0xFB;
  if (master & 0x04) {
    uint8_t slave = static_cast<uint8_t>(~s.slave.imr) & Above(s.slave.isr);
    eligible |= static_cast<uint16_t>(slave << 8);
  }
  return eligible;
}

// The one IRQ of the eligible requests the processor gets.
int PendingIrq(uint16_t requests) {
  uint8_t slave = static_cast<uint8_t>(requests >> 8);
  uint8_t master = static_cast<uint8_t>(requests & 0xFB) | (slave ? 0x04 : 0);
  int bit = LowestBit(master);
  return bit == 2 ? 8 + LowestBit(slave) : bit;
}

// Bounded, so that a handler that acknowledges without serving its UART
// cannot hold the program inside one entry point for ever.
constexpr int kMaxDeliveries = 16;

void DeliverInterrupts(uint64_t now) {
  State& s = S();
  for (int n = 0; n < kMaxDeliveries && s.if_flag; ++n) {
    uint16_t eligible = EligibleIrqs();
    if (eligible == 0) return;
    uint16_t requests = SampleLines(now, eligible);
    if (requests == 0) return;
    int irq = PendingIrq(requests);
    uint8_t vector;
    if (irq >= 8) {
      s.slave.isr |= static_cast<uint8_t>(1u << (irq - 8));
      s.master.isr |= 0x04;
      vector = static_cast<uint8_t>(s.slave.vector_base + irq - 8);
    } else {
      s.master.isr |= static_cast<uint8_t>(1u << irq);
      vector = static_cast<uint8_t>(s.master.vector_base + irq);
    }
    NoteProgress();
    InterruptHandler handler = s.vectors[vector];
    if (handler == nullptr) {
      // The BIOS's catch-all for a stray hardware interrupt: mask it, EOI.
      if (irq >= 8) {
        s.slave.imr |= static_cast<uint8_t>(1u << (irq - 8));
        s.slave.isr &= static_cast<uint8_t>(~(1u << (irq - 8)));
        s.master.isr &= 0xFB;
      } else {
        s.master.imr |= static_cast<uint8_t>(1u << irq);
        s.master.isr &= static_cast<uint8_t>(~(1u << irq));
      }
      continue;
    }
    s.if_flag = false;  // the processor enters the handler with interrupts off
    ++s.interrupt_depth;
    handler();
    --s.interrupt_depth;
    s.if_flag = true;  // IRET restores the flags of the interrupted code
    // The handler took microseconds: the pass goes on at the time it began.
  }
}

void PumpDevices(uint64_t now, bool force) {
  State& s = S();
  if (s.interrupt_depth > 0 || s.pumping) return;
  s.pumping = true;
  Mapping* m = s.map.data();
  Mapping* end = m + s.map.size();
  for (; m != end; ++m) m->device->Pump(now, force);
  s.pumping = false;
}

// The sleep of one more wait with nothing new; to_tick: the loop waits for
// a byte, a key or a tick and nothing else.
uint32_t NextSlice(uint64_t now, bool to_tick) {
  State& s = S();
  if (VirtualClockActive()) return kIdleSliceUs;
  if (to_tick) return static_cast<uint32_t>(MicrosUntilNextTick(now) + kPastTickUs);
  if (s.quiet_waits >= kQuietWaits) return kQuietSliceUs;
  ++s.quiet_waits;
  return kIdleSliceUs;
}

// The clock read now, as the latest entry point's time. The next few
// passes may share a host clock's reading, never a virtual one's, so the
// host clock is read afresh once it is back.
uint64_t FreshReading(State& s) {
  s.bus_now = ClockMicros();
  s.passes_on_reading = VirtualClockActive() ? kPassesPerReading : 1;
  return s.bus_now;
}

// Reading the host clock costs more than the rest of a pass, and a busy
// program makes passes microseconds apart: a few in a row share one
// reading. Every idle wait reads it afresh, so a waiting program never
// sees an old time.
uint64_t PassClock(State& s) {
  if (!VirtualClockActive() && s.passes_on_reading < kPassesPerReading) {
    ++s.passes_on_reading;
    return s.bus_now;
  }
  return FreshReading(s);
}

void ServiceAt(bool poll) {
  State& s = S();
  if (s.pumping) return;  // a line's own callback touching the machine
  // The clock is read once per pass at most: the port accesses of an
  // interrupt handler belong to the pass that delivered it.
  uint64_t now = s.interrupt_depth > 0 ? BusMicros() : PassClock(s);
  s.bus_now = now;
  PumpDevices(now, false);
  DeliverInterrupts(now);
  if (!poll || s.interrupt_depth > 0) return;
  if (s.progress) {
    s.progress = false;
    s.idle_polls = 0;
    s.run_start_us = now;
    return;
  }
  ++s.idle_polls;
  if (s.idle_polls == kFlushPolls) {
    for (const Mapping& m : s.map) m.device->BeforeIdle(now);
  }
  if (s.idle_polls < kSpinPolls) return;
  if (!VirtualClockActive() && now - s.run_start_us > kSpinWindowUs) {
    s.idle_polls = 0;  // polls far apart: the program is busy, not spinning
    s.run_start_us = now;
    return;
  }
  IdleWait(NextSlice(now, false));
}

IoDevice* DeviceAt(uint16_t port, uint16_t& offset) {
  const Mapping* m = S().map.data();
  const Mapping* end = m + S().map.size();
  for (; m != end; ++m) {
    if (port >= m->base && port - m->base < m->count) {
      offset = static_cast<uint16_t>(port - m->base);
      return m->device;
    }
  }
  return nullptr;
}

uint8_t BusRead(uint16_t port) {
  State& s = S();
  switch (port) {
    case 0x20:
      return s.master.read_isr ? s.master.isr
                               : static_cast<uint8_t>(SampleLines(BusMicros(), 0xFFFF));
    case 0x21:
      return s.master.imr;
    case 0xA0:
      return s.slave.read_isr ? s.slave.isr
                              : static_cast<uint8_t>(SampleLines(BusMicros(), 0xFFFF) >> 8);
    case 0xA1:
      return s.slave.imr;
    default:
      break;
  }
  uint16_t offset = 0;
  IoDevice* device = DeviceAt(port, offset);
  return device ? device->Read(offset) : 0xFF;  // an empty ISA bus floats high
}

void BusWrite(uint16_t port, uint8_t value) {
  State& s = S();
  switch (port) {
    case 0x20:
      PicCommand(s.master, value);
      return;
    case 0x21:
      PicData(s.master, value);
      return;
    case 0xA0:
      PicCommand(s.slave, value);
      return;
    case 0xA1:
      PicData(s.slave, value);
      return;
    default:
      break;
  }
  uint16_t offset = 0;
  IoDevice* device = DeviceAt(port, offset);
  if (device) device->Write(offset, value);
}

}  // namespace

// ---- bus

uint8_t inb(uint16_t port) {
  ServiceAt(true);
  return BusRead(port);
}

void outb(uint16_t port, uint8_t value) {
  if (S().trace) S().trace->emplace_back(port, value);
  BusWrite(port, value);
  ServiceAt(false);
}

size_t OutsWhile(uint16_t data_port, uint16_t status_port, uint8_t ready, const uint8_t* data,
                 size_t n) {
  uint16_t data_offset = 0, status_offset = 0;
  IoDevice* device = DeviceAt(data_port, data_offset);
  size_t done = 0;
  if (S().trace || device == nullptr || DeviceAt(status_port, status_offset) != device) {
    while (done < n && (BusRead(status_port) & ready) == ready) {
      if (S().trace) S().trace->emplace_back(data_port, data[done]);
      BusWrite(data_port, data[done++]);
    }
  } else {
    done = device->OutsWhile(data_offset, status_offset, ready, data, n);
  }
  ServiceAt(false);
  return done;
}

size_t InsWhile(uint16_t data_port, uint16_t status_port, uint8_t ready, uint8_t stop,
                uint8_t* data, size_t n, uint8_t& last_status) {
  uint16_t data_offset = 0, status_offset = 0;
  IoDevice* device = DeviceAt(data_port, data_offset);
  size_t done = 0;
  if (device == nullptr || DeviceAt(status_port, status_offset) != device) {
    for (; done < n; ++done) {
      last_status = BusRead(status_port);
      if ((last_status & ready) != ready || (last_status & stop)) break;
      data[done] = BusRead(data_port);
    }
  } else {
    done = device->InsWhile(data_offset, status_offset, ready, stop, data, n, last_status);
  }
  ServiceAt(false);
  return done;
}

uint16_t inw(uint16_t port) {
  uint8_t low = inb(port);
  uint8_t high = inb(static_cast<uint16_t>(port + 1));
  return static_cast<uint16_t>(low | (high << 8));
}

void outw(uint16_t port, uint16_t value) {
  outb(port, static_cast<uint8_t>(value & 0xFF));
  outb(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
}

bool AttachIoDevice(uint16_t base, uint16_t count, IoDevice* device) {
  if (device == nullptr || count == 0 || base + count > 0x10000) return false;
  for (const Mapping& m : S().map) {
    if (base < m.base + m.count && m.base < base + count) return false;
  }
  int irq = device->Irq();
  S().map.push_back(Mapping{base, count, device, irq >= 0 && irq < 16 ? irq : -1});
  return true;
}

void DetachIoDevice(IoDevice* device) {
  auto& map = S().map;
  map.erase(std::remove_if(map.begin(), map.end(),
                           [device](const Mapping& m) { return m.device == device; }),
            map.end());
}

// ---- interrupt flag and vectors

void cli() { S().if_flag = false; }

// STI lets in what is already pending; the devices move on at the next
// port access, and the time is that of the last pass.
void sti() {
  State& s = S();
  s.if_flag = true;
  if (!s.pumping) DeliverInterrupts(BusMicros());
}

bool InterruptFlag() { return S().if_flag; }

InterruptHandler GetVector(uint8_t number) { return S().vectors[number]; }
void SetVector(uint8_t number, InterruptHandler handler) { S().vectors[number] = handler; }

void TracePortWrites(std::vector<std::pair<uint16_t, uint8_t>>* trace) { S().trace = trace; }

bool InInterrupt() { return S().interrupt_depth > 0; }
void NoteProgress() {
  State& s = S();
  s.progress = true;
  s.quiet_waits = 0;
  s.progress_us = s.bus_now;
}

void NoteTick() { S().progress = true; }

// ---- service and idle

void Service() { ServiceAt(true); }
void ServiceNoIdle() { ServiceAt(false); }

namespace {

// A program that looks for its far end's bytes must not share a processor
// with it: the kernel wakes a reader where its writer runs, and the two
// then take turns on one processor while others stand idle. Leaving this
// one out of the allowed set moves us; the user's own set is then restored.
void LeaveSharedCpu(State& s, uint64_t now) {
  if (now - s.moved_us < kMoveEveryUs) return;
  s.moved_us = now;
  s.long_yields = 0;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  const int here = sched_getcpu();
  if (here < 0 || !CPU_ISSET(here, &allowed)) return;
  cpu_set_t others = allowed;
  CPU_CLR(here, &others);
  if (sched_setaffinity(0, sizeof others, &others) == 0) sched_setaffinity(0, sizeof allowed, &allowed);
}

// The signal handlers' pipe: a signal ends any sleep.
class SignalWakeSource : public PollSource {
 public:
  int PollFd() const override { return SignalWakeFd(); }
  short PollEvents() const override { return POLLIN; }
  void Polled(short revents) override {
    if (revents & POLLIN) TakeSignalWakes();
  }
};

SignalWakeSource g_signal_wake;

}  // namespace

void IdleWait(uint32_t max_us) {
  State& s = S();
  if (s.interrupt_depth > 0 || s.pumping) return;
  uint64_t now = ClockMicros();
  uint64_t deadline = now + max_us;
  bool fast = false;  // a device on a fast line: the wait may look before it sleeps
  for (const Mapping& m : s.map) {
    m.device->BeforeIdle(now);
    deadline = std::min(deadline, m.device->NextDeadline(now));
    fast = fast || m.device->WantsLook();
  }
  uint64_t wait_us = deadline > now ? deadline - now : 0;
  if (VirtualClockActive()) {
    AdvanceVirtualClock(std::max<uint64_t>(wait_us, 1));
  } else if (wait_us > 0) {
    // Every source in one poll.
    constexpr size_t kMostWatched = 24;
    pollfd fds[kMostWatched];
    PollSource* polled[kMostWatched];
    IoDevice* owners[kMostWatched];
    size_t count = 0;
    auto add = [&](PollSource* source, bool input, IoDevice* owner) {
      if (source == nullptr || count == kMostWatched) return;
      const int fd = source->PollFd();
      const uint64_t limit = source->WaitLimitUs();
      if (limit < wait_us) {
        wait_us = limit;
        deadline = now + limit;
      }
      short events = source->PollEvents();
      if (!input) events &= static_cast<short>(~POLLIN);
      const int out_fd = source->PollFdOut();
      if (fd >= 0 && events != 0) {
        fds[count] = pollfd{fd, events, 0};
        polled[count] = source;
        owners[count] = owner;
        ++count;
      }
      // Only a wake-up: the write that follows finds out what it found.
      if (out_fd >= 0 && count < kMostWatched) {
        fds[count] = pollfd{out_fd, POLLOUT, 0};
        polled[count] = nullptr;
        owners[count] = nullptr;
        ++count;
      }
    };
    for (const Mapping& m : s.map) {
      bool input = true;
      PollSource* source = m.device->IdleSource(now, input);
      add(source, input, m.device);
    }
    for (PollSource* source : s.sources) add(source, true, nullptr);
    add(&g_signal_wake, true, nullptr);
    int ready = 0;
    // The devices hear only what a sleep found: a look that found nothing
    // says little on a fast line, whose next bytes are a moment away.
    bool slept = false;
    // Bytes that moved a moment ago on a fast line are followed by more: a
    // short look before sleeping spares the wake-up, which on a busy or
    // virtual machine takes longer than the look.
    if (fast && count > 0 && now - s.progress_us < kLookWindowUs) {
      const timespec zero{0, 0};
      const uint64_t until = ClockMicros() + std::min<uint64_t>(wait_us, kLookUs);
      // The host is asked every few microseconds, not in a loop of calls.
      for (uint64_t next = 0;;) {
        const uint64_t at = ClockMicros();
        if (at >= until) break;
        if (at < next) {
          CpuRelax();
          continue;
        }
        ready = ppoll(fds, count, &zero, nullptr);
        if (ready != 0) break;
        // The far end may be waiting for this very processor: the kernel
        // tends to wake a reader where its writer runs. Looking must not
        // keep it from running.
        sched_yield();
        const uint64_t back = ClockMicros();
        s.long_yields = back - at > kSharedCpuUs ? s.long_yields + 1 : 0;
        if (s.long_yields >= kSharedYields) LeaveSharedCpu(s, back);
        next = back + kLookStepUs;
      }
      // Then a few naps. The kernel wakes a sleeper on the waker's
      // processor when its own seems busy, which on a virtual machine an
      // idle one does; a wake-up by our own timer leaves us where we are.
      const timespec nap{0, static_cast<long>(kNapUs * 1000)};
      const uint64_t naps_until = std::min(deadline, ClockMicros() + kNapsUs);
      while (ready == 0 && ClockMicros() + kNapUs <= naps_until) {
        nanosleep(&nap, nullptr);
        ready = ppoll(fds, count, &zero, nullptr);
      }
    }
    if (ready == 0) {
      const uint64_t before_sleep = ClockMicros();  // one reading: two could straddle the deadline
      if (deadline > before_sleep) {
        const uint64_t left_us = deadline - before_sleep;
        timespec timeout{static_cast<time_t>(left_us / 1000000),
                         static_cast<long>((left_us % 1000000) * 1000)};
        ready = ppoll(count == 0 ? nullptr : fds, count, &timeout, nullptr);
        slept = true;
      }
    }
    for (size_t i = 0; i < count; ++i) {
      if (polled[i] == nullptr) continue;
      const short revents = ready > 0 ? fds[i].revents : 0;
      polled[i]->Polled(revents);
      if (owners[i] && slept) owners[i]->Waited(revents);
    }
  }
  now = FreshReading(s);
  PumpDevices(now, true);
  s.idle_polls = 0;
  s.run_start_us = now;
  DeliverInterrupts(now);
}

uint64_t BusMicros() { return VirtualClockActive() ? ClockMicros() : S().bus_now; }

void IdlePoll() { IdleWait(NextSlice(ClockMicros(), true)); }

void IdlePollUntil(uint32_t tick) {
  if (VirtualClockActive()) return IdlePoll();
  const uint64_t until = MicrosUntilTick(ClockMicros(), (tick + 1) % kTicksPerDay);
  IdleWait(static_cast<uint32_t>(std::min<uint64_t>(until + kPastTickUs, UINT32_MAX)));
}

void AddPollSource(PollSource* source) {
  if (std::find(S().sources.begin(), S().sources.end(), source) == S().sources.end())
    S().sources.push_back(source);
}

void RemovePollSource(PollSource* source) {
  auto& sources = S().sources;
  sources.erase(std::remove(sources.begin(), sources.end(), source), sources.end());
}

void ResetMachine() {
  DetachUarts();
  State& s = S();
  s.map.clear();
  for (InterruptHandler& v : s.vectors) v = nullptr;
  s.ResetPics();
  s.if_flag = true;
  s.interrupt_depth = 0;
  s.pumping = false;
  s.progress = false;
  s.idle_polls = 0;
  s.quiet_waits = 0;
  s.run_start_us = FreshReading(s);
  s.trace = nullptr;
}

}  // namespace platform
