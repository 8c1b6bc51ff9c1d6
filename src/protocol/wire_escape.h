// The escape code of data bytes inside the protocol layer: the table and
// the one-byte form the frame builders share, and the coders of whole runs
// in every form the processor may use, so that each can be checked
// against the others. The one in use is chosen once, at start-up.
#pragma once
#include <array>
#include <cstdint>

#include "protocol/wire.h"

// 1 for the bytes that travel as CAN, byte XOR 0x40: those whose low seven
// bits are XON, XOFF or CAN.
constexpr std::array<uint8_t, 256> MakeEscapeTable() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int low = i & 0x7F;
    t[i] = (low == kXon || low == kXoff || low == kCanByte) ? 1 : 0;
  }
  return t;
}
inline constexpr std::array<uint8_t, 256> kEscapeTable = MakeEscapeTable();

// Writes b escaped at out; returns the number of bytes written. Branch-free
// so that random data does not pay for mispredictions: the second byte is
// always stored and only counted for an escape.
inline int PutEscaped(uint8_t* out, uint8_t b) {
  uint8_t esc = kEscapeTable[b];
  out[0] = esc ? kCanByte : b;
  out[1] = static_cast<uint8_t>(b ^ 0x40);
  return 1 + esc;
}

// The forms of the run coders: byte by byte, sixteen bytes compared at a
// time, and blocks expanded and compressed by byte shuffles.
enum class EscapeCoder { kPortable, kSse2, kSsse3, kAvx2 };
constexpr EscapeCoder kEscapeCoders[] = {EscapeCoder::kPortable, EscapeCoder::kSse2,
                                         EscapeCoder::kSsse3, EscapeCoder::kAvx2};
bool EscapeCoderAvailable(EscapeCoder coder);  // built in and run by this processor
EscapeCoder EscapeCoderInUse();
const char* EscapeCoderName(EscapeCoder coder);

// length data bytes escaped into out, which has room for 2 * length bytes;
// returns the bytes written. An unavailable coder falls back to the portable one.
int EncodeEscaped(const uint8_t* data, int length, uint8_t* out);
int EncodeEscapedWith(EscapeCoder coder, const uint8_t* data, int length, uint8_t* out);
// DecodePlainRun with the given coder.
int DecodePlainRunWith(EscapeCoder coder, const uint8_t* raw, int n, uint8_t* out, int room,
                       int& used);
