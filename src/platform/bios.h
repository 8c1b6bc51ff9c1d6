// BIOS services: the timer tick count, delays, the video mode and the
// keyboard buffer.
#pragma once
#include <cstdint>
#include <functional>

namespace platform {

// Ticks since local midnight at 1193182 / 65536 per second, wrapping at
// midnight (0x1800B0 ticks a day) like the BIOS count at 0040:006C.
constexpr uint32_t kTicksPerDay = 0x1800B0;
uint32_t BiosTicks();
void DelayMs(uint32_t ms);

// Microseconds of the clock behind the ticks (real or virtual).
uint64_t ClockMicros();

// Test seam: a virtual clock that starts at the given local time of day and
// only moves when the program waits (IdleWait, DelayMs) or the test moves it.
void UseVirtualClock(uint64_t start_micros_since_midnight);
void AdvanceVirtualClock(uint64_t micros);
bool VirtualClockActive();
// Called each time the virtual clock moves, so scripted peers can act.
void SetVirtualClockHook(std::function<void()> hook);
void UseRealClock();

// Video mode as INT 10h function 0Fh reports it (3 colour text, 7 mono).
uint8_t VideoMode();
void SetVideoMode(uint8_t mode);  // tests and the platform's own detection

// Keyboard, as INT 16h gives it: low byte ASCII (13 Enter, 27 ESC), high
// byte scan code; an extended key reads as 0 then its scan code.
bool KeyPressed();
uint16_t ReadKey();  // waits without spinning
void PushKey(uint16_t key);  // tests, and SIGINT/SIGTERM as ESC
// Reads every key that is waiting; true when one of them was ESC (or a
// SIGINT/SIGTERM). For the platform's own waits before a transfer starts.
bool EscapeTyped();
// Tests: no key waiting and nothing half read, as at start.
void ResetKeyboard();

}  // namespace platform
