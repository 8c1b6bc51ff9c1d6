// The wire format and the frame readers written afresh from their
// description, for scripted peers that must not share the system's own
// frame code: a fault both sides shared would pass unseen. Building and
// reading follow the described steps literally, the garbage allowance of
// the header hunt included; the tests hold the bytes against the
// description's own examples.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace letter {

constexpr uint8_t kCan = 0x18;
constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;

enum : uint8_t {
  kRqinit = 0, kRinit = 1, kSinit = 2, kAck = 3, kFile = 4, kSkip = 5, kNak = 6, kAbort = 7,
  kFin = 8, kRpos = 9, kData = 10, kEof = 11, kFerr = 12, kCrc = 13, kCompl = 15,
  kCanHeader = 16, kFreecnt = 17, kCommand = 18,
};
constexpr uint8_t kCrcE = 'h', kCrcG = 'i', kCrcQ = 'j', kCrcW = 'k';

// Readers return one int for everything: 0 to 255 is a byte, larger values are frame ends or
// kGotCan, and failures are negative, so c < 0 tests for any failure.
constexpr int kError = -1;
constexpr int kTimeout = -2;
constexpr int kNoCarrier = -3;
constexpr int kGotCan = 272;
// Got('h') is 0x168, that is 360, clear of the data bytes and of kGotCan at 272.
constexpr int Got(uint8_t end_code) { return 0x100 + end_code; }
// The hunt's two fatal ends, which the description turns into a program
// abort; here they come back as results.
constexpr int kGarbageExceeded = -10;
constexpr int kCancelled = -11;

// About 0.0549 seconds, so a two-tick wait lasts roughly 0.11 seconds.
constexpr double kTickSeconds = 65536.0 / 1193182.0;
constexpr int kMaxData = 4096;

// t16 is built high bit first with 0x1021, t32 low bit first with the reflected 0xEDB88320. c16
// lives in 32 bits, so bits shifted past the sixteenth linger until the cast drops them.
struct Tables {
  uint16_t t16[256];
  uint32_t t32[256];
  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c16 = i << 8, c32 = i;
      for (int k = 0; k < 8; ++k) {
        c16 = (c16 & 0x8000) ? (c16 << 1) ^ 0x1021 : c16 << 1;
        c32 = (c32 & 1) ? (c32 >> 1) ^ 0xEDB88320u : c32 >> 1;
      }
      t16[i] = static_cast<uint16_t>(c16);
      t32[i] = c32;
    }
  }
};
inline const Tables& T() {
  static const Tables tables;
  return tables;
}
// The new byte enters at the low end and reaches the table index only two steps later. So a
// builder pushes two zero bytes through before the value is final, and a reader that feeds the two
// CRC bytes instead ends at 0.
inline uint16_t Crc16(uint8_t b, uint16_t crc) {
  return static_cast<uint16_t>(T().t16[crc >> 8] ^ static_cast<uint16_t>(crc << 8) ^ b);
}
inline uint32_t Crc32(uint8_t b, uint32_t crc) { return T().t32[(crc ^ b) & 0xFF] ^ (crc >> 8); }

inline void Number(uint32_t n, uint8_t h[4]) {
  for (int i = 0; i < 4; ++i) h[i] = static_cast<uint8_t>(n >> (8 * i));
}
inline uint32_t Number(const uint8_t h[4]) {
  return h[0] | h[1] << 8 | h[2] << 16 | static_cast<uint32_t>(h[3]) << 24;
}

// ---- building

inline void Escaped(std::string& out, uint8_t b) {
  // Clearing bit 7 for the test catches 0x91, 0x93 and 0x98 too. 0x11 goes out as 0x18 0x51 and
  // 0x98 as 0x18 0xD8; ReadEscaped flips bit 6 back.
  const uint8_t low = b & 0x7F;
  if (low == 0x11 || low == 0x13 || low == 0x18) {
    out += static_cast<char>(kCan);
    out += static_cast<char>(b ^ 0x40);
  } else {
    out += static_cast<char>(b);
  }
}

