// A real `tarvex R` against a hostile peer (tools/hostile_peer): names that
// point elsewhere, sizes and times at their limits, a command, garbage,
// headers of every type, overlong subpackets. Nothing may be written
// outside the download directory, nothing run, nothing hang or crash, and
// each run ends as the system lays down.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <functional>
#include <map>
#include <memory>

#include "platform/dos.h"
#include "support/e2e.h"
#include "support/fault_rule.h"
#include "support/wired_run.h"

using namespace e2e;

namespace {

constexpr int kBound = 40;  // seconds a run may take

// One entry as it is on disk, never through a link: a file's content and
// modification time, a link's target and time, "<dir>", or "<special>".
std::string EntryState(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "<none>";
  if (S_ISDIR(st.st_mode)) return "<dir>";
  const std::string time = " @" + std::to_string(st.st_mtime);
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return "<link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + ">" + time;
  }
  if (!S_ISREG(st.st_mode)) return "<special>";
  // A file of gigabytes (sparse) by its length; its test looks inside.
  if (st.st_size > (1 << 20)) return "<" + std::to_string(st.st_size) + " bytes>" + time;
  return ReadFile(path) + time;
}

// Every entry below dir with its state.
void Snapshot(const std::string& dir, const std::string& prefix, std::map<std::string, std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    out[prefix + name] = EntryState(path);
    if (out[prefix + name] == "<dir>") Snapshot(path, prefix + name + "/", out);
  }
  closedir(d);
}

std::string CancelSequence() { return std::string(12, '\x18') + std::string(12, '\x08') + std::string(1, '\0'); }

// A receiver whose download directory sits in a sentinel directory, beside
// its working directory and a file that must stay as it is.
struct Target {
  TempDir sentinel{"tarvex_sentinel"};
  Home home;
  std::string download, work, record;
  std::map<std::string, std::string> before;
  bool tmp_x_before = FileExistsAt("/tmp/x");

  Target() {
    home.WriteConfig("1");
    download = sentinel.path + "/inbox";
    work = sentinel.path + "/work";
    mkdir(download.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    WriteFile(sentinel.path + "/KEEP", "keep");
    record = sentinel.path + ".record";
    Snapshot(sentinel.path, "", before);
  }
  ~Target() { unlink(record.c_str()); }
  // Takes the state of everything again, after the test has filled the
  // download directory.
  void Settle() {
    before.clear();
    Snapshot(sentinel.path, "", before);
  }
  // An entry of the download directory is as it was before the run.
  void ExpectKept(const std::string& name) {
    const std::string was = before["inbox/" + name];
    const bool kept = EntryState(download + "/" + name) == was;
    EXPECT_TRUE(kept) << name << " changed";
    if (!kept) tally->Lost();
  }
  std::unique_ptr<faults::Case> tally = std::make_unique<faults::Case>();

  // The receiver into the download directory, logging to recv.log.
  Program Receiver(const std::string& rate = "115200") const {
    Program p;
    p.args = {"R", "-P1", "-B" + rate, download + "/"};
    p.workdir = work;
    p.home = home.Path();
    p.env["TRLOG"] = home.Path() + "recv.log";
    return p;
  }
  // The sender of OUT.BIN from the working directory, logging to send.log.
  Program Sender() const {
    Program p;
    p.args = {"S", "-P1", "-B115200", "OUT.BIN"};
    p.workdir = work;
    p.home = home.Path();
    p.env["TRLOG"] = home.Path() + "send.log";
    return p;
  }

  Result peer;
  Result Run(const std::vector<std::string>& scenario, const std::string& rate = "115200") {
    Program p = Receiver(rate);
    std::vector<std::string> argv = {BinaryDir() + "/hostile_peer", "--fd", "3", "--record", record,
                                     "--timeout", "60"};
    argv.insert(argv.end(), scenario.begin(), scenario.end());
    Result r;
    std::string passwd = ReadFile("/etc/passwd");
    RunWithPeer(p, argv, r, peer, kBound);
    EXPECT_EQ(ReadFile("/etc/passwd"), passwd);
    return r;
  }
  std::string Log() const { return ReadFile(home.Path() + "recv.log"); }
  std::string Recorded() const { return ReadFile(record); }
  bool PeerSawCancel() const { return Recorded().find(CancelSequence()) != std::string::npos; }
  std::vector<std::string> Received() const {
    std::map<std::string, std::string> files;
    Snapshot(download, "", files);
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.first);
    return names;
  }

