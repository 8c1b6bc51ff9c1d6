// Video memory and its terminal renderer: the two segments, the text read
// back, the bytes sent for a change, the terminal put back, the dump file.
#include "platform/video.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/bios.h"
#include "platform/cp437.h"
#include "platform/dos.h"
#include "screen/scr.h"
#include "support/screen_cells.h"

namespace {

void PutCell(int row, int column, uint8_t ch, uint8_t attribute) {
  uint8_t* mem = platform::VideoMemory(platform::ActiveVideoSegment());
  mem[((row - 1) * 80 + (column - 1)) * 2] = ch;
  mem[((row - 1) * 80 + (column - 1)) * 2 + 1] = attribute;
}

// Everything waiting in a non-blocking descriptor.
std::string Drain(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return out;
}

class VideoTest : public ::testing::Test {
 protected:
  void SetUp() override { screen_test::FreshScreen(); }
  void TearDown() override {
    platform::VideoReset();
    for (int fd : fds_) close(fd);
    fds_.clear();
    platform::SetVideoMode(3);
  }

  // A pipe standing in for the terminal; returns the reading end, with the
  // first full frame already read away.
  int RenderToPipe(int rows = 25, int columns = 80) {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    fds_.push_back(p[0]);
    fds_.push_back(p[1]);
    platform::VideoAttachTerminal(p[1], rows, columns);
    platform::VideoRefresh(true);
    first_frame_ = Drain(p[0]);
    return p[0];
  }

  std::vector<int> fds_;
  std::string first_frame_;
};

TEST_F(VideoTest, TwoSegmentsChosenByTheVideoMode) {
  uint8_t* colour = platform::VideoMemory(0xB800);
  uint8_t* mono = platform::VideoMemory(0xB000);
  ASSERT_NE(colour, nullptr);
  ASSERT_NE(mono, nullptr);
  EXPECT_NE(colour, mono);
  EXPECT_EQ(platform::VideoMemory(0xA000), nullptr);
  struct Case {
    uint8_t mode;
    uint16_t segment;
  };
  for (Case c : {Case{3, 0xB800}, Case{7, 0xB000}, Case{2, 0xB000}, Case{1, 0xB800}}) {
    platform::SetVideoMode(c.mode);
    EXPECT_EQ(platform::ActiveVideoSegment(), c.segment) << int(c.mode);
  }
  platform::SetVideoMode(7);
  mono[0] = 'M';
  colour[0] = 'C';
  EXPECT_EQ(platform::ScreenChar(1, 1), 'M');
  platform::SetVideoMode(3);
  EXPECT_EQ(platform::ScreenChar(1, 1), 'C');
}

TEST_F(VideoTest, ScreenTextIsUtf8OfCodePage437) {
  PutCell(1, 1, 0xC9, 0x1E);
  PutCell(1, 2, 0xCD, 0x1E);
  PutCell(1, 3, 0xBB, 0x1E);
  PutCell(1, 4, 0x00, 0x07);
  PutCell(1, 5, 0xE1, 0x07);
  EXPECT_EQ(platform::ScreenRow(1).substr(0, 13), "╔═╗ ß ");
  std::string text = platform::ScreenText();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);
  EXPECT_EQ(text.substr(text.size() - 81), std::string(80, ' ') + "\n");
  EXPECT_EQ(platform::ScreenAttribute(1, 2), 0x1E);
}

TEST_F(VideoTest, FirstFrameDrawsEveryCell) {
  PutCell(25, 80, 'Z', 0x07);
  RenderToPipe();
  EXPECT_EQ(first_frame_.rfind("\x1b[0m\x1b[H\x1b[2J", 0), 0u);
  EXPECT_NE(first_frame_.find("Z"), std::string::npos);
  EXPECT_EQ(std::count(first_frame_.begin(), first_frame_.end(), ' '), 1999);
}

TEST_F(VideoTest, OnlyChangedCellsAreSentWithTheirColours) {
  int fd = RenderToPipe();
  PutCell(3, 5, 'A', 0x1E);
  PutCell(3, 6, 'B', 0x1E);
  PutCell(3, 7, 0xB1, 0x9F);
  PutCell(10, 1, 'c', 0x40);
  platform::VideoRefresh(true);
  EXPECT_EQ(Drain(fd),
            "\x1b[3;5H\x1b[0;93;44mAB"
            "\x1b[0;97;44;5m\xE2\x96\x92"
            "\x1b[10;1H\x1b[0;30;41mc"
            "\x1b[1;1H");
  platform::VideoRefresh(true);
  EXPECT_EQ(Drain(fd), "");
}

