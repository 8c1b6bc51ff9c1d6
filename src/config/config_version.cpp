// The format version of TARVEXn.PRM, and the notice that tells the local
// and the remote user that the file was not written by this setup.
#include <string>

#include "config/port_settings.h"
#include "platform/bios.h"
#include "platform/cp437.h"
#include "screen/boxes.h"
#include "screen/scr.h"
#include "serial/port.h"

namespace {

const std::string kConfigVersion = "TV100493";
constexpr uint32_t kLineEndDelayMs = 220;
constexpr uint32_t kAfterCancelMs = 8000;
constexpr uint32_t kAfterNoticeMs = 5000;
constexpr int kCancelBytes = 13;
constexpr char kCan = 0x18;

const std::string kBlankLine(67, ' ');
const std::string kFrameLeft = Cp(" ░▓▓▓▓▓▓░ ");
const std::string kFrameRight = Cp(" ░▓▓▓▓▓▓░");

const std::string kWrongFileLine =
    kFrameLeft + "Wrong configuration file version of TARVEXX.PRM!" + kFrameRight;
const std::string kNoSetupLine =
    Cp(" ░▓▓▓▓▓▓░ The User of ") + "\"Tarvex\"" + Cp(" has NOT USED Tarvex Setup!  ░▓▓▓▓▓▓░");
const std::string kNoWorkLine =
    Cp(" ░▓▓▓▓▓▓░ Therefore Tarvex will NOT work, Return to DOS!   ░▓▓▓▓▓▓░");

const std::string kOldVersionTitle = " Old Tarvexx.prm Version ";
const std::string kOldVersionMessage = std::string("              Wrong ") + "\"TARVEXX.PRM\"" +
                                       " File, Use " + "\"TARVEX SETUP\"" + "  ";

}  // namespace

void SendLineToRemote(uint16_t port, const std::string& text) {
  if (!PortCarrier(port)) return;
  for (char c : text) PortWriteByte(port, static_cast<uint8_t>(c));
  platform::DelayMs(kLineEndDelayMs);
  PortWriteByte(port, 0x0A);
  PortWriteByte(port, 0x0D);
}

void CheckConfigVersion(uint16_t port) {
  if (PortSettings.ConfigVersion.substr(0, kConfigVersion.size()) == kConfigVersion) return;
  const std::string notice[] = {kBlankLine, kWrongFileLine, kNoSetupLine, kNoWorkLine, kBlankLine};
  ScrSetColor(15);
  ScrSetBackground(0);
  for (const std::string& line : notice) ScrWriteLine(line);
  // Stops a transfer program that may be running on the other side.
  SendLineToRemote(port, std::string(kCancelBytes, kCan) + '\0');
  platform::DelayMs(kAfterCancelMs);
  for (const std::string& line : notice) SendLineToRemote(port, line);
  PortClose(port);
  platform::DelayMs(kAfterNoticeMs);
  FatalBox(kOldVersionMessage, kOldVersionTitle);
}
