// What a new user and a sysop meet, with the real program, headless: a
// first run without a configuration, the reason a failed run leaves in its
// dump, the home of an installed program, long and unusual local names, and
// log files that are read-only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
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
// The program is found on PATH through bin/, without TSE unless a test sets it.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(prefix.path.c_str(), 0755), 0);
    const std::string command = "cmake --install '" + e2e::BinaryDir() + "' --prefix '" +
                                prefix.path + "' > '" + prefix.path + "/install.log' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(prefix.path + "/install.log");
    ASSERT_TRUE(FileExistsAt(lib() + "TARVEX1.PRM.sample"));
    ASSERT_EQ(chmod(shared.path.c_str(), 0777), 0);
    ASSERT_EQ(chmod(user_home.path.c_str(), 0755), 0);
    GiveToUser(user_home.path);
  }
  void TearDown() override { chmod(lib().c_str(), 0755); }
  std::string lib() const { return prefix.path + "/lib/tarvex/"; }
  std::string bin() const { return prefix.path + "/bin/"; }
  // Root writes where the mode bits say no: such runs are made as nobody then.
  static std::vector<std::string> AsUser() {
    if (geteuid() != 0) return {};
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  static void GiveToUser(const std::string& path) {
    if (geteuid() == 0) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0) << path;
    }
  }
  static uid_t UserId() { return geteuid() == 0 ? 65534 : geteuid(); }
  // The environment of the runs: the installed program on PATH, the user's
  // home, the last screen where the user may write it.
  std::map<std::string, std::string> Env(std::map<std::string, std::string> more = {}) const {
    more.emplace("PATH", bin() + ":/usr/bin:/bin");
    more.emplace("HOME", user_home.path);
    more.emplace("TARVEX_SCREEN_DUMP", shared.path + "/screen");
    return more;
  }
  e2e::Result Run(const std::vector<std::string>& runner, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = runner;
    argv.push_back(bin() + "tarvex");
    argv.insert(argv.end(), args.begin(), args.end());
    unlink((shared.path + "/screen").c_str());
    e2e::Started s = e2e::StartCommand(argv, -1, env, "/");
    e2e::Result r = e2e::Await(s, 60);
    r.screen = ReadFile(shared.path + "/screen");
    return r;
  }
  e2e::Result Setup(const std::vector<std::string>& runner,
                    const std::map<std::string, std::string>& env) {
    return Run(runner, {"SETUP1"}, env);
  }
  // A receive whose configuration is read: the line it names then refuses.
  e2e::Result Receive(const std::vector<std::string>& runner,
                      const std::map<std::string, std::string>& env) {
    return Run(runner, {"R", "-P1", "-B38400", "./"}, env);
  }
  static std::string Config() {
    e2e::Home made;
    made.WriteConfig("1");
    return ReadFile(made.Path() + "TARVEX1.PRM");
  }
  std::string OwnConfigDir() const { return user_home.path + "/.config/tarvex/"; }

  e2e::TempDir prefix{"tarvex_prefix"};
  e2e::TempDir shared{"tarvex_dump"};
  e2e::TempDir user_home{"tarvex_user"};
};

const std::map<std::string, std::string> kRefusedLine = {{"TARVEX_COM1", "tcp:127.0.0.1:1"}};

TEST_F(Installed, TheHomeIsTheRealProgramFilesDirectory) {
  const e2e::Result r = Setup({}, Env());
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.screen;
  EXPECT_TRUE(Has(ReadFile(lib() + "TARVEX1.PRM"), "CTL_VERSION=TV100493"));
  EXPECT_FALSE(FileExistsAt(bin() + "TARVEX1.PRM"));
  EXPECT_FALSE(FileExistsAt(bin() + "EXITCODE.INF"));
  EXPECT_FALSE(FileExistsAt(OwnConfigDir()));
}

// The directory on PATH that holds the program is the home when it holds
// the port's configuration file; only when it does not is the link followed.
TEST_F(Installed, AConfigurationFileBesideTheLinkOnPathMakesThatTheHome) {
  struct Row { const char* what; bool in_bin, in_lib, home_is_bin; };
  const Row rows[] = {
      {"beside the link", true, false, true},
      {"beside the real file", false, true, false},
      {"in both", true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const std::string& dir : {bin(), lib()}) {
      unlink((dir + "TARVEX1.PRM").c_str());
      unlink((dir + "EXITCODE.INF").c_str());
    }
    if (row.in_bin) e2e::WriteFile(bin() + "TARVEX1.PRM", Config());
    if (row.in_lib) e2e::WriteFile(lib() + "TARVEX1.PRM", Config());
    const e2e::Result r = Receive({}, Env(kRefusedLine));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.screen;
    // The configuration was read: the run went on to the line.
    EXPECT_TRUE(Has(r.stderr_text, "cannot connect to 127.0.0.1 port 1")) << r.stderr_text;
    const std::string home = row.home_is_bin ? bin() : lib(), other = row.home_is_bin ? lib() : bin();
    EXPECT_TRUE(Has(ReadFile(home + "EXITCODE.INF"), "ExitCode  = 1"));
    EXPECT_FALSE(FileExistsAt(other + "EXITCODE.INF"));
  }
}

