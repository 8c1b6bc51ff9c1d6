// The record describing the file that is moving: written by the sender and
// the receiver, read by the display callbacks and the transfer log.
#pragma once
#include <cstdint>
#include <string>

struct TransferStatusRecord {
  std::string DisplayName;
  uint8_t FileState = 0;  // 0 new, 1 resumed, 2 not transferred
  int32_t TotalSize = 0;
  int32_t StartOffset = 0;
  int32_t DoneBytes = 0;
  uint16_t BadCount = 0;
  uint16_t BlockLength = 0;
  uint16_t EstimatedSeconds = 0;
  std::string CheckName;
  std::string StatusMessage;
  uint32_t StartTicks = 0;
  uint16_t ShownBadCount = 0;
  uint16_t ShownCps = 0;
};

extern TransferStatusRecord TransferStatus;

// Tests: no file moving.
void ResetTransferStatus();

// Display procedures without arguments; null means none.
using DisplayCallback = void (*)();
