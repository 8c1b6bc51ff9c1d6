// Sending one file of a batch.
#pragma once
#include <cstdint>
#include <string>

#include "protocol/transfer_status.h"

constexpr uint16_t SendOk = 0;
constexpr uint16_t SendSkipped = 9;
constexpr uint16_t SendFailed = 104;  // failed after the offer: neither sent nor silent
constexpr uint16_t SendOpenFailed = 101;
constexpr uint16_t SendNoAnswer = 102;
constexpr uint16_t SendNoCarrier = 103;
constexpr uint16_t SendNoPort = 105;

void SendFile(const std::string& file_name, int32_t line_rate, bool is_last, uint16_t port,
              DisplayCallback on_file, DisplayCallback on_progress, uint16_t& result);