TEST_F(VideoTest, CgaColoursInAnsiOrder) {
  int fd = RenderToPipe();
  const char* expected[16] = {"30", "34", "32", "36", "31", "35", "33", "37",
                              "90", "94", "92", "96", "91", "95", "93", "97"};
  for (int colour = 0; colour < 16; ++colour) {
    PutCell(5, 1, 'x', static_cast<uint8_t>(colour | (colour & 7) << 4));
    platform::VideoRefresh(true);
    std::string bg = std::to_string(40 + (expected[colour & 7][1] - '0'));
    EXPECT_EQ(Drain(fd), std::string("\x1b[5;1H\x1b[0;") + expected[colour] + ";" + bg + "mx\x1b[1;1H")
        << colour;
  }
}

TEST_F(VideoTest, CursorIsHiddenAndShownAndFollowed) {
  int fd = RenderToPipe();
  platform::SetCursorVisible(false);
  platform::VideoRefresh(true);
  EXPECT_EQ(Drain(fd), "\x1b[?25l");
  platform::SetCursorPosition(4, 9);
  platform::SetCursorVisible(true);
  platform::VideoRefresh(true);
  EXPECT_EQ(Drain(fd), "\x1b[5;10H\x1b[?25h");
}

// A refresh the throttle puts off says when it is due, so that a waiting
// program's sleep ends for it; one with nothing to draw wakes nobody.
TEST_F(VideoTest, RefreshesAreThrottled) {
  int fd = RenderToPipe();
  EXPECT_EQ(platform::VideoHeldFrameUs(), UINT64_MAX);
  PutCell(1, 1, 'a', 0x07);
  platform::VideoRefresh(false);  // the forced first frame was just now
  EXPECT_EQ(Drain(fd), "");
  EXPECT_GT(platform::VideoHeldFrameUs(), 0u);
  EXPECT_LE(platform::VideoHeldFrameUs(), 50000u);
  usleep(60000);
  EXPECT_EQ(platform::VideoHeldFrameUs(), 0u);
  platform::VideoRefresh(false);
  EXPECT_EQ(Drain(fd), "a\x1b[1;1H");
  EXPECT_EQ(platform::VideoHeldFrameUs(), UINT64_MAX);
  platform::VideoRefresh(false);  // put off, but with nothing to draw
  EXPECT_EQ(platform::VideoHeldFrameUs(), UINT64_MAX);
}