inline void HexByte(std::string& out, uint8_t b) {
  const char* digits = "0123456789abcdef";
  out += digits[b >> 4];
  out += digits[b & 15];
}

inline std::string HexHeader(uint8_t type, const uint8_t h[4]) {
  std::string out = "**\x18Z";
  uint16_t crc = Crc16(type, 0);
  HexByte(out, type);
  for (int i = 0; i < 4; ++i) {
    HexByte(out, h[i]);
    crc = Crc16(h[i], crc);
  }
  crc = Crc16(0, Crc16(0, crc));
  HexByte(out, static_cast<uint8_t>(crc >> 8));
  HexByte(out, static_cast<uint8_t>(crc));
  out += '\r';
  if (type != kAck && type != kFin) out += static_cast<char>(kXon);
  return out;
}
inline std::string HexHeader(uint8_t type, uint32_t n) {
  uint8_t h[4];
  Number(n, h);
  return HexHeader(type, h);
}

// The CRC runs over the plain bytes while the output carries them escaped, so a reader must undo
// the escapes before checking.
inline std::string BinaryHeader(uint8_t type, const uint8_t h[4]) {
  std::string out = "*\x18Y";
  uint32_t crc = 0xFFFFFFFFu;
  Escaped(out, type);
  crc = Crc32(type, crc);
  for (int i = 0; i < 4; ++i) {
    Escaped(out, h[i]);
    crc = Crc32(h[i], crc);
  }
  crc = ~crc;
  for (int i = 0; i < 4; ++i) Escaped(out, static_cast<uint8_t>(crc >> (8 * i)));
  return out;
}
inline std::string BinaryHeader(uint8_t type, uint32_t n) {
  uint8_t h[4];
  Number(n, h);
  return BinaryHeader(type, h);
}

// The end code enters the CRC but the kCan before it does not. It also bypasses Escaped, so only
// kCrcE to kCrcW read back as an end. No length limit applies here, though GetSubpacket refuses
// more than kMaxData bytes.
inline std::string Subpacket(const std::string& data, uint8_t end_code) {
  std::string out;
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : data) {
    Escaped(out, static_cast<uint8_t>(c));
    crc = Crc32(static_cast<uint8_t>(c), crc);
  }
  crc = Crc32(end_code, crc);
  out += static_cast<char>(kCan);
  out += static_cast<char>(end_code);
  crc = ~crc;
  for (int i = 0; i < 4; ++i) Escaped(out, static_cast<uint8_t>(crc >> (8 * i)));
  return out;
}

// Days of the proleptic Gregorian calendar, as the time encoding counts them.
inline int32_t JulianDay(int32_t y, int32_t m, int32_t d) {
  // January and February count as the end of the year before, which puts the leap day last. For 1
  // January 1970, c is 19, ya 69 and m 10, so the sum is 693960 + 25202 + 306 + 1 + 1721119 =
  // 2440588, the day FileBlock subtracts.
  if (m <= 2) {
    y -= 1;
    m += 12;
  }
  m -= 3;
  const int32_t c = y / 100, ya = y % 100;
  return (146097 * c) / 4 + (1461 * ya) / 4 + (153 * m + 2) / 5 + d + 1721119;
}

// The file-information block for a local date and time (seconds even).
inline std::string FileBlock(const std::string& name, long size, int year, int month, int day,
                             int hour, int minute, int second) {
  uint32_t s = static_cast<uint32_t>((JulianDay(year, month, day) - 2440588) * 86400 +
                                     hour * 3600 + minute * 60 + second);
  std::string octal;
  // Digits go in front from the low end: 8 seconds gives 10. At exactly zero octal stays empty and
  // only the leading 0 is written.
  while (s != 0 && octal.size() < 255) {
    octal.insert(octal.begin(), static_cast<char>('0' + (s & 7)));
    s >>= 3;
  }
  std::string block = name;
  block += '\0';
  block += std::to_string(size) + " 0" + octal;
  for (char& c : block) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return block;
}

