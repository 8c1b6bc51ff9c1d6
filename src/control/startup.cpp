// Module start-up and StartUp: from the blank screen to an open,
// programmed port and the drawn transfer screen.
#include "control/startup.h"

#include "config/port_settings.h"
#include "config/setup.h"
#include "control/command_line.h"
#include "control/connection.h"
#include "logs/exit_info.h"
#include "logs/transfer_log.h"
#include "platform/dos.h"
#include "platform/line_binding.h"
#include "platform/video.h"
#include "screen/boxes.h"
#include "screen/scr.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "state/run_values.h"

namespace {

const std::string kProgramMissingMessage =
    "  -) TARVEX.EXE (- NOT found in the TSE Environment!  ";
const std::string kPortNotFoundMessage = "Tarvex: Communication Port NOT found !";
const std::string kLineErrorTitle = " Host Line Error ";
const std::string kSetupTitle = " Tarvex Setup ";
constexpr int kLowestRate = 75;
constexpr uint8_t kNoParity = 0;
constexpr uint16_t kFlowOnRts = 2;
constexpr uint16_t kReadyOnCts = 16;

const RunValuesRecord kDefaults;

// A configuration file without the key gives an empty text; it is taken
// like "N", the port's default, since 0 is no usable address or line.
bool Overrides(const std::string& text) { return !text.empty() && text != "N"; }

void FillPortTable() {
  for (int i = 1; i <= 8; ++i) {
    Run.DefaultBase[i] = kDefaults.DefaultBase[i];
    Run.DefaultIrq[i] = kDefaults.DefaultIrq[i];
  }
  const int n = Run.PortNumber;
  if (n < 1 || n > 8) return;
  if (Overrides(PortSettings.BaseAddressText)) {
    Run.DefaultBase[n] = static_cast<uint16_t>(TextToNumber(PortSettings.BaseAddressText));
  }
  if (Overrides(PortSettings.IrqLineText)) {
    Run.DefaultIrq[n] = static_cast<uint16_t>(TextToNumber(PortSettings.IrqLineText));
  }
}

// A wait for a caller is announced on the bottom line when the screen is a
// terminal; otherwise the platform writes it on stderr. A telnet peer
// turning binary mode off during the run is told here too, from inside
// whatever the program was doing: straight into screen memory, leaving the
// cursor and colours alone.
void ShowLineNotice(const std::string& text) {
  constexpr uint8_t kBlackOnGrey = 0x70;
  std::string line(1, ' ');
  line.append(text, 0, 77);
  line.resize(79, ' ');
  ScrPut(line, 25, 1, kBlackOnGrey);
  platform::VideoRefresh(true);
}

// The host line behind the port's UART, before the driver looks for it.
void BindLine(uint16_t base, uint16_t irq) {
  std::string error;
  platform::LineNotice notice;
  if (platform::VideoHasTerminal()) notice = ShowLineNotice;
  if (!platform::BindLinesFromEnvironment(error, base, notice, irq)) {
    std::string message(1, ' ');
    message += error;
    FatalBox(message, kLineErrorTitle);
  }
}

void OpenPort() {
  Run.PortHandle = 0;
  const int n = Run.PortNumber;
  if (n >= 1 && n <= 8) {
    BindLine(Run.DefaultBase[n], Run.DefaultIrq[n]);
    uint16_t handle = 0;
    PortOpen(Run.DefaultBase[n], Run.DefaultIrq[n], PortSettings.ReceiveBufferSize, handle);
    Run.PortHandle = handle;
  }
}

// A port that cannot be opened is a failure the caller must see.
[[noreturn]] void PortNotFound() {
  FatalBox(kPortNotFoundMessage, " Communication Port COM" + Run.PortDigit + " ");
}

void ProgramPort() {
  const uint16_t h = Run.PortHandle;
  PortSetLine(h, static_cast<uint32_t>(Run.TransferRate), kNoParity, 1, 8);
  PortLowerDTR(h, false);
  PortLowerRTS(h, false);
  PortSetFlowBits(h, kFlowOnRts);
  PortSetReadyMask(h, kReadyOnCts);
}

}  // namespace

void ModuleStartUp() {
  platform::VideoStart();
  PortInit();
  InstallExitInfo();
}

void StartUp() {
  // The image kept for the end of the run is a blank screen.
  ScrSetColor(15);
  ScrSetBackground(0);
  ScrCursorHidden();
  ScrClear();
  SaveScreen();
  DetectRunMode();
  // Until the port has a configuration file: the setup writes one.
  for (;;) {
    if (Run.SetupMode) SearchScreen();
    if (Run.PortDigit.empty()) ShowHelpScreen();
    if (Run.SetupMode) RunSetup(Run.PortDigit, ConfigFileName);
    ScrSetColor(15);
    ScrSetBackground(0);
    ScrClear();
    const HomeChoice home = LocateHome(Run.PortDigit);
    HomeDirectory = home.directory;
    ConfigFileName = MakeConfigFileName(HomeDirectory, Run.PortDigit);
    // The installed program is executable and need not be writable; a
    // user's own home holds only the user's files.
    if (!home.user_config && !ProgramFileFound(HomeDirectory)) {
      FatalBox(kProgramMissingMessage, "");
    }
    // A port without a configuration file gets one first.
    if (ConfigFilePresent(ConfigFileName)) break;
    // Nobody can answer the setup without a terminal: defaults written for
    // a caller that expects a transfer would end with a false success.
    if (!platform::VideoHasTerminal()) {
      FatalBox(" TARVEX" + Run.PortDigit + ".PRM not found: run tarvex SETUP" + Run.PortDigit +
                   " first ",
               kSetupTitle);
    }
    Run.SetupMode = true;
    Run.SetupForTransfer = true;
  }
  ReadPortSettings();
  BiosScreenWrites = PortSettings.BiosScreenWrites;
  ScrClear();
  StartTransferLog();
  // The LCK rate of the settings decides how the rate options are read.
  EvaluateTransferParameters(PortSettings.LckText);
  if (Run.PortNumber > 8) FatalExit();
  FillPortTable();
  OpenPort();
  // No usable rate given: the port's own is shown and used.
  if (Run.TransferRate < kLowestRate) {
    Run.TransferRate = static_cast<int32_t>(PortGetRate(Run.PortHandle));
  }
  if (Run.PortHandle == 0) PortNotFound();
  ProgramPort();
  PortSettings.FifoShown = PortSettings.UfbText == "1";
  // The version line goes to the remote before the transfer screen is up.
  CheckConfigVersion(Run.PortHandle);
  const std::string mode_line = DrawTransferScreenBars();
  ShowExtraInformation(mode_line);
  DrawStatusWindow();
}
