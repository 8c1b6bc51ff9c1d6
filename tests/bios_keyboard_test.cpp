// The BIOS keyboard: bytes typed on a terminal (a pty here) as INT 16h
// codes, the lone ESC, pushed keys, SIGINT as ESC, and the headless run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/video.h"
#include "support/screen_cells.h"

namespace {

// Starts each test without a terminal and with no key waiting. A test that needs typed input calls
// OpenPty, then Type, and reads the codes back through the platform.
class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ResetMachine();
    screen_test::FreshScreen();
    // A pending interrupt would read as a key, so it goes first. The drain then asks KeyPressed
    // before each read, because a read without a terminal hands out Enter without end.
    platform::ClearInterruptRequest();
    while (platform::KeyPressed()) platform::ReadKey();
  }
  void TearDown() override {
    // The screen code lets go of the terminal before its descriptors are closed.
    platform::VideoReset();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }

  // The test plays the typist on the master side, and the platform gets the slave side as its
  // terminal. O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
  void OpenPty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
    platform::VideoAttachTerminal(slave_, 25, 80);
  }

  void Type(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  int master_ = -1;
  int slave_ = -1;
};

// The high byte is the scan code and the low byte the character: "a" gives 1E and 61. Function and
// cursor keys have a zero low byte, and the two UTF-8 bytes of é become CP437 82 with no scan
// code.
TEST_F(KeyboardTest, TypedBytesBecomeBiosCodes) {
  OpenPty();
  struct Case {
    const char* bytes;
    uint16_t key;
  };
  const Case cases[] = {
      {"\r", 0x1C0D},         {"a", 0x1E61},         {"A", 0x1E41},      {"1", 0x0231},
      {" ", 0x3920},          {"\x7f", 0x0E08},      {"\t", 0x0F09},     {"\x01", 0x1E01},
      {"\x1b[A", 0x4800},     {"\x1b[B", 0x5000},    {"\x1b[C", 0x4D00}, {"\x1b[D", 0x4B00},
      {"\x1bOP", 0x3B00},     {"\x1bOS", 0x3E00},    {"\x1b[15~", 0x3F00}, {"\x1b[21~", 0x4400},
      {"\x1b[24~", 0x8600},   {"\x1b[5~", 0x4900},   {"\x1b[3~", 0x5300}, {"\x1b[1;5C", 0x4D00},
      {"\x1b[[A", 0x3B00},    {"\xc3\xa9", 0x0082},
  };
  for (const Case& c : cases) {
    Type(c.bytes);
    EXPECT_EQ(platform::ReadKey(), c.key) << "bytes " << c.bytes + 1;
    // A sequence has to be used up whole; a leftover byte would show here as another key.
    EXPECT_FALSE(platform::KeyPressed()) << "bytes " << c.bytes + 1;
  }
}

// All the bytes can arrive in one read, so those after the first key must be kept for the
// following calls.
TEST_F(KeyboardTest, SeveralKeysInOneReadComeOneByOne) {
  OpenPty();
  Type("x\x1b[Ay\r");
  EXPECT_EQ(platform::ReadKey(), 0x2D78);
  EXPECT_EQ(platform::ReadKey(), 0x4800);
  EXPECT_EQ(platform::ReadKey(), 0x1579);
  EXPECT_EQ(platform::ReadKey(), 0x1C0D);
}

TEST_F(KeyboardTest, LoneEscapeIsTheEscapeKeyAfterAShortPause) {
  OpenPty();
  Type("\x1b");
  // ESC also opens the longer sequences, so it counts as a key of its own once nothing follows it
  // for a moment.
  EXPECT_EQ(platform::ReadKey(), 0x011B);
  // Polling, as a transfer does between subpackets, sees it soon too.
  Type("\x1b");
  int polls = 0;
  while (!platform::KeyPressed() && polls < 100) {
    usleep(5000);
    ++polls;
  }
  // Twenty polls of 5 ms put the bound at about 100 ms; the loop itself gives up after 100 polls.
  EXPECT_LT(polls, 20);
  EXPECT_EQ(platform::ReadKey(), 0x011B);
}

// Both sequences are swallowed up to their closing ~, so the first key to come out is q.
TEST_F(KeyboardTest, UnknownSequencesAreReadAndDropped) {
  OpenPty();
  Type("\x1b[99~\x1b[200~q");
  EXPECT_EQ(platform::ReadKey(), 0x1071);
}

TEST_F(KeyboardTest, PushedKeysComeFirstAndHeadlessReadsEnter) {
  EXPECT_FALSE(platform::VideoHasTerminal());
  EXPECT_FALSE(platform::KeyPressed());
  platform::PushKey(0x011B);
  platform::PushKey(0x1E61);
  EXPECT_TRUE(platform::KeyPressed());
  EXPECT_EQ(platform::ReadKey(), 0x011B);
  EXPECT_EQ(platform::ReadKey(), 0x1E61);
  EXPECT_FALSE(platform::KeyPressed());
  // Nobody can type: a prompt gets Enter instead of waiting for ever.
  EXPECT_EQ(platform::ReadKey(), 0x1C0D);
}

// The signal is reported as a single ESC: the first ReadKey uses it up. The default handlers are
// put back afterwards because they belong to the whole process, not to this test.
TEST_F(KeyboardTest, InterruptReadsAsOneEscape) {
  platform::InstallSignalHandlers();
  raise(SIGINT);
  ASSERT_TRUE(platform::InterruptRequested());
  EXPECT_TRUE(platform::KeyPressed());
  EXPECT_EQ(platform::ReadKey(), 0x011B);
  EXPECT_FALSE(platform::KeyPressed());
  platform::ClearInterruptRequest();
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

// The child types Enter after 300 ms through the master side it inherited. clock() counts
// processor time, so a sleeping wait costs almost nothing while a busy loop would use about 0.3 s
// and break the 0.1 s bound.
TEST_F(KeyboardTest, ReadKeyWaitsWithoutSpinning) {
  OpenPty();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    usleep(300000);
    (void)!write(master_, "\r", 1);
    // _exit leaves the child without running the exit handlers it shares with the test program.
    _exit(0);
  }
  clock_t cpu = clock();
  EXPECT_EQ(platform::ReadKey(), 0x1C0D);
  double used = static_cast<double>(clock() - cpu) / CLOCKS_PER_SEC;
  EXPECT_LT(used, 0.1);
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace
