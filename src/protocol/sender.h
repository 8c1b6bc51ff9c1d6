// Sending one file of a batch.
#pragma once
#include <cstdint>
#include <string>

#include "state/transfer_status.h"

constexpr uint16_t SendOk = 0;
constexpr uint16_t SendSkipped = 9;
constexpr uint16_t SendFailed = 104;  // failed after the offer: neither sent nor silent
constexpr uint16_t SendOpenFailed = 101;
constexpr uint16_t SendNoAnswer = 102;
constexpr uint16_t SendNoCarrier = 103;
constexpr uint16_t SendNoPort = 105;
// 2 GiB or more: sizes and positions travel in 32 signed bits, so the file is
// declined here and never offered; the batch goes on (the last file still
// closes it with FIN).
constexpr uint16_t SendTooLarge = 106;

void SendFile(const std::string& file_name, int32_t line_rate, bool is_last, uint16_t port,
              DisplayCallback on_file, DisplayCallback on_progress, uint16_t& result);

// The phases of one call, in the order SendFile runs them.
int AwaitReceiverInit();  // 0: the receiver is ready; -1: none
int OfferFile();          // 0 confirmed, SKIP skipped, -1 failed
void EndBatch();

// The link time-out in ticks for a line rate.
uint16_t SenderLinkTimeout(int32_t line_rate);
