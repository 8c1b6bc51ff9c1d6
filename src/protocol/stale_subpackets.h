// Whole data subpackets with a good check among the bytes a header hunt
// reads. Once our receiver has asked for a position again, the old stream
// still on its way (in a relay, a socket, an SSH channel) is data the
// sender will send again, not line noise: the hunt does not hold it
// against the garbage allowance.
#pragma once
#include <cstdint>

#include "protocol/wire.h"

enum class StaleStep {
  kMore,    // the byte belongs to a subpacket still coming
  kWhole,   // the byte ended a whole subpacket whose check is good
  kBroken,  // the bytes so far form no subpacket; the next one starts anew
};

class StaleSubpackets {
 public:
  StaleStep Feed(uint8_t byte);
  // Raw bytes of the subpacket Feed last found whole, or of the bytes so
  // far of the one still coming.
  int32_t RawBytes() const { return raw_bytes_; }

 private:
  void Restart();

  EscapeDecoder decoder_;
  uint32_t crc_ = 0xFFFFFFFF;
  int data_bytes_ = 0;
  int check_left_ = 0;  // CRC bytes still to come; 0 while in the data
  int32_t raw_bytes_ = 0;
  bool ended_ = false;  // the last Feed ended a subpacket, whole or not
};
