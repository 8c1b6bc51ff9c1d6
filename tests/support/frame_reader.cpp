/*
 * Cuts a byte stream into hex headers, binary headers, data subpackets and single raw bytes, and
 * marks frames that break the format as not good. Feed appends bytes and Next takes one frame from
 * pos_; when Next returns false nothing is consumed, so the caller feeds more and asks again. The
 * flag in_frame_ carries the state between calls: a good header of certain types sets it, and the
 * bytes are then read as subpackets until an end code clears it.
 */
#include "frame_reader.h"

#include <algorithm>
#include <cstdio>

namespace peer {

namespace {

constexpr uint8_t kCan = 0x18;
constexpr uint8_t kXon = 0x11;

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool OpensFrame(int type) { return type == 10 || type == 4 || type == 2 || type == 18; }

// One escaped value at i: a byte (0..255) or 0x100 + end code; n taken.
// Returns -1 when incomplete, -2 when malformed.
int Unescape(const std::vector<uint8_t>& b, size_t i, size_t& n) {
  if (i >= b.size()) return -1;
  if (b[i] != kCan) {
    n = 1;
    return b[i];
  }
  if (i + 1 >= b.size()) return -1;
  uint8_t c = b[i + 1];
  n = 2;
  if (c >= 'h' && c <= 'k') return 0x100 + c;
  // The codes 0x40 to 0x5F and 0xC0 to 0xDF stand for the byte with bit 0x40 flipped: CAN 0x58 is
  // 0x18 and CAN 0xD1 is 0x91.
  if ((c & 0x60) == 0x40) return c ^ 0x40;
  return -2;
}

// The high bit is ignored, so 0x91 needs an escape just as 0x11 does. An escape that was not
// needed is wrong too: CAN 0x50 gives 0x10 with n 2, and the frame is marked bad.
bool WasEscapedProperly(uint8_t value, size_t n) {
  uint8_t low = value & 0x7F;
  bool must = low == 0x11 || low == 0x13 || low == 0x18;
  return must == (n == 2);
}

enum class Plain { Read, Incomplete, Broken };

// count escaped data bytes from i into out, i moved past what they took; a
// code that is no data byte (an end code, a bad escape) leaves the frame bad
// and i past that code.
Plain ReadPlainBytes(const std::vector<uint8_t>& b, size_t& i, uint8_t* out, int count,
                     Frame& frame) {
  for (int k = 0; k < count; ++k) {
    size_t n = 0;
    int v = Unescape(b, i, n);
    // Here i may already have moved; the callers drop it and return 0, so the frame is parsed from
    // its start again.
    if (v == -1) return Plain::Incomplete;
    if (v < 0 || v > 255) {
      frame.good = false;
      i += n ? n : 1;
      return Plain::Broken;
    }
    if (!WasEscapedProperly(static_cast<uint8_t>(v), n)) frame.good = false;
    out[k] = static_cast<uint8_t>(v);
    i += n;
  }
  return Plain::Read;
}

uint32_t LowFirst32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// Takes the most significant bit first, starting at 0; the ASCII digits "123456789" give 0x31C3.
uint16_t BitwiseCrc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint16_t>(p[i] << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// Takes the least significant bit first, starting at all ones and inverting at the end;
// "123456789" gives 0xCBF43926.
uint32_t BitwiseCrc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return ~crc;
}

uint32_t Frame::Number() const { return LowFirst32(header); }

std::string Frame::Describe() const {
  char text[96];
  switch (kind) {
    case FrameKind::Raw:
      std::snprintf(text, sizeof text, "raw %02x", data.empty() ? 0 : data[0]);
      break;
    case FrameKind::HexHeader:
    case FrameKind::BinaryHeader:
      std::snprintf(text, sizeof text, "%s type %d bytes %02x %02x %02x %02x%s",
                    kind == FrameKind::HexHeader ? "hex" : "bin", type, header[0], header[1],
                    header[2], header[3], good ? "" : " BAD");
      break;
    case FrameKind::Subpacket:
      std::snprintf(text, sizeof text, "subpacket %zu bytes end %c%s", data.size(), end_code,
                    good ? "" : " BAD");
      break;
  }
  return text;
}

// Bytes already parsed stay in the buffer until Reset, so Frame::offset counts from the first byte
// fed since then.
void FrameReader::Feed(const uint8_t* p, size_t n) { bytes_.insert(bytes_.end(), p, p + n); }

void FrameReader::Reset() {
  bytes_.clear();
  pos_ = 0;
  scan_ = 0;
  in_frame_ = false;
}

bool FrameReader::Next(Frame& frame) {
  if (pos_ >= bytes_.size()) return false;
  frame = Frame{};
  frame.offset = pos_;
  size_t taken = 0;
  if (in_frame_) {
    // Parse only once an end code has come: a CAN followed by "h" to "k"
    // never stands for a data byte.
    size_t from = std::max(pos_, scan_);
    bool ended = false;
    for (size_t i = from; i + 1 < bytes_.size(); ++i) {
      if (bytes_[i] == kCan && bytes_[i + 1] >= 'h' && bytes_[i + 1] <= 'k') {
        ended = true;
        break;
      }
    }
    if (!ended) {
      // The last byte is searched again, as it may be a CAN whose code is still to come: with 10
      // bytes held, the next search starts at index 9.
      scan_ = bytes_.size() > 0 ? bytes_.size() - 1 : 0;
      return false;
    }
    taken = ParseSubpacket(pos_, frame);
    // The end code is there but its checksum is not complete; scan_ stays, so the next call finds
    // the same end code again.
    if (taken == 0) return false;
    in_frame_ = frame.end_code == 'i' || frame.end_code == 'j';
  } else if (bytes_[pos_] == '*' && pos_ + 1 < bytes_.size() && bytes_[pos_ + 1] == '*') {
    taken = ParseHex(pos_, frame);
    if (taken == 0) return false;
  } else if (bytes_[pos_] == '*' && pos_ + 1 < bytes_.size() && bytes_[pos_ + 1] == kCan) {
    taken = ParseBinary(pos_, frame);
    if (taken == 0) return false;
    // After a damaged header no subpacket is expected, so the bytes that follow are read as
    // headers or raw bytes.
    in_frame_ = frame.good && OpensFrame(frame.type);
  } else if (bytes_[pos_] == '*' && pos_ + 1 >= bytes_.size()) {
    return false;
  } else {
    frame.kind = FrameKind::Raw;
    frame.data.push_back(bytes_[pos_]);
    taken = 1;
  }
  frame.length = taken;
  pos_ += taken;
  scan_ = pos_;
  return true;
}

size_t FrameReader::ParseHex(size_t at, Frame& frame) const {
  frame.kind = FrameKind::HexHeader;
  // "*" "*" CAN "Z", 14 hex digits, CR, and XON unless ACK (3) or FIN (8).
  if (bytes_.size() < at + 19) return 0;
  if (bytes_[at + 2] != kCan || bytes_[at + 3] != 'Z') {
    frame.good = false;
    return 2;
  }
  uint8_t value[7];
  for (int i = 0; i < 7; ++i) {
    int hi = HexValue(bytes_[at + 4 + 2 * i]);
    int lo = HexValue(bytes_[at + 5 + 2 * i]);
    if (hi < 0 || lo < 0) frame.good = false;
    value[i] = static_cast<uint8_t>((hi & 15) * 16 + (lo & 15));
  }
  frame.type = value[0];
  for (int i = 0; i < 4; ++i) frame.header[i] = value[1 + i];
  uint16_t crc = BitwiseCrc16(value, 5);
  if (crc != static_cast<uint16_t>(value[5] << 8 | value[6])) frame.good = false;
  // Two stars, CAN, Z and 14 digits make 18; CR makes 19, and XON, where one is due, 20.
  size_t taken = 18;
  frame.trailer_ok = bytes_[at + 18] == 0x0D;
  ++taken;
  if (frame.type != 3 && frame.type != 8) {
    if (bytes_.size() < at + 20) return 0;
    frame.trailer_ok = frame.trailer_ok && bytes_[at + 19] == kXon;
    ++taken;
  }
  if (!frame.trailer_ok) frame.good = false;
  return taken;
}

size_t FrameReader::ParseBinary(size_t at, Frame& frame) const {
  frame.kind = FrameKind::BinaryHeader;
  if (bytes_.size() < at + 3) return 0;
  if (bytes_[at + 2] != 'Y') {
    frame.good = false;
    return 2;
  }
  size_t i = at + 3;
  uint8_t value[9];
  // The nine values are the type, four header bytes and a four-byte checksum, low byte first.
  // Escapes stretch them to at most 18 bytes.
  Plain read = ReadPlainBytes(bytes_, i, value, 9, frame);
  if (read == Plain::Incomplete) return 0;
  if (read == Plain::Broken) return i - at;
  frame.type = value[0];
  for (int k = 0; k < 4; ++k) frame.header[k] = value[1 + k];
  if (BitwiseCrc32(value, 5) != LowFirst32(value + 5)) frame.good = false;
  return i - at;
}

size_t FrameReader::ParseSubpacket(size_t at, Frame& frame) const {
  frame.kind = FrameKind::Subpacket;
  size_t i = at;
  for (;;) {
    size_t n = 0;
    int v = Unescape(bytes_, i, n);
    if (v == -1) return 0;
    if (v == -2) {
      frame.good = false;
      // Here i still points at the CAN, so 2 steps over it and the bad code.
      return i - at + 2;
    }
    i += n;
    if (v >= 0x100) {
      frame.end_code = static_cast<uint8_t>(v - 0x100);
      break;
    }
    if (!WasEscapedProperly(static_cast<uint8_t>(v), n)) frame.good = false;
    frame.data.push_back(static_cast<uint8_t>(v));
  }
  uint8_t crc_bytes[4];
  Plain read = ReadPlainBytes(bytes_, i, crc_bytes, 4, frame);
  if (read == Plain::Incomplete) return 0;
  if (read == Plain::Broken) return i - at;
  // The checksum covers the unescaped data and the end code but not its CAN: "AB" ended by CAN "k"
  // is checked over 41 42 6B.
  std::vector<uint8_t> covered = frame.data;
  covered.push_back(frame.end_code);
  if (BitwiseCrc32(covered.data(), covered.size()) != LowFirst32(crc_bytes)) frame.good = false;
  return i - at;
}

}  // namespace peer
