#include "state/parameters.h"

#include "platform/dos.h"
#include "state/text_helpers.h"

namespace {

// The value of an option "-x..." at parameter 3: characters 3 to 8, or
// false when the parameter is not that option.
bool RateOption(char lower, char upper, std::string& value) {
  const std::string word = platform::ParamStr(3).substr(0, 8);
  if (word.size() < 2 || word[0] != '-' || (word[1] != lower && word[1] != upper)) return false;
  value = word.substr(2);
  return true;
}

}  // namespace

std::optional<std::string> PortOption() {
  if (platform::ParamStr(1).empty()) return "";
  const std::string word = platform::ParamStr(2).substr(0, 3);
  if (word.size() >= 2 && word[0] == '-' && (word[1] == 'p' || word[1] == 'P')) {
    return word.substr(2);
  }
  return std::nullopt;
}

std::optional<std::string> BaudOption() {
  if (platform::ParamStr(1).empty()) return "";
  std::string value;
  if (RateOption('b', 'B', value)) return value;
  return std::nullopt;
}

std::string ConnectParam() {
  if (platform::ParamStr(1).empty()) return "";
  std::string value;
  if (RateOption('c', 'C', value)) return value;
  return "0";
}

int32_t NominalRate(int32_t fallback) {
  const int32_t rate = TextToNumber(ConnectParam());
  return rate != 0 ? rate : fallback;
}
