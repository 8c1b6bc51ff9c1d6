// TARVEX on a real terminal: tmux runs it in an 80 x 25 pane; the test reads
// the pane and checks that the terminal's modes come back as they were, after
// a normal end, a stop and continue, and an interrupt; a pane made smaller
// than the screen says so. Skipped without tmux.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/e2e.h"
#include "support/tmux_session.h"

namespace {

using e2e::ReadFile;

class ScreenTmux : public tmux_test::TmuxSession {
 protected:
  ScreenTmux() : TmuxSession("screen", "/tmp/tarvex_screen_tmux_XXXXXX") {}
  std::string Shell() const override {
    return "'env -i PATH=/usr/bin:/bin TERM=xterm-256color HOME=" + dir + " PS1=$ sh'";
  }
  std::string Tarvex() const { return std::string(TARVEX_BINARY_DIR) + "/tarvex"; }
};

TEST_F(ScreenTmux, HelpScreenDrawnInColourAndTerminalPutBack) {
  Line("stty -a > " + dir + "/before; " + Tarvex() + "; echo RC=$?; stty -a > " + dir + "/after");
  ASSERT_TRUE(WaitFor("Press [ Return ] to Exit"));
  std::string colours = PaneWithColours();
  // The frame white on black, its header yellow, the text white on blue.
  EXPECT_NE(colours.find("\x1b[97m\x1b[40m╒"), std::string::npos) << colours;
  EXPECT_NE(colours.find("\x1b[93m How to get HELP "), std::string::npos) << colours;
  EXPECT_NE(colours.find("\x1b[44m"), std::string::npos);
  Keys("x");
  Keys("Escape");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_NE(Pane().find("Press [ Return ] to Exit"), std::string::npos);
  Keys("Enter");
  ASSERT_TRUE(WaitFor("RC=0"));
  ASSERT_TRUE(WaitForFile(dir + "/after"));
  std::string pane = Pane();
  EXPECT_EQ(pane.rfind("╔═════════════════════════════╗\n║ Tarvex: DOS Error Level = 0 ║\n"
                       "╚═════════════════════════════╝\n",
                       0),
            0u)
      << pane;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadFile(dir + "/before"), ReadFile(dir + "/after"));
}

TEST_F(ScreenTmux, ATerminalMadeSmallerSaysSoInItsFirstLine) {
  Line(Tarvex() + "; echo RC=$?");
  ASSERT_TRUE(WaitFor("Press [ Return ] to Exit"));
  EXPECT_EQ(Pane().find("Terminal"), std::string::npos);
  Resize(60, 20);
  ASSERT_TRUE(WaitFor("80x25"));
  const std::string pane = Pane();
  EXPECT_EQ(pane.substr(0, pane.find('\n')),
            " Terminal 60x20 < 80x25: the rest of the screen is cut off")
      << pane;
  // The exit prompt is below the terminal's last row, and Enter still ends the run.
  EXPECT_EQ(pane.find("Press [ Return ] to Exit"), std::string::npos) << pane;
  Keys("Enter");
  EXPECT_TRUE(WaitFor("RC=0"));
}

TEST_F(ScreenTmux, StopAndInterruptLeaveTheModesAlone) {
  // One command a line: a stopped job does not hold up the rest of a list.
  Line("stty -a > " + dir + "/before");
  Line(Tarvex());
  ASSERT_TRUE(WaitFor("Press [ Return ] to Exit"));
  Keys("C-z");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Line("stty -a > " + dir + "/stopped; fg");
  ASSERT_TRUE(WaitForFile(dir + "/stopped"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadFile(dir + "/before"), ReadFile(dir + "/stopped"));
  ASSERT_TRUE(WaitFor("Press [ Return ] to Exit"));
  // Each Ctrl-C is one ESC, which the help screen ignores; the third ends the run.
  Keys("C-c");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Keys("C-c");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(Pane().find("Press [ Return ] to Exit"), std::string::npos);
  Keys("C-c");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Line("echo RC=$?; stty -a > " + dir + "/after");
  ASSERT_TRUE(WaitFor("RC=1"));
  ASSERT_TRUE(WaitForFile(dir + "/after"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadFile(dir + "/before"), ReadFile(dir + "/after"));
}

}  // namespace
