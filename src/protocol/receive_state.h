// What the receiver's phases share while a batch comes in: the download
// directory, the ready-phase header type, the file being placed and the
// receive data buffer with the last subpacket.
#pragma once
#include <cstdint>
#include <string>

#include "protocol/wire.h"
#include "state/transfer_status.h"

struct ReceiverStateRecord {
  std::string DownloadDirectory;  // ends with '/' unless empty
  uint8_t InitHeaderType = RINIT;
  uint8_t FileOption = 0;  // header byte 3 of the last FILE header
  DisplayCallback OnFile = nullptr;
  DisplayCallback OnProgress = nullptr;
  int32_t Position = 0;       // bytes of the current file on disk
  int32_t StartPosition = 0;  // where this transfer of the file began
  int16_t Retries = 10;
  std::string ReceiveName;  // as shown and stored
  std::string Path;         // where the file lives on disk
  uint32_t AnnouncedTime = 0;
  bool Opened = false;  // created or reopened for this transfer
  uint8_t DataBuffer[kMaxSubpacket + 1] = {};
};

extern ReceiverStateRecord Receiver;

void ResetReceiverState();  // tests

constexpr int16_t kReceiveRetries = 10;
