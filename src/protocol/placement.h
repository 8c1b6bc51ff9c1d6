// Where a received file goes: the offer is read, the disk space checked, the
// file created, resumed or declined; good subpackets are written with the
// remote held off; the sender's time is stamped on the file at the end.
#pragma once
#include <string>

// 0: open and positioned, data may come; SKIP: declined (answered with SKIP);
// -1: error, the batch fails.
int OpenReceiveFile();
// 0 or -1 (disk write error). Advances the position and resets the retries.
int WriteReceivedBlock();
// Closes the receive file; one that was created or resumed for this
// transfer gets the announced time first, whether it completed or not.
void CloseReceivedFile();

// A received name that may be stored in the download directory.
bool StorableName(const std::string& name);

constexpr int kDiskReserve = 10240;
