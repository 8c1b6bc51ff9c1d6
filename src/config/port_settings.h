// The home directory and the port configuration file TARVEXn.PRM.
#pragma once
#include <cstdint>
#include <string>

struct PortSettingsRecord {
  uint16_t ReceiveBufferSize = 0;
  std::string LckText;
  std::string UfbText;
  bool FifoShown = false;
  std::string BiosText;
  bool BiosScreenWrites = false;
  std::string DtrOffText;
  bool DropDtrAtEnd = false;
  std::string DosVerText;
  std::string HeaderRetryText;
  int16_t HeaderRetries = 10;
  std::string BbsStartMode;
  std::string ConfigVersion;
  std::string ThroughputText;
  char ThroughputUnit = 'E';
  std::string IrqLineText;
  std::string BaseAddressText;
  std::string RbuffText;
};

extern PortSettingsRecord PortSettings;
extern std::string HomeDirectory;   // ends with '/'
extern std::string ConfigFileName;  // HomeDirectory + "TARVEX" + digit + ".PRM"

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

// Tests: the settings of program start, no home directory, no file name.
void ResetPortSettings();
