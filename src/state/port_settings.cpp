#include "state/port_settings.h"

PortSettingsRecord PortSettings;
std::string HomeDirectory;
std::string ConfigFileName;

void ResetPortSettings() {
  PortSettings = PortSettingsRecord{};
  HomeDirectory.clear();
  ConfigFileName.clear();
}
