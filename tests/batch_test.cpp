// Batch send: the order of the sends, the last-file mark, the wake-up
// attempts and the control file, with a scripted sender.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <map>

#include "config/port_settings.h"
#include "control/batch.h"
#include "control/dispatch.h"
#include "platform/video.h"
#include "protocol/sender.h"
#include "screen/scr.h"
#include "state/run_values.h"
#include "support/control_support.h"

using control_test::AnyScreenContains;
using control_test::ExitScreen;
using control_test::ReadArtifact;
using control_test::ScratchDir;
using control_test::SetArgs;

namespace {

// The scripted sender: every call is logged (in memory and, for the child
// of a death test, in a file); results come from a queue per path, 0 once
// the queue is empty.
std::vector<std::string> g_calls;
// The key is the exact path the sender receives, so a test scripts dir.path plus the name for a
// full path and the bare name when a control file lists it that way.
std::map<std::string, std::deque<uint16_t>> g_results;
// When set, an entry also carries screen row 20 as it stood at the moment of the send. Such
// entries no longer equal a plain path, so the tests that set it search them with find.
bool g_log_attempt_row = false;

// Takes the place of the real sender behind SendFileProc. It reports through result like the real
// one, which lets a test choose for each send whether the batch goes on, retries or ends.
void ScriptedSendFile(const std::string& file_name, int32_t, bool is_last, uint16_t,
                      DisplayCallback, DisplayCallback, uint16_t& result) {
  std::string entry = file_name + (is_last ? " LAST" : "");
  if (g_log_attempt_row) entry += " |" + platform::ScreenRow(20);
  g_calls.push_back(entry);
  // A death test runs its statement in a child process, and what the child adds to g_calls is lost
  // to the parent. The artifact file outlives the child.
  control_test::AppendArtifact("calls", entry);
  // The lookup creates an empty queue for a path no test has scripted, so result keeps the SendOk
  // set on the next line.
  auto& queue = g_results[file_name];
  result = SendOk;
  if (!queue.empty()) {
    result = queue.front();
    queue.pop_front();
  }
}

// Reads back what a death test's child has sent. The split relies on a newline after every entry,
// the last included: "F2\nF1 LAST\n" gives 0 to 2, then 3 to 10, and start 11 equals the size and
// ends the loop.
std::vector<std::string> LoggedCalls() {
  std::vector<std::string> lines;
  std::string all = ReadArtifact("calls");
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class BatchTest : public ::testing::Test {
 protected:
  // The log, the script and the flag are globals that outlive a test, and the artifact file is
  // appended to, so each of them is emptied here before the sender is swapped.
  void SetUp() override {
    control_test::ResetProgramControl();
    g_calls.clear();
    g_results.clear();
    g_log_attempt_row = false;
    control_test::ClearArtifact("calls");
    SendFileProc = ScriptedSendFile;
    // The status window is the current window while a batch runs.
    ScrWindow(4, 9, 75, 22);
  }
  // Tests join names straight onto dir.path, so it has to end with a separator.
  ScratchDir dir{"batch"};
};

using Calls = std::vector<std::string>;

// F1 is found first but kept until the search has run out, then sent with the mark, so the order
// is F2, F3, F1. OTHER.TXT shows that the pattern filters.
TEST_F(BatchTest, FirstMatchIsHeldBackAndClosesTheBatch) {
  for (const char* name : {"F1.ZIP", "F2.ZIP", "F3.ZIP", "OTHER.TXT"}) dir.Write(name, "x");
  SendFileSpec(dir.path + "F*.ZIP", 10);
  EXPECT_EQ(g_calls, (Calls{dir.path + "F2.ZIP", dir.path + "F3.ZIP", dir.path + "F1.ZIP LAST"}));
  EXPECT_TRUE(::Run.TransferOk);
}

// The one match is both the first and the last. It must go out at the close of the batch and not a
// second time during the search.
TEST_F(BatchTest, SingleFileIsSentOnceWithTheMark) {
  dir.Write("A.ZIP", "x");
  SendFileSpec(dir.path + "A.ZIP", 10);
  EXPECT_EQ(g_calls, (Calls{dir.path + "A.ZIP LAST"}));
}

// Without a match the text itself, wildcard included, goes to the sender as the last file. The
// parameter list differs: there a pattern without a match is dropped.
TEST_F(BatchTest, PatternWithoutMatchIsPassedOnAsWritten) {
  SendFileSpec(dir.path + "NONE*.ZIP", 10);
  EXPECT_EQ(g_calls, (Calls{dir.path + "NONE*.ZIP LAST"}));
}

// The pattern F? finds F1 and F2, and F1 is held back, so the first column belongs to F2. A bad
// result for F2 is forgotten once F1 succeeds, while a good F2 does not rescue a refused F1.
TEST_F(BatchTest, OnlyTheLastResultDecidesTheRun) {
  struct Case {
    uint16_t first_sent;  // F2
    uint16_t last_sent;   // F1
    bool ok;
  };
  const Case cases[] = {
      {SendSkipped, SendOk, true},
      {SendOk, SendSkipped, false},
      {SendOk, SendFailed, false},
      {SendFailed, SendOk, true},
      {SendOk, SendOpenFailed, false},
      {SendOk, SendTooLarge, false},
      {SendTooLarge, SendOk, true},
  };
  dir.Write("F1", "x");
  dir.Write("F2", "x");
  for (const auto& c : cases) {
    // Every row shares one fixture, so the log and the queues are replaced for each; otherwise the
    // count of two calls would grow from row to row.
    g_calls.clear();
    g_results = {{dir.path + "F2", {c.first_sent}}, {dir.path + "F1", {c.last_sent}}};
    SendFileSpec(dir.path + "F?", 10);
    EXPECT_EQ(::Run.TransferOk, c.ok) << c.first_sent << " " << c.last_sent;
    // A failure after the offer and a file too large to offer are neither
    // sent nor a silent receiver: no retry.
    EXPECT_EQ(g_calls.size(), 2u);
  }
}

// SendNoAnswer is the result that leads to another send of the same file. Two silences and a
// success make three calls and leave the count at 3, below the limit of 10.
TEST_F(BatchTest, SilentReceiverIsWokenAgainWithTheAttemptShown) {
  dir.Write("A.ZIP", "x");
  const std::string path = dir.path + "A.ZIP";
  g_results[path] = {SendNoAnswer, SendNoAnswer, SendOk};
  g_log_attempt_row = true;
  SendFileSpec(path, 10);
  ASSERT_EQ(g_calls.size(), 3u);
  // The row is captured inside the sender, so this also proves that the attempt line is on the
  // screen before the repeated send begins.
  EXPECT_NE(g_calls[1].find("Tarvex: Outbound Sync state, Attempt >2"), std::string::npos)
      << g_calls[1];
  EXPECT_NE(g_calls[2].find("Attempt >3"), std::string::npos) << g_calls[2];
  EXPECT_EQ(AttemptCount, 3);
  EXPECT_TRUE(::Run.TransferOk);
}

TEST_F(BatchTest, AttemptsCarryOverFromFileToFileUntilTheLimit) {
  for (const char* name : {"F1", "F2", "F3"}) dir.Write(name, "x");
  // Each queue holds one silence, and the empty queue then answers SendOk, so F2 and F3 are each
  // sent twice.
  g_results = {{dir.path + "F2", {SendNoAnswer}}, {dir.path + "F3", {SendNoAnswer}}};
  SendFileSpec(dir.path + "F*", 3);
  // F2 leaves the count at 2, F3 at 3; F1 starts again at 1 since 3 is the limit.
  EXPECT_EQ(g_calls, (Calls{dir.path + "F2", dir.path + "F2", dir.path + "F3", dir.path + "F3",
                            dir.path + "F1 LAST"}));
  EXPECT_EQ(AttemptCount, 1);
}

TEST_F(BatchTest, AttemptsUsedUpEndTheRunWithTheFatalTimeout) {
  dir.Write("A.ZIP", "x");
  const std::string path = dir.path + "A.ZIP";
  // Ten silences are more than the three attempts allowed, so it is the limit and not the end of
  // the queue that stops the sends.
  g_results[path] = std::deque<uint16_t>(10, SendNoAnswer);
  g_log_attempt_row = true;
  // The run ends inside SendFileSpec, so the call needs a child process. The screen dump is set up
  // in that child too, since the screen to be saved is the child's.
  EXPECT_EXIT(
      {
        control_test::DumpScreenAtExit();
        SendFileSpec(path, 3);
      },
      ::testing::ExitedWithCode(1), "");
  const Calls calls = LoggedCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[1].find("Attempt >2"), std::string::npos);
  EXPECT_NE(calls[2].find("Attempt >3"), std::string::npos);
  EXPECT_TRUE(AnyScreenContains("Tarvex: Fatal Timeout, Aborted.          "));
  EXPECT_NE(ExitScreen().find("Tarvex: DOS Error Level = 1"), std::string::npos);
}

// With a limit of 3, the silence on F2 raises the count to 2 and its second send succeeds. F3
// starts at 2, its first silence makes 3, and the second one finds the limit reached and ends the
// run. F1, held back for the close, is not sent at all.
TEST_F(BatchTest, AttemptCarriedOverCanUseUpTheNextFile) {
  for (const char* name : {"F1", "F2", "F3"}) dir.Write(name, "x");
  g_results = {{dir.path + "F2", {SendNoAnswer}},
               {dir.path + "F3", {SendNoAnswer, SendNoAnswer}}};
  EXPECT_EXIT(SendFileSpec(dir.path + "F*", 3), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(LoggedCalls(), (Calls{dir.path + "F2", dir.path + "F2", dir.path + "F3",
                                  dir.path + "F3"}));
}

// Holding back applies to the last parameter alone: X1 and X2 go in the order found, NOTHING* adds
// no call, and Z1 waits for Z2 and Z3. The file parameters start after the mode and the two
// switches.
TEST_F(BatchTest, ParameterListSendsEveryMatchAndMarksOnlyTheLastParametersFirst) {
  for (const char* name : {"X1", "X2", "Y1", "Z1", "Z2", "Z3"}) dir.Write(name, "x");
  const std::string d = dir.path;
  SetArgs({"S", "-P1", "-B2400", d + "X*", d + "NOTHING*", d + "Y*", d + "Z*"});
  // SendParameterList ends the program itself instead of returning, so the result is read from the
  // exit code and the artifact file.
  EXPECT_EXIT(SendParameterList(10, false), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(LoggedCalls(),
            (Calls{d + "X1", d + "X2", d + "Y1", d + "Z2", d + "Z3", d + "Z1 LAST"}));
}

// Z1 is the one match of the last parameter and is therefore the last send. Its refusal gives exit
// code 1 although X1 went through.
TEST_F(BatchTest, ParameterListEndsWithTheLastResult) {
  dir.Write("X1", "x");
  dir.Write("Z1", "x");
  g_results[dir.path + "Z1"] = {SendSkipped};
  SetArgs({"S", "-P1", "-B2400", dir.path + "X1", dir.path + "Z1"});
  EXPECT_EXIT(
      {
        control_test::DumpScreenAtExit();
        SendParameterList(10, true);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(ExitScreen().find("Tarvex: DOS Error Level = 1"), std::string::npos);
}

// The calls are X1, Z1 and Z1 again. The third entry holds row 20 during the retry, and unlike
// with SendFileSpec there is no attempt line on it.
TEST_F(BatchTest, ParameterListRetriesASilentReceiverWithoutShowingAttempts) {
  dir.Write("X1", "x");
  dir.Write("Z1", "x");
  g_results[dir.path + "Z1"] = {SendNoAnswer, SendOk};
  g_log_attempt_row = true;
  SetArgs({"S", "-P1", "-B2400", dir.path + "X1", dir.path + "Z1"});
  EXPECT_EXIT(SendParameterList(10, false), ::testing::ExitedWithCode(0), "");
  const Calls calls = LoggedCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].find("Attempt"), std::string::npos) << calls[2];
}

// The control-file form ends the run itself: each case is a death test.
class ControlFileTest : public BatchTest {
 protected:
  // Runs SendControlFile in the current directory d and returns the exit code's test.
  void RunControlFile(const std::string& argument, int code) {
    const std::string where = dir.path;
    // The change of directory happens in the child, so the test process keeps its own while names
    // such as @LIST.CTL resolve in the scratch directory. Exit code 98 makes a failed chdir stand
    // out from the 0 and 1 the tests expect.
    EXPECT_EXIT(
        {
          control_test::DumpScreenAtExit();
          if (chdir(where.c_str()) != 0) _exit(98);
          SendControlFile(argument, false);
        },
        ::testing::ExitedWithCode(code), "");
  }
};

TEST_F(ControlFileTest, ControlInformationIsSkippedAndTheFirstEntryGoesLast) {
  for (const char* name : {"A.ZIP", "B.ZIP", "C.ZIP"}) dir.Write(name, "x");
  dir.Write("LIST.CTL", "Port=1\r\nBaud=2400\r\nA.ZIP\r\nB.ZIP\r\nLog=x\r\nTime=1\r\nC.ZIP\r\n");
  RunControlFile("@LIST.CTL", 0);
  EXPECT_EQ(LoggedCalls(), (Calls{"B.ZIP", "C.ZIP", "A.ZIP LAST"}));
  EXPECT_NE(ExitScreen().find("Tarvex: DOS Error Level = 0"), std::string::npos);
}

TEST_F(ControlFileTest, OnlyTheFirstMatchOfAnEntryIsSent) {
  for (const char* name : {"A1", "A2", "B1"}) dir.Write(name, "x");
  dir.Write("LIST.CTL", dir.path + "B*\r\n" + dir.path + "A*\r\nMISSING.ZIP\r\n");
  RunControlFile("@" + dir.path + "LIST.CTL", 0);
  EXPECT_EQ(LoggedCalls(), (Calls{dir.path + "A1", "MISSING.ZIP", dir.path + "B1 LAST"}));
}

// The control words are matched with their case, so port=1 is taken for a file name. Being the
// first entry, it is also the one that gets the mark.
TEST_F(ControlFileTest, LowerCaseControlWordIsAFileEntry) {
  dir.Write("LIST.CTL", "port=1\r\nA.ZIP\r\n");
  RunControlFile("@LIST.CTL", 0);
  EXPECT_EQ(LoggedCalls(), (Calls{"A.ZIP", "port=1 LAST"}));
}

// B.ZIP takes 25 silences and one success, which is 26 sends, and A.ZIP makes the 27th. No attempt
// count ends the run here, as it does with SendFileSpec.
TEST_F(ControlFileTest, SilentReceiverIsRetriedWithoutLimit) {
  dir.Write("A.ZIP", "x");
  dir.Write("B.ZIP", "x");
  g_results["B.ZIP"] = std::deque<uint16_t>(25, SendNoAnswer);
  dir.Write("LIST.CTL", "A.ZIP\r\nB.ZIP\r\n");
  RunControlFile("@LIST.CTL", 0);
  const Calls calls = LoggedCalls();
  ASSERT_EQ(calls.size(), 27u);
  EXPECT_EQ(calls.back(), "A.ZIP LAST");
}

// A.ZIP stands first in the list and so goes last, which makes its refusal the result that sets
// the exit code.
TEST_F(ControlFileTest, LastEntryRefusedEndsWithErrorLevelOne) {
  dir.Write("A.ZIP", "x");
  dir.Write("B.ZIP", "x");
  g_results["A.ZIP"] = {SendSkipped};
  dir.Write("LIST.CTL", "A.ZIP\r\nB.ZIP\r\n");
  RunControlFile("@LIST.CTL", 1);
  EXPECT_NE(ExitScreen().find("Tarvex: DOS Error Level = 1"), std::string::npos);
}

// An empty file is not treated like one with control lines alone: instead of the error box, one
// send with an empty name takes place and its success gives exit code 0.
TEST_F(ControlFileTest, EmptyFileSendsAnEmptyPathWithTheMark) {
  dir.Write("LIST.CTL", "");
  RunControlFile("@LIST.CTL", 0);
  EXPECT_EQ(LoggedCalls(), (Calls{" LAST"}));
}

// One row of the error table. The name becomes the suffix of the generated test, so it may hold
// letters, digits and underscores but no blanks.
struct BadControlFile {
  const char* name;
  const char* content;  // null: no file; "RO:" prefix: a read-only file
  const char* title;
  const char* message;
};

// Joins the control-file fixture with a parameter, so that the TEST_P below can use both
// RunControlFile and GetParam.
class ControlFileError : public ControlFileTest,
                         public ::testing::WithParamInterface<BadControlFile> {};

TEST_P(ControlFileError, EndsWithItsBoxAndNothingSent) {
  const BadControlFile& c = GetParam();
  // With null content nothing is written, and LIST.CTL is absent from the scratch directory.
  if (c.content != nullptr) {
    std::string content = c.content;
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test. The three marker characters are then cut off, so the file itself begins with A.ZIP.
    const bool read_only = content.rfind("RO:", 0) == 0;
    if (read_only) content = content.substr(3);
    dir.Write("LIST.CTL", content, read_only ? 0444 : 0644);
  }
  RunControlFile("@LIST.CTL", 1);
  const std::string screen = ExitScreen();
  EXPECT_NE(screen.find(c.title), std::string::npos) << screen;
  EXPECT_NE(screen.find(c.message), std::string::npos) << screen;
  EXPECT_NE(screen.find("Tarvex: DOS Error Level = 1"), std::string::npos);
  EXPECT_TRUE(LoggedCalls().empty());
}

// In the row with the blank line, A.ZIP is held back as the first entry and the blank line comes
// before a second one is read, so that case too ends with nothing sent.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlFileError,
    ::testing::Values(
        BadControlFile{"Missing", nullptr, " Send Control File Error ", "  Can NOT open >LIST.CTL"},
        BadControlFile{"ReadOnly", "RO:A.ZIP\r\n", " Send Control File Error ",
                       "  Can NOT open >LIST.CTL"},
        BadControlFile{"OnlyControlInformation", "Port=1\r\nBaud=2400\r\n", " Empty Control File ",
                       " Control File Empty, or only Control Info found but NO Files! "},
        BadControlFile{"BlankLineBetweenEntries", "A.ZIP\r\n\r\nB.ZIP\r\n", " Empty Control File ",
                       " Control File Empty, or only Control Info found but NO Files! "}),
    [](const ::testing::TestParamInfo<BadControlFile>& info) { return info.param.name; });

// B.ZIP goes out at once, then the blank line ends the run with code 1. The held-back A.ZIP is
// lost with it, and C.ZIP is not reached.
TEST_F(ControlFileTest, BlankLineStopsBeforeAnythingAfterIt) {
  dir.Write("LIST.CTL", "A.ZIP\r\nB.ZIP\r\n\r\nC.ZIP\r\n");
  RunControlFile("@LIST.CTL", 1);
  EXPECT_EQ(LoggedCalls(), (Calls{"B.ZIP"}));
}

}  // namespace

namespace {

// The dispatch picks the send form from the parameters.
class DispatchTest : public BatchTest {
 protected:
  // The base SetUp comes first, so that nothing it resets can undo the values set here.
  void SetUp() override {
    BatchTest::SetUp();
    ResetPortSettings();
    PortSettings.BbsStartMode = "OFF";
    ::Run.TransmitMode = true;
  }
};

// Four arguments with a plain pattern lead to the form that returns, so the test needs no child
// process and can read g_calls directly.
TEST_F(DispatchTest, OnePatternReturnsToTheEntry) {
  dir.Write("A.ZIP", "x");
  SetArgs({"S", "-P1", "-B2400", dir.path + "A.ZIP"});
  ::Run.FileParameter = dir.path + "A.ZIP";
  RunTransfer();
  EXPECT_EQ(g_calls, (Calls{dir.path + "A.ZIP LAST"}));
  EXPECT_TRUE(::Run.TransferOk);
}

// The @ form ends the program, hence the death test. The entry in the list carries its full path
// because the current directory is not changed here.
TEST_F(DispatchTest, FourParametersWithAtUseTheControlFile) {
  dir.Write("A.ZIP", "x");
  const std::string list = dir.Write("LIST.CTL", dir.path + "A.ZIP\r\n");
  SetArgs({"S", "-P1", "-B2400", "@" + list});
  ::Run.FileParameter = "@" + list;
  EXPECT_EXIT(RunTransfer(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(LoggedCalls(), (Calls{dir.path + "A.ZIP LAST"}));
}

// Five arguments select the parameter list before the @ is looked at. B.ZIP is named inside the
// list file and is not sent, which shows that the file was not read as a control file.
TEST_F(DispatchTest, MoreThanFourParametersAreAListEvenWithAt) {
  dir.Write("A.ZIP", "x");
  dir.Write("B.ZIP", "x");
  const std::string list = dir.Write("LIST.CTL", dir.path + "B.ZIP\r\n");
  SetArgs({"S", "-P1", "-B2400", "@" + list, dir.path + "A.ZIP"});
  ::Run.FileParameter = "@" + list;
  EXPECT_EXIT(RunTransfer(), ::testing::ExitedWithCode(0), "");
  // "@..." is a pattern that matches nothing here.
  EXPECT_EQ(LoggedCalls(), (Calls{dir.path + "A.ZIP LAST"}));
}

// NON in either case keeps the directory already set. An empty value and a missing line both give
// ".", and a path is taken as written, with no slash added.
TEST_F(DispatchTest, DownloadPathReplacesTheReceiveDirectoryUnlessNon) {
  struct Case {
    const char* config_line;  // null: no DOWNLOAD_PATH line
    const char* directory;
  };
  const Case cases[] = {
      {"DOWNLOAD_PATH=NON", "/tmp/in/"},
      {"DOWNLOAD_PATH=non", "/tmp/in/"},
      {"DOWNLOAD_PATH=/srv/files", "/srv/files"},
      {"DOWNLOAD_PATH=", "."},
      {nullptr, "."},
  };
  for (const auto& c : cases) {
    // Each row overwrites the same file, and the receive directory is set again below, so no row
    // sees the result of the one before.
    ConfigFileName = dir.Write("TARVEX1.PRM", std::string("LCK=0\r\n") +
                                                  (c.config_line ? c.config_line : "") + "\r\n");
    ::Run.ReceiveDirectory = "/tmp/in/";
    ApplyDownloadPath();
    EXPECT_EQ(::Run.ReceiveDirectory, c.directory) << (c.config_line ? c.config_line : "none");
  }
}

}  // namespace
