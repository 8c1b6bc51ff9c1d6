// Speed of the escape code over random data in MB/s of data bytes: whole
// data subpackets encoded (escape code and CRC-32), and their data decoded
// again by the receiver's run decoder.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "protocol/wire.h"
#include "protocol/wire_escape.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs one round of work until a second has passed; MB/s of the data bytes
// a round reports.
template <typename Round>
double MegabytesPerSecond(Round round, uint64_t& sink) {
  uint64_t bytes = 0;
  const auto start = Clock::now();
  double seconds = 0;
  while (seconds < 1.0) {
    bytes += round(sink);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return static_cast<double>(bytes) / seconds / 1e6;
}

}  // namespace

int main() {
  constexpr int kPackets = 64;
  std::mt19937 rng(1);
  std::vector<std::vector<uint8_t>> packets(kPackets, std::vector<uint8_t>(kMaxSubpacket));
  for (auto& p : packets)
    for (auto& b : p) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> out(kMaxEncodedSubpacket);
  const uint8_t ends[] = {CRCE, CRCG, CRCQ, CRCW};
  uint64_t sink = 0;

  const double encode = MegabytesPerSecond(
      [&](uint64_t& s) {
        for (int i = 0; i < kPackets; ++i) {
          int n = EncodeSubpacket(packets[i].data(), kMaxSubpacket, ends[i & 3], out.data());
          s += static_cast<uint64_t>(n) + out[static_cast<size_t>(n) - 1];
        }
        return static_cast<uint64_t>(kPackets) * kMaxSubpacket;
      },
      sink);

  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < kPackets; ++i) frames.push_back(BuildSubpacket(packets[i].data(), kMaxSubpacket, ends[i & 3]));
  std::vector<uint8_t> data(kMaxSubpacket);
  const double decode = MegabytesPerSecond(
      [&](uint64_t& s) {
        uint64_t bytes = 0;
        for (const auto& frame : frames) {
          int used = 0;
          int got = DecodePlainRun(frame.data(), static_cast<int>(frame.size()), data.data(), kMaxSubpacket, used);
          s += static_cast<uint64_t>(used) + data[static_cast<size_t>(got) - 1];
          bytes += static_cast<uint64_t>(got);
        }
        return bytes;
      },
      sink);

  std::printf("wire_bench: escape code: %s\n", EscapeCoderName(EscapeCoderInUse()));
  std::printf("wire_bench: %.1f MB/s encode + CRC-32 of 4096-byte subpackets\n", encode);
  std::printf("wire_bench: %.1f MB/s decode of their data (%llu)\n", decode,
              static_cast<unsigned long long>(sink % 10));
  return 0;
}
