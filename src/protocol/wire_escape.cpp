// The escape code of runs of data bytes: the subpacket encoder's and the
// receiver's run decoder, portable and in vector forms.
#include "protocol/wire_escape.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>
#define TARVEX_X86_VECTORS 1
#endif

namespace {

int EncodeEscapedPortable(const uint8_t* data, int length, uint8_t* out) {
  int n = 0;
  for (int i = 0; i < length; ++i) n += PutEscaped(out + n, data[i]);
  return n;
}

// The escape at raw[i] (CAN), when it is a single data byte: written at
// out[o], true. False for the rest (an end code, more CAN, an error, or
// its second byte not yet come), which ReadEscaped is to read.
inline bool PutSingleEscape(const uint8_t* raw, int n, int i, uint8_t* out, int o) {
  if (i + 1 >= n) return false;
  const uint8_t c = raw[i + 1];
  if (c == 'l') {
    out[o] = 0x7F;
  } else if (c == 'm') {
    out[o] = 0xFF;
  } else if ((c & 0x60) == 0x40) {
    out[o] = static_cast<uint8_t>(c ^ 0x40);
  } else {
    return false;
  }
  return true;
}

// The decoding from raw[i] and out[o] on, a run of plain bytes at a time.
int DecodeRunRest(const uint8_t* raw, int n, uint8_t* out, int room, int i, int o, int& used) {
  while (i < n && o < room) {
    const int span = std::min(n - i, room - o);
    const void* can = std::memchr(raw + i, kCanByte, static_cast<size_t>(span));
    const int plain = can ? static_cast<int>(static_cast<const uint8_t*>(can) - (raw + i)) : span;
    std::memcpy(out + o, raw + i, static_cast<size_t>(plain));
    i += plain;
    o += plain;
    if (!can || o >= room) break;
    if (!PutSingleEscape(raw, n, i, out, o)) break;
    ++o;
    i += 2;
  }
  used = i;
  return o;
}

int DecodePlainRunPortable(const uint8_t* raw, int n, uint8_t* out, int room, int& used) {
  return DecodeRunRest(raw, n, out, room, 0, 0, used);
}

#ifdef TARVEX_X86_VECTORS
#define TARVEX_SSSE3 __attribute__((target("ssse3")))
#define TARVEX_AVX2 __attribute__((target("avx2")))
#define TARVEX_INLINE inline __attribute__((always_inline))

// One bit for each of sixteen bytes that travels escaped. The six are those
// whose low seven bits are XON, XOFF or CAN: b & 0x7D is 0x11 for XON and
// XOFF (either top bit), b & 0x7F is 0x18 for CAN.
TARVEX_INLINE uint32_t EscapeBits(__m128i v) {
  const __m128i flow = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(0x7D)), _mm_set1_epi8(0x11));
  const __m128i can = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(0x7F)), _mm_set1_epi8(kCanByte));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(flow, can)));
}
TARVEX_AVX2 TARVEX_INLINE uint32_t EscapeBits(__m256i v) {
  const __m256i flow =
      _mm256_cmpeq_epi8(_mm256_and_si256(v, _mm256_set1_epi8(0x7D)), _mm256_set1_epi8(0x11));
  const __m256i can =
      _mm256_cmpeq_epi8(_mm256_and_si256(v, _mm256_set1_epi8(0x7F)), _mm256_set1_epi8(kCanByte));
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(flow, can)));
}

// The escape at raw[i + k] after k plain bytes, which are already stored
// at out[o]: true when it was a single data byte and i and o have moved past it.
TARVEX_INLINE bool StepOverEscape(const uint8_t* raw, int n, uint8_t* out, int k, int& i, int& o) {
  i += k;
  o += k;
  if (!PutSingleEscape(raw, n, i, out, o)) return false;
  ++o;
  i += 2;
  return true;
}

