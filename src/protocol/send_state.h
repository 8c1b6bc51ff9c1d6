// What the sender's phases share for the file being sent.
#pragma once
#include <cstdint>

#include "protocol/wire.h"
#include "state/transfer_status.h"

struct SenderStateRecord {
  int32_t SendPosition = 0;  // next byte to send; DATA, EOF and FIN carry it
  uint16_t RemoteBufferSize = 0;  // from the receiver's RINIT; 0 = no limit
  uint16_t FileInformationLength = 0;
  DisplayCallback OnFile = nullptr;
  DisplayCallback OnProgress = nullptr;
  uint8_t SendBuffer[kMaxSubpacket] = {};
};

extern SenderStateRecord Sender;

void ResetSenderState();  // tests

// The progress hook, when one is set.
void CallSenderOnProgress();
// True when a key is waiting and it is ESC; any other key is taken and dropped.
bool SenderEscapePressed();
