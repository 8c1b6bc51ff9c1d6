// Run-mode detection and the transfer parameters.
#include <cctype>

#include "control/command_line.h"
#include "platform/dos.h"
#include "screen/boxes.h"
#include "state/run_values.h"

namespace {

const std::string kSetupErrorTitle = " Tarvex Setup Error ";
const std::string kSetupErrorMessage =
    " Only SETUP Found!, Use Tarvex SETUPn Where n is the Comm_Port Number ";
const std::string kConnectErrorTitle = " Connect Rate Error ";
const std::string kConnectErrorMessage =
    " -C Parameter NOT found, in Locked mode Tarvex needs the connect rate. ";
const std::string kRateErrorTitle = " Baud Rate Error ";
constexpr int32_t kHighestRate = 115200;

}  // namespace

// Takes at most six characters of parameter 1: "SETUP2" gives port digit 2, and "SETUP12" gives 1.
// A mixed spelling such as "Setup" is not setup mode and goes on to PortParam.
void DetectRunMode() {
  const std::string first = platform::ParamStr(1).substr(0, 6);
  const std::string word = first.substr(0, 5);
  if (word == "SETUP" || word == "setup") {
    Run.SetupMode = true;
    Run.PortDigit = first.substr(5);
  }
  if (Run.SetupMode && Run.PortDigit.empty()) FatalBox(kSetupErrorMessage, kSetupErrorTitle);
  if (!Run.SetupMode) Run.PortDigit = PortParam();
}

void EvaluateTransferParameters(const std::string& lck_text) {
  const std::string first = platform::ParamStr(1);
  // A missing parameter 1 becomes a blank, which leaves TransmitMode false and so selects
  // receiving.
  const char c = first.empty() ? ' ' : first[0];
  Run.TransmitMode = (c == 'S' || c == 's');
  Run.ModeLetter = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  Run.PortNumber = static_cast<int16_t>(TextToNumber(PortParam()));

  // The text is compared, not its number: anything but "0" locks the rate. The rate then comes
  // from the LCK text, and the connect text must come from ConnectParam, as -B is not read.
  if (lck_text != "0") {
    Run.Locked = true;
    Run.TransferRate = TextToNumber(lck_text);
  } else {
    // The rate is kept whole: 115200 must not wrap to 49664 in 16 bits.
    Run.Locked = false;
    Run.TransferRate = TextToNumber(BaudParam());
    Run.ConnectText = BaudParam();
  }
  if (Run.Locked) Run.ConnectText = ConnectParam();
  if (Run.Locked && Run.ConnectText == "0") FatalBox(kConnectErrorMessage, kConnectErrorTitle);

  Run.FileParameter = platform::ParamStr(4);

  // This case comes first because it can name the -B option; the check after it is then reached by
  // locked rates only. 115200 itself passes both.
  if (Run.TransferRate > kHighestRate && !Run.Locked) {
    FatalBox(" -B" + BaudParam() + " is above 115200, the highest rate the UART takes ",
             kRateErrorTitle);
  }
  if (Run.TransferRate > kHighestRate) {
    ShowErrorLevel(false, "1");
    platform::Halt(1);
  }
  // Set in both modes; when receiving, ApplyDownloadPath may still replace it.
  Run.ReceiveDirectory = DirectoryPart(Run.FileParameter);
}
