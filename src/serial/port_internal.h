// What the driver's files share: register offsets, the interrupt controller
// ports, handle checking and result reporting.
#pragma once
#include <cstdint>

#include "serial/port.h"

namespace port_detail {

// UART registers, offsets from BaseAddress
constexpr uint16_t kData = 0;       // receive buffer / transmit holding; divisor latch with DLAB
constexpr uint16_t kIer = 1;        // interrupt enable
constexpr uint16_t kIir = 2;        // interrupt identification (read) / FIFO control (write)
constexpr uint16_t kLcr = 3;        // line control
constexpr uint16_t kMcr = 4;        // modem control
constexpr uint16_t kLsr = 5;        // line status
constexpr uint16_t kMsr = 6;        // modem status

constexpr uint8_t kLcrDlab = 0x80;
constexpr uint8_t kLcrBreak = 0x40;
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOut2 = 0x08;
constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kLsrErrors = 0x0E;  // overrun, parity, framing
constexpr uint8_t kLsrThre = 0x20;
constexpr uint8_t kMsrCts = 0x10;
constexpr uint8_t kMsrDcd = 0x80;

// Interrupt controllers
constexpr uint16_t kMasterCommand = 0x20;
constexpr uint16_t kMasterMask = 0x21;
constexpr uint16_t kSlaveCommand = 0xA0;
constexpr uint16_t kSlaveMask = 0xA1;
constexpr uint8_t kEndOfInterrupt = 0x20;

inline uint16_t Reg(const PortRecord& record, uint16_t offset) {
  return static_cast<uint16_t>(record.BaseAddress + offset);
}

void ReportOk();
void ReportFailure(uint16_t code);

// The record of a handle 1 to 8, else null with 20003.
PortRecord* ValidRecord(uint16_t handle);
// The record of an open port, else null with 20003 or 20000.
PortRecord* OpenRecord(uint16_t handle);

void InstallExitHandler();

// Closes one open record: what PortClose and the exit handler do.
void CloseRecord(PortRecord& record);

// Interrupt entry point n serves record n.
platform::InterruptHandler EntryPoint(int n);

}  // namespace port_detail