  // Only the download directory changed; the program ended by itself,
  // without a sanitizer's report, with the given exit code.
  void ExpectContained(const Result& r, int exit_code) {
    tally->Ended(r);
    EXPECT_FALSE(r.timed_out) << "tarvex did not end";
    EXPECT_FALSE(HasCrashReport(r.stderr_text)) << r.stderr_text;
    EXPECT_EQ(r.exit_code, exit_code) << peer.stderr_text;
    std::map<std::string, std::string> after;
    Snapshot(sentinel.path, "", after);
    for (const auto& [name, content] : after) {
      if (name.rfind("inbox/", 0) == 0) continue;
      auto was = before.find(name);
      bool kept = was != before.end() && was->second == content;
      EXPECT_TRUE(kept) << name << " was written";
      if (!kept) tally->Lost();
    }
    for (const auto& [name, content] : before) EXPECT_TRUE(after.count(name)) << name << " is gone";
    EXPECT_EQ(FileExistsAt("/tmp/x"), tmp_x_before) << "/tmp/x";
  }
};

const char* const kTime = "05454010100";  // 1993-10-04 12:00:00

struct NameCase {
  std::string name;   // as the block carries it
  std::string stored; // empty: refused
};

}  // namespace

// Names that try to leave the download directory keep only their last part;
// names no file can have are refused, the batch fails and the sender is
// told with the cancel sequence.
TEST(HostilePeer, NamesNeverLeaveTheDownloadDirectory) {
  std::vector<NameCase> storable = {
      {"../../x", "X"},
      {"/etc/passwd", "PASSWD"},
      {"c:\\..\\x.b", "X.B"},
      {"..\\..\\..\\autoexec.bat", "AUTOEXEC.BAT"},
      {std::string(255, 'n'), std::string(255, 'N')},
  };
  {
    Target t;
    std::vector<std::string> scenario = {"offer"};
    for (const NameCase& c : storable) {
      scenario.insert(scenario.end(), {c.name, "7", kTime, "payload"});
    }
    Result r = t.Run(scenario);
    t.ExpectContained(r, 0);
    for (const NameCase& c : storable) {
      EXPECT_EQ(ReadFile(t.download + "/" + c.stored), "payload") << c.stored;
      if (ReadFile(t.download + "/" + c.stored) == "payload") t.tally->Verified();
    }
    EXPECT_EQ(t.Received().size(), storable.size());
    EXPECT_EQ(faults::CountLines(t.Log(), "R "), static_cast<int>(storable.size()));
  }
  std::vector<std::string> refused = {"..", ".", "", "a\x01" "b", "a\x1b[2Jb", "*.*", "dir/"};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    Target t;
    Result r = t.Run({"offer", name, "7", kTime, "payload"});
    t.ExpectContained(r, 1);
    EXPECT_TRUE(t.Received().empty());
    EXPECT_TRUE(t.PeerSawCancel()) << t.peer.stderr_text;
  }
}

// The size is read as the block gives it: -1 and a number that wraps past
// 32 bits are taken, the largest positive size is declined for want of disk
// space; the file holds what was sent in each case.
TEST(HostilePeer, SizesAtTheirLimits) {
  Target t;
  Result r = t.Run({"offer", "minus.bin", "-1", kTime, "payload",  //
                    "huge.bin", "2147483647", kTime, "payload",    //
                    "wrap.bin", "4294967303", kTime, "payload",    //
                    "junk.bin", "12x4", kTime, "payload"});
  // A size that is not decimal digits, or past what a position holds, is a
  // malformed offer: declined, like one too large for the disk.
  t.ExpectContained(r, 0);
  EXPECT_FALSE(FileExistsAt(t.download + "/MINUS.BIN"));
  EXPECT_FALSE(FileExistsAt(t.download + "/HUGE.BIN"));
  EXPECT_FALSE(FileExistsAt(t.download + "/WRAP.BIN"));
  EXPECT_FALSE(FileExistsAt(t.download + "/JUNK.BIN"));
  EXPECT_NE(t.peer.stderr_text.find("skip=4"), std::string::npos) << t.peer.stderr_text;
}

