// What a new user and a sysop meet, with the real program, headless: a
// first run without a configuration, the reason a failed run leaves in its
// dump, the home of an installed program, long and unusual local names, and
// log files that are read-only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

using e2e::FileExistsAt;
using e2e::ReadFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(FirstRun, HeadlessTransferForAnUnconfiguredPortFailsAndWritesNothing) {
  e2e::Home home;
  home.WriteConfig("1");
  unlink((home.Path() + "TARVEX1.PRM").c_str());
  e2e::TempDir work;
  e2e::Program program;
  program.args = {"R", "-P1", "-B115200", "./"};
  program.home = home.dir.path;
  program.workdir = work.path;
  program.line = "stdio";
  const e2e::Result r = e2e::RunOne(program, 60);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.screen;
  EXPECT_FALSE(FileExistsAt(home.Path() + "TARVEX1.PRM"));
  EXPECT_TRUE(Has(r.screen, "TARVEX1.PRM not found: run tarvex SETUP1 first")) << r.screen;
  EXPECT_TRUE(Has(r.screen, " Tarvex Setup ")) << r.screen;
  EXPECT_TRUE(Has(r.screen, "Tarvex: DOS Error Level = 1")) << r.screen;
  EXPECT_TRUE(r.stdout_text.empty());

  // The setup itself, headless, still writes the defaults.
  program.args = {"SETUP1"};
  const e2e::Result setup = e2e::RunOne(program, 60);
  EXPECT_EQ(setup.exit_code, 0) << setup.screen;
  EXPECT_TRUE(Has(ReadFile(home.Path() + "TARVEX1.PRM"), "CTL_VERSION=TV100493"));
}

TEST(FailedRun, TheDumpKeepsTheLastMessageAboveTheClosingBox) {
  e2e::Home home;
  home.WriteConfig("1");
  e2e::TempDir work;
  e2e::Program program;
  program.args = {"R", "-P1", "-B38400", work.path + "/"};
  program.home = home.dir.path;
  // The caller hangs up before the transfer starts.
  e2e::Result r, peer;
  e2e::RunWithPeer(program, {"/bin/sh", "-c", "exec 3>&-"}, r, peer, 60);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.screen;
  const size_t message = r.screen.find("Last Message.:Tarvex: Lost carrier");
  const size_t box = r.screen.find("Tarvex: DOS Error Level = 1");
  ASSERT_NE(message, std::string::npos) << r.screen;
  ASSERT_NE(box, std::string::npos) << r.screen;
  EXPECT_LT(message, box) << r.screen;
}

// Headless, a failed run says why on stderr, in one line: the text of its
// last box or message.
TEST(FailedRun, HeadlessItSaysWhyOnStderr) {
  struct Row { const char* what; bool config; std::string line; std::string said; };
  const Row rows[] = {
      {"no configuration file", false, "tcp:127.0.0.1:1",
       "tarvex: TARVEX1.PRM not found: run tarvex SETUP1 first\n"},
      {"a refused connection", true, "tcp:127.0.0.1:1",
       "tarvex: TARVEX_COM1=tcp:127.0.0.1:1: cannot connect to 127.0.0.1 port 1: Connection refused\n"},
      {"the caller gone before the transfer", true, "socket", "tarvex: Lost carrier\n"},
  };
  for (const Row& row : rows) {
    e2e::Home home;
    home.WriteConfig("1");
    if (!row.config) unlink((home.Path() + "TARVEX1.PRM").c_str());
    e2e::TempDir work;
    e2e::Program program;
    program.args = {"R", "-P1", "-B38400", work.path + "/"};
    program.home = home.dir.path;
    program.line = row.line;
    e2e::Result r, peer;
    if (row.line == "socket") {
      e2e::RunWithPeer(program, {"/bin/sh", "-c", "exec 3>&-"}, r, peer, 60);
    } else {
      r = e2e::RunOne(program, 60);
    }
    ASSERT_FALSE(r.timed_out) << row.what;
    EXPECT_EQ(r.exit_code, 1) << row.what;
    EXPECT_EQ(r.stderr_text, row.said) << row.what;
  }
}

// cmake --install into a prefix of its own: bin/tarvex links into lib/tarvex/.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(prefix.path.c_str(), 0755), 0);
    const std::string command = "cmake --install '" + e2e::BinaryDir() + "' --prefix '" +
                                prefix.path + "' > '" + prefix.path + "/install.log' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(prefix.path + "/install.log");
    ASSERT_TRUE(FileExistsAt(lib() + "TARVEX1.PRM.sample"));
  }
  std::string lib() const { return prefix.path + "/lib/tarvex/"; }
  std::string bin() const { return prefix.path + "/bin/"; }
  // tarvex SETUP1 found on PATH through bin/, without TSE.
  e2e::Result Setup(const std::vector<std::string>& runner, const std::string& dump) {
    std::vector<std::string> argv = runner;
    argv.push_back(bin() + "tarvex");
    argv.push_back("SETUP1");
    e2e::Started s = e2e::StartCommand(
        argv, -1,
        {{"PATH", bin() + ":/usr/bin:/bin"}, {"TARVEX_SCREEN_DUMP", dump}}, "/");
    e2e::Result r = e2e::Await(s, 60);
    r.screen = ReadFile(dump);
    return r;
  }
  e2e::TempDir prefix{"tarvex_prefix"};
};

