// The link state of the transfer in progress: one set for the whole
// program, kept by the protocol's link layer, its line rate read by the
// transfer log.
#pragma once
#include <cstdint>

struct LinkStateRecord {
  uint16_t Port = 0;
  int32_t LineRate = 0;
  uint16_t LinkTimeout = 180;
  int ReceivedType = 0;
  uint8_t ReceivedHeader[4] = {0, 0, 0, 0};
  uint32_t ReceivedPosition = 0;
  uint8_t OutgoingHeader[4] = {0, 0, 0, 0};
  uint16_t ReceivedCount = 0;
  uint8_t AttentionBuffer[4097] = {};
  uint16_t DataPhase = 0;
  // Our receiver has asked for a position again in this file: each request
  // may set off a copy of the old stream, which the header hunt takes as
  // stale until the next file begins.
  bool RewindAsked = false;
};
extern LinkStateRecord Link;

// Tests: the link state as at program start.
void ResetLinkState();
