// Encoding speed of full data subpackets (escape code and CRC-32) over
// random data, in MB/s of data bytes.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "protocol/wire.h"

int main() {
  constexpr int kPackets = 64;
  std::mt19937 rng(1);
  std::vector<std::vector<uint8_t>> packets(kPackets, std::vector<uint8_t>(kMaxSubpacket));
  for (auto& p : packets)
    for (auto& b : p) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> out(kMaxEncodedSubpacket);

  using Clock = std::chrono::steady_clock;
  uint64_t bytes = 0, sink = 0;
  auto start = Clock::now();
  double seconds = 0;
  const uint8_t ends[] = {CRCE, CRCG, CRCQ, CRCW};
  for (int round = 0; seconds < 1.0; ++round) {
    for (int i = 0; i < kPackets; ++i) {
      int n = EncodeSubpacket(packets[i].data(), kMaxSubpacket, ends[i & 3], out.data());
      sink += static_cast<uint64_t>(n) + out[static_cast<size_t>(n) - 1];
      bytes += kMaxSubpacket;
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::printf("wire_bench: %.1f MB/s encode + CRC-32 of 4096-byte subpackets (%llu)\n",
              static_cast<double>(bytes) / seconds / 1e6, static_cast<unsigned long long>(sink % 10));
  return 0;
}
