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

// The home without TSE: the directory on the search path that holds the
// program, when it holds the port's configuration file; else the real
// program file's directory (links followed), when it holds that file or
// the user may write there; else the user's own configuration directory
// (user_config true), made when missing. Ends the run when there is none.
struct HomeChoice {
  std::string directory;  // ending in '/'
  bool user_config = false;
};
HomeChoice LocateHome(const std::string& port_digit);
std::string FindHomeDirectory(const std::string& port_digit);
// The directory on the search path that holds the program, no link
// followed and no trailing '/', or "*".
std::string SearchPathForProgram();
// A configuration file counts when the user may read it: a shared install's
// belongs to root.
bool ConfigFilePresent(const std::string& name);
std::string MakeConfigFileName(const std::string& home, const std::string& port_digit);
void ReadPortSettings();
std::string ReadDownloadPath();
void SendLineToRemote(uint16_t port, const std::string& text);
void CheckConfigVersion(uint16_t port);

