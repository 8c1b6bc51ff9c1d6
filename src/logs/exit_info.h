// EXITCODE.INF: a block of diagnostic values appended at the end of every
// run that was given a port option.
#pragma once
#include <cstdint>
#include <string>

// Installs the exit-information step in the exit chain (after the driver's,
// so that it runs before it and hands over to it when done).
void InstallExitInfo();
void WriteExitInfo();

// The helpers that write the block, each opening and closing the file.
void WriteHexWord(uint16_t value, const std::string& file_name);
void WriteWordLine(const std::string& label, uint16_t value, const std::string& file_name);
void WritePointerLine(const std::string& label, const void* pointer, const std::string& file_name);
// Four upper-case hex digits, most significant first.
std::string HexWord(uint16_t value);
// The switch of TARVEXn.CTL: its "EXITC=" value, "" when absent.
std::string ReadExitSwitch(const std::string& control_file_name);