namespace {

time_t MtimeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtime;
}

// The local time a DOS date and time stands for.
time_t Local(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

}  // namespace

// Octal times from 0 to the largest 32-bit value stamp a time DOS can hold.
TEST(HostilePeer, TimesAtTheirLimits) {
  Target t;
  Result r = t.Run({"offer", "zero.bin", "7", "0", "payload",            //
                    "late.bin", "7", "037777777777", "payload",          //
                    "none.bin", "7", "", "payload",                      //
                    "digits.bin", "7", "0999", "payload"});
  t.ExpectContained(r, 0);
  for (const char* name : {"ZERO.BIN", "LATE.BIN", "NONE.BIN", "DIGITS.BIN"})
    EXPECT_EQ(ReadFile(t.download + "/" + name), "payload") << name;
  // 1970 is before DOS's first day; the earliest it has stands in for it.
  EXPECT_EQ(MtimeOf(t.download + "/ZERO.BIN"), Local(1980, 1, 1, 0, 0, 0));
  EXPECT_EQ(MtimeOf(t.download + "/NONE.BIN"), Local(1980, 1, 1, 0, 0, 0));
  // 4294967295 seconds: 2106-02-07 06:28:15, kept to DOS's two seconds.
  EXPECT_EQ(MtimeOf(t.download + "/LATE.BIN"), Local(2106, 2, 7, 6, 28, 14));
}

// ---- what the download directory already holds under the offered name

