// Run values of program control, kept for the whole run: written at start-up,
// read by every subsystem.
#pragma once
#include <cstdint>
#include <string>

struct RunValuesRecord {
  bool SetupMode = false;
  // A transfer command whose port had no configuration file: the setup runs
  // in its place, and the transfer is still to be made.
  bool SetupForTransfer = false;
  std::string PortDigit;
  int16_t PortNumber = 0;
  bool TransmitMode = false;
  char ModeLetter = ' ';
  bool Locked = false;
  int32_t TransferRate = 0;
  std::string ConnectText;
  std::string FileParameter;
  std::string ReceiveDirectory;
  uint16_t PortHandle = 0;
  bool TransferOk = false;
  uint16_t DefaultBase[9] = {0, 0x3F8, 0x2F8, 0x3E8, 0x2E8, 0x2B8, 0x2B8, 0x2F8, 0x278};
  uint16_t DefaultIrq[9] = {0, 4, 3, 4, 3, 3, 2, 2, 2};
};

extern RunValuesRecord Run;

// Tests: the values of program start.
void ResetRunValues();