TEST_F(VideoTest, CellsBeyondASmallTerminalAreNotSent) {
  // The first line says why the rest of the screen is missing, whole down to
  // 60 columns; the other rows are the screen's.
  const struct {
    int rows, columns;
    std::string notice;
  } cases[] = {
      {20, 60, " Terminal 60x20 < 80x25: the rest of the screen is cut off "},
      {10, 40, " Terminal 40x10 < 80x25 "},
      {24, 18, " Terminal 18x24 < "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    TearDown();
    SetUp();
    int fd = RenderToPipe(c.rows, c.columns);
    PutCell(c.rows + 1, 5, 'x', 0x07);
    PutCell(5, c.columns + 1, 'y', 0x07);
    platform::VideoRefresh(true);
    EXPECT_EQ(Drain(fd), "");
    EXPECT_NE(first_frame_.find("\x1b[1;1H\x1b[0;7m" + c.notice + "\x1b"), std::string::npos)
        << first_frame_;
    EXPECT_EQ(std::count(first_frame_.begin(), first_frame_.end(), ' '),
              (c.rows - 1) * c.columns + std::count(c.notice.begin(), c.notice.end(), ' '));
  }
}

TEST_F(VideoTest, ATerminalOfTheFullSizeGetsNoNotice) {
  RenderToPipe(25, 80);
  EXPECT_EQ(first_frame_.find("Terminal"), std::string::npos);
}

TEST_F(VideoTest, MonochromeModeRendersTheMonoSegment) {
  int fd = RenderToPipe();
  platform::SetVideoMode(7);
  PutCell(2, 2, 'R', 0x70);
  PutCell(2, 3, 'U', 0x01);
  PutCell(2, 4, 'B', 0x0F);
  platform::VideoRefresh(true);
  std::string frame = Drain(fd);
  // A segment change draws everything anew.
  EXPECT_EQ(frame.rfind("\x1b[0m\x1b[H\x1b[2J", 0), 0u);
  EXPECT_NE(frame.find("\x1b[0;7mR\x1b[0;4mU\x1b[0;1mB"), std::string::npos);
}

TEST_F(VideoTest, ControlBytesInMemoryAreGlyphsNotControls) {
  int fd = RenderToPipe();
  PutCell(1, 2, 0x1B, 0x07);
  PutCell(1, 3, 0x07, 0x07);
  platform::VideoRefresh(true);
  EXPECT_EQ(Drain(fd), "\x1b[1;2H\xE2\x86\x90\xE2\x80\xA2\x1b[1;1H");
}

TEST_F(VideoTest, PtyIsPutBackAsItWasFound) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  fds_.push_back(master);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  fds_.push_back(slave);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);

  platform::VideoAttachTerminal(slave, 25, 80);
  termios raw{};
  tcgetattr(slave, &raw);
  EXPECT_FALSE(raw.c_lflag & ICANON);
  EXPECT_FALSE(raw.c_lflag & ECHO);
  EXPECT_TRUE(raw.c_lflag & ISIG);
  platform::SetCursorVisible(false);
  ScrPut("Hi", 3, 1, 0x1E);
  platform::SetCursorPosition(3, 0);
  platform::VideoStop();

  termios after{};
  tcgetattr(slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::string out = Drain(master);
  EXPECT_NE(out.find("Hi"), std::string::npos);
  EXPECT_NE(out.find("\x1b[?25l"), std::string::npos);
  // Attributes reset, the cursor below the program's, shown again.
  const std::string tail = "\x1b[0m\x1b[4;1H\x1b[?25h";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // Nothing is drawn after the end.
  ScrPut("late", 5, 1, 0x1E);
  platform::VideoRefresh(true);
  EXPECT_EQ(Drain(master), "");
}