// A block of bytes is stored whole; where one needs its escape, the bytes
// before it stand and the block is taken again after it. The stores stay
// within 2 * length.
// Past a block of width bytes with escape bits, stored whole at out[n]:
// past all of it, or past its plain bytes and its first escape, written.
TARVEX_INLINE void PassBlock(const uint8_t* data, uint8_t* out, uint32_t bits, int width, int& i, int& n) {
  if (bits == 0) {
    n += width;
    i += width;
    return;
  }
  const int k = __builtin_ctz(bits);
  n += k;
  i += k;
  out[n++] = kCanByte;
  out[n++] = static_cast<uint8_t>(data[i++] ^ 0x40);
}

int EncodeEscapedSse2(const uint8_t* data, int length, uint8_t* out) {
  int n = 0;
  int i = 0;
#ifdef __AVX2__
  while (i + 32 <= length) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), v);
    PassBlock(data, out, EscapeBits(v), 32, i, n);
  }
#endif
  while (i + 16 <= length) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), v);
    PassBlock(data, out, EscapeBits(v), 16, i, n);
  }
  return n + EncodeEscapedPortable(data + i, length - i, out + n);
}

// Sixteen bytes at a time while both sides have room for a whole block:
// stored whole, and where a CAN is, the bytes before it stand.
int DecodePlainRunSse2(const uint8_t* raw, int n, uint8_t* out, int room, int& used) {
  int i = 0;
  int o = 0;
  const __m128i can = _mm_set1_epi8(kCanByte);
  while (i + 16 <= n && o + 16 <= room) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), v);
    const uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, can)));
    if (bits == 0) {
      i += 16;
      o += 16;
      continue;
    }
    if (!StepOverEscape(raw, n, out, __builtin_ctz(bits), i, o)) {
      used = i;
      return o;
    }
  }
  return DecodeRunRest(raw, n, out, room, i, o, used);
}

// ---- shuffles. Eight data bytes with escape bits m go out as
// pshufb(bytes, shuffle) ^ flip, length bytes long: a zero from the
// shuffle flipped to CAN before each escaped byte, the byte itself flipped
// by 0x40.
struct alignas(32) ExpandEntry {
  uint8_t shuffle[16];
  uint8_t flip[16];
};
struct ExpandTable {
  ExpandEntry entry[256];
  uint8_t length[256];
};
constexpr ExpandTable MakeExpandTable() {
  ExpandTable t{};
  for (int m = 0; m < 256; ++m) {
    ExpandEntry& e = t.entry[m];
    int j = 0;
    for (int b = 0; b < 8; ++b) {
      if (m & (1 << b)) {
        e.shuffle[j] = 0x80;
        e.flip[j++] = kCanByte;
        e.shuffle[j] = static_cast<uint8_t>(b);
        e.flip[j++] = 0x40;
      } else {
        e.shuffle[j++] = static_cast<uint8_t>(b);
      }
    }
    t.length[m] = static_cast<uint8_t>(j);
    for (; j < 16; ++j) e.shuffle[j] = 0x80;
  }
  return t;
}
constexpr ExpandTable kExpand = MakeExpandTable();

// Eight raw bytes with CAN bits m keep the others, in order, by
// pshufb(bytes, keep): kept of them.
struct CompressTable {
  uint8_t keep[256][8];
  uint8_t kept[256];
};
constexpr CompressTable MakeCompressTable() {
  CompressTable t{};
  for (int m = 0; m < 256; ++m) {
    int j = 0;
    for (int b = 0; b < 8; ++b)
      if (!(m & (1 << b))) t.keep[m][j++] = static_cast<uint8_t>(b);
    t.kept[m] = static_cast<uint8_t>(j);
    for (; j < 8; ++j) t.keep[m][j] = 0x80;
  }
  return t;
}
constexpr CompressTable kCompress = MakeCompressTable();

