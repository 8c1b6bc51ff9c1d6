// A fresh emulated PC for tests: machine reset, virtual clock, and UARTs whose
// far ends the test holds as in-process pair lines.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/bios.h"
#include "platform/line_pair.h"
#include "platform/machine.h"
#include "platform/uart.h"

namespace machine_test {

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kCom2 = 0x2F8;
// 10:00 in the morning, far from midnight.
constexpr uint64_t kMorningUs = 10ull * 3600 * 1000000;

class MachineFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Puts a UART at base with a pair line behind it; returns the far end,
  // which the fixture owns.
  platform::PairLine* AttachPair(uint16_t base, int irq,
                                 platform::UartChip chip = platform::UartChip::Ns16550A,
                                 size_t capacity = 4096);

 private:
  std::vector<std::unique_ptr<platform::PairLine>> far_ends_;
};

}  // namespace machine_test
