/*
 * Fetches the port digit and the -B text for callers that cannot go on without them: an option
 * that yields nothing clears the screen and ends the run in an error box, so a returned text needs
 * no check for absence.
 */
#include "control/command_line.h"

#include "screen/boxes.h"
#include "screen/scr.h"

namespace {

const std::string kParameterErrorTitle = " -P Parameter Error ";
const std::string kPortMissingMessage = " -P Parameter not found, -Px = Port, Example -P4=COM4 ";
const std::string kBaudMissingMessage =
    " -B Parameter not found, -Bnnnnnn = Baudrate, Example -B2400=2400 Baud ";

}  // namespace

std::string PortParam() {
  if (const std::optional<std::string> digit = PortOption()) return *digit;
  ScrClear();
  InternalErrorBox(kPortMissingMessage, kParameterErrorTitle);
}

std::string BaudParam() {
  if (const std::optional<std::string> rate = BaudOption()) return *rate;
  ScrClear();
  InternalErrorBox(kBaudMissingMessage, kParameterErrorTitle);
}
