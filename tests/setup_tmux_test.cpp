// The setup in a real terminal: tmux runs `tarvex SETUP1` in an 80 x 25
// pane, the test types the answers and reads the pane back. The program is
// found on PATH, which makes its directory the home directory. Skipped when
// tmux is not installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/e2e.h"
#include "support/tmux_session.h"

namespace {

using e2e::ReadFile;

class SetupTmux : public tmux_test::TmuxSession {
 protected:
  // The home directory's name is short so the closing hint fits its row.
  SetupTmux() : TmuxSession("setup", "/tmp/tvt_XXXXXX", 15) {}
  void PrepareHome() override {
    // A hard link (or a copy): through a symbolic one the program's home
    // would be the build directory, where the real file is.
    const std::string program = dir + "/tarvex";
    if (link(TARVEX_BINARY_DIR "/tarvex", program.c_str()) != 0) {
      std::filesystem::copy_file(TARVEX_BINARY_DIR "/tarvex", program);
    }
    ASSERT_EQ(mkdir((dir + "/work").c_str(), 0755), 0);
  }
  std::string Shell() const override {
    return "'env -i PATH=" + dir + ":/usr/bin:/bin TERM=xterm-256color HOME=" + dir + " sh'";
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
  EXPECT_EQ(ReadFile(dir + "/TARVEX1.PRM"),
            ReadFile(TARVEX_SOURCE_DIR "/tests/fixtures/TARVEX1_all_enter.PRM"));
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
