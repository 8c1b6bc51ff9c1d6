// CRCs, the escape code and the frames of the line protocol.
#include "protocol/wire.h"

#include "protocol/wire_escape.h"

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#define TARVEX_X86_VECTORS 1
#endif

namespace {

// Entry i is what byte i becomes after eight shifts out of the top of the register. For i = 2,
// 0x0200 reaches 0x8000 after six shifts, 0x1021 after the seventh and 0x2042 after the eighth.
constexpr std::array<uint16_t, 256> MakeT16() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    t[i] = crc;
  }
  return t;
}

// The reflected form shifts the other way, low bit first: for i = 0x80, seven shifts give 1 and
// the eighth gives 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeT32() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    t[i] = crc;
  }
  return t;
}

// Tables for sixteen bytes at a time: S[k][i] is the register step of byte
// i followed by k zero bytes. Same CRC, fewer dependent steps per byte.
using Slices = std::array<std::array<uint32_t, 256>, 16>;
constexpr Slices MakeSlices() {
  Slices s{};
  s[0] = MakeT32();
  // Row k is row k - 1 stepped over one more zero byte, so the rows must be filled in ascending
  // order, starting from s[0].
  for (int k = 1; k < 16; ++k)
    for (int i = 0; i < 256; ++i) s[k][i] = (s[k - 1][i] >> 8) ^ s[0][s[k - 1][i] & 0xFF];
  return s;
}
constexpr Slices kSlices = MakeSlices();

constexpr char kHexDigits[] = "0123456789abcdef";

inline int PutHex(uint8_t* out, uint8_t b) {
  out[0] = static_cast<uint8_t>(kHexDigits[b >> 4]);
  out[1] = static_cast<uint8_t>(kHexDigits[b & 0x0F]);
  return 2;
}

// The complement goes out low byte first, which is what lets a receiver run these bytes through
// its own register and compare with the fixed kCrc32Residue. It takes 4 to 8 bytes, depending on
// the escapes.
inline int PutCrc32(uint8_t* out, uint32_t crc) {
  uint32_t sent = crc ^ 0xFFFFFFFFu;
  int n = 0;
  for (int i = 0; i < 4; ++i) n += PutEscaped(out + n, static_cast<uint8_t>(sent >> (8 * i)));
  return n;
}

// Decoded values outside this range are end codes and GOT_CAN above it, and errors or time-outs
// below it.
inline bool IsByte(int c) { return c >= 0 && c <= 255; }

}  // namespace

// Both tables have constant initializers, so they are ready before any dynamic initializer in the
// program runs.
const std::array<uint16_t, 256> T16 = MakeT16();
const std::array<uint32_t, 256> T32 = MakeT32();

// The register goes in and comes out raw, so a message can be split over several calls. 29 bytes
// take one step of sixteen, one of eight and five single ones; length 0 returns crc unchanged.
uint32_t Crc32BlockPortable(const uint8_t* data, int length, uint32_t crc) {
  int i = 0;
  for (; i + 16 <= length; i += 16) {
    const uint8_t* p = data + i;
    // The register only overlaps the first four bytes. Building the word from single bytes keeps
    // the result independent of alignment and host byte order.
    uint32_t low = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    // CRC steps are linear, so each byte's contribution is looked up alone and xored in. The row
    // is the number of bytes that follow in the block: 15 for p[0], 0 for p[15].
    crc = kSlices[15][low & 0xFF] ^ kSlices[14][(low >> 8) & 0xFF] ^
          kSlices[13][(low >> 16) & 0xFF] ^ kSlices[12][low >> 24] ^ kSlices[11][p[4]] ^
          kSlices[10][p[5]] ^ kSlices[9][p[6]] ^ kSlices[8][p[7]] ^ kSlices[7][p[8]] ^
          kSlices[6][p[9]] ^ kSlices[5][p[10]] ^ kSlices[4][p[11]] ^ kSlices[3][p[12]] ^
          kSlices[2][p[13]] ^ kSlices[1][p[14]] ^ kSlices[0][p[15]];
  }
  for (; i + 8 <= length; i += 8) {
    const uint8_t* p = data + i;
    uint32_t low = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    crc = kSlices[7][low & 0xFF] ^ kSlices[6][(low >> 8) & 0xFF] ^ kSlices[5][(low >> 16) & 0xFF] ^
          kSlices[4][low >> 24] ^ kSlices[3][p[4]] ^ kSlices[2][p[5]] ^ kSlices[1][p[6]] ^
          kSlices[0][p[7]];
  }
  for (; i < length; ++i) crc = Crc32Update(data[i], crc);
  return crc;
}

