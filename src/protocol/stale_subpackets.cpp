// The subpacket form of the wire: escaped data, CAN and an end code, four
// escaped CRC-32 bytes over the data and the end code.
#include "protocol/stale_subpackets.h"

void StaleSubpackets::Restart() {
  decoder_.Reset();
  crc_ = 0xFFFFFFFF;
  data_bytes_ = 0;
  check_left_ = 0;
}

StaleStep StaleSubpackets::Feed(uint8_t byte) {
  if (ended_) {
    raw_bytes_ = 0;
    ended_ = false;
  }
  ++raw_bytes_;
  const int value = decoder_.Feed(byte);
  if (value == kNeedMore) return StaleStep::kMore;
  const bool data = value >= 0 && value <= 0xFF;
  if (check_left_ > 0) {
    if (!data) {
      Restart();
      ended_ = true;
      return StaleStep::kBroken;
    }
    crc_ = Crc32Update(static_cast<uint8_t>(value), crc_);
    if (--check_left_ > 0) return StaleStep::kMore;
    const bool good = crc_ == kCrc32Residue;
    Restart();
    ended_ = true;
    return good ? StaleStep::kWhole : StaleStep::kBroken;
  }
  if (data && ++data_bytes_ <= kMaxSubpacket) {
    crc_ = Crc32Update(static_cast<uint8_t>(value), crc_);
    return StaleStep::kMore;
  }
  if (value >= GOT_CRCE && value <= GOT_CRCW) {
    crc_ = Crc32Update(static_cast<uint8_t>(value & 0xFF), crc_);
    check_left_ = 4;
    return StaleStep::kMore;
  }
  Restart();
  ended_ = true;
  return StaleStep::kBroken;
}
