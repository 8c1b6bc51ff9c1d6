// The port's configuration file TARVEX1.PRM as every reader takes it: the
// settings pass, the download-path pass, the sender's block size and the
// disk-buffer switch; then what start-up does with the values: the
// transfer parameters from LCK, the port table from BASE_ADDRESS and
// IRQ_LINE, and the port opened with the RBUFF ring and programmed.
//
// The fuzz bytes are the whole file. Each field is compared with a reading
// of its own, made here from the file's rules (key at column 1, the first
// 80 characters, "#" comments, fixed value columns, the last line winning).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/port_settings.h"
#include "control/command_line.h"
#include "fuzz_support.h"
#include "platform/dos.h"
#include "protocol/fileio.h"
#include "protocol/send_data.h"
#include "serial/port.h"
#include "state/run_values.h"

namespace {

std::string g_dir;

struct Field {
  const char* key;
  size_t last_column;
  std::string PortSettingsRecord::*field;
};

const Field kFields[] = {
    {"RBUFF=", 80, &PortSettingsRecord::RbuffText},
    {"LCK=", 10, &PortSettingsRecord::LckText},
    {"UFB=", 7, &PortSettingsRecord::UfbText},
    {"BIOS=", 10, &PortSettingsRecord::BiosText},
    {"DTR_OFF=", 9, &PortSettingsRecord::DtrOffText},
    {"DOS_VER=", 9, &PortSettingsRecord::DosVerText},
    {"HEADER_RETRY_COUNTER=", 23, &PortSettingsRecord::HeaderRetryText},
    {"USE_BBS_START_MODE=", 22, &PortSettingsRecord::BbsStartMode},
    {"CTL_VERSION=", 20, &PortSettingsRecord::ConfigVersion},
    {"CALC_THROUGHPUT=", 17, &PortSettingsRecord::ThroughputText},
    {"IRQ_LINE=", 10, &PortSettingsRecord::IrqLineText},
    {"BASE_ADDRESS=", 17, &PortSettingsRecord::BaseAddressText},
};

// Lines ended by LF or CR LF; a last line of only the DOS end-of-file mark
// is none.
std::vector<std::string> Lines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (end == std::string::npos && line == "\x1A") break;
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The last value of key among lines cut to width, "" when there is none.
std::string LastValue(const std::vector<std::string>& lines, size_t width, const std::string& key,
                      size_t value_length) {
  std::string value;
  for (std::string line : lines) {
    line.resize(std::min(line.size(), width));
    if (!line.empty() && line[0] == '#') continue;
    if (line.rfind(key, 0) == 0) value = line.substr(key.size(), value_length);
  }
  return value;
}

void CheckSettings(const std::vector<std::string>& lines) {
  for (const Field& f : kFields) {
    const std::string key = f.key;
    const std::string expected = LastValue(lines, 80, key, f.last_column - key.size());
    fuzz::Check(PortSettings.*f.field == expected, f.key);
  }
  const PortSettingsRecord& s = PortSettings;
  fuzz::Check(s.HeaderRetries != 0 && s.HeaderRetries <= 99, "HeaderRetries");
  const int16_t retries = static_cast<int16_t>(TextToNumber(s.HeaderRetryText) & 0xFFFF);
  if (retries != 0 && retries <= 99) fuzz::Check(s.HeaderRetries == retries, "HeaderRetries value");
  fuzz::Check(s.BiosScreenWrites == (s.BiosText == "TRUE"), "BIOS");
  fuzz::Check(s.DropDtrAtEnd == (s.DtrOffText == "1"), "DTR_OFF");
  const char unit = (s.ThroughputText == "C" || s.ThroughputText == "B") ? s.ThroughputText[0] : 'E';
  fuzz::Check(s.ThroughputUnit == unit, "CALC_THROUGHPUT");
  const uint32_t ring =
      (s.RbuffText == "0" ? 4096u : static_cast<uint32_t>(TextToNumber(s.RbuffText) & 0xFFFF)) + 30;
  fuzz::Check(s.ReceiveBufferSize == std::min<uint32_t>(ring, 0xFFFF), "RBUFF");

  fuzz::Check(ReadDownloadPath() == LastValue(lines, 80, "DOWNLOAD_PATH=", 66), "DOWNLOAD_PATH");
  ResetSendData();
  const std::string block = LastValue(lines, 255, "USER_BLKSIZE_DEF=", 4);
  fuzz::Check(ReadBlockSizeSetting() == static_cast<int16_t>(TextToNumber(block)),
              "USER_BLKSIZE_DEF");
}

void CheckDiskBufferSwitch(const std::vector<std::string>& lines) {
  ResetFileAccess();
  TransferFile closed;  // the write fails; the first one reads the switch
  const uint8_t byte = 0;
  WriteBlock(closed, &byte, 1);
  fuzz::Check(DiskBufferSetting == LastValue(lines, 80, "TBDSK=", 1), "TBDSK");
  ResetFileAccess();
}

bool Overrides(const std::string& text) { return !text.empty() && text != "N"; }

// Start-up's steps 12 to 18 with the values read: the rate, the port
// table entry of COM1, the port opened with the configured ring and
// programmed. A fatal box on the way ends the run through Halt.
void StartPort() {
  ResetRunValues();
  platform::SetCommandLine({"tarvex", "S", "-P1", "-C2400", "A.ZIP"});
  EvaluateTransferParameters(PortSettings.LckText);
  uint16_t base = Run.DefaultBase[1];
  uint16_t irq = Run.DefaultIrq[1];
  if (Overrides(PortSettings.BaseAddressText))
    base = static_cast<uint16_t>(TextToNumber(PortSettings.BaseAddressText));
  if (Overrides(PortSettings.IrqLineText))
    irq = static_cast<uint16_t>(TextToNumber(PortSettings.IrqLineText));
  uint16_t handle = 0;
  PortOpen(base, irq, PortSettings.ReceiveBufferSize, handle);
  if (handle == 0) return;
  Run.PortHandle = handle;
  if (Run.TransferRate < 75) Run.TransferRate = static_cast<int32_t>(PortGetRate(handle));
  PortSetLine(handle, static_cast<uint32_t>(Run.TransferRate), 0, 1, 8);
  PortLowerDTR(handle, false);
  PortLowerRTS(handle, false);
  PortSetFlowBits(handle, 2);
  PortSetReadyMask(handle, 16);
  // IRQ line 0 is the polled port, without a ring.
  fuzz::Check((PortTable[handle].BufferSize > 0) == (irq != 0), "a ring exactly with an IRQ line");
  PortClose(handle);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fuzz::ScratchDir("config");
  unsetenv("TRLOG");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name = g_dir + "TARVEX1.PRM";
  fuzz::WriteFile(name, data, size);
  const std::vector<std::string> lines = Lines(data, size);
  fuzz::FuzzPort port;
  port.far = fuzz::StartMachine();
  ResetPortSettings();
  HomeDirectory = g_dir;
  ConfigFileName = name;
  ReadPortSettings();
  CheckSettings(lines);
  CheckDiskBufferSwitch(lines);
  fuzz::HaltReturns();
  try {
    StartPort();
  } catch (const fuzz::Halted& halted) {
    fuzz::Check(halted.code == 1, "a start-up error ends with error level 1");
  }
  fuzz::CloseFuzzPort(port);
  return 0;
}
