// What the fuzz targets share: a Halt that returns to the harness, a fresh
// emulated PC with an open port, and scratch files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/line_pair.h"

namespace fuzz {

// Thrown by the exit handler that HaltReturns installs: the program ended
// with this exit code. An exception rather than a long jump, so that the
// frames between the harness and Halt give back what they hold.
struct Halted {
  int code;
};
// The next platform::Halt throws Halted instead of ending the process.
void HaltReturns();

// A fresh machine under the virtual clock: a 16550A at COM1 with the
// in-process line pair behind it, the port opened, programmed and made the
// link's port, the status window as the current window. The far end drains
// what the program sends and injects the scheduled bytes when their time
// comes; once every byte has been taken and the UART has had time to hand
// it on, it cuts the line (unless told to keep it), so readers end with
// RX_NOCARRIER instead of waiting out their time-outs.
struct FuzzPort {
  uint16_t handle = 0;
  platform::PairLine* far = nullptr;
};
FuzzPort OpenFuzzPort(uint32_t rate, uint16_t ring_size);
// Bytes for the program after a pause (virtual microseconds after the
// previous chunk was injected).
void ScheduleBytes(uint64_t pause_us, const std::string& bytes);
void KeepLineUp();  // no cut at the end: the readers' time-outs end the run
// The same machine with the UART at COM1 (IRQ 4) attached but no port
// opened: the harness opens what it likes. Returns the far end.
platform::PairLine* StartMachine();
void CloseFuzzPort(FuzzPort& port);  // closes the port if still open, detaches the UART

// A directory of its own under TMPDIR (ending in '/'), removed with its
// contents when the process ends normally.
std::string ScratchDir(const std::string& tag);
void WriteFile(const std::string& path, const uint8_t* data, size_t size);
void RemoveTree(const std::string& path);       // the contents, keeps the directory
size_t CountEntries(const std::string& directory);  // entries but . and ..

// Ends the run as a finding when the condition fails.
void Check(bool ok, const char* what);

}  // namespace fuzz
