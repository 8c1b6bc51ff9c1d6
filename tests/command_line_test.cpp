// The command line: accessors, text helpers, run mode and the transfer
// parameters with their error boxes.
#include <gtest/gtest.h>

#include "control/command_line.h"
#include "platform/dos.h"
#include "state/run_values.h"
#include "support/control_support.h"

using control_test::ExitScreen;
using control_test::SetArgs;

namespace {

// Arguments and run values are global and would outlive a test, so each test starts from a reset.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { control_test::ResetProgramControl(); }
};

// The value 0 has two meanings here: the number zero, and the answer for text that breaks the
// number rules.
struct NumberCase {
  const char* text;
  int32_t value;
};

TEST_F(CommandLineTest, TextToNumberFollowsTheNumberRules) {
  // Leading blanks are skipped, but one trailing blank voids the number: "  38400" gives 38400 and
  // "12 " gives 0. A sign may stand before the hex mark, so "-$10" is -16. Values outside 32 bits
  // give 0 instead of wrapping: 2147483647 is kept and 2147483648 is not, and $80000000 gives 0,
  // not a negative number.
  const NumberCase cases[] = {
      {"0", 0},           {"2400", 2400},         {"  38400", 38400},      {"+5", 5},
      {"-5", -5},         {"$3F8", 0x3F8},        {"$3e8", 0x3E8},         {"-$10", -16},
      {"", 0},            {"   ", 0},             {"12 ", 0},              {"1a", 0},
      {"fast", 0},        {"$", 0},               {"-", 0},                {"$G", 0},
      {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {"2147483648", 0},
      {"$7FFFFFFF", 0x7FFFFFFF},  {"$80000000", 0},           {"99999999999", 0},
      {"115200", 115200}, {"0230400", 230400},
  };
  for (const auto& c : cases) EXPECT_EQ(TextToNumber(c.text), c.value) << '"' << c.text << '"';
}

// The slash stays in the result, and a name without one gives ".". The last component counts as a
// file name even if it is a directory, so "/tmp/in" gives "/tmp/". In the long cases 79 letters
// put the slash at character 80, where it is still seen; 80 letters push it to character 81 and
// the answer is ".".
TEST_F(CommandLineTest, DirectoryPartKeepsEverythingUpToTheLastSlash) {
  // ':' and '\\' are name characters on Linux.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\DL\\*.ZIP", "."}, {"A:NEW.TXT", "."}, {"NEW.TXT", "."}, {"", "."},
      {"C:\\IN\\", "."},       {"in/C:\\IN", "in/"}, {"/tmp/in/", "/tmp/in/"},
      {"/tmp/in", "/tmp/"},     {"dir/a\\b:c", "dir/"}, {"x:y.txt", "."},
      // Only the first 80 characters are looked at.
      {std::string(80, 'x') + "/name", "."},
      {std::string(79, 'x') + "/name", std::string(79, 'x') + "/"},
  };
  for (const auto& [name, dir] : cases) EXPECT_EQ(DirectoryPart(name), dir) << name;
}

// Mode 0444 takes away write permission, and that alone makes an existing file count as missing. A
// directory and an empty name must be refused as well.
TEST_F(CommandLineTest, FileExistsNeedsAFileOpenForReadingAndWriting) {
  control_test::ScratchDir dir("exists");
  const std::string plain = dir.Write("PLAIN.TXT", "x");
  const std::string locked = dir.Write("LOCKED.TXT", "x", 0444);
  EXPECT_TRUE(FileExists(plain));
  EXPECT_FALSE(FileExists(locked));
  EXPECT_FALSE(FileExists(dir.path + "MISSING.TXT"));
  EXPECT_FALSE(FileExists(dir.path));
  EXPECT_FALSE(FileExists(""));
}

// An empty expected text means that the option letter had nothing after it or that there were no
// arguments.
struct AccessorCase {
  std::vector<std::string> args;
  const char* port;
  const char* connect;
};

