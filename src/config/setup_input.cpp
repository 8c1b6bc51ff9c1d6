// The hint line and the answers of the setup, read as typed lines.
#include <string>

#include "config/setup.h"
#include "platform/dos.h"
#include "screen/boxes.h"
#include "screen/scr.h"

namespace {

constexpr size_t kMaxAnswer = 255;
constexpr int kHintRow = 24;
constexpr size_t kHintWidth = 79;
constexpr uint8_t kEnter = 13;
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kBackspace = 8;
constexpr uint8_t kDelete = 127;
constexpr uint8_t kCtrlC = 3;
constexpr int kColumns = 80;

const std::string kAbortMessage = "                     Setup Aborted on Users Request ";
const std::string kAbortTitle = " Tarvex Setup ";

void (*g_break_action)() = nullptr;

[[noreturn]] void BreakSetup() {
  if (g_break_action) g_break_action();
  AbortSetup();
}

// Moves the cursor one place back, to the end of the row above at column 1.
void CursorBack() {
  const int x = ScrWhereX();
  const int y = ScrWhereY();
  if (x > 1) {
    ScrGoto(x - 1, y);
  } else if (y > 1) {
    ScrGoto(kColumns, y - 1);
  }
}

}  // namespace

void SetSetupBreakAction(void (*action)()) { g_break_action = action; }

void AbortSetup() { FatalBox(kAbortMessage, kAbortTitle); }

void ShowHint(const std::string& text) {
  ScrWindow(1, 1, 80, 25);
  ScrGoto(1, kHintRow);
  ScrSetColor(14);
  ScrSetBackground(9);
  ScrWrite(text);
  if (text.size() <= kHintWidth - 1) ScrWrite(std::string(kHintWidth - text.size(), ' '));
  ScrWindow(1, 1, 80, 25);
  ScrSetColor(15);
  ScrSetBackground(0);
}

std::string ReadAnswer() {
  std::string answer;
  for (;;) {
    const uint16_t key = ScrReadKey();
    if (platform::InterruptRequested()) BreakSetup();
    const uint8_t ch = static_cast<uint8_t>(key & 0xFF);
    if (ch == kEnter || ch == kLineFeed) break;
    if (ch == kCtrlC) BreakSetup();
    if (ch == kBackspace || ch == kDelete) {
      if (!answer.empty()) {
        answer.pop_back();
        CursorBack();
        const int x = ScrWhereX();
        const int y = ScrWhereY();
        ScrWrite(" ");
        ScrGoto(x, y);
      }
      continue;
    }
    // Extended keys, ESC and other control keys are not part of an answer.
    if (ch < 32 || answer.size() >= kMaxAnswer) continue;
    answer += static_cast<char>(ch);
    ScrWrite(std::string(1, static_cast<char>(ch)));
  }
  ScrWriteLine();
  return answer;
}