TEST_F(Installed, TheHomeIsTheRealProgramFilesDirectory) {
  const e2e::Result r = Setup({}, prefix.path + "/screen");
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_TRUE(Has(ReadFile(lib() + "TARVEX1.PRM"), "CTL_VERSION=TV100493"));
  EXPECT_FALSE(FileExistsAt(bin() + "TARVEX1.PRM"));
  EXPECT_FALSE(FileExistsAt(bin() + "EXITCODE.INF"));
}

TEST_F(Installed, AHomeThatCannotBeWrittenNamesTse) {
  ASSERT_EQ(chmod(lib().c_str(), 0555), 0);
  // Root writes where the mode bits say no: the setup runs as nobody then.
  std::vector<std::string> runner;
  if (geteuid() == 0) runner = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  e2e::TempDir shared{"tarvex_dump"};
  ASSERT_EQ(chmod(shared.path.c_str(), 0777), 0);
  const e2e::Result r = Setup(runner, shared.path + "/screen");
  chmod(lib().c_str(), 0755);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.screen << r.stderr_text;
  EXPECT_FALSE(FileExistsAt(lib() + "TARVEX1.PRM"));
  EXPECT_TRUE(Has(r.screen, "Can NOT write " + lib() + "TARVEX1.PRM")) << r.screen;
  EXPECT_TRUE(Has(r.screen, "set TSE")) << r.screen;
}

// A sender and a receiver on the two ends of a socket pair.
struct Transfer {
  e2e::Home home;
  e2e::TempDir out{"tarvex_out"};
  e2e::TempDir in{"tarvex_in"};
  e2e::Result sender, receiver;
  Transfer() { home.WriteConfig("1"); }
  void Send(const std::vector<std::string>& names) {
    e2e::Program s, r;
    s.args = {"S", "-P1", "-B38400"};
    s.args.insert(s.args.end(), names.begin(), names.end());
    s.home = r.home = home.dir.path;
    s.workdir = out.path;
    r.args = {"R", "-P1", "-B38400", in.path + "/"};
    r.workdir = in.path;
    e2e::RunPair(s, r, sender, receiver, 120);
  }
};

TEST(LocalNames, ColonAndBackslashAreNameCharacters) {
  Transfer t;
  const std::string a = e2e::RandomBytes(3000, 1), b = e2e::RandomBytes(2000, 2);
  e2e::WriteFile(t.out.path + "/x:y.txt", a);
  e2e::WriteFile(t.out.path + "/p\\q.txt", b);
  t.Send({"x:y.txt", "p\\q.txt"});
  ASSERT_FALSE(t.sender.timed_out);
  EXPECT_EQ(t.sender.exit_code, 0) << t.sender.screen;
  EXPECT_EQ(t.receiver.exit_code, 0) << t.receiver.screen;
  // The receiver takes every drive and directory part off a name (and
  // stores it in upper case, as DOS does), so the sender announces ':' and
  // '\' as '_' to keep the whole name.
  EXPECT_EQ(ReadFile(t.in.path + "/X_Y.TXT"), a);
  EXPECT_EQ(ReadFile(t.in.path + "/P_Q.TXT"), b);
}

TEST(LocalNames, ALongNameStaysInsideItsField) {
  Transfer t;
  const std::string name = std::string(46, 'N') + ".DAT";
  const std::string data = e2e::RandomBytes(1500, 3);
  e2e::WriteFile(t.out.path + "/" + name, data);
  t.Send({name});
  ASSERT_FALSE(t.sender.timed_out);
  EXPECT_EQ(t.sender.exit_code, 0) << t.sender.screen;
  EXPECT_EQ(ReadFile(t.in.path + "/" + name), data);
  for (const e2e::Result* r : {&t.sender, &t.receiver}) {
    // The screen the transfer ended with heads the dump.
    const std::vector<std::string> rows = Lines(r->screen);
    ASSERT_GE(rows.size(), 25u) << r->screen;
    EXPECT_TRUE(Has(rows[9], "NNNNNNNNNNNN   ( New File )┌─────────┐")) << r->screen;
    EXPECT_TRUE(Has(rows[10], "│  Flow   │")) << r->screen;
    // Nor does the activity word after "Decided.:" on row 14.
    EXPECT_TRUE(Has(rows[13], "├─────────┤")) << r->screen;
    for (int row : {9, 10}) {
      EXPECT_EQ(rows[row].rfind("│▒▒▒▓"), rows[row].size() - std::string("│▒▒▒▓").size())
          << r->screen;
    }
    EXPECT_FALSE(Has(rows[10], "NNN")) << r->screen;
  }
}

TEST(ReadOnlyLogs, AreLeftAsTheyAreEvenForRoot) {
  e2e::Home home;
  home.WriteConfig("2");
  const std::string info = home.Path() + "EXITCODE.INF", log = home.Path() + "trlog";
  e2e::WriteFile(info, "kept\r\n");
  e2e::WriteFile(log, "kept log\r\n");
  ASSERT_EQ(chmod(info.c_str(), 0444), 0);
  ASSERT_EQ(chmod(log.c_str(), 0444), 0);
  e2e::Program program;
  program.args = {"R", "-P2", "-B38400"};
  program.home = home.dir.path;
  program.env = {{"TRLOG", log}};
  const e2e::Result r = e2e::RunOne(program, 60);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.screen;
  EXPECT_EQ(ReadFile(info), "kept\r\n");
  EXPECT_EQ(ReadFile(log), "kept log\r\n");
  // Writable, both are written.
  chmod(info.c_str(), 0644);
  chmod(log.c_str(), 0644);
  e2e::RunOne(program, 60);
  EXPECT_TRUE(Has(ReadFile(info), "ExitCode  = 1"));
  EXPECT_EQ(ReadFile(log), "");
}

}  // namespace
