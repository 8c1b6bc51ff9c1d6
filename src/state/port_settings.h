// The port configuration of the run: read from TARVEXn.PRM by the
// configuration, read by the serial set-up, the protocol, the screen and
// the logs.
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

// Tests: the settings of program start, no home directory, no file name.
void ResetPortSettings();
