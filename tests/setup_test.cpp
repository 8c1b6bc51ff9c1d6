// The interactive setup: the search screen, the questions in their order,
// the file it writes byte for byte, and its ways out.
#include "config/setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/port_settings.h"
#include "platform/bios.h"
#include "platform/cp437.h"
#include "platform/dos.h"
#include "platform/video.h"
#include "state/run_values.h"
#include "support/control_support.h"
#include "support/e2e.h"

using control_test::AnyScreenContains;
using control_test::AnyScreenHasAt;
using control_test::ExitScreen;
using e2e::ReadFile;

namespace {

constexpr uint16_t kEnter = 0x1C0D;
constexpr uint16_t kBackspace = 0x0E08;
constexpr uint16_t kCtrlC = 0x2E03;
constexpr uint16_t kCursorLeft = 0x4B00;
// Not a key: the script raises SIGINT instead, as Ctrl-C does under a
// terminal that keeps its signals.
constexpr uint16_t kRaiseInterrupt = 0xFFFF;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The keys still to be typed. The clock hook gives one each time the clock
// moves, which in the dialogue happens only while the setup waits for a
// key, so the screen of every prompt is recorded before it is answered.
std::deque<uint16_t> g_script;

// Types the answer and Enter; '\b' is Backspace, '\x03' Ctrl-C, '\x04' a
// SIGINT, '\x01' an extended key (cursor left).
void Type(const std::string& answer) {
  bool ended = false;
  for (char c : answer) {
    if (c == '\b') {
      g_script.push_back(kBackspace);
    } else if (c == '\x03') {
      g_script.push_back(kCtrlC);
      ended = true;
    } else if (c == '\x04') {
      g_script.push_back(kRaiseInterrupt);
      ended = true;
    } else if (c == '\x01') {
      g_script.push_back(kCursorLeft);
    } else {
      g_script.push_back(static_cast<uint8_t>(c));
    }
  }
  if (!ended) g_script.push_back(kEnter);
}

// The answers of one dialogue after the search screen: the twelve questions
// of rows 6 to 18, the voice chat, the hardware question and, after a yes,
// the base address and the IRQ line.
std::vector<std::string> AllEnter() { return std::vector<std::string>(14, ""); }

int g_terminal_far_end = -1;

// The far end of the stand-in terminal takes whatever the renderer sends.
void DrainTerminal() {
  char buffer[65536];
  while (g_terminal_far_end >= 0 && read(g_terminal_far_end, buffer, sizeof buffer) > 0) {
  }
}

// A socket as the terminal: the setup then really waits for its keys.
void AttachTerminal() {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Room for everything the renderer sends between two drains.
  const int room = 4 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  g_terminal_far_end = sv[1];
  platform::VideoAttachTerminal(sv[0]);
}

void OnClock() {
  DrainTerminal();
  // Not while the search line fills: that is no wait for a key.
  if (g_script.empty() || Has(platform::ScreenRow(23), "Searching the home directory")) return;
  const uint16_t key = g_script.front();
  g_script.pop_front();
  if (key == kRaiseInterrupt) {
    raise(SIGINT);
  } else {
    platform::PushKey(key);
  }
}

// A home directory with a short name, so that the closing hint, which
// starts with the file's full name, fits on the hint row.
struct ShortHome {
  std::string path;  // ends in '/'
  ShortHome() {
    char name[] = "/tmp/tvs_XXXXXX";
    const char* made = mkdtemp(name);
    path = std::string(made ? made : "/tmp") + "/";
  }
  ~ShortHome() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  void Write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    const std::string full = path + name;
    std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
    chmod(full.c_str(), mode);
  }
};

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_test::ResetProgramControl();
    ResetPortSettings();
    setenv("TSE", dir.path.substr(0, dir.path.size() - 1).c_str(), 1);
    prm = dir.path + "TARVEX1.PRM";
  }
  void TearDown() override { unsetenv("TSE"); }

  // One setup run in a child: the search screen answer (none: the dialogue
  // alone), then the dialogue's answers.
  void RunSetupWith(int code, const std::vector<std::string>& answers,
                    const char* search_answer = "", const std::string& digit = "1") {
    EXPECT_EXIT(
        {
          platform::InstallSignalHandlers();
          control_test::DumpScreenAtExit(OnClock);
          AttachTerminal();
          ::Run.PortDigit = digit;
          if (search_answer) Type(search_answer);
          for (const std::string& answer : answers) Type(answer);
          g_script.push_back(kEnter);  // the key after "File closed"
          if (search_answer) {
            SearchScreen();
          } else {
            HomeDirectory = dir.path;
            ConfigFileName = MakeConfigFileName(HomeDirectory, digit);
          }
          RunSetup(digit, ConfigFileName);
        },
        ::testing::ExitedWithCode(code), "");
  }

  // The value lines of the written file, in order.
  std::vector<std::string> Settings() {
    std::vector<std::string> lines;
    std::stringstream text(ReadFile(prm));
    std::string line;
    while (std::getline(text, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] != '#') lines.push_back(line);
    }
    return lines;
  }

  ShortHome dir;
  std::string prm;
};