TEST_F(CommandLineTest, AccessorsRereadTheCommandLineOnEveryCall) {
  // The port is a single character, so "-p12" reads as "1"; the rate is cut to six, so "-C1152000"
  // reads as "115200". ConnectParam tells two cases apart: another option in third place gives
  // "0", while a bare "-C" or an empty command line gives "".
  const AccessorCase cases[] = {
      {{"S", "-P2", "-C38400", "F"}, "2", "38400"},
      {{"S", "-p12", "-c14400", "F"}, "1", "14400"},
      {{"R", "-P", "-B2400"}, "", "0"},
      {{"R", "-P3", "-C1152000"}, "3", "115200"},
      {{"R", "-P3", "-C"}, "3", ""},
      {{"R", "-P4", "-B9600"}, "4", "0"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    // There is no reset between the rounds: new arguments alone must change the answers, which
    // would fail if an accessor kept an earlier result.
    SetArgs(c.args);
    EXPECT_EQ(PortParam(), c.port);
    EXPECT_EQ(ConnectParam(), c.connect);
  }
  SetArgs({"R", "-P1", "-B9600"});
  EXPECT_EQ(BaudParam(), "9600");
  SetArgs({"R", "-P1", "-b1152000"});
  EXPECT_EQ(BaudParam(), "115200");
  SetArgs({});
  EXPECT_EQ(BaudParam(), "");
}

TEST_F(CommandLineTest, RunModeDetectionReadsSixCharactersOfTheFirstParameter) {
  struct Case {
    std::vector<std::string> args;
    bool setup;
    const char* digit;
  };
  // "SETUP" takes five characters, so the digit is the sixth and "SETUP12" gives "1". Without
  // SETUP the digit comes from the -P option. An empty digit is no error at this stage, neither
  // for a bare "-P" nor for an empty command line.
  const Case cases[] = {
      {{"SETUP3"}, true, "3"}, {{"setup3"}, true, "3"}, {{"SETUP12"}, true, "1"},
      {{"S", "-P2"}, false, "2"}, {{"R", "-P"}, false, ""}, {{}, false, ""},
  };
  for (const auto& c : cases) {
    // SetupMode and PortDigit still hold the previous case, so they are cleared to measure this
    // one call of DetectRunMode.
    ResetRunValues();
    SetArgs(c.args);
    DetectRunMode();
    // The leading :: is needed because the gtest base class has a member function named Run, which
    // would hide the global inside a test body.
    EXPECT_EQ(::Run.SetupMode, c.setup);
    EXPECT_EQ(::Run.PortDigit, c.digit);
  }
}

// The lck text decides where the rate comes from. With "0" the port is not locked, and -B gives
// both rate and connect text. Other texts lock it: the rate is then the lck text as a number and
// the connect text comes from -C, so "115200" with -C14400 gives rate 115200 and connect "14400".
// An empty text also locks, with rate 0.
struct ParameterCase {
  std::vector<std::string> args;
  const char* lck;
  bool transmit;
  char letter;
  int16_t port;
  bool locked;
  int32_t rate;
  const char* connect;
  const char* receive_directory;
};

TEST_F(CommandLineTest, TransferParametersFromTheCommandLineAndTheLckText) {
  // The mode letter is stored in upper case and S alone means transmit; an unknown letter such as
  // x is kept and treated as not transmitting. Text that is no number becomes 0 without an error
  // box, both for the port and for the rate. The value 49664 named below is 115200 - 65536, what
  // 16 bits would keep.
  const ParameterCase cases[] = {
      {{"S", "-P2", "-B38400", "A.ZIP"}, "0", true, 'S', 2, false, 38400, "38400", "."},
      {{"s", "-p2", "-b9600", "/tmp/in/"}, "0", true, 'S', 2, false, 9600, "9600", "/tmp/in/"},
      {{"R", "-P1", "-B2400"}, "0", false, 'R', 1, false, 2400, "2400", "."},
      {{"r", "-P1", "-B2400", "/tmp/in"}, "0", false, 'R', 1, false, 2400, "2400", "/tmp/"},
      // A DOS path is one name on Linux.
      {{"r", "-P1", "-B2400", "C:\\IN\\"}, "0", false, 'R', 1, false, 2400, "2400", "."},
      {{"x", "-P2", "-B2400", "FILE"}, "0", false, 'X', 2, false, 2400, "2400", "."},
      // Kept whole: 115200 must not become 49664.
      {{"R", "-P1", "-B115200"}, "0", false, 'R', 1, false, 115200, "115200", "."},
      {{"R", "-P1", "-B57600"}, "0", false, 'R', 1, false, 57600, "57600", "."},
      {{"R", "-P1", "-B0"}, "0", false, 'R', 1, false, 0, "0", "."},
      {{"R", "-P1", "-Bfast"}, "0", false, 'R', 1, false, 0, "fast", "."},
      {{"R", "-Px", "-B2400"}, "0", false, 'R', 0, false, 2400, "2400", "."},
      {{"S", "-P3", "-C14400", "/tmp/out/*"}, "115200", true, 'S', 3, true, 115200, "14400",
       "/tmp/out/"},
      {{"S", "-P3", "-C2400"}, "", true, 'S', 3, true, 0, "2400", "."},
  };
  for (const auto& c : cases) {
    ResetRunValues();
    SetArgs(c.args);
    EvaluateTransferParameters(c.lck);
    EXPECT_EQ(::Run.TransmitMode, c.transmit) << c.args[0];
    EXPECT_EQ(::Run.ModeLetter, c.letter);
    EXPECT_EQ(::Run.PortNumber, c.port);
    EXPECT_EQ(::Run.Locked, c.locked);
    EXPECT_EQ(::Run.TransferRate, c.rate);
    EXPECT_EQ(::Run.ConnectText, c.connect);
    // The file name is the fourth parameter, so it exists only with at least four arguments;
    // otherwise the field must be empty.
    EXPECT_EQ(::Run.FileParameter, c.args.size() > 3 ? c.args[3] : "");
    EXPECT_EQ(::Run.ReceiveDirectory, c.receive_directory);
  }
}

// Each malformed command line ends the run with its box and exit code 1.
struct FailureCase {
  // It becomes part of the test name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::vector<std::string> args;
  const char* lck;  // null: stop after the run-mode detection
  bool level_box;   // the internal-error box shows no error-level box
  std::vector<std::string> screen_texts;
};

class CommandLineFailure : public ::testing::TestWithParam<FailureCase> {
 protected:
  void SetUp() override { control_test::ResetProgramControl(); }
};

TEST_P(CommandLineFailure, ShowsItsBoxAndEndsWithErrorLevelOne) {
  const FailureCase& c = GetParam();
  SetArgs(c.args);
  // The statement runs in a child process, because a failing command line ends the program. Its
  // memory is lost to this process, so the child dumps its screen at exit and ExitScreen reads the
  // dump. Halt(99) is reached only if no check stopped the run, and the wrong exit code then fails
  // the test.
  EXPECT_EXIT(
      {
        control_test::DumpScreenAtExit();
        DetectRunMode();
        if (c.lck != nullptr) EvaluateTransferParameters(c.lck);
        platform::Halt(99);
      },
      ::testing::ExitedWithCode(1), "");
  const std::string screen = ExitScreen();
  // Comparing two truth values checks both directions: the box must show where it is expected and
  // must be absent elsewhere.
  EXPECT_EQ(screen.find("Tarvex: DOS Error Level = 1") != std::string::npos, c.level_box) << screen;
  for (const auto& text : c.screen_texts) {
    EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
  }
}

// "Setup3" is not taken for SETUP, though "SETUP3" and "setup3" are, so it runs on into the -P
// check and fails there. MissingBaud and LockedWithoutConnect mirror each other: lck "0" asks for
// -B, and a locked rate asks for -C. A connect rate of 0 is refused like a missing one.
// LockedAbove115200 lists no texts, so its exit code and level box are what is checked.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineFailure,
    ::testing::Values(
        FailureCase{"SetupAlone", {"SETUP"}, nullptr, true,
                    {" Tarvex Setup Error ",
                     " Only SETUP Found!, Use Tarvex SETUPn Where n is the Comm_Port Number "}},
        FailureCase{"MixedCaseSetup", {"Setup3"}, nullptr, false,
                    {" -P Parameter Error ",
                     " -P Parameter not found, -Px = Port, Example -P4=COM4 "}},
        FailureCase{"WrongPortOption", {"S", "P2", "-B2400"}, nullptr, false,
                    {" -P Parameter Error "}},
        FailureCase{"MissingBaud", {"R", "-P2", "-C2400"}, "0", false,
                    {" -P Parameter Error ",
                     " -B Parameter not found, -Bnnnnnn = Baudrate, Example -B2400=2400 Baud "}},
        FailureCase{"LockedWithoutConnect", {"R", "-P2", "-B2400"}, "38400", true,
                    {" Connect Rate Error ",
                     " -C Parameter NOT found, in Locked mode Tarvex needs the connect rate. "}},
        FailureCase{"LockedWithConnectZero", {"R", "-P2", "-C0"}, "38400", true,
                    {" Connect Rate Error "}},
        FailureCase{"LockedAbove115200", {"R", "-P2", "-C9600"}, "230400", true, {}},
        FailureCase{"UnlockedAbove115200", {"R", "-P2", "-B230400"}, "0", true,
                    {" Baud Rate Error ",
                     " -B230400 is above 115200, the highest rate the UART takes "}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The limit itself is allowed; the failure table covers 230400 for locked and unlocked ports.
TEST_F(CommandLineTest, LockedAt115200IsAccepted) {
  SetArgs({"R", "-P2", "-C115200"});
  EvaluateTransferParameters("115200");
  EXPECT_TRUE(::Run.Locked);
  EXPECT_EQ(::Run.TransferRate, 115200);
  EXPECT_EQ(::Run.ConnectText, "115200");
}

}  // namespace
