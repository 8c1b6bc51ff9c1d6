// Splits the bytes a program put on the line into the frames of the line
// protocol, checking every CRC with its own bitwise CRC code (not the
// program's tables), so that a fault shared by both ends cannot hide.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace peer {

enum class FrameKind { Raw, HexHeader, BinaryHeader, Subpacket };

struct Frame {
  FrameKind kind = FrameKind::Raw;
  int type = -1;  // headers
  uint8_t header[4] = {0, 0, 0, 0};
  std::vector<uint8_t> data;  // subpacket data; the byte of a Raw frame
  uint8_t end_code = 0;       // subpackets
  bool good = true;           // check and format as sent by a correct sender
  bool trailer_ok = true;     // hex headers: CR, then XON unless ACK or FIN
  size_t offset = 0;          // position in everything the program sent
  size_t length = 0;          // bytes on the wire
  uint64_t micros = 0;        // virtual time when the peer saw it complete

  uint32_t Number() const;  // header bytes as a 32-bit number, byte 0 lowest
  bool IsHeader(int t) const {
    return (kind == FrameKind::HexHeader || kind == FrameKind::BinaryHeader) && type == t;
  }
  bool IsRaw(uint8_t b) const { return kind == FrameKind::Raw && data.size() == 1 && data[0] == b; }
  std::string Describe() const;
};

uint16_t BitwiseCrc16(const uint8_t* p, size_t n);  // XMODEM
uint32_t BitwiseCrc32(const uint8_t* p, size_t n);  // IEEE 802.3, complemented

class FrameReader {
 public:
  void Feed(const uint8_t* p, size_t n);
  // The next complete frame; false when the bytes so far end inside one.
  bool Next(Frame& frame);
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  void Reset();

 private:
  // Each returns 0 when incomplete, else the bytes taken.
  size_t ParseHex(size_t at, Frame& frame) const;
  size_t ParseBinary(size_t at, Frame& frame) const;
  size_t ParseSubpacket(size_t at, Frame& frame) const;
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  size_t scan_ = 0;  // searched for an end code up to here
  bool in_frame_ = false;  // subpackets follow (after DATA, FILE, SINIT, COMMAND)
};

}  // namespace peer
