/*
 * Gives each test a reset machine on a virtual clock that starts at a fixed time, and keeps the
 * far ends of its UART lines alive until TearDown.
 */
#include "machine_fixture.h"

namespace machine_test {

void MachineFixture::SetUp() {
  platform::UseVirtualClock(kMorningUs);
  platform::ResetMachine();
  // A key a death test's child took is still waiting here.
  platform::ResetKeyboard();
}

void MachineFixture::TearDown() {
  // The UARTs own the near ends, so the reset comes before the far ends are destroyed.
  platform::ResetMachine();
  far_ends_.clear();
  platform::UseRealClock();
}

platform::PairLine* MachineFixture::AttachPair(uint16_t base, int irq, platform::UartChip chip,
                                               size_t capacity) {
  auto [ours, far] = platform::MakeLinePair(capacity);
  EXPECT_TRUE(platform::AttachUart(base, irq, std::move(ours), chip));
  far_ends_.push_back(std::move(far));
  return far_ends_.back().get();
}

}  // namespace machine_test
