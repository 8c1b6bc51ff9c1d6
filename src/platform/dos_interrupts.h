// Software interrupts into DOS, the BIOS and the multiplex interrupt, with
// the registers in and out, and reads of real-mode memory. The host has none
// of these services: it answers as a plain DOS with nothing loaded would.
// Tests plug in their own answers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform {

struct Registers {
  uint16_t ax = 0;
  uint16_t bx = 0;
  uint16_t cx = 0;
  uint16_t dx = 0;
  uint16_t si = 0;
  uint16_t di = 0;
  uint16_t ds = 0;
  uint16_t es = 0;
  bool carry = false;
};

inline uint8_t LowByte(uint16_t word) { return static_cast<uint8_t>(word & 0xFF); }
inline uint8_t HighByte(uint16_t word) { return static_cast<uint8_t>(word >> 8); }
inline uint16_t SwapBytes(uint16_t word) {
  return static_cast<uint16_t>((word << 8) | (word >> 8));
}

// The DOS version the host reports through INT 21h AH=30h (major, minor).
constexpr uint8_t kHostDosMajor = 6;
constexpr uint8_t kHostDosMinor = 22;

// Issues INT number with the registers, which hold the answer afterwards.
void Intr(uint8_t number, Registers& registers);

// Copies count bytes from the real-mode address segment:offset (the linear
// address wraps at 1 MiB). The host has no real-mode memory: zeros.
void ReadRealMemory(uint16_t segment, uint16_t offset, uint8_t* bytes, size_t count);

// Tests: replace the answers; an empty function puts the host's back.
using InterruptService = std::function<void(uint8_t number, Registers& registers)>;
using RealMemoryReader =
    std::function<void(uint16_t segment, uint16_t offset, uint8_t* bytes, size_t count)>;
void SetInterruptService(InterruptService service);
void SetRealMemoryReader(RealMemoryReader reader);

}  // namespace platform
