// TARVEX on a real terminal: tmux runs it in an 80 x 25 pane; the test reads
// the pane and checks that the terminal's modes come back as they were, after
// a normal end, a stop and continue, and an interrupt. Skipped without tmux.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ScreenTmux : public ::testing::Test {
 protected:
  std::string socket = "tarvex_screen_" + std::to_string(getpid());
  std::string dir;

  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
    char tmpl[] = "/tmp/tarvex_screen_tmux_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(std::system((Tmux() + " new-session -d -x 80 -y 25 'env -i PATH=/usr/bin:/bin "
                                    "TERM=xterm-256color HOME=" + dir + " PS1=$ sh'").c_str()),
              0);
  }
  void TearDown() override {
    if (dir.empty()) return;
    std::system((Tmux() + " kill-server >/dev/null 2>&1").c_str());
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  std::string Tmux() const { return "tmux -L " + socket + " -f /dev/null"; }
  void Keys(const std::string& keys) {
    ASSERT_EQ(std::system((Tmux() + " send-keys -t 0 " + keys).c_str()), 0);
  }
  void Line(const std::string& command) { Keys("'" + command + "' Enter"); }
  std::string Pane() { return Output(Tmux() + " capture-pane -p -t 0"); }
  std::string PaneWithColours() { return Output(Tmux() + " capture-pane -p -e -t 0"); }
  // Waits up to 10 s for text to appear in the pane.
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (Pane().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool WaitForFile(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
      if (access(path.c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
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
  EXPECT_EQ(ReadWhole(dir + "/before"), ReadWhole(dir + "/after"));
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
  EXPECT_EQ(ReadWhole(dir + "/before"), ReadWhole(dir + "/stopped"));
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
  EXPECT_EQ(ReadWhole(dir + "/before"), ReadWhole(dir + "/after"));
}

}  // namespace
