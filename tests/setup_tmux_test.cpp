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
  void StartSetup(const std::string& command = "tarvex SETUP1") {
    // From a directory without the program, so that PATH finds it.
    Keys("'clear; cd " + dir + "/work && " + command + "; echo EXIT=$?' Enter");
    ASSERT_TRUE(WaitFor("do you want proceed <Y/n) >")) << Pane();
  }
  // Enter at the search screen and at every question, then a key at the end.
  void AnswerAllWithEnter() {
    Keys("Enter");
    for (const char* prompt : kPrompts) {
      ASSERT_TRUE(WaitFor(prompt)) << prompt << "\n" << Pane();
      Keys("Enter");
    }
    ASSERT_TRUE(WaitFor("TARVEX1.PRM File closed, Press any key to Proceed.")) << Pane();
    Keys("a");
  }
  static constexpr const char* kPrompts[] = {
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
};

TEST_F(SetupTmux, EnterAtEveryQuestionWritesTheDefaultFile) {
  ASSERT_NO_FATAL_FAILURE(StartSetup());
  EXPECT_NE(Pane().find("TARVEX.EXE ..... OK ..... Found, EXIST!"), std::string::npos) << Pane();
  Keys("Enter");
  for (const char* prompt : kPrompts) {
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

// A transfer command for a port without its file runs the setup instead and
// transfers nothing: it ends with 1, never 0, and says so on the screen and,
// as stderr is neither the screen nor the line, on stderr.
TEST_F(SetupTmux, ATransferCommandThatRanTheSetupEndsWithOne) {
  const char* commands[] = {"tarvex S -P1 -B38400 X.TXT", "tarvex R -P1 -B38400 ./"};
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    unlink((dir + "/TARVEX1.PRM").c_str());
    ASSERT_NO_FATAL_FAILURE(StartSetup(std::string(command) + " 2>" + dir + "/err"));
    ASSERT_NO_FATAL_FAILURE(AnswerAllWithEnter());
    ASSERT_TRUE(WaitFor("EXIT=")) << Pane();
    const std::string end = Pane();
    EXPECT_NE(end.find("EXIT=1"), std::string::npos) << end;
    EXPECT_NE(end.find("Tarvex: DOS Error Level = 1"), std::string::npos) << end;
    EXPECT_NE(end.find("Nothing was transferred: the setup wrote"), std::string::npos) << end;
    EXPECT_NE(end.find("run the command again"), std::string::npos) << end;
    EXPECT_EQ(ReadFile(dir + "/err"), "tarvex: Nothing was transferred: the setup wrote " + dir +
                                          "/TARVEX1.PRM, run the command again\n");
    EXPECT_EQ(ReadFile(dir + "/TARVEX1.PRM"),
              ReadFile(TARVEX_SOURCE_DIR "/tests/fixtures/TARVEX1_all_enter.PRM"));
    Keys("'clear' Enter");
  }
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

namespace {

// The file the setup writes when every answer is Enter but the download path.
std::string ConfigWithDownloadPath(const std::string& path) {
  std::string text = ReadFile(TARVEX_SOURCE_DIR "/tests/fixtures/TARVEX1_all_enter.PRM");
  const std::string key = "DOWNLOAD_PATH=NON";
  const size_t at = text.find(key);
  if (at != std::string::npos) text.replace(at, key.size(), "DOWNLOAD_PATH=" + path);
  return text;
}

}  // namespace

// A transfer that starts while the setup is half-way through its questions
// reads the earlier file, whole, and receives into its download directory;
// one that starts after the setup reads the whole new file.
TEST_F(SetupTmux, ATransferDuringTheSetupReadsTheEarlierFileWhole) {
  const std::string old_dir = dir + "/old/", new_dir = dir + "/new/";
  ASSERT_EQ(mkdir(old_dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(new_dir.c_str(), 0755), 0);
  const std::string earlier = ConfigWithDownloadPath(old_dir);
  e2e::WriteFile(dir + "/TARVEX1.PRM", earlier);

  e2e::Home sender_home;
  sender_home.WriteConfig("1");
  e2e::TempDir outbox{"tarvex_out"};
  auto transfer = [&](const std::string& name) {
    e2e::WriteFile(outbox.path + "/" + name, name + " content");
    e2e::Program sender, receiver;
    sender.args = {"S", "-P1", "-B115200", name};
    sender.workdir = outbox.path;
    sender.home = sender_home.Path();
    receiver.args = {"R", "-P1", "-B115200", dir + "/work/"};
    receiver.workdir = dir + "/work";
    receiver.home = dir + "/";
    e2e::Result rs, rr;
    e2e::RunPair(sender, receiver, rs, rr, 60);
    EXPECT_EQ(rs.exit_code, 0) << rs.screen;
    EXPECT_EQ(rr.exit_code, 0) << rr.screen;
  };

  ASSERT_NO_FATAL_FAILURE(StartSetup());
  Keys("Enter");
  const char* before_path[] = {
      "I/O Buffer Size in bytes",    "Locked Rate in Bits Per Second", "Enable W_Buffer",
      "Use Fifo Buffers",            "Set Write/Read Verification",    "Use BIOS Screen writes",
      "Drop the connection after Transfer", "Header Retry Counter",    "Use BBS Start mode",
  };
  for (const char* prompt : before_path) {
    ASSERT_TRUE(WaitFor(prompt)) << prompt << "\n" << Pane();
    Keys("Enter");
  }
  ASSERT_TRUE(WaitFor("Default Download Path")) << Pane();
  Keys(new_dir + " Enter");
  ASSERT_TRUE(WaitFor("CPS display unit")) << Pane();

  // Half-way: the new download path is answered, the file not complete.
  EXPECT_EQ(ReadFile(dir + "/TARVEX1.PRM"), earlier);
  transfer("DURING.TXT");
  EXPECT_EQ(ReadFile(old_dir + "DURING.TXT"), "DURING.TXT content");
  EXPECT_FALSE(e2e::FileExistsAt(new_dir + "DURING.TXT"));

  const char* after_path[] = {"CPS display unit", "Define SubSize", "Enable the DMA SoundBlaster voice chat",
                              "Change default communication settings for COM1"};
  for (const char* prompt : after_path) {
    ASSERT_TRUE(WaitFor(prompt)) << prompt << "\n" << Pane();
    Keys("Enter");
  }
  ASSERT_TRUE(WaitFor("File closed, Press any key to Proceed.")) << Pane();
  Keys("a");
  ASSERT_TRUE(WaitFor("EXIT=0")) << Pane();
  EXPECT_EQ(ReadFile(dir + "/TARVEX1.PRM"), ConfigWithDownloadPath(new_dir));

  transfer("AFTER.TXT");
  EXPECT_EQ(ReadFile(new_dir + "AFTER.TXT"), "AFTER.TXT content");
  EXPECT_FALSE(e2e::FileExistsAt(old_dir + "AFTER.TXT"));
}
