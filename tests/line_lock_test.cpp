// Taking a serial port for this program alone, on a real pseudo-terminal:
// the lock file's name and contents as the other serial programs read
// them, a stale one taken over, and everything undone at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/line_lock.h"
#include "platform/line_tty.h"
#include "support/e2e.h"
#include "support/port_probe.h"

namespace {

using namespace platform;

class TtyLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    path_ = ttyname(slave_);
    close(slave_);  // the device is opened by path only
    setenv("TARVEX_LOCK_DIR", dir_.path.c_str(), 1);
    lock_file_ = dir_.path + "/" + LockFileName(path_);
  }
  void TearDown() override {
    unsetenv("TARVEX_LOCK_DIR");
    close(master_);
  }
  std::unique_ptr<FdLine> Open() {
    std::string error;
    auto line = OpenTtyLine(path_, error);
    EXPECT_TRUE(line) << error;
    return line;
  }

  e2e::TempDir dir_{"tarvex_lock"};
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::string lock_file_;
};

TEST(LockFileName, TheDevicesNameUnderDevWithSlashesAsUnderscores) {
  const struct {
    const char* device;
    const char* name;
  } cases[] = {
      {"/dev/ttyS0", "LCK..ttyS0"},
      {"/dev/no-such/usb-serial-1", "LCK..no-such_usb-serial-1"},
      {"/srv/ports/modem", "LCK..modem"},
  };
  for (const auto& c : cases) EXPECT_EQ(LockFileName(c.device), c.name) << c.device;
}

TEST_F(TtyLockTest, ALinkIsLockedUnderTheDeviceItNames) {
  const std::string link = dir_.path + "/modem";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  EXPECT_EQ(LockFileName(link), "LCK.." + path_.substr(5, 3) + "_" + path_.substr(9));
}

TEST_F(TtyLockTest, OursWhileOpenAndGoneAfterwards) {
  {
    auto line = Open();
    ASSERT_TRUE(line);
    EXPECT_EQ(e2e::ReadFile(lock_file_), Pid10(getpid()));
    struct stat st {};
    ASSERT_EQ(stat(lock_file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(Exclusive(path_));
  }
  EXPECT_FALSE(e2e::FileExistsAt(lock_file_));
  EXPECT_FALSE(Exclusive(path_));
  EXPECT_EQ(access((dir_.path + "/LTMP." + std::to_string(getpid())).c_str(), F_OK), -1);
}

TEST_F(TtyLockTest, AStaleLockFileIsTakenOver) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  for (const std::string& stale : {Pid10(gone), std::string("garbage\n"), std::string()}) {
    e2e::WriteFile(lock_file_, stale);
    auto line = Open();
    ASSERT_TRUE(line);
    EXPECT_EQ(e2e::ReadFile(lock_file_), Pid10(getpid()));
  }
}

// cu's name for the port (LCK..N for /dev/pts/N) is another program's:
// a stale one is passed over and left for its owner, ours is made beside it.
TEST_F(TtyLockTest, AStaleLockFileOfCusNameIsLeftToItsOwner) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string uucp = dir_.path + "/LCK.." + path_.substr(path_.rfind('/') + 1);
  ASSERT_NE(uucp, lock_file_);
  e2e::WriteFile(uucp, Pid10(gone));
  auto line = Open();
  ASSERT_TRUE(line);
  EXPECT_EQ(e2e::ReadFile(lock_file_), Pid10(getpid()));
  EXPECT_EQ(e2e::ReadFile(uucp), Pid10(gone));
}

TEST_F(TtyLockTest, ALockFileNotOursIsLeftAlone) {
  auto line = Open();
  ASSERT_TRUE(line);
  e2e::WriteFile(lock_file_, Pid10(1));  // replaced behind our back
  line.reset();
  EXPECT_EQ(e2e::ReadFile(lock_file_), Pid10(1));
}

TEST_F(TtyLockTest, WithoutAWritableLockDirectoryFlockAndExclusiveUseGuardAlone) {
  setenv("TARVEX_LOCK_DIR", (dir_.path + "/missing").c_str(), 1);
  auto line = Open();
  ASSERT_TRUE(line);
  EXPECT_TRUE(Exclusive(path_));
}

// The directory the other programs look in, when the test may write there.
TEST_F(TtyLockTest, TheDefaultDirectoryIsRunLock) {
  unsetenv("TARVEX_LOCK_DIR");
  EXPECT_EQ(LockDirectory(), "/run/lock");
  if (geteuid() != 0 || access("/run/lock", W_OK) != 0) GTEST_SKIP() << "/run/lock not writable";
  const std::string file = "/run/lock/" + LockFileName(path_);
  {
    auto line = Open();
    ASSERT_TRUE(line);
    EXPECT_EQ(e2e::ReadFile(file), Pid10(getpid()));
  }
  EXPECT_FALSE(e2e::FileExistsAt(file));
}

}  // namespace