// The low eight bytes of v with escape bits m, escaped at out (sixteen
// bytes stored); returns the bytes that count.
TARVEX_SSSE3 TARVEX_INLINE int PutGroup(uint8_t* out, __m128i v, uint32_t m) {
  const ExpandEntry& e = kExpand.entry[m];
  const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(e.shuffle));
  const __m128i flip = _mm_load_si128(reinterpret_cast<const __m128i*>(e.flip));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(_mm_shuffle_epi8(v, shuffle), flip));
  return kExpand.length[m];
}

// The groups of eight left after the wide blocks, then the last bytes one
// by one. A group's sixteen-byte store ends within twice its input's end.
TARVEX_SSSE3 TARVEX_INLINE int EncodeGroups(const uint8_t* data, int length, uint8_t* out, int i, int n) {
  for (; i + 16 <= length; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const uint32_t bits = EscapeBits(v);
    n += PutGroup(out + n, v, bits & 0xFF);
    n += PutGroup(out + n, _mm_srli_si128(v, 8), bits >> 8);
  }
  if (i + 8 <= length) {
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + i));
    n += PutGroup(out + n, v, EscapeBits(v) & 0xFF);
    i += 8;
  }
  return n + EncodeEscapedPortable(data + i, length - i, out + n);
}

TARVEX_SSSE3 int EncodeEscapedSsse3(const uint8_t* data, int length, uint8_t* out) {
  return EncodeGroups(data, length, out, 0, 0);
}

TARVEX_AVX2 int EncodeEscapedAvx2(const uint8_t* data, int length, uint8_t* out) {
  int n = 0;
  int i = 0;
  for (; i + 32 <= length; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const uint32_t bits = EscapeBits(v);
    const __m128i low = _mm256_castsi256_si128(v);
    const __m128i high = _mm256_extracti128_si256(v, 1);
    n += PutGroup(out + n, low, bits & 0xFF);
    n += PutGroup(out + n, _mm_srli_si128(low, 8), (bits >> 8) & 0xFF);
    n += PutGroup(out + n, high, (bits >> 16) & 0xFF);
    n += PutGroup(out + n, _mm_srli_si128(high, 8), bits >> 24);
  }
  return EncodeGroups(data, length, out, i, n);
}

// The low eight bytes of v without those of CAN bits m, at out (eight
// bytes stored); returns the bytes that count.
TARVEX_SSSE3 TARVEX_INLINE int PutKept(uint8_t* out, __m128i v, uint32_t m) {
  const __m128i keep = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompress.keep[m]));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, keep));
  return kCompress.kept[m];
}

// Of bytes v whose predecessors are CAN where after is set: the escaped
// ones decoded ("l" 0x7F, "m" 0xFF, else XOR 0x40), and a mask set where
// such a byte is no single data byte's.
TARVEX_SSSE3 TARVEX_INLINE __m128i Unescape(__m128i v, __m128i after, __m128i& bad) {
  const __m128i l = _mm_cmpeq_epi8(v, _mm_set1_epi8('l'));
  const __m128i m = _mm_cmpeq_epi8(v, _mm_set1_epi8('m'));
  const __m128i plain = _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(0x60)), _mm_set1_epi8(0x40));
  bad = _mm_andnot_si128(_mm_or_si128(plain, _mm_or_si128(l, m)), after);
  const __m128i flip = _mm_xor_si128(
      _mm_set1_epi8(0x40), _mm_or_si128(_mm_and_si128(l, _mm_set1_epi8('l' ^ 0x7F ^ 0x40)),
                                        _mm_and_si128(m, _mm_set1_epi8(static_cast<char>('m' ^ 0xFF ^ 0x40)))));
  return _mm_xor_si128(v, _mm_and_si128(after, flip));
}

// Sixteen bytes decoded at out (sixteen bytes stored) from d, Unescape's
// result, without the CAN bytes of bits cans; returns the bytes that count.
TARVEX_SSSE3 TARVEX_INLINE int PutDecoded(uint8_t* out, __m128i d, uint32_t cans) {
  const int low = PutKept(out, d, cans & 0xFF);
  return low + PutKept(out + low, _mm_srli_si128(d, 8), cans >> 8);
}

