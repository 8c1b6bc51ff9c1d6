// The PC stand-in: I/O-port bus, processor interrupt flag, interrupt vector
// table and the two 8259 interrupt controllers.
//
// Interrupts are delivered on the program's own thread, the way an emulator
// delivers them between instructions: every platform entry point (port
// access, sti, the tick read, keyboard checks, delays) calls Service(), which
// moves host-line data into the UARTs and, when the UART, the PIC mask and
// the interrupt flag allow it, calls the handler installed in the vector.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

uint8_t inb(uint16_t port);
void outb(uint16_t port, uint8_t value);
uint16_t inw(uint16_t port);  // low byte at port, high byte at port + 1
void outw(uint16_t port, uint16_t value);

// The string forms of a driver's polled loops over one device, for runs of
// bytes; nothing is delivered in between, as in a loop run with interrupts
// off. They return how many bytes moved.
//   OutsWhile: while n-- and (inb(status_port) & ready) == ready:
//                outb(data_port, *data++)
//   InsWhile:  while n-- and ((s = inb(status_port)) & ready) == ready and
//                !(s & stop): *data++ = inb(data_port)
//              When it stops before n, last_status is the status read it
//              stopped at; a byte that status shows is still to be read. A
//              device may stop early at any byte with a status of its own,
//              so the caller looks at last_status itself.
size_t OutsWhile(uint16_t data_port, uint16_t status_port, uint8_t ready, const uint8_t* data,
                 size_t n);
size_t InsWhile(uint16_t data_port, uint16_t status_port, uint8_t ready, uint8_t stop,
                uint8_t* data, size_t n, uint8_t& last_status);

void cli();
void sti();
bool InterruptFlag();

using InterruptHandler = void (*)();
InterruptHandler GetVector(uint8_t number);
void SetVector(uint8_t number, InterruptHandler handler);

// Pumps host lines and delivers pending interrupts. Cheap when nothing is due.
// A poll: a program that keeps calling it with nothing new idles (IdleWait).
void Service();
// The same at an entry point that is not a wait (a port write, sti, or the
// driver finding bytes in its ring): never idles.
void ServiceNoIdle();

// A polling loop that saw nothing new calls this (the platform's own entry
// points do it themselves when they notice the program spinning): it sleeps
// in poll(2) on every host source for at most max_us, or advances the virtual
// clock under test.
void IdleWait(uint32_t max_us);

// The wait of a polling loop that has nothing to do until a byte, a key or
// a later tick comes: IdleWait until the tick count next moves. A host
// line, the keyboard, a signal or a device's own deadline (a FIFO time-out,
// a transmitter's next look, a screen refresh) ends it sooner.
void IdlePoll();
// The same for a loop that looks at the tick count only to see its own
// deadline pass: it sleeps until the count has gone past tick (reads the
// one after it, wrapping at midnight), not at every tick before.
void IdlePollUntil(uint32_t tick);

// Something the machine waits on in IdleWait: a host line or the keyboard.
class PollSource {
 public:
  virtual ~PollSource() = default;
  virtual int PollFd() const = 0;        // -1: nothing to wait on now
  virtual short PollEvents() const = 0;  // POLLIN / POLLOUT wanted now
  // A second descriptor to watch for room to write, for a source read on one
  // and written on another (stdin and stdout as pipes): -1 for none.
  virtual int PollFdOut() const { return -1; }
  // What the wait found for it (poll(2) revents; 0 when it timed out).
  virtual void Polled(short /*revents*/) {}
  // How long the wait may last for it, in microseconds from when PollFd was
  // asked (a screen refresh that is due); UINT64_MAX for no limit.
  virtual uint64_t WaitLimitUs() const { return UINT64_MAX; }
};
void AddPollSource(PollSource* source);
void RemovePollSource(PollSource* source);

// Tests: forget every device, vector and mask; interrupt flag on.
void ResetMachine();

}  // namespace platform
