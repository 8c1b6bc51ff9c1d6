// T_HELP in a real terminal: tmux runs it in a pane of 80 x 25 and the test
// reads the pane back. Skipped when tmux is not installed.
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

class Tmux : public ::testing::Test {
 protected:
  std::string socket = "tarvex_help_" + std::to_string(getpid());
  std::string dir;

  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
    char tmpl[] = "/tmp/tarvex_help_tmux_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(std::system((Tmux_() + " new-session -d -x 80 -y 25 'env -i PATH=/usr/bin:/bin "
                                     "TERM=xterm-256color HOME=" + dir + " sh'").c_str()),
              0);
  }
  void TearDown() override {
    if (dir.empty()) return;
    std::system((Tmux_() + " kill-server >/dev/null 2>&1").c_str());
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  std::string Tmux_() const { return "tmux -L " + socket + " -f /dev/null"; }
  void Keys(const std::string& keys) {
    ASSERT_EQ(std::system((Tmux_() + " send-keys -t 0 " + keys).c_str()), 0);
  }
  std::string Pane() { return Output(Tmux_() + " capture-pane -p -t 0"); }
  std::string PaneWithColours() { return Output(Tmux_() + " capture-pane -p -e -t 0"); }
  bool AlternateScreenOn() {
    return Output(Tmux_() + " display-message -p -t 0 '#{alternate_on}'").rfind("1", 0) == 0;
  }
  // Waits up to 10 s for text to appear in the pane.
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (Pane().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits until the pane stops changing.
  std::string Settled() {
    std::string last = PaneWithColours();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string now = PaneWithColours();
      if (now == last) return now;
      last = now;
    }
    return last;
  }
};

TEST_F(Tmux, FivePagesOnlyEnterTurnsThemAndTheTerminalComesBack) {
  const std::string program = TARVEX_BINARY_DIR "/t_help";
  const std::string before = dir + "/stty_before";
  const std::string after = dir + "/stty_after";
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
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Settled(), shown) << "a key other than Enter changed the page";
    Keys("Enter");
  }

  ASSERT_TRUE(WaitFor("EXIT=")) << Pane();
  std::string end = Pane();
  EXPECT_NE(end.find("EXIT=0"), std::string::npos) << end;
  EXPECT_NE(end.find("Tarvex: DOS Error Level = 0"), std::string::npos) << end;
  for (int i = 0; i < 100 && ReadWhole(after).find("line") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(ReadWhole(before), ReadWhole(after));
  EXPECT_FALSE(ReadWhole(before).empty());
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
