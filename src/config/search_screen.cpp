// The first stage of the setup: what was found in the home directory, and
// the user's go-ahead.
#include <string>
#include <string_view>

#include "config/port_settings.h"
#include "config/setup.h"
#include "platform/cp437.h"
#include "screen/boxes.h"
#include "screen/scr.h"
#include "state/run_values.h"
#include "state/text_helpers.h"

namespace {

// 56 characters, then the ten shade cells of the progress line.
constexpr std::string_view kSearchPrompt =
    "  Searching the home directory for the Tarvex files ... ";
static_assert(kSearchPrompt.size() == 56);
constexpr int kSearchRow = 23;
constexpr int kProgressColumn = 56;
constexpr int kProgressSteps = 10;
constexpr uint32_t kProgressStepMs = 500;

const std::string kProceedPrompt = "  Based on the results above, do you want proceed <Y/n) >";

std::string FoundLine(const std::string& name_and_dots, bool found) {
  return name_and_dots + (found ? " OK ..... Found, EXIST!" : " NOT .... Found!");
}

}  // namespace

void SearchScreen() {
  TitleBar(false, false);
  ScrGoto(1, kSearchRow);
  ScrWrite(std::string(kSearchPrompt));
  ScrSetColor(14);
  ScrWrite(std::string(kProgressSteps, Cp("░")[0]));
  ScrSetColor(7);
  for (int i = 1; i <= kProgressSteps; ++i) {
    ScrDelay(kProgressStepMs);
    ScrGoto(kProgressColumn + i, kSearchRow);
    ScrWrite(Cp("▓"));
  }

  ScrClear();
  const HomeChoice home = LocateHome(Run.PortDigit);
  HomeDirectory = home.directory;
  ConfigFileName = MakeConfigFileName(HomeDirectory, Run.PortDigit);

  TitleBar(true, false);
  ScrSetBackground(9);
  ScrFrame(3, 6, 72, 18, 0x0B, 0x0F, " Result from search ");
  for (int row = 7; row <= 17; ++row) {
    ScrGoto(4, row);
    ScrWrite(std::string(68, ' '));
  }
  ScrGoto(4, 8);
  ScrSetColor(15);
  ScrWrite("  TSE Environment Found, TSE=" + HomeDirectory);
  ScrWriteLine();
  ScrGoto(4, 11);
  ScrWrite(FoundLine("  TARVEX" + Run.PortDigit + ".PRM ....", ConfigFilePresent(ConfigFileName)));
  ScrGoto(4, 12);
  // A user's own home was chosen because the program was found elsewhere.
  ScrWrite(FoundLine("  TARVEX.EXE .....", home.user_config || ProgramFileFound(HomeDirectory)));
  ScrGoto(4, 13);
  ScrWrite(FoundLine("  TCR.EXE ........", FileExists(HomeDirectory + "TCR.EXE")));
  ScrGoto(4, 16);
  ScrWrite(kProceedPrompt);
  const std::string answer = ReadAnswer();
  if (answer == "N" || answer == "n") AbortSetup();
  ScrSetBackground(0);
}
