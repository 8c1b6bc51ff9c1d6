// Reading TARVEXn.PRM: keys at column 1 in upper case, values as fixed
// column slices of the first 80 characters, the last occurrence winning.
#include "config/port_settings.h"

#include "platform/text_lines.h"
#include "state/text_helpers.h"

namespace {

constexpr size_t kLineWidth = 80;
constexpr uint16_t kDefaultRing = 4096;
constexpr uint16_t kRingReserve = 30;

struct KeyRule {
  const char* key;
  size_t last_column;  // the value runs from just after the '=' to this column
  std::string PortSettingsRecord::*field;
};

const KeyRule kKeys[] = {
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

const std::string kDownloadKey = "DOWNLOAD_PATH=";
constexpr size_t kDownloadLastColumn = 80;

// The value columns of key on line, or false when the line does not start with it.
bool KeyValue(const std::string& line, const std::string& key, size_t last_column,
              std::string& value) {
  if (line.compare(0, key.size(), key) != 0) return false;
  value = line.substr(key.size(), last_column - key.size());
  return true;
}

// Each line of the file as the reader sees it, cut to 80 characters, in
// order, comments left out; a line of any length costs no more.
template <typename Take>
void ForEachSettingLine(const Take& take) {
  platform::TextLines file;
  if (!file.Open(ConfigFileName, kLineWidth)) return;
  std::string line;
  while (file.Next(line)) {
    if (!line.empty() && line[0] == '#') continue;
    take(line);
  }
}

void DeriveValues(PortSettingsRecord& s) {
  int16_t retries = static_cast<int16_t>(TextToNumber(s.HeaderRetryText) & 0xFFFF);
  if (retries > 99 || retries == 0) retries = 10;
  s.HeaderRetries = retries;
  s.BiosScreenWrites = s.BiosText == "TRUE";
  s.DropDtrAtEnd = s.DtrOffText == "1";
  if (s.ThroughputText == "C" || s.ThroughputText == "B") {
    s.ThroughputUnit = s.ThroughputText[0];
  } else {
    s.ThroughputUnit = 'E';
  }
  uint32_t ring =
      s.RbuffText == "0" ? kDefaultRing : static_cast<uint32_t>(TextToNumber(s.RbuffText) & 0xFFFF);
  ring += kRingReserve;
  // A request near 64 KiB must not wrap round to a ring of a few bytes.
  s.ReceiveBufferSize = static_cast<uint16_t>(ring > 0xFFFF ? 0xFFFF : ring);
}

}  // namespace

void ReadPortSettings() {
  PortSettingsRecord s;
  ForEachSettingLine([&s](const std::string& line) {
    for (const KeyRule& rule : kKeys) {
      std::string value;
      if (KeyValue(line, rule.key, rule.last_column, value)) {
        s.*rule.field = value;
        break;
      }
    }
  });
  DeriveValues(s);
  PortSettings = s;
}

std::string ReadDownloadPath() {
  std::string path;
  ForEachSettingLine([&path](const std::string& line) {
    std::string value;
    if (KeyValue(line, kDownloadKey, kDownloadLastColumn, value)) path = value;
  });
  return path;
}