TEST_F(VideoTest, EndLeavesTheCursorOnAFreshLineWhenTextFollowsIt) {
  int fd = RenderToPipe();
  ScrPut("frame", 7, 1, 0x0F);
  platform::SetCursorPosition(6, 0);
  platform::VideoStop();
  std::string out = Drain(fd);
  const std::string tail = "\x1b[0m\x1b[7;1H\r\n\x1b[?25h";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST_F(VideoTest, AlternateScreenEndsWithTheBoxAsLines) {
  platform::VideoUseAlternateScreen(true);
  int fd = RenderToPipe();
  EXPECT_EQ(first_frame_.rfind("\x1b[?1049h", 0), 0u);
  ScrPut("AB", 1, 1, 0x1E);
  ScrPut("C", 2, 3, 0x1E);
  ScrPut("below", 6, 1, 0x07);
  platform::SetCursorPosition(4, 0);
  platform::VideoUseAlternateScreen(false);
  EXPECT_EQ(Drain(fd),
            "\x1b[?1049l\x1b[0m\x1b[?25h"
            "\x1b[0;93;44mAB\x1b[0m\r\n"
            "\x1b[0;37;40m  \x1b[0;93;44mC\x1b[0m\r\n"
            "\x1b[0m\r\n"
            "\x1b[0m\r\n");
  platform::VideoStop();
  EXPECT_EQ(Drain(fd), "\x1b[0m\x1b[?25h");
}

TEST_F(VideoTest, EndOnTheAlternateScreenGivesTheUserHisScreenBack) {
  platform::VideoUseAlternateScreen(true);
  int fd = RenderToPipe();
  ScrPut("x", 9, 9, 0x07);
  platform::SetCursorPosition(8, 8);
  platform::VideoStop();
  std::string out = Drain(fd);
  const std::string tail = "\x1b[0m\x1b[?1049l\x1b[?25h";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

// Which runs draw on their controlling terminal: the child gets a session
// of its own with a pty as its terminal, then starts the video.
struct TerminalChoice {
  const char* screen;  // TARVEX_SCREEN, "" for unset
  const char* term;
  const char* line;    // TARVEX_COM2, "" for none
  bool stdio_on_pty;
  bool drawn;
};

class VideoChoiceTest : public VideoTest, public ::testing::WithParamInterface<TerminalChoice> {};

TEST_P(VideoChoiceTest, TerminalOrHeadless) {
  const TerminalChoice& c = GetParam();
  EXPECT_EXIT(
      {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        const char* name = ptsname(master);
        if (setsid() < 0) _exit(2);
        int slave = open(name, O_RDWR);  // becomes the controlling terminal
        if (slave < 0) _exit(3);
        if (c.stdio_on_pty) {
          dup2(slave, 0);
          dup2(slave, 1);
        } else {
          int devnull = open("/dev/null", O_RDWR);
          dup2(devnull, 0);
          dup2(devnull, 1);
        }
        for (int n = 1; n <= 8; ++n) unsetenv(("TARVEX_COM" + std::to_string(n)).c_str());
        if (*c.line) setenv("TARVEX_COM2", c.line, 1);
        if (*c.screen) {
          setenv("TARVEX_SCREEN", c.screen, 1);
        } else {
          unsetenv("TARVEX_SCREEN");
        }
        setenv("TERM", c.term, 1);
        unsetenv("TARVEX_SCREEN_DUMP");
        platform::VideoStart();
        _exit(platform::VideoHasTerminal() ? 10 : 11);
      },
      ::testing::ExitedWithCode(c.drawn ? 10 : 11), "");
}

INSTANTIATE_TEST_SUITE_P(
    Runs, VideoChoiceTest,
    ::testing::Values(TerminalChoice{"", "xterm", "", true, true},
                      TerminalChoice{"auto", "xterm", "tcp:host:1", true, true},
                      // The line on stdio, and stdio is the terminal: the
                      // screen would go into the line.
                      TerminalChoice{"", "xterm", "stdio", true, false},
                      TerminalChoice{"", "xterm", "fd:1", true, false},
                      TerminalChoice{"tty", "xterm", "stdio", true, false},
                      TerminalChoice{"", "xterm", "tty:/dev/tty", false, false},
                      // The line on stdio elsewhere: the terminal is free.
                      TerminalChoice{"", "xterm", "stdio", false, true},
                      TerminalChoice{"none", "xterm", "", true, false},
                      TerminalChoice{"", "dumb", "", true, false},
                      TerminalChoice{"tty", "dumb", "", true, true},
                      // Options after the line change nothing of this.
                      TerminalChoice{"", "xterm", "stdio,nomodem", true, false},
                      TerminalChoice{"", "xterm", "STDIO,telnet", true, false},
                      TerminalChoice{"tty", "xterm", "fd:0,nomodem", true, false},
                      TerminalChoice{"", "xterm", "tty:/dev/tty,nomodem", false, false},
                      TerminalChoice{"", "xterm", "stdio,nomodem", false, true}),
    [](const ::testing::TestParamInfo<TerminalChoice>& info) {
      std::string name = std::to_string(info.index) + "_" +
                         (*info.param.screen ? info.param.screen : "unset") + "_" +
                         info.param.term + "_" + (*info.param.line ? info.param.line : "noline") +
                         (info.param.stdio_on_pty ? "_stdio_on_pty" : "_stdio_elsewhere");
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(VideoTest, HeadlessRunWritesTheDumpAtHalt) {
  const std::string path = std::string(TARVEX_BINARY_DIR) + "/video_test_dump.txt";
  unlink(path.c_str());
  EXPECT_EXIT(
      {
        setenv("TARVEX_SCREEN", "none", 1);
        setenv("TARVEX_SCREEN_DUMP", path.c_str(), 1);
        platform::VideoStart();
        if (platform::VideoHasTerminal()) _exit(3);
        ScrPut(Cp("╔═╗ Tarvex"), 2, 1, 0x1E);
        platform::Halt(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string dump = text.str();
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 25);
  std::string row2 = dump.substr(81, dump.find('\n', 81) - 81);
  EXPECT_EQ(row2.rfind("╔═╗ Tarvex", 0), 0u);
  unlink(path.c_str());
}

}  // namespace