#ifdef TARVEX_X86_VECTORS
namespace {

// Folding with carry-less multiplication. Sixteen bytes at p, loaded as
// they lie, are a polynomial A of degree < 128 whose bit i is x^(127 - i);
// with its low half H (the first eight bytes) and high half L, A x^s is
// H x^(s+64) + L x^s, and both products reduced mod P fit in 128 bits
// again. A 64 by 64 bit product in this order comes out one degree low, so
// the constants are x^(s+63) and x^(s-1) mod P, bit-reversed into the top
// of a 64-bit word.
constexpr uint64_t ReversedPowerModP(int n) {
  uint32_t v = 1;  // x^0, in the normal bit order of 0x04C11DB7
  // Each round multiplies by x and reduces mod P. From 1, 31 rounds give 0x80000000 and the 32nd
  // gives 0x04C11DB7.
  for (int k = 0; k < n; ++k) v = (v & 0x80000000u) ? (v << 1) ^ 0x04C11DB7u : v << 1;
  uint32_t r = 0;
  for (int b = 0; b < 32; ++b)
    if (v & (1u << b)) r |= 1u << (31 - b);
  return static_cast<uint64_t>(r) << 32;
}

// Four registers 64 bytes apart, then one 16 bytes on.
constexpr long long kFold512High = static_cast<long long>(ReversedPowerModP(575));
// With s the distance in bits, 64 bytes give s = 512, hence 575 and 511; 16 bytes give s = 128,
// hence 191 and 127.
constexpr long long kFold512Low = static_cast<long long>(ReversedPowerModP(511));
constexpr long long kFold128High = static_cast<long long>(ReversedPowerModP(191));
constexpr long long kFold128Low = static_cast<long long>(ReversedPowerModP(127));

// Lets single functions use these instructions without building the whole file for them, so they
// may run only after CpuCanFold has said yes.
#define TARVEX_CLMUL __attribute__((target("pclmul,sse4.1")))

// Selector 0x00 multiplies the two low halves and 0x11 the two high halves; xoring next adds the
// message bytes that lie at the distance k was made for.
TARVEX_CLMUL inline __m128i Fold(__m128i a, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00),
                                     _mm_clmulepi64_si128(a, k, 0x11)),
                       next);
}

// A length of 100 loads 64 bytes, skips the wide loop, folds in two more blocks of 16 and leaves 4
// bytes to the table form.
TARVEX_CLMUL uint32_t Crc32BlockFolded(const uint8_t* data, int length, uint32_t crc) {
  if (length < 64) return Crc32BlockPortable(data, length, crc);
  // _mm_set_epi64x takes the upper half first, so the High constant lands in the low half, where
  // Fold pairs it with the first eight message bytes.
  const __m128i k512 = _mm_set_epi64x(kFold512Low, kFold512High);
  const __m128i k128 = _mm_set_epi64x(kFold128Low, kFold128High);
  auto load = [data](int at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
  };
  // The register enters as the first four bytes xored with it.
  __m128i x0 = _mm_xor_si128(load(0), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = load(16), x2 = load(32), x3 = load(48);
  int i = 64;
  for (; i + 64 <= length; i += 64) {
    x0 = Fold(x0, k512, load(i));
    x1 = Fold(x1, k512, load(i + 16));
    x2 = Fold(x2, k512, load(i + 32));
    x3 = Fold(x3, k512, load(i + 48));
  }
  // x0 holds the earliest bytes, so it is moved 16 bytes on into x1, that result into x2, and so
  // on; another order would give a wrong CRC.
  __m128i a = Fold(Fold(Fold(x0, k128, x1), k128, x2), k128, x3);
  for (; i + 16 <= length; i += 16) a = Fold(a, k128, load(i));
  // What is left of A is a 16-byte message; its CRC from a clear register
  // is A x^32 mod P, the register after everything so far.
  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), a);
  // The starting register is already inside x0, so passing crc again here would count it twice.
  crc = Crc32BlockPortable(rest, 16, 0);
  return Crc32BlockPortable(data + i, length - i, crc);
}

bool CpuCanFold() {
#ifdef __PCLMUL__
  return true;
#else
  // Needed because this runs during static initialization, possibly before the compiler's own CPU
  // detection has been set up.
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
#endif
}
// Until this is initialized it reads as false, so an earlier call from another static initializer
// takes the table path and gets the same CRC.
const bool kCpuCanFold = CpuCanFold();

}  // namespace

bool Crc32FoldingUsed() { return kCpuCanFold; }

uint32_t Crc32Block(const uint8_t* data, int length, uint32_t crc) {
  return kCpuCanFold ? Crc32BlockFolded(data, length, crc) : Crc32BlockPortable(data, length, crc);
}
#else
bool Crc32FoldingUsed() { return false; }

uint32_t Crc32Block(const uint8_t* data, int length, uint32_t crc) {
  return Crc32BlockPortable(data, length, crc);
}
#endif

bool NeedsEscape(uint8_t b) { return kEscapeTable[b] != 0; }

