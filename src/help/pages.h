// T_HELP's five pages: their texts, and drawing one page with its prompt bar.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A stretch of one line in one colour (on blue).
struct HelpRun {
  uint8_t colour = 15;
  std::string text;  // code page 437
};
using HelpLine = std::vector<HelpRun>;  // empty: an empty line

struct HelpPage {
  std::string header;
  std::vector<HelpLine> lines;
  bool detection_window = false;  // the multitasker result over rows 1 to 5
  bool last = false;              // the exit prompt instead of "next page"
};

constexpr int kHelpPageCount = 5;
const std::vector<HelpPage>& HelpPages();
// The header of the frame the start-up flashes before the first page.
extern const std::string kHelpTitleHeader;
extern const std::string kDetectionHeader;
extern const std::string kNextPagePrompt;
extern const std::string kExitPrompt;

// Draws the page into the blue window of rows 1 to 24 (already cleared), its
// frame, and the prompt bar on row 25.
void DrawHelpPage(const HelpPage& page);
// Draws the page, waits for Enter and, unless it is the last, clears the
// screen for the next one.
void ShowHelpPage(const HelpPage& page);
// Reads keys until Enter; every other key, extended ones too, is dropped.
void WaitForEnter();
