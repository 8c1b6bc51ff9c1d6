// The real program's entry: the help screen and the command-line and port
// failures, headless, with the final screen from TARVEX_SCREEN_DUMP. (The
// internal-error boxes stay up 8 real seconds; the unit tests cover them.)
#include <gtest/gtest.h>

#include "support/e2e.h"

namespace {

struct EntryCase {
  const char* name;
  std::vector<std::string> args;
  bool with_config;  // TARVEX2.PRM and the program in the home directory
  int exit_code;
  std::vector<std::string> screen_texts;
};

class ProgramEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ProgramEntry, EndsWithItsScreenAndExitCode) {
  const EntryCase& c = GetParam();
  e2e::Home home;
  if (c.with_config) home.WriteConfig("2");
  e2e::Program program;
  program.args = c.args;
  program.home = home.dir.path;
  const e2e::Result result = e2e::RunOne(program, 60);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, c.exit_code) << result.screen << result.stderr_text;
  for (const auto& text : c.screen_texts) {
    EXPECT_NE(result.screen.find(text), std::string::npos) << text << "\n" << result.screen;
  }
  // Without parameters and without a screen, the usage goes to stdout too;
  // nothing else writes there.
  if (std::string(c.name) == "NoParameters") {
    EXPECT_EQ(result.stdout_text.rfind("usage: tarvex ", 0), 0u) << result.stdout_text;
  } else {
    EXPECT_TRUE(result.stdout_text.empty()) << result.stdout_text;
  }
}

// --help and --version answer on stdout and end with 0 before anything
// starts: no screen, no line, no home needed.
TEST(LongOptions, HelpAndVersionAnswerOnStdout) {
  struct Row { const char* option; std::string starts; };
  for (const Row& row : {Row{"--help", "usage: tarvex S -Pn"}, Row{"--version", "tarvex 3.20.2W\xC3\x9F\n"}}) {
    e2e::Program program;
    program.args = {row.option};
    const e2e::Result result = e2e::RunOne(program, 30);
    EXPECT_EQ(result.exit_code, 0) << row.option;
    EXPECT_EQ(result.stdout_text.rfind(row.starts, 0), 0u) << row.option << ": " << result.stdout_text;
    EXPECT_EQ(result.stderr_text, "") << row.option;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramEntry,
    ::testing::Values(
        EntryCase{"NoParameters", {}, false, 0, {"║ Tarvex: DOS Error Level = 0 ║"}},
        EntryCase{"SetupAlone",
                  {"SETUP"},
                  false,
                  1,
                  {"Tarvex: DOS Error Level = 1", " Tarvex Setup Error ",
                   " Only SETUP Found!, Use Tarvex SETUPn Where n is the Comm_Port Number "}},
        EntryCase{"PortWithoutLine",
                  {"R", "-P2", "-B38400"},
                  true,
                  1,
                  {"Tarvex: DOS Error Level = 1", "Tarvex: Communication Port NOT found !",
                   "COM2"}},
        EntryCase{"RateAbove115200",
                  {"S", "-P2", "-B230400", "A.TXT"},
                  true,
                  1,
                  {"Tarvex: DOS Error Level = 1", " Baud Rate Error ",
                   " -B230400 is above 115200, the highest rate the UART takes "}}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return info.param.name; });

}  // namespace