TEST_F(SetupTest, EnterAtEveryQuestionWritesTheDefaultFileByteForByte) {
  RunSetupWith(0, AllEnter());
  const std::string expected =
      ReadFile(std::string(TARVEX_SOURCE_DIR) + "/tests/fixtures/TARVEX1_all_enter.PRM");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(ReadFile(prm), expected);
  EXPECT_TRUE(AnyScreenContains(prm + " File closed, Press any key to Proceed."));
  EXPECT_TRUE(Has(ExitScreen(), "Tarvex: DOS Error Level = 0")) << ExitScreen();
}

TEST_F(SetupTest, TheSearchScreenShowsWhatWasFound) {
  dir.Write("TARVEX1.PRM", "old");
  dir.Write("tarvex", "program", 0755);
  RunSetupWith(0, AllEnter(), "");
  EXPECT_TRUE(AnyScreenContains("  TSE Environment Found, TSE=" + dir.path));
  EXPECT_TRUE(AnyScreenHasAt(11, 4, "  TARVEX1.PRM .... OK ..... Found, EXIST!"));
  EXPECT_TRUE(AnyScreenHasAt(12, 4, "  TARVEX.EXE ..... OK ..... Found, EXIST!"));
  EXPECT_TRUE(AnyScreenHasAt(13, 4, "  TCR.EXE ........ NOT .... Found!"));
  EXPECT_TRUE(AnyScreenHasAt(16, 4, "  Based on the results above, do you want proceed <Y/n) >"));
  EXPECT_TRUE(AnyScreenContains(" Result from search "));
  // The search line fills its ten cells while the user waits.
  EXPECT_TRUE(AnyScreenHasAt(23, 57, "▓▓▓▓▓░░░░░"));
  // The old file is replaced.
  EXPECT_EQ(ReadFile(prm),
            ReadFile(std::string(TARVEX_SOURCE_DIR) + "/tests/fixtures/TARVEX1_all_enter.PRM"));
}

TEST_F(SetupTest, TheSearchScreenShowsMissingFiles) {
  RunSetupWith(0, AllEnter(), "Y");
  EXPECT_TRUE(AnyScreenHasAt(11, 4, "  TARVEX1.PRM .... NOT .... Found!"));
  EXPECT_TRUE(AnyScreenHasAt(12, 4, "  TARVEX.EXE ..... NOT .... Found!"));
  EXPECT_TRUE(AnyScreenHasAt(13, 4, "  TCR.EXE ........ NOT .... Found!"));
}