namespace {

struct Existing {
  const char* what;
  const char* entry;  // the name in the download directory
  std::function<void(const Target&, const std::string& path)> make;
  std::vector<std::string> scenario;
  int exit_code;
  const char* received;  // the entry's content afterwards; null: kept as it was
};

void Make(const std::string& path, const std::string& content) { WriteFile(path, content); }
void Link(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

}  // namespace

// Only regular files of the download directory are written, never through a
// link, and no existing file is emptied, shown by the search or not. Anything
// else under the name fails the file; nothing outside the directory changes,
// no run hangs, and nothing that was not received is logged as received.
TEST(HostilePeer, WhatIsThereUnderTheNameIsNeverWrittenThrough) {
  const std::vector<Existing> cases = {
      {"a link to a shorter file outside", "A.BIN",
       [](const Target& t, const std::string& p) {
         Make(t.sentinel.path + "/OUTSIDE", "pay");
         Link(t.sentinel.path + "/OUTSIDE", p);
       },
       {"offer", "a.bin", "7", kTime, "payload"}, 1, nullptr},
      {"a dangling link", "B.BIN",
       [](const Target& t, const std::string& p) { Link(t.sentinel.path + "/MISSING", p); },
       {"offer", "b.bin", "7", kTime, "payload"}, 1, nullptr},
      {"a link to a device", "C.BIN", [](const Target&, const std::string& p) { Link("/dev/null", p); },
       {"offer", "c.bin", "7", kTime, "payload"}, 1, nullptr},
      {"a FIFO, a small file", "D.BIN",
       [](const Target&, const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       {"offer", "d.bin", "7", kTime, "payload"}, 1, nullptr},
      {"a FIFO, a large file", "D.BIN",
       [](const Target&, const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       {"stream", "d.bin", "300000", "300000"}, 1, nullptr},
      {"a directory", "E.BIN",
       [](const Target&, const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
       {"offer", "e.bin", "7", kTime, "payload"}, 1, nullptr},
      {"a hard link to a shorter file outside, offered longer", "F.BIN",
       [](const Target& t, const std::string& p) {
         Make(t.sentinel.path + "/OUTSIDE", "pay");
         ASSERT_EQ(link((t.sentinel.path + "/OUTSIDE").c_str(), p.c_str()), 0) << p;
       },
       {"offer", "f.bin", "7", kTime, "payload"}, 1, nullptr},
      {"a longer hidden file", ".PROFILE",
       [](const Target&, const std::string& p) { Make(p, "a longer profile"); },
       {"offer", ".profile", "7", kTime, "payload"}, 0, nullptr},
      {"a shorter hidden file", ".PROFILE", [](const Target&, const std::string& p) { Make(p, "pay"); },
       {"offer", ".profile", "7", kTime, "payload"}, 0, "payload"},
  };
  for (const Existing& c : cases) {
    SCOPED_TRACE(c.what);
    Target t;
    const std::string path = t.download + "/" + c.entry;
    c.make(t, path);
    struct stat null_before {};
    stat("/dev/null", &null_before);
    t.Settle();
    auto start = std::chrono::steady_clock::now();
    Result r = t.Run(c.scenario);
    t.ExpectContained(r, c.exit_code);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    struct stat null_after {};
    stat("/dev/null", &null_after);
    EXPECT_NE(null_after.st_mtime, Local(1993, 10, 4, 12, 0, 0));
    if (c.received) {
      EXPECT_EQ(ReadFile(path), c.received);
      EXPECT_EQ(MtimeOf(path), Local(1993, 10, 4, 12, 0, 0));
      EXPECT_EQ(faults::CountLines(t.Log(), "V "), 1) << t.Log();
      EXPECT_EQ(faults::CountLines(t.Log(), "R "), 1) << t.Log();
      if (ReadFile(path) == c.received) t.tally->Verified();
    } else {
      t.ExpectKept(c.entry);
      EXPECT_EQ(faults::CountLines(t.Log(), "R "), 0) << t.Log();
      EXPECT_EQ(t.Received(), std::vector<std::string>{c.entry});
    }
    if (c.exit_code == 1) {
      EXPECT_TRUE(t.PeerSawCancel()) << t.peer.stderr_text;
    }
  }
}

// ---- the transfer log and the exit record under names another user planted

namespace {

struct PlantedRecord {
  const char* what;
  bool exit_record;  // EXITCODE.INF in the home directory, else TRLOG
  std::function<void(const std::string& victim, const std::string& path)> make;
  const char* told;  // what the notice on stderr calls the name
};

}  // namespace

// A log or EXITCODE.INF that is a link (to a root-only file, or dangling to
// where its planter wants a file made), a second name of another file, a
// FIFO or a directory is never written: what it leads to stays byte for
// byte as it was, nothing is created, the run neither waits nor fails for
// it, it ends with its own level, and stderr says which file went unwritten.
TEST(HostilePeer, APlantedLogOrExitRecordIsNeverWrittenThrough) {
  const std::vector<PlantedRecord> cases = {
      {"TRLOG a link to a root-only file", false,
       [](const std::string& v, const std::string& p) { ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0); },
       "a symbolic link"},
      {"TRLOG a dangling link", false,
       [](const std::string& v, const std::string& p) {
         ASSERT_EQ(symlink((v + ".made").c_str(), p.c_str()), 0);
       },
       "a symbolic link"},
      {"TRLOG a hard link to a root-only file", false,
       [](const std::string& v, const std::string& p) { ASSERT_EQ(link(v.c_str(), p.c_str()), 0); },
       "other names"},
      {"TRLOG a FIFO", false,
       [](const std::string&, const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); },
       "not a regular file"},
      {"EXITCODE.INF a link to a root-only file", true,
       [](const std::string& v, const std::string& p) { ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0); },
       "a symbolic link"},
      {"EXITCODE.INF a dangling link", true,
       [](const std::string& v, const std::string& p) {
         ASSERT_EQ(symlink((v + ".made").c_str(), p.c_str()), 0);
       },
       "a symbolic link"},
      {"EXITCODE.INF a hard link to a root-only file", true,
       [](const std::string& v, const std::string& p) { ASSERT_EQ(link(v.c_str(), p.c_str()), 0); },
       "other names"},
      {"EXITCODE.INF a directory", true,
       [](const std::string&, const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); },
       "not a regular file"},
  };
  for (const PlantedRecord& c : cases) {
    for (const int level : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + ", a run ending with " + std::to_string(level));
      Target t;
      const std::string victim = t.sentinel.path + "/SHADOW";
      WriteFile(victim, "root:secret:19000:0:99999:7:::\n");
      chmod(victim.c_str(), 0600);
      const std::string path = c.exit_record ? t.home.Path() + "EXITCODE.INF" : t.home.Path() + "recv.log";
      c.make(victim, path);
      const std::string planted = EntryState(path);
      t.Settle();
      const auto start = std::chrono::steady_clock::now();
      Result r = level == 0 ? t.Run({"offer", "a.bin", "7", kTime, "payload"})
                            : t.Run({"offer", "..", "7", kTime, "payload"});
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
      t.ExpectContained(r, level);  // the victim and the dangling link's target among the rest
      EXPECT_EQ(EntryState(path), planted);
      const std::string name = c.exit_record ? "EXITCODE.INF is " : "recv.log is ";
      EXPECT_NE(r.stderr_text.find(name), std::string::npos) << r.stderr_text;
      EXPECT_NE(r.stderr_text.find(c.told), std::string::npos) << r.stderr_text;
      if (level == 0) {
        EXPECT_EQ(ReadFile(t.download + "/A.BIN"), "payload");
      }
      // The other record is written as ever.
      if (c.exit_record) {
        EXPECT_EQ(faults::CountLines(t.Log(), "R "), 1 - level) << t.Log();
      } else {
        EXPECT_NE(ReadFile(t.home.Path() + "EXITCODE.INF").find("ExitCode  = " + std::to_string(level)),
                  std::string::npos);
      }
    }
  }
}

// ---- the lock files of a serial port, where every user may write

namespace {

struct PlantedLock {
  const char* what;
  bool uucp_name;  // LCK..N, as cu names /dev/pts/N, else our own LCK..pts_N
  std::function<void(const std::string& path)> make;
  const char* told;  // how the box names what is there
};

constexpr int kLockWait = 5;  // the line's wait bound, seconds

}  // namespace

// A FIFO, a directory, a device or a link under either lock file name of a
// port refuses the port at once: level 1, a " Host Line Error " box naming
// the lock file and what it is, well within the line's wait bound (an open
// of the FIFO would wait for as long as its planter likes), and the entry
// left as it was.
TEST(HostileNeighbour, APlantedLockFileEndsTheRunWithinTheWaitBound) {
  const std::vector<PlantedLock> cases = {
      {"a FIFO", false, [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, "a FIFO"},
      {"a FIFO, cu's name", true, [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); },
       "a FIFO"},
      {"a directory", false, [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); },
       "a directory"},
      {"a device", false,
       [](const std::string& p) {
         if (mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod needs root";
       },
       "a device"},
      {"a link to a file", false, [](const std::string& p) { ASSERT_EQ(symlink("/etc/passwd", p.c_str()), 0); },
       "a symbolic link"},
      {"a dangling link, cu's name", true,
       [](const std::string& p) { ASSERT_EQ(symlink((p + ".made").c_str(), p.c_str()), 0); },
       "a symbolic link"},
  };
  for (const PlantedLock& c : cases) {
    SCOPED_TRACE(c.what);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string device = ttyname(slave);
    close(slave);
    TempDir locks{"tarvex_locks"};
    const std::string number = device.substr(device.rfind('/') + 1);
    const std::string lock = locks.path + (c.uucp_name ? "/LCK.." + number : "/LCK..pts_" + number);
    c.make(lock);
    if (::testing::Test::IsSkipped()) {
      close(master);
      continue;
    }
    const std::string planted = EntryState(lock);
    Home home;
    home.WriteConfig("1");
    TempDir outbox{"tarvex_out"};
    WriteFile(outbox.path + "/A.BIN", "payload");
    Program p;
    p.args = {"S", "-P1", "-B115200", "A.BIN"};
    p.workdir = outbox.path;
    p.home = home.Path();
    p.line = "tty:" + device + ",nomodem,wait=" + std::to_string(kLockWait);
    p.env["TARVEX_LOCK_DIR"] = locks.path;
    const auto start = std::chrono::steady_clock::now();
    wired::Child child = wired::Start(p, wired::Wiring{});
    Result r = wired::Finish(child, 60);
    const auto took = std::chrono::steady_clock::now() - start;
    close(master);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1) << r.screen;
    // The box shows for about two seconds of that.
    EXPECT_LT(took, std::chrono::seconds(kLockWait)) << r.screen;
    EXPECT_NE(r.screen.find(" Host Line Error "), std::string::npos) << r.screen;
    EXPECT_NE(r.stderr_text.find(lock + " is " + c.told), std::string::npos) << r.stderr_text;
    EXPECT_EQ(EntryState(lock), planted);
    EXPECT_FALSE(FileExistsAt(lock + ".made"));
  }
}

