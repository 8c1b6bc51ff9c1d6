// The UART driver: eight port records, opened on a base address and IRQ
// line, named afterwards by their handle (the record index, 1 to 8).
#pragma once
#include <cstdint>
#include <memory>

#include "platform/machine.h"

struct PortRecord {
  uint16_t BaseAddress = 0;
  uint16_t IrqLine = 0;
  uint8_t FlowOn = 0;
  uint8_t FlowBits = 0;
  uint16_t BufferSize = 0;
  uint16_t HighWater = 0;
  uint16_t Head = 0;
  uint16_t Tail = 0;
  uint16_t Count = 0;
  std::unique_ptr<uint8_t[]> Buffer;  // the receive ring; none when polled
  uint8_t IsOpen = 0;
  platform::InterruptHandler Handler = nullptr;
  platform::InterruptHandler SavedVector = nullptr;
  uint8_t ReadyMask = 0;
  uint8_t PicMaskBit = 0;
  uint8_t SavedMcr = 0;
  uint8_t SavedIer = 0;
  uint16_t InterruptCount = 0;
  uint16_t BytesRead = 0;
  uint16_t BytesWritten = 0;
  uint16_t LineErrors = 0;
  uint16_t Overflows = 0;
  uint8_t HasFifo = 0;
};

constexpr int kPortRecords = 8;
extern PortRecord PortTable[kPortRecords + 1];  // index 0 unused

extern bool PortResultOk;
extern uint16_t PortResultCode;
constexpr uint16_t kPortNotOpen = 20000;
constexpr uint16_t kPortNoFreeRecord = 20001;
constexpr uint16_t kPortNoUart = 20002;
constexpr uint16_t kPortBadHandle = 20003;

void PortInit();
void PortOpen(uint16_t base_address, uint16_t irq_line, uint16_t buffer_size, uint16_t& handle);
void PortClose(uint16_t handle);
void PortSetLine(uint16_t handle, uint32_t rate, uint8_t parity, uint8_t stop_bits,
                 uint8_t data_bits);
uint32_t PortGetRate(uint16_t handle);
void PortLowerDTR(uint16_t handle, bool lower);
void PortLowerRTS(uint16_t handle, bool lower);
void PortSendBreak(uint16_t handle);
void PortSetReadyMask(uint16_t handle, uint16_t mask);
void PortSetFlowBits(uint16_t handle, uint16_t bits);
bool PortCTS(uint16_t handle);
bool PortCarrier(uint16_t handle);
bool PortTxReady(uint16_t handle);
// The transmitter would take a byte now, whatever the modem lines say: what
// PortWriteByte waits for.
bool PortTxEmpty(uint16_t handle);
void PortWriteByte(uint16_t handle, uint8_t value);
// Writes bytes for as long as the port is ready to transmit (PortTxReady)
// with CTS up, as PortWriteByte one at a time would without waiting;
// returns how many were written (0 when the port is not ready now).
uint16_t PortWriteBytes(uint16_t handle, const uint8_t* bytes, uint16_t n);

// Receive side.
bool PortCharReady(uint16_t handle);
uint8_t PortReadByte(uint16_t handle);
// The bytes waiting in the ring, up to where it wraps, without taking them:
// a view for readers of runs (the interrupt is served first, as by
// PortCharReady). PortTakeBytes then takes the first n of them, as n
// PortReadByte calls would.
uint16_t PortPeekBytes(uint16_t handle, const uint8_t*& bytes);
void PortTakeBytes(uint16_t handle, uint16_t n);
void PortFlush(uint16_t handle);
uint16_t PortOverflows(uint16_t handle);
// Drains the UART of one record into its ring; the record's interrupt entry
// point calls it when the UART shows an interrupt pending.
void PortReceiveInterrupt(PortRecord& record);

// The largest block the heap can still give, which caps a port's receive
// buffer. Tests replace it; null puts the runtime's figure back.
using PortHeapProbe = uint32_t (*)();
void PortSetHeapProbe(PortHeapProbe probe);
