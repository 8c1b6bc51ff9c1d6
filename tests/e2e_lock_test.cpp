// A serial port another program holds is refused at once, with level 1
// and the " Host Line Error " box naming the port and its holder, and the
// holder's lock left as it was: its lock file, its flock, its exclusive
// open; a lock file of cu's form is respected as well. A run's own lock is
// gone after a normal end and after SIGTERM; one that SIGKILL left behind is
// stale, and the next run takes the port over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "support/e2e.h"
#include "support/fault_rule.h"
#include "support/port_probe.h"
#include "support/wired_run.h"

namespace {

using e2e::Program;
using e2e::Result;

constexpr int kRefusedWithinSeconds = 15;  // the box itself shows for about 2 s

bool FlockHeld(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

enum class Hold { LockFile, UucpLockFile, Flock, Exclusive };

// Another program on the port, named "portholder", until it is killed. It
// uses the port and does not provide it: the pseudo-terminal's master that
// it would inherit from the test is closed.
pid_t StartHolder(Hold how, const std::string& path, int master) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, "portholder");
    close(master);
    if (how != Hold::LockFile && how != Hold::UucpLockFile) {
      const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (how == Hold::Flock) flock(fd, LOCK_EX);
      if (how == Hold::Exclusive) ioctl(fd, TIOCEXCL);
    }
    if (write(ready[1], "r", 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  if (read(ready[0], &c, 1) != 1) c = 0;
  close(ready[0]);
  return pid;
}

class PortLock : public ::testing::Test {
 protected:
  void SetUp() override {
    int slave = -1;
    ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
    path_ = ttyname(slave);
    close(slave);  // only the programs under test open the device
    const std::string name = path_.substr(5);
    lock_file_ = locks_.path + "/LCK.." + name.substr(0, 3) + "_" + name.substr(4);
    uucp_lock_file_ = locks_.path + "/LCK.." + name.substr(4);  // as cu names it
    home_.WriteConfig("1");
    e2e::WriteFile(outbox_.path + "/A.BIN", e2e::RandomBytes(20000, 5));
  }
  void TearDown() override { close(master_); }
  // A sender on the device, whose far end (the master) nobody answers.
  Program Sender() const {
    Program p;
    p.args = {"S", "-P1", "-B115200", "A.BIN"};
    p.workdir = outbox_.path;
    p.home = home_.Path();
    p.line = "tty:" + path_;
    p.env["TARVEX_LOCK_DIR"] = locks_.path;
    return p;
  }
  // Waits until the run's lock file names pid.
  bool Locked(int pid) {
    for (int i = 0; i < 1000; ++i) {
      if (e2e::ReadFile(lock_file_) == Pid10(pid)) return true;
      usleep(10000);
    }
    return false;
  }

  e2e::TempDir locks_{"tarvex_locks"};
  e2e::Home home_;
  e2e::TempDir outbox_{"tarvex_out"};
  int master_ = -1;
  std::string path_;
  std::string lock_file_;
  std::string uucp_lock_file_;
};

struct HolderCase {
  const char* name;
  Hold how;
};

class PortInUse : public PortLock, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(PortInUse, IsRefusedAtOnceNamingTheHolderAndItsLockStays) {
  const Hold how = GetParam().how;
  const pid_t holder = StartHolder(how, path_, master_);
  ASSERT_GT(holder, 0);
  if (how == Hold::LockFile) e2e::WriteFile(lock_file_, Pid10(holder));
  if (how == Hold::UucpLockFile) e2e::WriteFile(uucp_lock_file_, Pid10(holder));
  const auto start = std::chrono::steady_clock::now();
  wired::Child child = wired::Start(Sender(), wired::Wiring{});
  Result r = wired::Finish(child, 60);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.exit_code, 1) << r.screen;
  EXPECT_LE(seconds, kRefusedWithinSeconds);
  EXPECT_NE(r.screen.find(" Host Line Error "), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find(path_), std::string::npos) << r.screen;
  const std::string named = "in use by process " + std::to_string(holder) + " (portholder)";
  EXPECT_NE(r.screen.find(named), std::string::npos) << r.screen;
  switch (how) {
    case Hold::LockFile:
      EXPECT_EQ(e2e::ReadFile(lock_file_), Pid10(holder));
      break;
    case Hold::UucpLockFile:
      EXPECT_EQ(e2e::ReadFile(uucp_lock_file_), Pid10(holder));
      EXPECT_FALSE(e2e::FileExistsAt(lock_file_));
      EXPECT_FALSE(Exclusive(path_));
      break;
    case Hold::Flock:
      EXPECT_TRUE(FlockHeld(path_));
      EXPECT_FALSE(e2e::FileExistsAt(lock_file_));
      break;
    case Hold::Exclusive:
      EXPECT_TRUE(Exclusive(path_));
      EXPECT_FALSE(e2e::FileExistsAt(lock_file_));
      break;
  }
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Holders, PortInUse,
                         ::testing::Values(HolderCase{"ALockFileNamingALiveProcess", Hold::LockFile},
                                           HolderCase{"AUucpLockFileNamingALiveProcess",
                                                      Hold::UucpLockFile},
                                           HolderCase{"AnFlock", Hold::Flock},
                                           HolderCase{"AnExclusiveOpen", Hold::Exclusive}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortLock, SigtermLeavesNoLockBehind) {
  wired::Child child = wired::Start(Sender(), wired::Wiring{});
  ASSERT_TRUE(Locked(child.pid));
  EXPECT_TRUE(Exclusive(path_));
  kill(child.pid, SIGTERM);
  Result r = wired::Finish(child, 30);
  EXPECT_EQ(r.exit_code, 1) << r.screen;
  EXPECT_FALSE(e2e::FileExistsAt(lock_file_));
  EXPECT_FALSE(Exclusive(path_));
}

// SIGKILL leaves the lock file and the exclusive-use mark, which a
// pseudo-terminal keeps while its master is open, also where its provider
// holds the slave open too (as socat does): no lock file names a live
// process, no flock is held, so the mark is cleared with a notice.
class KilledRun : public PortLock, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledRun, LeavesAStaleLockAndTheNextRunTakesThePortOver) {
  const bool provider_holds_slave = GetParam();
  wired::Child killed = wired::Start(Sender(), wired::Wiring{});
  const int pid = killed.pid;
  ASSERT_TRUE(Locked(pid));
  kill(pid, SIGKILL);
  wired::Finish(killed, 10);
  ASSERT_EQ(e2e::ReadFile(lock_file_), Pid10(pid));  // its process is gone
  ASSERT_TRUE(Exclusive(path_));
  const int slave = provider_holds_slave ? open(path_.c_str(), O_RDWR | O_NOCTTY) : -1;

