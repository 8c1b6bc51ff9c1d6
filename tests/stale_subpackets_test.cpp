// Telling the old stream's whole subpackets from line noise, byte by byte.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protocol/stale_subpackets.h"
#include "protocol/wire.h"

namespace {

std::vector<uint8_t> Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The step of each byte fed, as a string: '.' more, 'W' whole, 'B' broken.
std::string Steps(StaleSubpackets& s, const std::vector<uint8_t>& bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    StaleStep step = s.Feed(b);
    out += step == StaleStep::kWhole ? 'W' : step == StaleStep::kBroken ? 'B' : '.';
  }
  return out;
}

TEST(StaleSubpackets, WholeSubpacketsEndOnTheirLastByte) {
  // Every end code, data that needs escapes (CAN, XON, XOFF, 0x7F, 0xFF), empty and full.
  const std::vector<uint8_t> escapes = {0x18, 0x11, 0x13, 0x98, 0x91, 0x93, 0x7F, 0xFF, 'h', 'k'};
  struct Row { std::vector<uint8_t> data; uint8_t end; };
  const Row rows[] = {{Random(4096, 1), CRCG}, {escapes, CRCE}, {{}, CRCE},
                      {Random(128, 2), CRCQ}, {Random(1000, 3), CRCW}};
  for (const Row& row : rows) {
    StaleSubpackets s;
    std::vector<uint8_t> wire =
        BuildSubpacket(row.data.data(), static_cast<int>(row.data.size()), row.end);
    std::string steps = Steps(s, wire);
    EXPECT_EQ(steps, std::string(wire.size() - 1, '.') + "W") << row.data.size();
    EXPECT_EQ(s.RawBytes(), static_cast<int32_t>(wire.size()));
  }
}

TEST(StaleSubpackets, WhatFormsNoSubpacketBreaksAndTheNextStartsAnew) {
  std::vector<uint8_t> data = Random(256, 4);
  std::vector<uint8_t> good = BuildSubpacket(data.data(), 256, CRCG);
  std::vector<uint8_t> bad_check = good;
  bad_check.back() ^= 0x01;
  std::vector<uint8_t> tail(good.begin() + 100, good.end());  // the stream met mid-subpacket
  std::vector<uint8_t> bad_escape = {'a', 0x18, 0x01};
  std::vector<uint8_t> overlong(kMaxSubpacket + 1, 'a');
  std::vector<uint8_t> cancel(5, 0x18);
  for (const auto& noise : {bad_check, tail, bad_escape, overlong, cancel}) {
    StaleSubpackets s;
    std::vector<uint8_t> bytes = noise;
    bytes.insert(bytes.end(), good.begin(), good.end());
    std::string steps = Steps(s, bytes);
    EXPECT_EQ(steps.substr(0, noise.size()), std::string(noise.size() - 1, '.') + "B");
    EXPECT_EQ(steps.substr(noise.size()), std::string(good.size() - 1, '.') + "W");
    EXPECT_EQ(s.RawBytes(), static_cast<int32_t>(good.size()));
  }
}

}  // namespace
