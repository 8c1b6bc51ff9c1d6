// Byte sources over buffers for the frame checkers, and hex dumps for
// readable failures.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/wire.h"

namespace wire_bytes {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') { ++i; continue; }
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string ToHex(const Bytes& bytes) {
  std::string out;
  char cell[4];
  for (uint8_t b : bytes) {
    std::snprintf(cell, sizeof cell, "%02X ", b);
    out += cell;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

inline Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Raw bytes one at a time; RX_TIMEOUT once the buffer is used up.
struct RawReader {
  Bytes bytes;
  size_t at = 0;
  bool skip_flow = false;  // drop XON and XOFF as ReadByteSkipFlow does
  int operator()() {
    while (at < bytes.size()) {
      uint8_t b = bytes[at++];
      if (skip_flow && (b == kXon || b == kXoff)) continue;
      return b;
    }
    return RX_TIMEOUT;
  }
};

// Decoded values as ReadEscaped gives them.
struct EscapedReader {
  RawReader raw;
  EscapeDecoder decoder;
  explicit EscapedReader(Bytes bytes) { raw.bytes = std::move(bytes); }
  int operator()() {
    return ReadEscapedFrom(decoder, [this] { return raw(); });
  }
};

}  // namespace wire_bytes
