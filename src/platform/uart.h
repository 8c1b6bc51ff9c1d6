// 8250 / 16450 / 16550A register model bound to a host line.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/line.h"

namespace platform {

enum class UartChip { Ns8250, Ns16450, Ns16550A };

// Puts a UART at base (8 ports) on the bus, its interrupt on irq, with the
// host line behind it. A second UART on the same base replaces nothing:
// it returns false.
bool AttachUart(uint16_t base, int irq, std::unique_ptr<Line> line,
                UartChip chip = UartChip::Ns16550A);
void DetachUarts();  // tests; also restores every host line
// The line behind the UART at base, or null.
Line* UartLine(uint16_t base);

}  // namespace platform