// EscapeDecoder undoes this by the same xor: XON, 0x11, travels as 0x18 0x51.
void AppendEscaped(std::vector<uint8_t>& out, uint8_t b) {
  if (NeedsEscape(b)) {
    out.push_back(kCanByte);
    out.push_back(static_cast<uint8_t>(b ^ 0x40));
  } else {
    out.push_back(b);
  }
}

// Writes 19 bytes for ACK and FIN and 20 for other types: 4 lead-in bytes, 14 hex digits, the CR
// and the XON. Hex digits need no escaping.
int EncodeHexHeader(uint8_t type, const uint8_t header[4], uint8_t* out) {
  int n = 0;
  out[n++] = kLeadIn;
  out[n++] = kLeadIn;
  out[n++] = kCanByte;
  out[n++] = kHexFormat;
  uint16_t crc = Crc16Update(type, 0);
  n += PutHex(out + n, type);
  for (int i = 0; i < 4; ++i) {
    n += PutHex(out + n, header[i]);
    crc = Crc16Update(header[i], crc);
  }
  // Crc16Update brings a byte in at the low end of the register, so two zero bytes are needed to
  // push the last data through. The receiver feeds the CRC itself in their place and ends at
  // kCrc16Good.
  crc = Crc16Update(0, Crc16Update(0, crc));
  n += PutHex(out + n, static_cast<uint8_t>(crc >> 8));
  n += PutHex(out + n, static_cast<uint8_t>(crc & 0xFF));
  out[n++] = 0x0D;
  if (type != ACK && type != FIN) out[n++] = kXon;
  return n;
}

// The CRC covers the type and header bytes before escaping, as the receiver checks decoded values.
// The result is 12 to 21 bytes long.
int EncodeBinaryHeader(uint8_t type, const uint8_t header[4], uint8_t* out) {
  int n = 0;
  out[n++] = kLeadIn;
  out[n++] = kCanByte;
  out[n++] = kBinaryFormat;
  uint32_t crc = 0xFFFFFFFFu;
  n += PutEscaped(out + n, type);
  crc = Crc32Update(type, crc);
  for (int i = 0; i < 4; ++i) {
    n += PutEscaped(out + n, header[i]);
    crc = Crc32Update(header[i], crc);
  }
  n += PutCrc32(out + n, crc);
  return n;
}

int EncodeSubpacket(const uint8_t* data, int length, uint8_t end_code, uint8_t* out) {
  int n = EncodeEscaped(data, length, out);
  // The end code enters the CRC but the CAN before it does not, matching DecodeSubpacket; a
  // changed end code therefore fails the check.
  uint32_t crc = Crc32Update(end_code, Crc32Block(data, length, 0xFFFFFFFFu));
  out[n++] = kCanByte;
  out[n++] = end_code;
  n += PutCrc32(out + n, crc);
  return n;
}

std::vector<uint8_t> BuildHexHeader(uint8_t type, const uint8_t header[4]) {
  std::vector<uint8_t> out(kMaxHexHeader);
  out.resize(static_cast<size_t>(EncodeHexHeader(type, header, out.data())));
  return out;
}

std::vector<uint8_t> BuildBinaryHeader(uint8_t type, const uint8_t header[4]) {
  std::vector<uint8_t> out(kMaxBinaryHeader);
  out.resize(static_cast<size_t>(EncodeBinaryHeader(type, header, out.data())));
  return out;
}

std::vector<uint8_t> BuildSubpacket(const uint8_t* data, int length, uint8_t end_code) {
  // Sized for the worst case, then cut to the length written: 1024 data bytes reserve 2058.
  // Widening before the multiplication keeps it out of int range limits.
  std::vector<uint8_t> out(2 * static_cast<size_t>(length) + 10);
  out.resize(static_cast<size_t>(EncodeSubpacket(data, length, end_code, out.data())));
  return out;
}

// cans_ counts the CANs seen in a row, so one decoder must stay with one stream between calls. Two
// to four CANs followed by another byte decode like a single CAN and that byte.
int EscapeDecoder::Feed(int c) {
  if (cans_ == 0) {
    if (c != kCanByte) return c;
    cans_ = 1;
    return kNeedMore;
  }
  if (c == kCanByte) {
    if (++cans_ < 5) return kNeedMore;
    cans_ = 0;
    return GOT_CAN;
  }
  // Cleared before the value is judged, so after an error or time-out the next byte starts afresh.
  cans_ = 0;
  // End codes are lifted above the byte range to keep them apart from data: 'h', 0x68, becomes
  // 0x168.
  if (c >= CRCE && c <= CRCW) return c + 0x100;
  if (c == 'l') return 0x7F;
  if (c == 'm') return 0xFF;
  // Must precede the mask test: RX_TIMEOUT, -2, has both 0x60 bits set and would otherwise come
  // out as RX_ERROR.
  if (c < 0) return c;
  if ((c & 0x60) == 0x40) return c ^ 0x40;
  return RX_ERROR;
}