// Blocks of thirty-two, then sixteen, decoded whole while both sides have
// room for one: the escaped bytes decoded in place, the CAN bytes squeezed
// out. A block holding anything else, or a CAN whose partner is in the
// next block, is taken up to its first escape only, and the blocks go on
// after it. False when an escape that is no single data byte has been met.
TARVEX_SSSE3 TARVEX_INLINE bool DecodeBlocks(const uint8_t* raw, int n, uint8_t* out, int room, int& i,
                                             int& o) {
  const __m128i can = _mm_set1_epi8(kCanByte);
  while (i + 32 <= n && o + 32 <= room) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i + 16));
    const __m128i can_a = _mm_cmpeq_epi8(a, can);
    const __m128i can_b = _mm_cmpeq_epi8(b, can);
    __m128i bad_a, bad_b;
    const __m128i da = Unescape(a, _mm_slli_si128(can_a, 1), bad_a);
    const __m128i db = Unescape(b, _mm_alignr_epi8(can_b, can_a, 15), bad_b);
    const uint32_t cans = static_cast<uint32_t>(_mm_movemask_epi8(can_a)) |
                          static_cast<uint32_t>(_mm_movemask_epi8(can_b)) << 16;
    if ((static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(bad_a, bad_b))) | (cans >> 31)) != 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o + 16), b);
      if (!StepOverEscape(raw, n, out, __builtin_ctz(cans), i, o)) return false;
      continue;
    }
    o += PutDecoded(out + o, da, cans & 0xFFFF);
    o += PutDecoded(out + o, db, cans >> 16);
    i += 32;
  }
  while (i + 16 <= n && o + 16 <= room) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i));
    const __m128i is_can = _mm_cmpeq_epi8(v, can);
    __m128i bad;
    const __m128i d = Unescape(v, _mm_slli_si128(is_can, 1), bad);
    const uint32_t cans = static_cast<uint32_t>(_mm_movemask_epi8(is_can));
    if ((static_cast<uint32_t>(_mm_movemask_epi8(bad)) | (cans >> 15)) != 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), v);
      if (!StepOverEscape(raw, n, out, __builtin_ctz(cans), i, o)) return false;
      continue;
    }
    o += PutDecoded(out + o, d, cans);
    i += 16;
  }
  return true;
}

TARVEX_SSSE3 int DecodePlainRunSsse3(const uint8_t* raw, int n, uint8_t* out, int room, int& used) {
  int i = 0;
  int o = 0;
  if (!DecodeBlocks(raw, n, out, room, i, o)) {
    used = i;
    return o;
  }
  return DecodeRunRest(raw, n, out, room, i, o, used);
}

// Thirty-two bytes at a time as DecodeBlocks does sixteen, then its blocks.
TARVEX_AVX2 int DecodePlainRunAvx2(const uint8_t* raw, int n, uint8_t* out, int room, int& used) {
  int i = 0;
  int o = 0;
  const __m256i can = _mm256_set1_epi8(kCanByte);
  while (i + 32 <= n && o + 32 <= room) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + i));
    const __m256i is_can = _mm256_cmpeq_epi8(v, can);
    // One byte on across the two lanes: the low lane's last byte leads the high lane.
    const __m256i after =
        _mm256_alignr_epi8(is_can, _mm256_permute2x128_si256(is_can, is_can, 0x08), 15);
    const __m256i l = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('l'));
    const __m256i m = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('m'));
    const __m256i plain =
        _mm256_cmpeq_epi8(_mm256_and_si256(v, _mm256_set1_epi8(0x60)), _mm256_set1_epi8(0x40));
    const __m256i bad = _mm256_andnot_si256(_mm256_or_si256(plain, _mm256_or_si256(l, m)), after);
    const uint32_t cans = static_cast<uint32_t>(_mm256_movemask_epi8(is_can));
    if ((static_cast<uint32_t>(_mm256_movemask_epi8(bad)) | (cans >> 31)) != 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), v);
      if (!StepOverEscape(raw, n, out, __builtin_ctz(cans), i, o)) {
        used = i;
        return o;
      }
      continue;
    }
    const __m256i flip = _mm256_xor_si256(
        _mm256_set1_epi8(0x40),
        _mm256_or_si256(_mm256_and_si256(l, _mm256_set1_epi8('l' ^ 0x7F ^ 0x40)),
                        _mm256_and_si256(m, _mm256_set1_epi8(static_cast<char>('m' ^ 0xFF ^ 0x40)))));
    const __m256i d = _mm256_xor_si256(v, _mm256_and_si256(after, flip));
    o += PutDecoded(out + o, _mm256_castsi256_si128(d), cans & 0xFFFF);
    o += PutDecoded(out + o, _mm256_extracti128_si256(d, 1), cans >> 16);
    i += 32;
  }
  if (!DecodeBlocks(raw, n, out, room, i, o)) {
    used = i;
    return o;
  }
  return DecodeRunRest(raw, n, out, room, i, o, used);
}
#endif