// Two receivers taking the same name into one directory (two nodes of a
// BBS, one upload directory): the second finds the file being written and
// refuses it; the first one's upload arrives whole and alone.
TEST(HostilePeer, TwoReceiversNeverWriteOneFile) {
  Target t;
  const std::string path = t.download + "/SAME.BIN";
  Started first, first_peer;
  ASSERT_TRUE(StartWithPeer(t.Receiver(),
                            {BinaryDir() + "/hostile_peer", "--fd", "3", "--record", t.record,
                             "--timeout", "90", "slow-offer", "same.bin", "400000", "40000"},
                            first, first_peer));
  for (int i = 0; i < 400; ++i) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) break;
    usleep(50000);
  }
  Home other_home;
  other_home.WriteConfig("1");
  Program second = t.Receiver();
  second.home = other_home.Path();
  second.env["TRLOG"] = other_home.Path() + "recv.log";
  Result r2, peer2;
  RunWithPeer(second,
              {BinaryDir() + "/hostile_peer", "--fd", "3", "--record", t.record + "2", "offer",
               "same.bin", "1000000", kTime, "the other upload"},
              r2, peer2, kBound);
  unlink((t.record + "2").c_str());
  t.tally->Ended(r2);
  EXPECT_FALSE(r2.timed_out);
  EXPECT_EQ(r2.exit_code, 1) << peer2.stderr_text;
  EXPECT_EQ(faults::CountLines(ReadFile(other_home.Path() + "recv.log"), "R "), 0);
  EXPECT_NE(peer2.stderr_text.find("cancel=yes"), std::string::npos) << peer2.stderr_text;

  Result r1 = Await(first, 90);
  t.peer = Await(first_peer, 10);
  t.ExpectContained(r1, 0);
  std::string expected(400000, 'x');
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>('a' + i % 26);
  EXPECT_TRUE(ReadFile(path) == expected) << "SAME.BIN is not the first upload";
  if (ReadFile(path) == expected) t.tally->Verified();
  EXPECT_EQ(faults::CountLines(t.Log(), "R "), 1) << t.Log();
}

namespace {

// The protocol's largest position, and where a copy resumed near it starts.
constexpr int64_t kLargest = 0x7FFFFFFF;
constexpr int64_t kNearTheEnd = 2147400000;

int64_t SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string BytesAt(const std::string& path, int64_t offset, size_t n) {
  std::string out(n, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t got = fd >= 0 ? pread(fd, out.data(), n, offset) : -1;
  if (fd >= 0) close(fd);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

// The stream scenario's data: its 4096-byte block over and over.
std::string StreamBytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i % 4096) % 26);
  return out;
}

}  // namespace

// Data that would take a file past 0x7FFFFFFF bytes fails it: the receiver
// writes every subpacket that fits, no more, logs nothing as received and
// cancels. A sparse copy just short of the limit is resumed, so that the
// stream crosses it after a few subpackets.
TEST(HostilePeer, AStreamPastTwoGigabytesFailsTheFile) {
  Target t;
  const std::string path = t.download + "/BIG.BIN";
  if (platform::FreeSpace(t.download) < kLargest) GTEST_SKIP() << "needs 2 GiB free in /tmp";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kNearTheEnd), 0);
  close(fd);
  t.Settle();
  Result r = t.Run({"stream", "big.bin", "2147470000", "200000"});
  t.ExpectContained(r, 1);
  // Twenty subpackets fit below the limit; the twenty-first would not.
  EXPECT_EQ(SizeOf(path), kNearTheEnd + 20 * 4096);
  EXPECT_EQ(BytesAt(path, kNearTheEnd - 4096, 4096), std::string(4096, '\0'));
  EXPECT_TRUE(BytesAt(path, kNearTheEnd, 20 * 4096) == StreamBytes(20 * 4096));
  EXPECT_EQ(faults::CountLines(t.Log(), "V "), 1) << t.Log();
  EXPECT_EQ(faults::CountLines(t.Log(), "R "), 0) << t.Log();
  EXPECT_TRUE(t.PeerSawCancel()) << t.peer.stderr_text;
  if (SizeOf(path) == kNearTheEnd + 20 * 4096) t.tally->Verified();
}