  // Now a whole batch, the receiver on the far end of the cable.
  faults::Batch batch;
  batch.Add("B.BIN", e2e::RandomBytes(50000, 6));
  Program sender = batch.Sender({"B.BIN"});
  sender.line = "tty:" + path_;
  sender.env["TARVEX_LOCK_DIR"] = locks_.path;
  Program receiver = batch.Receiver();
  receiver.line = "socket";
  wired::Wiring on_master;
  on_master.fd3 = master_;
  // The sender first: until it opens the device, the master reads as hung
  // up, and a receiver started then would rightly see a lost carrier.
  wired::Child schild = wired::Start(sender, wired::Wiring{});
  ASSERT_TRUE(Locked(schild.pid));
  for (int i = 0; i < 1000 && !Exclusive(path_); ++i) usleep(10000);
  wired::Child rchild = wired::Start(receiver, on_master);
  Result rs = wired::Finish(schild, 60);
  Result rr = wired::Finish(rchild, 20);
  EXPECT_EQ(rs.exit_code, 0) << rs.screen;
  EXPECT_EQ(rr.exit_code, 0) << rr.screen;
  EXPECT_NE(rs.stderr_text.find(path_ + " was marked for exclusive use"), std::string::npos)
      << rs.stderr_text;
  batch.ExpectAllArrived();
  EXPECT_FALSE(e2e::FileExistsAt(lock_file_)) << "a normal end leaves no lock";
  EXPECT_FALSE(Exclusive(path_));
  if (slave >= 0) close(slave);
}

INSTANTIATE_TEST_SUITE_P(Providers, KilledRun, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "ProviderHoldsTheSlave" : "SlaveClosed");
                         });

}  // namespace