using EncodeFn = int (*)(const uint8_t*, int, uint8_t*);
using DecodeFn = int (*)(const uint8_t*, int, uint8_t*, int, int&);
struct Coder {
  EncodeFn encode;
  DecodeFn decode;
};

Coder CoderOf(EscapeCoder coder) {
  if (!EscapeCoderAvailable(coder)) coder = EscapeCoder::kPortable;
  switch (coder) {
#ifdef TARVEX_X86_VECTORS
    case EscapeCoder::kSse2: return {EncodeEscapedSse2, DecodePlainRunSse2};
    case EscapeCoder::kSsse3: return {EncodeEscapedSsse3, DecodePlainRunSsse3};
    case EscapeCoder::kAvx2: return {EncodeEscapedAvx2, DecodePlainRunAvx2};
#endif
    default: return {EncodeEscapedPortable, DecodePlainRunPortable};
  }
}

EscapeCoder ChooseCoder() {
  EscapeCoder best = EscapeCoder::kPortable;
  for (EscapeCoder coder : kEscapeCoders)
    if (EscapeCoderAvailable(coder)) best = coder;
  return best;
}

const EscapeCoder kCoderInUse = ChooseCoder();
const Coder kInUse = CoderOf(kCoderInUse);

}  // namespace

bool EscapeCoderAvailable(EscapeCoder coder) {
  switch (coder) {
    case EscapeCoder::kPortable: return true;
#ifdef TARVEX_X86_VECTORS
    case EscapeCoder::kSse2: return true;
    case EscapeCoder::kSsse3: __builtin_cpu_init(); return __builtin_cpu_supports("ssse3");
    case EscapeCoder::kAvx2: __builtin_cpu_init(); return __builtin_cpu_supports("avx2");
#endif
    default: return false;
  }
}

EscapeCoder EscapeCoderInUse() { return kCoderInUse; }

const char* EscapeCoderName(EscapeCoder coder) {
  switch (coder) {
    case EscapeCoder::kPortable: return "portable";
    case EscapeCoder::kSse2: return "SSE2";
    case EscapeCoder::kSsse3: return "SSSE3";
    case EscapeCoder::kAvx2: return "AVX2";
  }
  return "?";
}

int EncodeEscaped(const uint8_t* data, int length, uint8_t* out) {
  return kInUse.encode(data, length, out);
}

int EncodeEscapedWith(EscapeCoder coder, const uint8_t* data, int length, uint8_t* out) {
  return CoderOf(coder).encode(data, length, out);
}

int DecodePlainRun(const uint8_t* raw, int n, uint8_t* out, int room, int& used) {
  return kInUse.decode(raw, n, out, room, used);
}

int DecodePlainRunWith(EscapeCoder coder, const uint8_t* raw, int n, uint8_t* out, int room,
                       int& used) {
  return CoderOf(coder).decode(raw, n, out, room, used);
}
