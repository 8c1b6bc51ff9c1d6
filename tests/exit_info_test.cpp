// EXITCODE.INF: one 15-line block per run with a port option, written by
// the first exit handler, which then hands over to the one before it.
#include "logs/exit_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/dos.h"
#include "support/control_support.h"
#include "support/e2e.h"

using control_test::ExitScreen;
using control_test::SetArgs;
using e2e::ReadFile;

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line end>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The handler the exit step must hand over to, standing in for the serial
// driver's: it leaves a mark so the test sees that the chain went on.
std::string g_mark_file;
void DriverHandler() { std::ofstream(g_mark_file, std::ios::app) << "driver ran\n"; }

class ExitInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_test::ResetProgramControl();
    home = dir.path.substr(0, dir.path.size() - 1);
    setenv("TSE", home.c_str(), 1);
    info = dir.path + "EXITCODE.INF";
    g_mark_file = dir.path + "mark";
  }
  void TearDown() override { unsetenv("TSE"); }

  // One run of the program that ends with code, in a child process.
  void Run(const std::vector<std::string>& args, int code) {
    EXPECT_EXIT(
        {
          SetArgs(args);
          control_test::DumpScreenAtExit();
          platform::ExitProc = DriverHandler;
          InstallExitInfo();
          platform::Halt(code);
        },
        ::testing::ExitedWithCode(code), "");
  }

  void ExpectBlock(const std::vector<std::string>& lines, size_t first, int exit_code) {
    ASSERT_GE(lines.size(), first + 15);
    const std::string hex = "\\$[0-9A-F]{4}";
    const std::string expected[15] = {
        "Tarvex ExitCode Information",
        "---------------------------",
        "Memavail  = [0-9]+ bytes",
        "Maxavail  = [0-9]+ bytes",
        "PrefixSeg = " + hex,
        "CSeg      = " + hex,
        "DSeg      = " + hex,
        "SSeg      = " + hex,
        "SPtr      = " + hex,
        "ExitProc  = NIL",
        "ErrorAddr = NIL",
        "ExitCode  = " + std::to_string(exit_code),
        "RandSeed  = 0",
        "FileMode  = 2",
        "   ",
    };
    for (size_t i = 0; i < 15; ++i) {
      EXPECT_TRUE(std::regex_match(lines[first + i], std::regex(expected[i])))
          << "line " << i + 1 << ": [" << lines[first + i] << "]";
    }
  }

  control_test::ScratchDir dir{"exitinfo"};
  std::string home;
  std::string info;
};

TEST_F(ExitInfoTest, TwoRunsLeaveTwoBlocksAndTheChainGoesOn) {
  Run({"S", "-P1", "-B38400", "A.ZIP"}, 0);
  Run({"R", "-p1", "-B38400", "/tmp"}, 1);
  const std::vector<std::string> lines = Lines(ReadFile(info));
  ASSERT_EQ(lines.size(), 30u) << ReadFile(info);
  ExpectBlock(lines, 0, 0);
  ExpectBlock(lines, 15, 1);
  EXPECT_EQ(ReadFile(g_mark_file), "driver ran\ndriver ran\n");
}

TEST_F(ExitInfoTest, TheControlFileSwitchesTheBlockOff) {
  struct SwitchCase {
    std::string control;
    bool written;
  };
  const SwitchCase cases[] = {
      {"EXITC=0\r\n", false},
      {"EXITC=1\r\n", true},
      {"EXITC=Y\n", true},
      {"#EXITC=0\r\n", true},
      {" EXITC=0\r\n", true},
      {"EXITC=1\r\nEXITC=0\r\n", false},
      {"EXITC=0\r\nEXITC=1\r\n", true},
      {"# no switch here\r\n", true},
  };
  for (const SwitchCase& c : cases) {
    std::remove(info.c_str());
    dir.Write("TARVEX2.CTL", c.control);
    Run({"S", "-P2", "-B2400", "A.ZIP"}, 0);
    EXPECT_EQ(Lines(ReadFile(info)).size(), c.written ? 15u : 0u) << c.control;
  }
  // Port 1 has no control file of its own: its block is written.
  std::remove(info.c_str());
  Run({"S", "-P1", "-B2400", "A.ZIP"}, 0);
  EXPECT_EQ(Lines(ReadFile(info)).size(), 15u);
}

TEST_F(ExitInfoTest, RunsWithoutAPortOptionWriteNothing) {
  Run({}, 0);
  Run({"SETUP1"}, 0);
  EXPECT_FALSE(std::ifstream(info).good());
  EXPECT_EQ(ReadFile(g_mark_file), "driver ran\ndriver ran\n");
}

TEST_F(ExitInfoTest, AParameterThatIsNoPortOptionShowsTheInternalErrorBox) {
  EXPECT_EXIT(
      {
        SetArgs({"S", "-X1", "A.ZIP"});
        control_test::DumpScreenAtExit();
        platform::ExitProc = DriverHandler;
        InstallExitInfo();
        platform::Halt(0);
      },
      ::testing::ExitedWithCode(1), "");
  const std::string screen = ExitScreen();
  EXPECT_NE(screen.find(" Can NOT create ExitCode.Inf file, Skip request to create one! "),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find(" Internal Error "), std::string::npos) << screen;
  EXPECT_FALSE(std::ifstream(info).good());
  EXPECT_EQ(ReadFile(g_mark_file), "driver ran\n");
}

TEST_F(ExitInfoTest, AnUnwritableFileLeavesTheExitCodeAlone) {
  const std::string blocked = dir.path + "EXITCODE.INF";
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  Run({"S", "-P1", "-B2400", "A.ZIP"}, 0);
  EXPECT_EQ(ReadFile(g_mark_file), "driver ran\n");
}

TEST_F(ExitInfoTest, LineWritersUseFourUpperCaseHexDigits) {
  const std::string file = dir.path + "lines.txt";
  EXPECT_EQ(HexWord(0x0A3F), "0A3F");
  EXPECT_EQ(HexWord(0), "0000");
  EXPECT_EQ(HexWord(0xFFFF), "FFFF");
  WriteHexWord(0xBEEF, file);
  WriteWordLine("PrefixSeg = ", 0x0A3F, file);
  WriteWordLine("A label longer than fifteen", 1, file);
  WritePointerLine("ExitProc  = ", nullptr, file);
  WritePointerLine("ErrorAddr = ", reinterpret_cast<const void*>(uintptr_t{0x12345678}), file);
  EXPECT_EQ(ReadFile(file),
            "BEEF\r\n"
            "PrefixSeg = $0A3F\r\n"
            "A label longer $0001\r\n"
            "ExitProc  = NIL\r\n"
            "ErrorAddr = $1234\r\n:5678\r\n\r\n");
}

TEST_F(ExitInfoTest, TheSwitchIsTheSeventhCharacter) {
  struct ReadCase {
    std::string control;
    std::string value;
  };
  const ReadCase cases[] = {
      {"EXITC=0", "0"}, {"EXITC=YES", "Y"}, {"EXITC=", ""},
      {"exitc=0", ""},  {"#EXITC=0", ""},   {"", ""},
  };
  for (const ReadCase& c : cases) {
    const std::string name = dir.Write("TARVEX3.CTL", c.control + "\r\n");
    EXPECT_EQ(ReadExitSwitch(name), c.value) << c.control;
  }
  EXPECT_EQ(ReadExitSwitch(dir.path + "TARVEX9.CTL"), "");
}

}  // namespace