// ---- reading: the link layer's readers over a source of bytes

class Reader {
 public:
  // A byte within the seconds given, or kTimeout, or kNoCarrier.
  using Source = std::function<int(double seconds)>;
  // A line rate of 9600 gives an allowance of 19200; from 16384 up the cap of 32767 holds.
  Reader(Source source, long line_rate, int link_timeout_ticks)
      : source_(std::move(source)),
        allowance_(line_rate > 16383 ? 32767 : 2 * line_rate),
        link_timeout_(link_timeout_ticks * kTickSeconds) {}

  int ReadByteTimed(int ticks) { return Take(ticks * kTickSeconds); }
  int ReadByte() { return Take(link_timeout_); }
  int ReadByteSkipFlow() {
    // One deadline spans the whole call, so a stream of flow bytes cannot prolong the wait.
    const double until = Now() + link_timeout_;
    for (;;) {
      const double left = until - Now();
      const int c = Take(left > 0 ? left : 0);
      if (c != kXon && c != kXoff) return c;
    }
  }

  int ReadEscaped() {
    int c = ReadByte();
    if (c != kCan) return c;
    c = ReadByte();
    // The opening kCan and four more in a row make kGotCan. After fewer, the next other byte is
    // decoded as if it followed a single kCan.
    for (int followed = 0; c == kCan;) {
      if (++followed >= 4) break;
      c = ReadByte();
    }
    if (c == kCan) return kGotCan;
    if (c >= 'h' && c <= 'k') return c + 256;
    if (c == 'l') return 0x7F;
    if (c == 'm') return 0xFF;
    if (c < 0) return c;
    // 0x58 gives back 0x18; a byte such as 0x30 is no valid escape and yields kError.
    if ((c & 0x60) == 0x40) return c ^ 0x40;
    return kError;
  }

