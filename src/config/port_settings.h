// The home directory and the port configuration file TARVEXn.PRM: finding
// them and reading them into the port settings.
#pragma once
#include <cstdint>
#include <string>

#include "state/port_settings.h"

// The program file that marks the home directory: the executable "tarvex".
inline const std::string kProgramFileName = "tarvex";
// True when directory (ending in '/') holds the program file and it may be run.
bool ProgramFileFound(const std::string& directory);

std::string FindHomeDirectory();
std::string SearchPathForProgram();
std::string MakeConfigFileName(const std::string& home, const std::string& port_digit);
void ReadPortSettings();
std::string ReadDownloadPath();
void SendLineToRemote(uint16_t port, const std::string& text);
void CheckConfigVersion(uint16_t port);