// A shared install: the program's directory holds no configuration file for
// the port and the user may not write there, so the user's own directory is
// the home: the setup writes there, a transfer reads there.
TEST_F(Installed, AUserWhoCannotWriteTheProgramsDirectoryGetsAHomeOfTheirOwn) {
  ASSERT_EQ(chmod(lib().c_str(), 0555), 0);
  struct Row { const char* what; std::map<std::string, std::string> env; std::string home; };
  const Row rows[] = {
      {"~/.config", {}, OwnConfigDir()},
      {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", user_home.path + "/xdg"}}, user_home.path + "/xdg/tarvex/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const e2e::Result setup = Setup(AsUser(), Env(row.env));
    ASSERT_FALSE(setup.timed_out);
    EXPECT_EQ(setup.exit_code, 0) << setup.screen << setup.stderr_text;
    EXPECT_TRUE(Has(ReadFile(row.home + "TARVEX1.PRM"), "CTL_VERSION=TV100493"));
    EXPECT_FALSE(FileExistsAt(lib() + "TARVEX1.PRM"));
    struct stat st {};
    ASSERT_EQ(lstat(row.home.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, UserId());

    // A transfer to this user, who has no TSE, reads that file.
    e2e::Home sender_home;
    sender_home.WriteConfig("1");
    e2e::TempDir outbox{"tarvex_out"}, inbox{"tarvex_in"};
    ASSERT_EQ(chmod(inbox.path.c_str(), 0777), 0);
    e2e::WriteFile(outbox.path + "/OWN.TXT", "to a user of a shared install");
    e2e::Program sender, receiver;
    sender.args = {"S", "-P1", "-B38400", "OWN.TXT"};
    sender.workdir = outbox.path;
    sender.home = sender_home.Path();
    receiver.args = {"R", "-P1", "-B38400", inbox.path + "/"};
    receiver.workdir = inbox.path;
    receiver.wrapper = AsUser();
    receiver.env = Env(row.env);
    e2e::Result rs, rr;
    e2e::RunPair(sender, receiver, rs, rr, 60);
    EXPECT_EQ(rs.exit_code, 0) << rs.screen;
    EXPECT_EQ(rr.exit_code, 0) << ReadFile(shared.path + "/screen") << rr.stderr_text;
    EXPECT_EQ(ReadFile(inbox.path + "/OWN.TXT"), "to a user of a shared install");
    EXPECT_TRUE(Has(ReadFile(row.home + "EXITCODE.INF"), "ExitCode  = 0"));
  }
}

// TSE, and a configuration file beside the program, keep their meaning for
// a user who cannot write the program's directory; no home of the user's
// own is made then.
TEST_F(Installed, TseAndAFileBesideTheProgramStillDecide) {
  e2e::WriteFile(lib() + "TARVEX1.PRM", Config());
  ASSERT_EQ(chmod((lib() + "TARVEX1.PRM").c_str(), 0644), 0);
  ASSERT_EQ(chmod(lib().c_str(), 0555), 0);
  const e2e::Result r = Receive(AsUser(), Env(kRefusedLine));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.screen;
  EXPECT_TRUE(Has(r.stderr_text, "cannot connect to 127.0.0.1 port 1")) << r.stderr_text;
  EXPECT_FALSE(FileExistsAt(user_home.path + "/.config"));

  e2e::TempDir tse{"tarvex_tse"};
  ASSERT_EQ(chmod(tse.path.c_str(), 0755), 0);
  GiveToUser(tse.path);
  ASSERT_EQ(symlink((bin() + "tarvex").c_str(), (tse.path + "/tarvex").c_str()), 0);
  unlink((lib() + "TARVEX1.PRM").c_str());
  const e2e::Result setup = Setup(AsUser(), Env({{"TSE", tse.path}}));
  EXPECT_EQ(setup.exit_code, 0) << setup.screen << setup.stderr_text;
  EXPECT_TRUE(Has(ReadFile(tse.path + "/TARVEX1.PRM"), "CTL_VERSION=TV100493"));
  EXPECT_FALSE(FileExistsAt(user_home.path + "/.config"));
}

// TSE naming a directory the user cannot write: the setup says to set TSE
// to one that is.
TEST_F(Installed, AHomeThatCannotBeWrittenNamesTse) {
  ASSERT_EQ(chmod(lib().c_str(), 0555), 0);
  const e2e::Result r = Setup(AsUser(), Env({{"TSE", lib()}}));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.screen << r.stderr_text;
  EXPECT_FALSE(FileExistsAt(lib() + "TARVEX1.PRM"));
  EXPECT_TRUE(Has(r.screen, "Can NOT write " + lib() + "/TARVEX1.PRM")) << r.screen;
  EXPECT_TRUE(Has(r.screen, "set TSE")) << r.screen;
}

// The user's own directory is never one that others can reach into: a link
// planted in its place, or a directory that others may write, is refused
// and nothing is written.
TEST_F(Installed, AHomeOfTheUsersOwnIsNeverALinkOrSharedDirectory) {
  ASSERT_EQ(chmod(lib().c_str(), 0555), 0);
  e2e::TempDir elsewhere{"tarvex_planted"};
  ASSERT_EQ(chmod(elsewhere.path.c_str(), 0777), 0);
  const std::string config = user_home.path + "/.config";
  ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
  GiveToUser(config);
  struct Row { const char* what; bool link; const char* said; };
  const Row rows[] = {
      {"a planted link", true, "not a directory of its own"},
      {"a directory others may write", false, "others may write to it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string own = config + "/tarvex";
    rmdir(own.c_str());
    unlink(own.c_str());
    if (row.link) {
      ASSERT_EQ(symlink(elsewhere.path.c_str(), own.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
      ASSERT_EQ(chmod(own.c_str(), 0777), 0);
      GiveToUser(own);
    }
    const e2e::Result r = Setup(AsUser(), Env());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.screen;
    EXPECT_TRUE(Has(r.stderr_text, own + ": " + row.said)) << r.stderr_text;
    EXPECT_FALSE(FileExistsAt(elsewhere.path + "/TARVEX1.PRM"));
    EXPECT_FALSE(FileExistsAt(own + "/TARVEX1.PRM"));
  }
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
