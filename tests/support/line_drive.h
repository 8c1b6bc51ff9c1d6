// Driving host lines from a test in real time: moving bytes through a Line
// or a raw descriptor until a count arrives or a time limit passes.
#pragma once
#include <string>

#include "platform/line.h"

namespace line_test {

// Waits (poll on what the line asks for, 1 ms at most) and takes what
// arrives until want bytes have come or timeout_ms passed.
std::string ReceiveFor(platform::Line& line, size_t want, int timeout_ms);
// Hands all of data to the line and flushes; false when it would not take
// it all within timeout_ms.
bool TransmitAll(platform::Line& line, const std::string& data, int timeout_ms);
// Reads what the line gets until the carrier is seen lost; false on time-out.
bool WaitCarrierLoss(platform::Line& line, int timeout_ms, std::string* received = nullptr);

// Sends data through the line while reading what reaches fd, the far end
// of the line's host connection; returns what fd got.
std::string PumpLineToFd(platform::Line& line, const std::string& data, int fd, int timeout_ms);
// The other way: writes data to fd while the line receives; returns what
// the line got.
std::string PumpFdToLine(int fd, const std::string& data, platform::Line& line, int timeout_ms);

// Plain descriptors (the far end).
std::string ReadFd(int fd, size_t want, int timeout_ms);
bool WriteFd(int fd, const std::string& data, int timeout_ms);

// Every byte value, then a counting pattern up to n bytes.
std::string Pattern(size_t n, unsigned seed);

}  // namespace line_test
