// The serial driver on the emulated PC for tests: PortInit before each test,
// every port closed after it, and ports opened on pair lines the way the
// program's start-up opens its port.
#pragma once
#include <cstdint>

#include "platform/line_pair.h"
#include "serial/port.h"
#include "machine_fixture.h"

namespace machine_test {

class SerialFixture : public MachineFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A 16550A with a pair line at base/irq, opened with the given ring size
  // and programmed as start-up does: rate 8N1, DTR and RTS up, flow bits
  // RTS, ready mask CTS. Returns the handle; far gets the far end.
  uint16_t OpenLikeStartUp(uint16_t base, int irq, uint16_t buffer_size, uint32_t rate,
                           platform::PairLine** far, size_t capacity = 4096);
};

}  // namespace machine_test