  int ReadHexByte() {
    int value = 0;
    for (int i = 0; i < 2; ++i) {
      const int c = ReadByteSkipFlow();
      if (c < 0) return c;
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 0x57;
      } else {
        return kError;
      }
      value = value * 16 + digit;
    }
    return value;
  }

  // A header: its type (header bytes in h), kError, kTimeout, kNoCarrier,
  // kGarbageExceeded or kCancelled. Every byte that forms no header counts
  // against the allowance, whatever it was.
  int GetHeader(uint8_t h[4]) {
    // g is the garbage still allowed, k the kCan bytes still tolerated. k returns to 5 at a '*' or
    // a garbage byte but not after a pause, so in an unbroken run of kCan the sixth returns
    // kCancelled.
    long g = allowance_;
    int k = 5;
    int c;
    hunted_ = 0;
    const uint64_t taken_before = taken_;
    // Every exit passes through here to set the counters. HexBody and BinaryBody have run by then,
    // so Hunted includes the header's own bytes. When the allowance is exceeded g is -1, and
    // MostGarbage becomes the allowance plus one.
    auto done = [&](int result) {
      hunted_ = taken_ - taken_before;
      if (allowance_ - g > most_garbage_) most_garbage_ = allowance_ - g;
      return result;
    };
  start:
    c = ReadByteSkipFlow();
    if (c == '*') goto lead;
    if (c == kTimeout || c == kNoCarrier) return done(c);
    if (c == kCan) goto can;
    goto garbage;
  can:
    if (--k < 0) return done(kCancelled);
    c = ReadByteTimed(2);
    if (c == kTimeout) goto start;
    if (c == 'k') return done(kError);
    if (c == kNoCarrier) return done(kNoCarrier);
    if (c == kCan) {
      if (--k < 0) return done(kCancelled);
      goto start;
    }
    goto lead;
  lead:
    k = 5;
    // Further '*' bytes cost no garbage allowance, so the one-star binary lead and the two-star
    // hex lead both come through here.
    do c = ReadByteSkipFlow(); while (c == '*');
    if (c == kCan) goto frame;
    if (c == kTimeout || c == kNoCarrier) return done(c);
    goto garbage;
  frame:
    c = ReadByteSkipFlow();
    if (c == 'Y') return done(BinaryBody(h));
    if (c == 'Z') return done(HexBody(h));
    if (c == kCan) goto can;
    if (c == kTimeout || c == kNoCarrier) return done(c);
    goto garbage;
  garbage:
    if (--g < 0) return done(kGarbageExceeded);
    if (c != kCan) k = 5;
    goto start;
  }

  // A data subpacket into data: its end (Got(end code)), kError, kTimeout,
  // kNoCarrier or kGotCan. A bad escape empties the ring (flush).
  int GetSubpacket(std::string& data, const std::function<void()>& flush) {
    data.clear();
    uint32_t crc = 0xFFFFFFFFu;
    int room = kMaxData;
    for (;;) {
      int c = ReadEscaped();
      if (c >= 0 && c <= 255) {
        // 4096 bytes fit and the 4097th returns kError, without a flush. The bytes read so far
        // stay in data, so look at the result before using them.
        if (--room < 0) return kError;
        data += static_cast<char>(c);
        crc = Crc32(static_cast<uint8_t>(c), crc);
        continue;
      }
      if (c >= Got(kCrcE) && c <= Got(kCrcW)) {
        crc = Crc32(static_cast<uint8_t>(c & 0xFF), crc);
        for (int i = 0; i < 4; ++i) crc = Crc32(static_cast<uint8_t>(ReadEscaped() & 0xFF), crc);
        // Running the CRC on over its own four complemented bytes leaves this fixed residue when
        // everything arrived intact, so no separate compare is needed.
        return crc == 0xDEBB20E3u ? c : kError;
      }
      if (c == kError) flush();
      return c;
    }
  }

  uint64_t Taken() const { return taken_; }
  uint64_t Hunted() const { return hunted_; }  // bytes the last hunt took
  long MostGarbage() const { return most_garbage_; }  // in any one hunt
  long Allowance() const { return allowance_; }

 private:
  static double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // Every reader draws through here, so taken_ counts raw bytes, escapes and flow bytes included,
  // but not failures.
  int Take(double seconds) {
    const int c = source_(seconds);
    if (c >= 0) ++taken_;
    return c;
  }
  int HexBody(uint8_t h[4]) {
    int c = ReadHexByte();
    if (c < 0) return c;
    const int type = c;
    uint16_t crc = Crc16(static_cast<uint8_t>(c), 0);
    for (int i = 0; i < 4; ++i) {
      c = ReadHexByte();
      if (c < 0) return c;
      h[i] = static_cast<uint8_t>(c);
      crc = Crc16(h[i], crc);
    }
    for (int i = 0; i < 2; ++i) {
      c = ReadHexByte();
      if (c < 0) return c;
      crc = Crc16(static_cast<uint8_t>(c), crc);
    }
    if (crc != 0) return kError;
    // The CRC has already matched, so a time-out while the line end is read does not void the
    // header.
    const int first = ReadByteTimed(2), second = ReadByteTimed(2);
    if (first == 0x0A || second == 0x0D) ReadByteTimed(2);
    return type;
  }
  int BinaryBody(uint8_t h[4]) {
    int c = ReadEscaped();
    if (c < 0) return c;
    const int type = c;
    uint32_t crc = Crc32(static_cast<uint8_t>(c & 0xFF), 0xFFFFFFFFu);
    for (int i = 0; i < 8; ++i) {
      c = ReadEscaped();
      if (c < 0 || c > 255) return c;
      // Bytes 0 to 3 are the header and 4 to 7 the CRC. h is filled before the check, so its
      // contents mean nothing after a failure.
      if (i < 4) h[i] = static_cast<uint8_t>(c);
      crc = Crc32(static_cast<uint8_t>(c), crc);
    }
    return crc == 0xDEBB20E3u ? type : kError;
  }

  Source source_;
  long allowance_;
  double link_timeout_;
  uint64_t taken_ = 0;
  uint64_t hunted_ = 0;
  long most_garbage_ = 0;
};

}  // namespace letter
