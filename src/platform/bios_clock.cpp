// The BIOS timer tick count, delays, and the clock behind them (real or
// virtual for tests).
#include <time.h>

#include <functional>

#include "platform/bios.h"
#include "platform/bus.h"
#include "platform/host_clock.h"
#include "platform/machine.h"

namespace platform {
namespace {

constexpr uint64_t kMicrosPerDay = 86400ull * 1000000ull;

struct ClockState {
  bool virtual_on = false;
  uint64_t virtual_us = 0;
  std::function<void()> hook;
  bool in_hook = false;
  bool real_started = false;
  uint64_t mono_base_us = 0;
  uint64_t midnight_offset_us = 0;  // local time of day at mono_base_us
  uint32_t last_ticks = 0xFFFFFFFF;
};

ClockState g_clock;
inline ClockState& C() { return g_clock; }

// The local time of day is taken once; from then on the count runs on the
// monotonic clock, as the BIOS count runs on the timer: a clock change or a
// DST switch during a run does not make it jump.
void StartRealClock() {
  ClockState& c = C();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  c.mono_base_us = HostMonotonicMicros();
  time_t seconds = ts.tv_sec;
  tm local{};
  localtime_r(&seconds, &local);
  uint64_t of_day = static_cast<uint64_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  c.midnight_offset_us = of_day * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  c.real_started = true;
}

}  // namespace

uint64_t ClockMicros() {
  ClockState& c = C();
  if (c.virtual_on) return c.virtual_us;
  if (!c.real_started) StartRealClock();
  return c.midnight_offset_us + (HostMonotonicMicros() - c.mono_base_us);
}

uint64_t MonotonicMicros() {
  const ClockState& c = C();
  return c.virtual_on ? c.virtual_us : HostMonotonicMicros();
}

uint32_t BiosTicks() {
  Service();  // reads the clock for the pass; the count goes by that reading
  uint64_t of_day = BusMicros() % kMicrosPerDay;
  // 1193182 / 65536 ticks a second; the count is reset when it reaches a
  // day's worth, a tenth of a second before the clock's own midnight.
  uint64_t ticks = of_day * 1193182ull / (65536ull * 1000000ull);
  if (ticks >= kTicksPerDay) ticks = kTicksPerDay - 1;
  uint32_t result = static_cast<uint32_t>(ticks);
  if (result != C().last_ticks) {
    C().last_ticks = result;
    NoteTick();
  }
  return result;
}

uint64_t MicrosUntilTick(uint64_t now_us, uint32_t tick) {
  tick %= kTicksPerDay;
  const uint64_t of_day = now_us % kMicrosPerDay;
  uint64_t current = of_day * 1193182ull / (65536ull * 1000000ull);
  if (current >= kTicksPerDay) current = kTicksPerDay - 1;
  const uint64_t ahead = (tick + kTicksPerDay - current) % kTicksPerDay;
  if (ahead == 0 || ahead >= kTicksPerDay / 2) return 0;
  // Its first microsecond, tomorrow when the count wraps before it comes.
  uint64_t start = (uint64_t{tick} * 65536ull * 1000000ull + 1193181ull) / 1193182ull;
  if (tick < current) start += kMicrosPerDay;
  return start > of_day ? start - of_day : 0;
}

uint64_t MicrosUntilNextTick(uint64_t now_us) {
  uint64_t of_day = now_us % kMicrosPerDay;
  uint64_t ticks = of_day * 1193182ull / (65536ull * 1000000ull);
  // The first microsecond of the next count; the last count of the day
  // lasts until midnight.
  uint64_t next = ticks + 1 >= kTicksPerDay
                      ? kMicrosPerDay
                      : ((ticks + 1) * 65536ull * 1000000ull + 1193181ull) / 1193182ull;
  return next > of_day ? next - of_day : 1;
}

void DelayMs(uint32_t ms) {
  uint64_t deadline = ClockMicros() + static_cast<uint64_t>(ms) * 1000;
  ServiceNoIdle();
  for (;;) {
    uint64_t now = ClockMicros();
    if (now >= deadline) break;
    uint64_t left = deadline - now;
    IdleWait(static_cast<uint32_t>(left < 1000000 ? left : 1000000));
  }
}

void UseVirtualClock(uint64_t start_micros_since_midnight) {
  ClockState& c = C();
  c.virtual_on = true;
  c.virtual_us = start_micros_since_midnight;
  c.last_ticks = 0xFFFFFFFF;
}

void AdvanceVirtualClock(uint64_t micros) {
  ClockState& c = C();
  if (!c.virtual_on) return;
  c.virtual_us += micros;
  if (c.hook && !c.in_hook) {
    c.in_hook = true;
    std::function<void()> hook = c.hook;  // the hook may replace itself
    hook();
    c.in_hook = false;
  }
}

bool VirtualClockActive() { return C().virtual_on; }

void SetVirtualClockHook(std::function<void()> hook) { C().hook = std::move(hook); }

void UseRealClock() {
  ClockState& c = C();
  c.virtual_on = false;
  c.hook = nullptr;
  c.last_ticks = 0xFFFFFFFF;
}

}  // namespace platform
