// T_HELP in a real terminal: tmux runs it in a pane of 80 x 25 and the test
// reads the pane back. Skipped when tmux is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/e2e.h"
#include "support/tmux_session.h"

namespace {

using e2e::ReadFile;

// Runs the real t_help program in a tmux pane and checks what a user would see. One shell command
// line records the terminal settings, runs the program, prints its exit code and records the
// settings again. Meanwhile the test waits for each page, sends keys and reads the pane back.
class Tmux : public tmux_test::TmuxSession {
 protected:
  Tmux() : TmuxSession("help", "/tmp/tarvex_help_tmux_XXXXXX") {}
  // env -i starts the shell with just these three variables, so the caller's environment cannot
  // change the result.
  std::string Shell() const override {
    return "'env -i PATH=/usr/bin:/bin TERM=xterm-256color HOME=" + dir + " sh'";
  }
};

TEST_F(Tmux, FivePagesOnlyEnterTurnsThemAndTheTerminalComesBack) {
  const std::string program = TARVEX_BINARY_DIR "/t_help";
  const std::string before = dir + "/stty_before";
  const std::string after = dir + "/stty_after";
  // The clear wipes the typed command, which itself contains EXIT= and BEFORE-MARKER and would
  // satisfy the searches below.
  Keys("'clear; echo BEFORE-MARKER; stty -a > " + before + "; " + program +
       "; echo EXIT=$?; stty -a > " + after + "' Enter");

  const char* headers[] = {"Tarvex Help Utility", "General Tarvex Help Window (1)",
                           "General Tarvex Help Window (2)",
                           "Tarvex Multitask Detection Window (3)",
                           "Tarvex Voice Chat MVQ Help Window (4)"};
  bool alternate = false;
  for (int page = 0; page < 5; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    ASSERT_TRUE(WaitFor(headers[page])) << Pane();
    std::string shown = Settled();
    std::string text = Pane();
    const char* prompt = page == 4 ? "Press [ Return ] to Exit" : "Press [ Return ] For next page";
    // Starting at size - 2 skips a final newline: in "a\nb\n" the search finds index 1 and yields
    // "b\n".
    std::string last_row = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_NE(last_row.find(prompt), std::string::npos) << text;
    if (page == 3) {
      EXPECT_NE(text.find("No Supported MultiTasker Detected"), std::string::npos);
    }
    if (page == 0) alternate = AlternateScreenOn();

    Keys("a");
    Keys("Escape");
    Keys("Up");
    Keys("F1");
    // An unchanged screen gives no event to wait for, so the program gets time to react wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Settled(), shown) << "a key other than Enter changed the page";
    Keys("Enter");
  }

  ASSERT_TRUE(WaitFor("EXIT=")) << Pane();
  std::string end = Pane();
  EXPECT_NE(end.find("EXIT=0"), std::string::npos) << end;
  EXPECT_NE(end.find("Tarvex: DOS Error Level = 0"), std::string::npos) << end;
  // The second stty runs after EXIT= is printed, so its file may lag; this polls for up to 5 s.
  for (int i = 0; i < 100 && ReadFile(after).find("line") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ReadFile(before), ReadFile(after));
  // Two empty results would also have compared equal.
  EXPECT_FALSE(ReadFile(before).empty());
  // The pages were on the alternate screen; the caller's screen is back, the
  // box written under what it showed.
  EXPECT_TRUE(alternate);
  EXPECT_FALSE(AlternateScreenOn());
  size_t marker = end.find("BEFORE-MARKER");
  EXPECT_NE(marker, std::string::npos) << end;
  EXPECT_LT(marker, end.find("Tarvex: DOS Error Level = 0")) << end;
  EXPECT_EQ(end.find("Press [ Return ]"), std::string::npos) << end;
}

}  // namespace