int ReadEscapedFrom(EscapeDecoder& decoder, const ReadFn& read_raw) {
  int r;
  do {
    r = decoder.Feed(read_raw());
  } while (r == kNeedMore);
  return r;
}

int HexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - 0x30;
  // 0x57 is 'a' minus 10, so 'f' gives 15.
  if (c >= 'a' && c <= 'f') return c - 0x57;
  return -1;
}

int DecodeHexByte(const ReadFn& read_char) {
  int c = read_char();
  if (c < 0) return c;
  int high = HexDigitValue(c);
  if (high < 0) return RX_ERROR;
  c = read_char();
  if (c < 0) return c;
  int low = HexDigitValue(c);
  if (low < 0) return RX_ERROR;
  return high * 16 + low;
}

int DecodeHexBody(const ReadFn& read_char, int& type, uint8_t header[4]) {
  int c = DecodeHexByte(read_char);
  if (c < 0) return c;
  type = c;
  uint16_t crc = Crc16Update(static_cast<uint8_t>(c), 0);
  for (int i = 0; i < 4; ++i) {
    c = DecodeHexByte(read_char);
    if (c < 0) return c;
    header[i] = static_cast<uint8_t>(c);
    crc = Crc16Update(header[i], crc);
  }
  // The two CRC bytes run through the register like data, so an intact header leaves zero and no
  // separate comparison is needed.
  for (int i = 0; i < 2; ++i) {
    c = DecodeHexByte(read_char);
    if (c < 0) return c;
    crc = Crc16Update(static_cast<uint8_t>(c), crc);
  }
  return crc == kCrc16Good ? type : kBadCheck;
}

int DecodeBinaryBody(const ReadFn& read_escaped, int& type, uint8_t header[4]) {
  int c = read_escaped();
  if (c < 0) return c;
  // An end code or a cancel in the type position is kept as the type; only
  // its low byte enters the check, which then fails.
  type = c;
  uint32_t crc = Crc32Update(static_cast<uint8_t>(c & 0xFF), 0xFFFFFFFFu);
  for (int i = 0; i < 4; ++i) {
    c = read_escaped();
    if (!IsByte(c)) return c;
    header[i] = static_cast<uint8_t>(c);
    crc = Crc32Update(header[i], crc);
  }
  for (int i = 0; i < 4; ++i) {
    c = read_escaped();
    if (!IsByte(c)) return c;
    crc = Crc32Update(static_cast<uint8_t>(c), crc);
  }
  return crc == kCrc32Residue ? type : kBadCheck;
}

int DecodeSubpacket(const ReadFn& read_escaped, uint8_t* buffer, int maximum, int& count,
                    const std::function<void()>& at_end, const RunFn& take_run) {
  count = 0;
  uint32_t crc = 0xFFFFFFFFu;
  int room = maximum;
  for (;;) {
    // Once the buffer is full the run reader is skipped, but a single value must still be read,
    // since the end code may come next.
    if (take_run && room > 0) {
      const int got = take_run(buffer + count, room);
      if (got > 0) {
        crc = Crc32Block(buffer + count, got, crc);
        count += got;
        room -= got;
        continue;
      }
    }
    int c = read_escaped();
    if (IsByte(c)) {
      // The byte that does not fit is consumed but not stored, and at_end is not called; with
      // maximum 2 the third data byte ends here with count at 2.
      if (--room < 0) return kOverlong;
      buffer[count++] = static_cast<uint8_t>(c);
      crc = Crc32Update(static_cast<uint8_t>(c), crc);
      continue;
    }
    // Runs before the four CRC values are read, so it must not consume input from the same source.
    if (at_end) at_end();
    if (c < GOT_CRCE || c > GOT_CRCW) return c;
    // The low byte of GOT_CRCE, 0x168, is 0x68, the end code as the sender counted it.
    crc = Crc32Update(static_cast<uint8_t>(c & 0xFF), crc);
    // Whatever comes as the four CRC values is folded in; a time-out or an
    // escape there simply fails the check.
    for (int i = 0; i < 4; ++i) crc = Crc32Update(static_cast<uint8_t>(read_escaped() & 0xFF), crc);
    return crc == kCrc32Residue ? c : kBadCheck;
  }
}

// The casts come before the shifts so that a top byte of 0x80 or more does not shift into the sign
// of an int. Bytes 00 10 00 00 give 4096, and NumberToHeader turns that back.
uint32_t HeaderToNumber(const uint8_t header[4]) {
  return static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
         static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
}

void NumberToHeader(uint32_t value, uint8_t header[4]) {
  for (int i = 0; i < 4; ++i) header[i] = static_cast<uint8_t>(value >> (8 * i));
}
