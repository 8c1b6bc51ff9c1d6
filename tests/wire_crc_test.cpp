// Both CRCs: tables, check values and the acceptance rules of each side.
#include <gtest/gtest.h>

#include <random>

#include "protocol/wire.h"

namespace {

const char kDigits[] = "123456789";

// The usual start, a clear register and random ones.
uint32_t RegisterFor(std::mt19937& rng, int length) {
  if (length % 3 == 0) return 0xFFFFFFFFu;
  if (length % 3 == 1) return 0;
  return static_cast<uint32_t>(rng());
}

TEST(WireCrc, TablesAreTheStandardOnes) {
  EXPECT_EQ(T16[0], 0x0000);
  EXPECT_EQ(T16[1], 0x1021);
  EXPECT_EQ(T16[255], 0x1EF0);
  EXPECT_EQ(T32[0], 0x00000000u);
  EXPECT_EQ(T32[1], 0x77073096u);
  EXPECT_EQ(T32[255], 0x2D02EF8Du);
}

TEST(WireCrc, Crc16CheckValueWithTwoZeroBytes) {
  uint16_t crc = 0;
  for (int i = 0; i < 9; ++i) crc = Crc16Update(static_cast<uint8_t>(kDigits[i]), crc);
  crc = Crc16Update(0, Crc16Update(0, crc));
  EXPECT_EQ(crc, 0x31C3);
}

TEST(WireCrc, Crc32CheckValueAndResidue) {
  uint32_t crc = Crc32Block(reinterpret_cast<const uint8_t*>(kDigits), 9, 0xFFFFFFFFu);
  EXPECT_EQ(crc ^ 0xFFFFFFFFu, 0xCBF43926u);
  uint32_t sent = crc ^ 0xFFFFFFFFu;
  for (int i = 0; i < 4; ++i) crc = Crc32Update(static_cast<uint8_t>(sent >> (8 * i)), crc);
  EXPECT_EQ(crc, kCrc32Residue);
}

// The receiver's rules hold for any bytes: register 0 after the CRC-16 bytes
// high first, the residue after the complemented CRC-32 low first; a single
// flipped bit breaks both.
TEST(WireCrc, ReceiverRulesOverRandomBlocks) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> data(1 + rng() % 64);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    uint16_t c16 = 0;
    for (uint8_t b : data) c16 = Crc16Update(b, c16);
    uint16_t sent16 = Crc16Update(0, Crc16Update(0, c16));
    uint16_t check16 = Crc16Update(static_cast<uint8_t>(sent16 & 0xFF),
                                   Crc16Update(static_cast<uint8_t>(sent16 >> 8), c16));
    EXPECT_EQ(check16, 0);

    uint32_t c32 = Crc32Block(data.data(), static_cast<int>(data.size()), 0xFFFFFFFFu);
    uint32_t sent32 = c32 ^ 0xFFFFFFFFu;
    uint32_t check32 = c32;
    for (int i = 0; i < 4; ++i) check32 = Crc32Update(static_cast<uint8_t>(sent32 >> (8 * i)), check32);
    EXPECT_EQ(check32, kCrc32Residue);

    data[rng() % data.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    uint32_t bad = Crc32Block(data.data(), static_cast<int>(data.size()), 0xFFFFFFFFu);
    for (int i = 0; i < 4; ++i) bad = Crc32Update(static_cast<uint8_t>(sent32 >> (8 * i)), bad);
    EXPECT_NE(bad, kCrc32Residue);
  }
}

// The folding CRC (where the processor has it) and the table one agree with
// the byte-at-a-time register for every length around the fold sizes, any
// alignment and any register, and over whole subpackets.
TEST(WireCrc, BlockFormsAgreeWithTheByteRegister) {
  std::mt19937 rng(11);
  std::vector<uint8_t> data(8192 + 64);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<int> lengths;
  for (int n = 0; n <= 300; ++n) lengths.push_back(n);
  for (int n : {1023, 1024, 1025, 4095, 4096, 8192}) lengths.push_back(n);
  for (int length : lengths) {
    const int offset = static_cast<int>(rng() % 16);
    const uint32_t start = RegisterFor(rng, length);
    uint32_t bytewise = start;
    for (int i = 0; i < length; ++i) bytewise = Crc32Update(data[offset + i], bytewise);
    EXPECT_EQ(Crc32BlockPortable(data.data() + offset, length, start), bytewise) << length;
    EXPECT_EQ(Crc32Block(data.data() + offset, length, start), bytewise) << length;
  }
}

}  // namespace