TEST_F(SetupTest, NoOnTheSearchScreenStopsWithoutWriting) {
  for (const char* answer : {"n", "N"}) {
    RunSetupWith(1, AllEnter(), answer);
    EXPECT_TRUE(Has(ExitScreen(), "Setup Aborted on Users Request")) << ExitScreen();
    EXPECT_TRUE(Has(ExitScreen(), " Tarvex Setup ")) << ExitScreen();
    EXPECT_FALSE(std::ifstream(prm).good());
  }
}

TEST_F(SetupTest, AnswersAreTranslatedAsTheQuestionSays) {
  RunSetupWith(
      0, {"2048", "NON", "y", "y", "n", "y", "Y", "20", "SE", "/srv/in", "c", "1024", "", "n"});
  const std::vector<std::string> expected = {
      "CTL_VERSION=TV100493",
      "RBUFF=2048",
      "LCK=0",
      "TBDSK=1",
      "DOS_VER=0",
      "UFB=1",
      "BIOS=TRUE",
      "DTR_OFF=1",
      "HEADER_RETRY_COUNTER=20",
      "USE_BBS_START_MODE=SE",
      "DOWNLOAD_PATH=/srv/in",
      "CALC_THROUGHPUT=C",
      "USER_BLKSIZE_DEF=1024",
      "BASE_ADDRESS=N",
      "IRQ_LINE=N",
  };
  EXPECT_EQ(Settings(), expected);
}

TEST_F(SetupTest, OtherAnswersAreWrittenAsTyped) {
  RunSetupWith(0,
               {"lots", "57600", "maybe", "N", "Y", "n", "N", "", "ON", "NON", "x", "", "", "x"});
  const std::vector<std::string> expected = {
      "CTL_VERSION=TV100493",
      "RBUFF=lots",
      "LCK=57600",
      "TBDSK=maybe",
      "DOS_VER=1",
      "UFB=0",
      "BIOS=FALSE",
      "DTR_OFF=0",
      "HEADER_RETRY_COUNTER=12",
      "USE_BBS_START_MODE=ON",
      "DOWNLOAD_PATH=NON",
      "CALC_THROUGHPUT=x",
      "USER_BLKSIZE_DEF=0",
      "BASE_ADDRESS=N",
      "IRQ_LINE=N",
  };
  EXPECT_EQ(Settings(), expected);
}

TEST_F(SetupTest, YesAtTheHardwareQuestionAsksForAddressAndLine) {
  std::vector<std::string> answers = AllEnter();
  answers.back() = "y";
  answers.push_back("2E8");
  answers.push_back("5");
  RunSetupWith(0, answers);
  const std::string text = ReadFile(prm);
  EXPECT_TRUE(Has(text, "BASE_ADDRESS=$2E8\r\n#\r\nIRQ_LINE=5\r\n#\r\n# ------")) << text;
  EXPECT_TRUE(AnyScreenHasAt(5, 1, "Base Address..............................................>"));
  EXPECT_TRUE(AnyScreenHasAt(6, 1, "IRQ Line for this port....................................>"));
  EXPECT_TRUE(AnyScreenContains(" Define now here the IRQ line,\"Example : IRQ Line for port1 >3"));

  answers.back() = "";
  answers[answers.size() - 2] = "";
  answers[answers.size() - 3] = "Y";
  RunSetupWith(0, answers);
  EXPECT_TRUE(Has(ReadFile(prm), "BASE_ADDRESS=$0\r\n#\r\nIRQ_LINE=0\r\n#\r\n"));
}

TEST_F(SetupTest, TheQuestionsShowTheirPromptsAndHints) {
  RunSetupWith(0, AllEnter(), nullptr, "3");
  EXPECT_TRUE(AnyScreenHasAt(6, 1, "I/O Buffer Size in bytes  [ Press ENTER for Default ].....>"));
  EXPECT_TRUE(AnyScreenHasAt(18, 1, "Define SubSize 128,256,512,1024,2048,4096 [ 4096=Default ]>"));
  EXPECT_TRUE(AnyScreenHasAt(20, 1, "Change default communication settings for COM3 y/N........>"));
  EXPECT_TRUE(AnyScreenHasAt(
      24, 1, " If Yes, you can change IRQ line, Base Address e.c!                   "));
  EXPECT_TRUE(
      Has(ReadFile(dir.path + "TARVEX3.PRM"), "# Tarvex Control File, Line assignment : COM3\r\n"));
  EXPECT_TRUE(Has(ReadFile(dir.path + "TARVEX3.PRM"), " as TARVEX3.PRM \r\n"));
}

