// Receiving a batch.
#pragma once
#include <cstdint>
#include <string>

#include "protocol/transfer_status.h"

void RunReceiver(const std::string& download_path, int32_t speed, uint16_t port,
                 DisplayCallback on_file, DisplayCallback on_progress, bool& ok);
