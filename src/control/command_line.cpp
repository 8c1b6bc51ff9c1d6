#include "control/command_line.h"

#include "platform/dos.h"
#include "screen/boxes.h"
#include "screen/scr.h"

namespace {

const std::string kParameterErrorTitle = " -P Parameter Error ";
const std::string kPortMissingMessage = " -P Parameter not found, -Px = Port, Example -P4=COM4 ";
const std::string kBaudMissingMessage =
    " -B Parameter not found, -Bnnnnnn = Baudrate, Example -B2400=2400 Baud ";

// The value of an option "-x..." at parameter 3: characters 3 to 8, or
// false when the parameter is not that option.
bool RateOption(char lower, char upper, std::string& value) {
  const std::string word = platform::ParamStr(3).substr(0, 8);
  if (word.size() < 2 || word[0] != '-' || (word[1] != lower && word[1] != upper)) return false;
  value = word.substr(2);
  return true;
}

}  // namespace

std::string PortParam() {
  if (platform::ParamStr(1).empty()) return "";
  const std::string word = platform::ParamStr(2).substr(0, 3);
  if (word.size() >= 2 && word[0] == '-' && (word[1] == 'p' || word[1] == 'P')) {
    return word.substr(2);
  }
  ScrClear();
  InternalErrorBox(kPortMissingMessage, kParameterErrorTitle);
}

std::string ConnectParam() {
  if (platform::ParamStr(1).empty()) return "";
  std::string value;
  if (RateOption('c', 'C', value)) return value;
  return "0";
}

std::string BaudParam() {
  if (platform::ParamStr(1).empty()) return "";
  std::string value;
  if (RateOption('b', 'B', value)) return value;
  ScrClear();
  InternalErrorBox(kBaudMissingMessage, kParameterErrorTitle);
}
