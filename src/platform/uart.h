// 8250 / 16450 / 16550A register model bound to a host line.
//
// Received bytes go from the host line (read in blocks) into the receive
// FIFO as far as it has room and RTS is up; a lowered RTS leaves them with
// the host, so its buffers push back on the sender. While a slow line
// streams to a UART that sends nothing, the host is asked for them every
// few ms, as a FIFO's trigger level spares a driver an interrupt a byte. Bytes written to the
// transmit register collect in a buffer that goes to the line when it is
// full or when the program waits; the transmitter-empty bit reads clear
// while that buffer plus what the line holds is more than a few ms of what
// the line is seen to drain (at least a few hundred bytes, at most 16 KiB,
// which only a line faster than any serial one reaches).
// Modem status is asked of the line at a modest cadence, and at least once
// a second while the program sleeps; the MSR delta bits come from the
// changes seen. A sleep lasts until the UART next has something to do.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/line.h"

namespace platform {

// Ns16550 is the first 16550: it reports its FIFO (IIR bits 7:6 = 10) but
// the FIFO does not work, so it receives one byte at a time like a 16450.
// The 8250 has no scratch register.
enum class UartChip { Ns8250, Ns16450, Ns16550, Ns16550A };

// Puts a UART at base (8 ports) on the bus, its interrupt on irq, with the
// host line behind it. A second UART on the same base replaces nothing:
// it returns false. The modem control register starts with DTR and RTS up
// (the caller's connection exists), OUT2 down; the divisor latch holds the
// line's InitialRate, else 1 (115200 bit/s); the line control register 0x03.
// At the platform's exit, output still buffered is handed to the line
// (waiting at most about a second) and the line is restored.
bool AttachUart(uint16_t base, int irq, std::unique_ptr<Line> line,
                UartChip chip = UartChip::Ns16550A);
void DetachUarts();  // tests; also restores every host line
// The line behind the UART at base, or null.
Line* UartLine(uint16_t base);

}  // namespace platform
