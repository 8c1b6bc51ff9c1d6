#include <string>

#include "platform/bios.h"
#include "platform/dos.h"

namespace platform {
namespace {

constexpr uint8_t kColourText = 3;
constexpr uint8_t kMonoText = 7;

struct VideoModeState {
  bool known = false;
  uint8_t mode = kColourText;
};
VideoModeState g_mode;

// A terminal that says it has no colours plays the monochrome adapter.
uint8_t DetectMode() {
  std::string term = GetEnv("TERM");
  bool mono = term.find("mono") != std::string::npos ||
              (term.size() > 2 && term.compare(term.size() - 2, 2, "-m") == 0);
  return mono ? kMonoText : kColourText;
}

}  // namespace

uint8_t VideoMode() {
  if (!g_mode.known) {
    g_mode.mode = DetectMode();
    g_mode.known = true;
  }
  return g_mode.mode;
}

void SetVideoMode(uint8_t mode) {
  g_mode.mode = mode;
  g_mode.known = true;
}

}  // namespace platform
