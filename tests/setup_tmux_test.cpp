// The setup in a real terminal: tmux runs `tarvex SETUP1` in an 80 x 25
// pane, the test types the answers and reads the pane back. The program is
// found on PATH, which makes its directory the home directory. Skipped when
// tmux is not installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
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
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SetupTmux : public ::testing::Test {
 protected:
  std::string socket = "tarvex_setup_" + std::to_string(getpid());
  std::string dir;  // the home directory, short so the closing hint fits its row

  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
    char tmpl[] = "/tmp/tvt_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(symlink(TARVEX_BINARY_DIR "/tarvex", (dir + "/tarvex").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/work").c_str(), 0755), 0);
    const std::string shell =
        "'env -i PATH=" + dir + ":/usr/bin:/bin TERM=xterm-256color HOME=" + dir + " sh'";
    ASSERT_EQ(std::system((Tmux_() + " new-session -d -x 80 -y 25 " + shell).c_str()), 0);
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
  // Waits up to 15 s for text to appear in the pane.
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      if (Pane().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void StartSetup() {
    // From a directory without the program, so that PATH finds it.
    Keys("'clear; cd " + dir + "/work && tarvex SETUP1; echo EXIT=$?' Enter");
    ASSERT_TRUE(WaitFor("do you want proceed <Y/n) >")) << Pane();
  }
};

TEST_F(SetupTmux, EnterAtEveryQuestionWritesTheDefaultFile) {
  ASSERT_NO_FATAL_FAILURE(StartSetup());
  EXPECT_NE(Pane().find("TARVEX.EXE ..... OK ..... Found, EXIST!"), std::string::npos) << Pane();
  Keys("Enter");
  const char* prompts[] = {
      "I/O Buffer Size in bytes",
      "Locked Rate in Bits Per Second",
      "Enable W_Buffer",
      "Use Fifo Buffers",
      "Set Write/Read Verification",
      "Use BIOS Screen writes",
      "Drop the connection after Transfer",
      "Header Retry Counter",
      "Use BBS Start mode",
      "Default Download Path",
      "CPS display unit",
      "Define SubSize",
      "Enable the DMA SoundBlaster voice chat",
      "Change default communication settings for COM1",
  };
  for (const char* prompt : prompts) {
    ASSERT_TRUE(WaitFor(prompt)) << prompt << "\n" << Pane();
    Keys("Enter");
  }
  const std::string closed = dir + "/TARVEX1.PRM File closed, Press any key to Proceed.";
  ASSERT_TRUE(WaitFor(closed)) << Pane();
  EXPECT_NE(Pane().find("Disabled"), std::string::npos) << Pane();
  // It waits for the key.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Pane().find("EXIT="), std::string::npos) << Pane();
  Keys("a");
  ASSERT_TRUE(WaitFor("EXIT=")) << Pane();
  const std::string end = Pane();
  EXPECT_NE(end.find("EXIT=0"), std::string::npos) << end;
  EXPECT_NE(end.find("Tarvex: DOS Error Level = 0"), std::string::npos) << end;
  EXPECT_EQ(ReadWhole(dir + "/TARVEX1.PRM"),
            ReadWhole(TARVEX_SOURCE_DIR "/tests/fixtures/TARVEX1_all_enter.PRM"));
}

TEST_F(SetupTmux, NoOnTheSearchScreenAbortsWithoutAFile) {
  ASSERT_NO_FATAL_FAILURE(StartSetup());
  Keys("n Enter");
  ASSERT_TRUE(WaitFor("EXIT=")) << Pane();
  const std::string end = Pane();
  EXPECT_NE(end.find("EXIT=1"), std::string::npos) << end;
  EXPECT_NE(end.find("Setup Aborted on Users Request"), std::string::npos) << end;
  EXPECT_FALSE(std::ifstream(dir + "/TARVEX1.PRM").good());
}

}  // namespace
