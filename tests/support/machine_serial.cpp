/*
 * Adds the serial driver to the fresh machine: PortInit runs once the machine is reset, and open
 * ports are closed before the base class resets it again.
 */
#include "machine_serial.h"

namespace machine_test {

void SerialFixture::SetUp() {
  MachineFixture::SetUp();
  PortInit();
}

void SerialFixture::TearDown() {
  for (uint16_t n = 1; n <= kPortRecords; ++n) {
    if (PortTable[n].IsOpen) PortClose(n);
  }
  PortSetHeapProbe(nullptr);
  MachineFixture::TearDown();
}

uint16_t SerialFixture::OpenLikeStartUp(uint16_t base, int irq, uint16_t buffer_size, uint32_t rate,
                                        platform::PairLine** far, size_t capacity) {
  platform::PairLine* end = AttachPair(base, irq, platform::UartChip::Ns16550A, capacity);
  // Handed out before the port is opened, so the caller has the far end even when 0 is returned.
  if (far != nullptr) *far = end;
  uint16_t handle = 0;
  PortOpen(base, static_cast<uint16_t>(irq), buffer_size, handle);
  EXPECT_NE(handle, 0);
  if (handle == 0) return 0;
  PortSetLine(handle, rate, 0, 1, 8);
  // False means not lowered, so these two calls raise DTR and RTS.
  PortLowerDTR(handle, false);
  PortLowerRTS(handle, false);
  PortSetFlowBits(handle, 2);
  PortSetReadyMask(handle, 16);
  return handle;
}

}  // namespace machine_test