TEST_F(SetupTest, TheVoiceChatAnswerIsShownButNotWritten) {
  struct VoiceCase {
    const char* answer;
    const char* shown;
  };
  const VoiceCase cases[] = {
      {"", "Disabled"}, {"n", "Disabled"}, {"y", "Enabled "}, {"Y", "Enabled "}, {"x", nullptr}};
  for (const VoiceCase& c : cases) {
    std::vector<std::string> answers = AllEnter();
    answers[12] = c.answer;
    RunSetupWith(0, answers);
    if (c.shown) {
      EXPECT_TRUE(AnyScreenHasAt(19, 60, c.shown)) << c.answer;
    } else {
      EXPECT_FALSE(AnyScreenHasAt(19, 60, "Disabled"));
      EXPECT_FALSE(AnyScreenHasAt(19, 60, "Enabled "));
    }
    EXPECT_EQ(Settings().size(), 15u);
  }
}

TEST_F(SetupTest, BackspaceRubsOutAndOtherKeysAreIgnored) {
  std::vector<std::string> answers = AllEnter();
  answers[0] =
      "\b40\x01"
      "96\b\b95";  // Backspace on an empty answer does nothing
  answers[1] = "576011\b\b0";
  RunSetupWith(0, answers);
  const std::vector<std::string> settings = Settings();
  ASSERT_GE(settings.size(), 3u);
  EXPECT_EQ(settings[1], "RBUFF=4095");
  EXPECT_EQ(settings[2], "LCK=57600");
}

TEST_F(SetupTest, AFileThatCannotBeCreatedEndsTheRunNamingIt) {
  ASSERT_EQ(mkdir(prm.c_str(), 0755), 0);
  RunSetupWith(1, AllEnter());
  EXPECT_TRUE(Has(ExitScreen(), "Can NOT write " + prm)) << ExitScreen();
}

// The file is written under another name and takes its place only when the
// last answer is in: a setup broken off leaves no file, or the earlier one
// as it was, and nothing else in the home directory.
TEST_F(SetupTest, CtrlCStopsTheSetupAndLeavesTheEarlierFile) {
  RunSetupWith(1, {"", "", "12\x03"});
  EXPECT_TRUE(Has(ExitScreen(), "Setup Aborted on Users Request")) << ExitScreen();
  EXPECT_FALSE(std::ifstream(prm).good());

  const std::string earlier = "RBUFF=1024\r\nDOWNLOAD_PATH=/srv/in/\r\n";
  dir.Write("TARVEX1.PRM", earlier);
  RunSetupWith(1, {"2048", "\x04"});
  EXPECT_TRUE(Has(ExitScreen(), "Setup Aborted on Users Request")) << ExitScreen();
  EXPECT_EQ(ReadFile(prm), earlier);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"TARVEX1.PRM"});
}

// A completed setup replaces the earlier file with the whole new one, with
// the mode a file created in its place would have.
TEST_F(SetupTest, ACompletedSetupReplacesTheEarlierFileWhole) {
  dir.Write("TARVEX1.PRM", "RBUFF=1024\r\n", 0600);
  const mode_t mask = umask(022);
  RunSetupWith(0, AllEnter());
  umask(mask);
  EXPECT_EQ(ReadFile(prm), ReadFile(TARVEX_SOURCE_DIR "/tests/fixtures/TARVEX1_all_enter.PRM"));
  struct stat st {};
  ASSERT_EQ(stat(prm.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
