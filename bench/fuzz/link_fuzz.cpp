// Header and subpacket decoding as the link layer reads them: the fuzz
// bytes arrive on the line of an open port, and GetHeader and GetSubpacket
// read them the way a receiver does, frame after frame, until the line is
// cut after the last byte.
//
// Byte 0 holds the options: bits 0-1 the line rate (and with it the
// garbage allowance); bit 2: the first values read are a subpacket, as in
// the data phase after a DATA header (a CRC-checked header is rare among
// mutated inputs, so this reaches the subpacket reader without one);
// bit 3: the bytes come in timed chunks, each a length byte, a pause byte
// (in 50 ms steps, up to beyond LinkTimeout) and that many line bytes, so
// that the hunt's two-tick waits and the readers' time-outs happen; bit 4:
// the line stays up after the last byte, and a time-out ends the run.
//
// The fatal ends of the hunt (six CAN, endless garbage) go through
// FatalAbort to platform::Halt, whose exit handler returns here: that is
// one of the normal outcomes, checked for its exit code.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "protocol/link.h"
#include "protocol/wire.h"
#include "state/transfer_status.h"

namespace {

constexpr uint32_t kRates[4] = {300, 2400, 19200, 38400};
constexpr uint16_t kRing = 4096 + 30;  // RBUFF=0
constexpr int kMaxFrames = 20000;      // far more than any input can hold
constexpr uint64_t kPauseStepUs = 50000;

// TARVEX_FUZZ_TRACE=1 prints every result, to see what an input does.
bool g_trace = false;

void Trace(const char* what, int c) {
  if (g_trace) std::fprintf(stderr, "%s %d count %u\n", what, c, Link.ReceivedCount);
}

bool IsHeaderResult(int c) {
  return (c >= RX_NOCARRIER && c <= 255) || c == GOT_CAN || (c >= GOT_CRCE && c <= GOT_CRCW);
}

bool IsSubpacketResult(int c) {
  return (c >= RX_NOCARRIER && c <= RX_ERROR) || c == kCan || (c >= GOT_CRCE && c <= GOT_CRCW);
}

bool StartsSubpackets(int type) {
  return type == DATA || type == kFile || type == SINIT || type == COMMAND;
}

void ReadFrames(bool in_data) {
  // Exactly the size every caller provides, so a byte beyond it is caught.
  std::vector<uint8_t> buffer(kMaxSubpacket);
  uint8_t header[4];
  for (int frames = 0; frames < kMaxFrames; ++frames) {
    if (!in_data) {
      const int c = GetHeader(header);
      Trace("header", c);
      fuzz::Check(IsHeaderResult(c), "GetHeader result");
      if (c == RX_TIMEOUT || c == RX_NOCARRIER) return;
      if (c >= 0) fuzz::Check(Link.ReceivedPosition == HeaderToNumber(header), "position");
      in_data = c >= 0 && StartsSubpackets(c);
      continue;
    }
    const int r = GetSubpacket(buffer.data(), kMaxSubpacket);
    Trace("subpacket", r);
    fuzz::Check(IsSubpacketResult(r), "GetSubpacket result");
    fuzz::Check(Link.ReceivedCount <= kMaxSubpacket, "received count");
    if (r == RX_TIMEOUT || r == RX_NOCARRIER) return;
    if (r == GOT_CRCW && Link.ReceivedCount <= kMaxFileInformation) {
      ParseFileInformation(buffer.data(), Link.ReceivedCount);
    }
    in_data = r == GOT_CRCG || r == GOT_CRCQ;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("TRLOG");
  g_trace = std::getenv("TARVEX_FUZZ_TRACE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t rate = kRates[data[0] & 3];
  const bool in_data = (data[0] & 4) != 0;
  fuzz::FuzzPort port = fuzz::OpenFuzzPort(rate, kRing);
  if (data[0] & 8) {
    size_t i = 1;
    while (i + 2 <= size) {
      const size_t n = std::min<size_t>(data[i], size - i - 2);
      const uint64_t pause_us = uint64_t{data[i + 1]} * kPauseStepUs;
      fuzz::ScheduleBytes(pause_us, std::string(reinterpret_cast<const char*>(data + i + 2), n));
      i += 2 + n;
    }
  } else {
    fuzz::ScheduleBytes(0, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  }
  if (data[0] & 16) fuzz::KeepLineUp();
  fuzz::HaltReturns();
  try {
    ReadFrames(in_data);
  } catch (const fuzz::Halted& halted) {
    Trace("halted", halted.code);
    fuzz::Check(halted.code == 1, "a fatal abort ends with error level 1");
  }
  fuzz::CloseFuzzPort(port);
  return 0;
}
