// A model of the data stream with ideal timing and nothing but the rules:
// - a bad subpacket is thrown away whole and noticed at its end;
// - the receiver then empties its ring and sends a line break of one to two
//   clock ticks before its RPOS (21 bytes) goes out;
// - the sender looks for that header only between subpackets, and writes
//   `in_flight` bytes ahead of the wire, so it stops at the end of the first
//   subpacket it writes after the RPOS has arrived;
// - then an empty CRCE subpacket and a new DATA header; the subpacket length
//   falls to a quarter (at least 256) and grows back only after GrowAfter + 1
//   good subpackets, GrowAfter doubling with bit 16 set on every rewind.
// Random data costs 6 escapes in 256; a subpacket's end code and CRC-32 add
// 2 + 4 escaped bytes.
#include "rewind_model.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace {

constexpr double kEscaped = 1.0 + 6.0 / 256.0;
constexpr double kTrailer = 2.0 + 4.0 * kEscaped;
constexpr double kRposHeader = 21;
constexpr double kDataHeader = 13 * kEscaped;
constexpr double kEmptySubpacket = kTrailer;
constexpr double kTickSeconds = 65536.0 / 1193182.0;
constexpr uint32_t kMaxBlock = 4096;

double OneRun(std::mt19937_64& rng, double flip, uint64_t size, double rate, double in_flight) {
  std::uniform_real_distribution<double> unit(0, 1);
  const double bytes_per_second = rate / 10;
  uint64_t position = 0;
  uint32_t block = kMaxBlock;
  uint16_t grow_after = 1;
  uint32_t sent_in_run = 0;
  double wire = 0;
  while (position < size) {
    const uint64_t n = std::min<uint64_t>(block, size - position);
    const double length = static_cast<double>(n) * kEscaped + kTrailer;
    wire += length;
    const bool hit = unit(rng) < 1 - std::pow(1 - flip, length);
    if (!hit) {
      position += n;
      if (++sent_in_run > grow_after && block < kMaxBlock) {
        block = std::min(block * 2, kMaxBlock);
        sent_in_run = 0;
      }
      continue;
    }
    // Wire time after the bad subpacket until the RPOS is in the sender's ring.
    const double ticks = 1 + unit(rng);
    const double arrives = ticks * kTickSeconds * bytes_per_second + kRposHeader;
    double written = 0;
    while (written - in_flight < arrives) written += block * kEscaped + kTrailer;
    wire += written + kEmptySubpacket + kDataHeader;
    block = std::max<uint32_t>(block / 4, 256);
    sent_in_run = 0;
    grow_after = static_cast<uint16_t>(grow_after * 2 | 16);
  }
  return static_cast<double>(size) / wire;
}

}  // namespace

double BestRewindEfficiency(double flip, uint64_t size, double rate, double in_flight, int runs) {
  std::mt19937_64 rng(1);
  double sum = 0;
  for (int i = 0; i < runs; ++i) sum += OneRun(rng, flip, size, rate, in_flight);
  return runs > 0 ? sum / runs : 0;
}
