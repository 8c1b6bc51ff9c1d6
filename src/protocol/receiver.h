// Receiving a batch.
#pragma once
#include <cstdint>
#include <string>

#include "state/transfer_status.h"

void RunReceiver(const std::string& download_path, int32_t speed, uint16_t port,
                 DisplayCallback on_file, DisplayCallback on_progress, bool& ok);
// 0 when the batch ended normally, otherwise a failure code.
int ReceiveFileLoop();
// EOF: file complete; SKIP: file skipped; -1: file failed.
int ReceiveFile();