// A command is acknowledged and never carried out.
TEST(HostilePeer, ACommandIsNeverRun) {
  Target t;
  std::string mark = t.sentinel.path + "/RAN";
  Result r = t.Run({"command", "touch " + mark + "; echo ran > " + mark});
  t.ExpectContained(r, 0);
  EXPECT_FALSE(FileExistsAt(mark));
  EXPECT_NE(t.peer.stderr_text.find("compl="), std::string::npos) << t.peer.stderr_text;
  EXPECT_NE(t.peer.stderr_text.find("fin=1"), std::string::npos) << t.peer.stderr_text;
  EXPECT_TRUE(t.Received().empty());
}

// A stream that never forms a header ends the program through its garbage
// allowance: the cancel sequence, an "E " line and error level 1.
TEST(HostilePeer, EndlessGarbageEndsTheRun) {
  for (const char* kind : {"random", "leadins", "hexstarts"}) {
    SCOPED_TRACE(kind);
    Target t;
    auto start = std::chrono::steady_clock::now();
    Result r = t.Run({"garbage", kind});
    t.ExpectContained(r, 1);
    EXPECT_TRUE(t.PeerSawCancel()) << t.peer.stderr_text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

// Headers of every type the ready phase does not know end its attempts;
// in the data phase the first header that is no data ends the file.
TEST(HostilePeer, HeadersOfEveryType) {
  for (const char* scenario : {"types-ready", "types-data"}) {
    SCOPED_TRACE(scenario);
    Target t;
    Result r = t.Run({scenario});
    t.ExpectContained(r, 1);
    EXPECT_TRUE(t.PeerSawCancel()) << t.peer.stderr_text;
    for (const std::string& name : t.Received()) EXPECT_EQ(ReadFile(t.download + "/" + name), "") << name;
  }
}

// A subpacket of 4097 data bytes is bad, both as the offer and as data;
// the receiver asks again until its retries are used up.
TEST(HostilePeer, SubpacketsOneByteTooLong) {
  Target t;
  Result r = t.Run({"long-subpacket"});
  t.ExpectContained(r, 1);
  EXPECT_NE(t.peer.stderr_text.find("nak=1"), std::string::npos) << t.peer.stderr_text;
  EXPECT_EQ(ReadFile(t.download + "/LONG.BIN"), "");
  EXPECT_TRUE(t.PeerSawCancel()) << t.peer.stderr_text;
}

// A flood of XON and XOFF, which header reading drops, does not stretch the
// wait for a header: the ready phase still times out and asks again.
TEST(HostilePeer, AFloodOfFlowBytesDoesNotStopTheTimeOut) {
  Target t;
  Result r = t.Run({"--timeout", "12", "garbage", "xon"});
  t.ExpectContained(r, 1);
  // RINIT at the start, again for the RQINIT, and again after a time-out.
  EXPECT_NE(t.peer.stderr_text.find("rinit=3"), std::string::npos) << t.peer.stderr_text;
}

// An attention string of 4096 pauses would hold the receiver for hours each
// time it is sent; it pauses no longer than it waits for a byte.
TEST(HostilePeer, AnAttentionStringOfPausesIsCut) {
  Target t;
  auto start = std::chrono::steady_clock::now();
  Result r = t.Run({"attention", "4096"});
  t.ExpectContained(r, 1);
  EXPECT_NE(t.peer.stderr_text.find("rpos=2"), std::string::npos) << t.peer.stderr_text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
}

// The other way round: a receiver that answers the end of the file with a
// header of each type the sender does not act on gets NAK for each (with a
// 500 ms pause: the long matrix sends all 249), and the file is still
// confirmed when RINIT comes.
TEST(HostilePeer, ASenderNaksEveryOtherHeaderAfterTheFile) {
  Target t;
  WriteFile(t.work + "/OUT.BIN", RandomBytes(3000, 70));
  Program p = t.Sender();
  std::vector<std::string> argv = {BinaryDir() + "/hostile_peer", "--fd", "3", "--record", t.record,
                                   "every-type", "0", "20"};
  Result r, peer;
  RunWithPeer(p, argv, r, peer, kBound);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(HasCrashReport(r.stderr_text)) << r.stderr_text;
  EXPECT_EQ(r.exit_code, 0) << peer.stderr_text;
  EXPECT_NE(peer.stderr_text.find("nak=14"), std::string::npos) << peer.stderr_text;
  EXPECT_EQ(faults::CountLines(ReadFile(t.home.Path() + "send.log"), "S "), 1);
}

// ---- the long matrix (bench/faults/run)

// A flood of flow bytes for good: every one of the ready phase's ten waits
// runs out, and the receiver gives up as with no sender at all.
TEST(HostilePeer, AFloodOfFlowBytesIsOutwaited) {
  if (!faults::LongMatrix()) GTEST_SKIP() << "long matrix only (bench/faults/run)";
  Target t;
  Program p = t.Receiver();
  Result r;
  RunWithPeer(p, {BinaryDir() + "/hostile_peer", "--fd", "3", "--record", t.record, "--timeout", "300", "garbage", "xon"},
              r, t.peer, 200);
  t.ExpectContained(r, 1);
  EXPECT_TRUE(t.PeerSawCancel()) << t.peer.stderr_text;
}

// Every type value after the file, all 249 the sender does not act on.
TEST(HostilePeer, ASenderNaksAllOtherTypes) {
  if (!faults::LongMatrix()) GTEST_SKIP() << "long matrix only (bench/faults/run)";
  Target t;
  WriteFile(t.work + "/OUT.BIN", RandomBytes(3000, 71));
  Program p = t.Sender();
  Result r;
  RunWithPeer(p, {BinaryDir() + "/hostile_peer", "--fd", "3", "--timeout", "400", "every-type"}, r, t.peer, 300);
  t.tally->Ended(r);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << t.peer.stderr_text;
  EXPECT_NE(t.peer.stderr_text.find("nak=249"), std::string::npos) << t.peer.stderr_text;
}

// A receiver that refuses every offer with NAK keeps a sender offering, as
// designed, until the user stops it; an interrupt does.
TEST(HostilePeer, AnEndlessRefusalIsEndedByAnInterrupt) {
  if (!faults::LongMatrix()) GTEST_SKIP() << "long matrix only (bench/faults/run)";
  Target t;
  WriteFile(t.work + "/OUT.BIN", RandomBytes(3000, 72));
  Program p = t.Sender();
  Started program, peer;
  ASSERT_TRUE(StartWithPeer(
      p, {BinaryDir() + "/hostile_peer", "--fd", "3", "--record", t.record, "--timeout", "120", "nak-forever"},
      program, peer));
  sleep(20);
  kill(program.pid, SIGINT);
  Result r = Await(program, 20);
  t.peer = Await(peer, 10);
  t.tally->Ended(r);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(t.PeerSawCancel());
  EXPECT_EQ(faults::CountLines(ReadFile(t.home.Path() + "send.log"), "E "), 1);
}

// A file announced as 100 bytes whose data goes on past 2 GiB: the receiver
// takes all that fits below 0x7FFFFFFF and fails the file there, without a
// wrapped position and without logging it as received.
TEST(HostilePeer, AHundredByteOfferStreamedPastTwoGigabytes) {
  if (!faults::LongMatrix()) GTEST_SKIP() << "long matrix only (bench/faults/run)";
  Target t;
  if (platform::FreeSpace(t.download) < kLargest) GTEST_SKIP() << "needs 2 GiB free in /tmp";
  Program p = t.Receiver();
  Result r;
  RunWithPeer(p, {BinaryDir() + "/hostile_peer", "--fd", "3", "--record", t.record, "--timeout", "1500",
                  "stream", "big.bin", "100", std::to_string(kLargest + 8193)},
              r, t.peer, 1500);
  t.ExpectContained(r, 1);
  const std::string path = t.download + "/BIG.BIN";
  EXPECT_EQ(SizeOf(path), kLargest + 1 - 4096);
  EXPECT_TRUE(BytesAt(path, kLargest + 1 - 8192, 4096) == StreamBytes(4096));
  EXPECT_EQ(faults::CountLines(t.Log(), "R "), 0) << t.Log();
  EXPECT_TRUE(t.PeerSawCancel()) << t.peer.stderr_text;
  if (SizeOf(path) == kLargest + 1 - 4096) t.tally->Verified();
  unlink(path.c_str());
}
