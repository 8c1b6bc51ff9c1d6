// The file access layer: finding, opening, creating, positioning, reading,
// writing through the disk buffer, the whole-file CRC and the indicators.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "config/port_settings.h"
#include "platform/dos.h"
#include "platform/video.h"
#include "protocol/fileio.h"
#include "protocol/link.h"
#include "protocol/wire.h"
#include "screen/scr.h"
#include "support/e2e.h"

namespace {

using e2e::ReadFile;
using e2e::WriteFile;

// Window position (x, y) of the status window is screen column x + 3, row y + 8.
std::string WindowText(int x, int y, int width) {
  return platform::ScreenRow(y + 8).substr(static_cast<size_t>(x + 2), static_cast<size_t>(width));
}
uint8_t WindowAttribute(int x, int y) { return platform::ScreenAttribute(y + 8, x + 3); }

std::string WriteCell() { return WindowText(54, 5, 9); }
std::string FileCell() { return WindowText(54, 9, 9); }
std::string HoldBuffer() { return WindowText(20, 7, 6); }

class FileIo : public ::testing::Test {
 protected:
  e2e::TempDir dir{"tarvex_fileio"};
  std::string Path(const std::string& name) const { return dir.path + "/" + name; }

  void SetUp() override {
    platform::VideoReset();
    ScrReset();
    ScrWindow(4, 9, 75, 22);
    ScrSetBackground(1);
    ResetFileAccess();
    ResetLink();
    ConfigFileName = Path("TARVEX1.PRM");
  }
  void TearDown() override {
    platform::FileClose(ReceiveFileHandle);
    platform::FileClose(SendFileHandle);
  }
};

std::vector<uint8_t> Block(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

int64_t SizeOnDisk(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(FileIo, BufferedWritesGoToDiskWhenTheEighthBlockArrives) {
  WriteFile(ConfigFileName, "# TBDSK=0\r\nTBDSK=1\r\n");
  const std::string target = Path("OUT.BIN");
  ASSERT_TRUE(CreateTransferFile(ReceiveFileHandle, target));
  std::string expected;
  for (int i = 1; i <= 7; ++i) {
    auto block = Block(4096, static_cast<uint8_t>(i));
    expected.append(block.begin(), block.end());
    ASSERT_TRUE(WriteBlock(ReceiveFileHandle, block.data(), 4096));
    EXPECT_EQ(WriteCell(), " Buffer  ");
    EXPECT_EQ(WindowAttribute(54, 5), 0x30);
    EXPECT_EQ(HoldBuffer().substr(0, std::to_string(4096 * i).size()), std::to_string(4096 * i));
    EXPECT_EQ(DiskBufferFill, 4096 * i);
    EXPECT_EQ(SizeOnDisk(target), 0);
  }
  auto eighth = Block(4096, 8);
  ASSERT_TRUE(WriteBlock(ReceiveFileHandle, eighth.data(), 4096));
  EXPECT_EQ(SizeOnDisk(target), 28672);
  EXPECT_EQ(DiskBufferFill, 4096);
  EXPECT_EQ(HoldBuffer(), "4096  ");
  expected.append(eighth.begin(), eighth.end());

  // The receiver writes the rest before it confirms the file.
  ASSERT_TRUE(FlushDiskBuffer(ReceiveFileHandle));
  EXPECT_EQ(DiskBufferFill, 0);
  EXPECT_EQ(SizeOnDisk(target), 32768);
  EXPECT_EQ(WriteCell(), "  Write  ");
  CloseTransferFile(ReceiveFileHandle);
  EXPECT_EQ(FileCell(), "  Close  ");
  EXPECT_EQ(ReadFile(target), expected);
}

TEST_F(FileIo, CloseWritesWhatTheBufferStillHolds) {
  WriteFile(ConfigFileName, "TBDSK=1\n");
  const std::string target = Path("REST.BIN");
  ASSERT_TRUE(CreateTransferFile(ReceiveFileHandle, target));
  auto block = Block(1000, 3);
  ASSERT_TRUE(WriteBlock(ReceiveFileHandle, block.data(), 1000));
  EXPECT_EQ(SizeOnDisk(target), 0);
  CloseTransferFile(ReceiveFileHandle);
  EXPECT_EQ(ReadFile(target), std::string(block.begin(), block.end()));
}

TEST_F(FileIo, DirectWritingUnlessTheKeyIsOne) {
  const char* configs[] = {"TBDSK=0\n", "", "RBUFF=4096\n#TBDSK=1\n", " TBDSK=1\n", nullptr};
  for (const char* config : configs) {
    ResetFileAccess();
    if (config) WriteFile(ConfigFileName, config);
    else std::remove(ConfigFileName.c_str());
    const std::string target = Path("DIRECT.BIN");
    std::remove(target.c_str());
    ASSERT_TRUE(CreateTransferFile(ReceiveFileHandle, target));
    auto block = Block(4096, 9);
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(WriteBlock(ReceiveFileHandle, block.data(), 4096));
      EXPECT_EQ(WriteCell(), "  Write  ");
      EXPECT_EQ(HoldBuffer().substr(0, 4), "4096");
      EXPECT_EQ(DiskBufferFill, 0) << (config ? config : "no file");
    }
    // Written behind, and all of it in the file before the receiver confirms.
    ASSERT_TRUE(FlushDiskBuffer(ReceiveFileHandle));
    EXPECT_EQ(SizeOnDisk(target), 3 * 4096) << (config ? config : "no file");
    CloseTransferFile(ReceiveFileHandle);
  }
}

// Direct writing goes to the host in pieces of 64 KiB: whole pieces as they
// fill, the rest on the flush before confirming, or on closing.
TEST_F(FileIo, DirectWritesGoBehindInLargePieces) {
  WriteFile(ConfigFileName, "TBDSK=0\n");
  const std::string target = Path("BEHIND.BIN");
  ASSERT_TRUE(CreateTransferFile(ReceiveFileHandle, target));
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    auto block = Block(8192, static_cast<uint8_t>(i));
    expected.append(block.begin(), block.end());
    ASSERT_TRUE(WriteBlock(ReceiveFileHandle, block.data(), 8192));
    const int64_t on_disk = SizeOnDisk(target);
    EXPECT_EQ(on_disk % 65536, 0);
    EXPECT_GT(on_disk + 65536, static_cast<int64_t>(expected.size()));
  }
  ASSERT_TRUE(FlushDiskBuffer(ReceiveFileHandle));
  EXPECT_EQ(ReadFile(target), expected);
  auto tail = Block(100, 77);
  expected.append(tail.begin(), tail.end());
  ASSERT_TRUE(WriteBlock(ReceiveFileHandle, tail.data(), 100));
  CloseTransferFile(ReceiveFileHandle);
  EXPECT_EQ(ReadFile(target), expected);

  // A resumed file is written on from where it ends.
  ASSERT_TRUE(OpenExisting(ReceiveFileHandle, target, true));
  ASSERT_TRUE(SeekTransferFile(ReceiveFileHandle, static_cast<int32_t>(expected.size())));
  ASSERT_TRUE(WriteBlock(ReceiveFileHandle, tail.data(), 100));
  expected.append(tail.begin(), tail.end());
  CloseTransferFile(ReceiveFileHandle);
  EXPECT_EQ(ReadFile(target), expected);
}

// The sender reads ahead in 64 KiB pieces; blocks of any size, a rewind
// and the end of the file read as they would straight from the file.
TEST_F(FileIo, ReadAheadGivesTheFileBlockByBlock) {
  const std::string path = Path("AHEAD.BIN");
  std::string content;
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>((i * 131) >> 3));
  WriteFile(path, content);
  ASSERT_TRUE(OpenExisting(SendFileHandle, path, false));
  std::vector<uint8_t> buffer(70000);
  const int blocks[] = {1024, 4096, 8192, 32, 69999, 4096};
  size_t at = 0;
  for (int block : blocks) {
    int n = 0;
    ASSERT_TRUE(ReadBlock(SendFileHandle, buffer.data(), block, n));
    ASSERT_EQ(n, block);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + n), content.substr(at, static_cast<size_t>(n)));
    at += static_cast<size_t>(n);
  }
  EXPECT_EQ(lseek(SendFileHandle.fd.Get(), 0, SEEK_CUR) % 65536, 0);  // whole pieces only
  // The receiver asks for an earlier position, then a later one.
  for (int32_t position : {5000, 199000}) {
    ASSERT_TRUE(SeekTransferFile(SendFileHandle, position));
    int n = 0;
    ASSERT_TRUE(ReadBlock(SendFileHandle, buffer.data(), 4096, n));
    const int left = static_cast<int>(content.size()) - position;
    ASSERT_EQ(n, std::min(4096, left));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + n),
              content.substr(static_cast<size_t>(position), static_cast<size_t>(n)));
  }
  int n = -1;
  ASSERT_TRUE(ReadBlock(SendFileHandle, buffer.data(), 4096, n));
  EXPECT_EQ(n, 0);
  // The whole-file CRC in between leaves the reads where they were.
  ASSERT_TRUE(SeekTransferFile(SendFileHandle, 0));
  ASSERT_TRUE(ReadBlock(SendFileHandle, buffer.data(), 10, n));
  FileCrc32(SendFileHandle);
  ASSERT_TRUE(ReadBlock(SendFileHandle, buffer.data(), 10, n));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + n), content.substr(0, 10));
}

TEST_F(FileIo, TheSettingIsReadOnceARun) {
  WriteFile(ConfigFileName, "TBDSK=0\n");
  ASSERT_TRUE(CreateTransferFile(ReceiveFileHandle, Path("A.BIN")));
  auto block = Block(10, 1);
  ASSERT_TRUE(WriteBlock(ReceiveFileHandle, block.data(), 10));
  EXPECT_EQ(WindowText(41, 6, 13), "   DATA      ");
  WriteFile(ConfigFileName, "TBDSK=1\n");
  ASSERT_TRUE(WriteBlock(ReceiveFileHandle, block.data(), 10));
  EXPECT_EQ(DiskBufferFill, 0);
  EXPECT_EQ(WriteCell(), "  Write  ");
  ASSERT_TRUE(FlushDiskBuffer(ReceiveFileHandle));
  EXPECT_EQ(SizeOnDisk(Path("A.BIN")), 20);
  EXPECT_EQ(DiskBufferSetting, "0");
}

// /dev/full refuses every byte; the layer itself opens no device.
void OpenFullDisk(TransferFile& file) {
  file.fd.Reset(open("/dev/full", O_WRONLY | O_CLOEXEC));
  file.path = "/dev/full";
}

TEST_F(FileIo, FullDiskFailsTheWrite) {
  auto block = Block(4096, 5);
  OpenFullDisk(ReceiveFileHandle);
  ASSERT_TRUE(ReceiveFileHandle.fd.Valid());
  // Written behind: the failure shows when a piece goes to disk, at the
  // latest when the receiver flushes before it confirms the file.
  EXPECT_TRUE(WriteBlock(ReceiveFileHandle, block.data(), 4096));
  EXPECT_FALSE(FlushDiskBuffer(ReceiveFileHandle));
  bool failed = false;
  for (int i = 0; i < 17 && !failed; ++i) failed = !WriteBlock(ReceiveFileHandle, block.data(), 4096);
  EXPECT_TRUE(failed);
  platform::FileClose(ReceiveFileHandle);

  // With the buffer on, the failure shows when the buffer goes to disk.
  ResetFileAccess();
  WriteFile(ConfigFileName, "TBDSK=1\n");
  OpenFullDisk(ReceiveFileHandle);
  EXPECT_TRUE(WriteBlock(ReceiveFileHandle, block.data(), 4096));
  EXPECT_FALSE(FlushDiskBuffer(ReceiveFileHandle));
  EXPECT_EQ(DiskBufferFill, 0);
}

// Runs in a child: 4096 bytes fit under the limit, the second block only in
// part. Exit code 0 when the layer saw exactly that.
[[noreturn]] void WriteUnderSizeLimit(const std::string& target) {
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {5096, 5096};
  setrlimit(RLIMIT_FSIZE, &limit);
  auto block = Block(4096, 6);
  bool created = CreateTransferFile(ReceiveFileHandle, target);
  bool first = WriteBlock(ReceiveFileHandle, block.data(), 4096);
  bool second = WriteBlock(ReceiveFileHandle, block.data(), 4096);
  // Written behind, the short write comes at the flush before confirming.
  bool flushed = FlushDiskBuffer(ReceiveFileHandle);
  std::_Exit(created && first && !(second && flushed) ? 0 : 1);
}

TEST_F(FileIo, FileSizeLimitStopsAShortWrite) {
  // A file system that takes only part of a block: a file-size limit in a
  // child process stores 1000 of the 4096 bytes and then refuses.
  const std::string target = Path("LIMIT.BIN");
  EXPECT_EXIT(WriteUnderSizeLimit(target), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(SizeOnDisk(target), 5096);
}

TEST_F(FileIo, ReadOnlyFileIsFoundAndSentButNotOpenedForWriting) {
  const std::string path = Path("LOCKED.TXT");
  WriteFile(path, "locked");
  chmod(path.c_str(), 0444);
  std::string name;
  int64_t size = 0;
  uint32_t time = 0;
  ASSERT_TRUE(FindTransferFile(path, name, size, time));
  EXPECT_EQ(name, "LOCKED.TXT");
  EXPECT_EQ(size, 6);
  EXPECT_FALSE(OpenExisting(ReceiveFileHandle, path, true));
  ASSERT_TRUE(OpenExisting(SendFileHandle, path, false));
  EXPECT_EQ(FileCell(), "  Open   ");
  uint8_t buffer[16];
  int n = 0;
  ASSERT_TRUE(ReadBlock(SendFileHandle, buffer, 16, n));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n)), "locked");
}

TEST_F(FileIo, FindReturnsTheBareNameOfTheFirstMatch) {
  WriteFile(Path("B.ZIP"), "bb");
  WriteFile(Path("A.ZIP"), "a");
  WriteFile(Path(".HIDDEN.ZIP"), "h");
  std::string name;
  int64_t size = 0;
  uint32_t time = 0;
  ASSERT_TRUE(FindTransferFile(Path("*.ZIP"), name, size, time));
  EXPECT_EQ(name, "A.ZIP");
  EXPECT_EQ(size, 1);
  EXPECT_NE(time, 0u);
  ASSERT_TRUE(FindTransferFile(Path("B.ZIP"), name, size, time));
  EXPECT_EQ(name, "B.ZIP");
  EXPECT_FALSE(FindTransferFile(Path("*.ARJ"), name, size, time));
  EXPECT_EQ(FileCell(), "  Stop   ");
  EXPECT_EQ(WindowAttribute(54, 9), 0x4F);
}

// Whatever has the name already is never emptied, and only a regular file
// reached without a link is opened for writing.
TEST_F(FileIo, WritingTakesOnlyRegularFilesWithoutLinks) {
  const std::string outside = Path("OUTSIDE.TXT");
  WriteFile(outside, "outside");
  struct Case {
    const char* what;
    const char* name;
    std::function<void(const std::string&)> make;
    bool opens;  // for writing, as an existing file
  } cases[] = {
      {"a regular file", "NAME", [](const std::string& p) { WriteFile(p, "old contents"); }, true},
      {"a hidden file", ".NAME", [](const std::string& p) { WriteFile(p, "old contents"); }, true},
      {"a link to a file", "LINK", [&](const std::string& p) { ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0); }, false},
      {"a dangling link", "DANGLING", [&](const std::string& p) { ASSERT_EQ(symlink(Path("NONE").c_str(), p.c_str()), 0); }, false},
      {"a link to a device", "DEVICE", [](const std::string& p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); }, false},
      {"a FIFO", "FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, false},
      {"a directory", "DIR", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path(c.name);
    c.make(path);
    EXPECT_FALSE(CreateTransferFile(ReceiveFileHandle, path));
    EXPECT_TRUE(NameTaken());
    EXPECT_EQ(OpenExisting(ReceiveFileHandle, path, true), c.opens);
    if (c.opens) {
      EXPECT_EQ(TransferFileSize(ReceiveFileHandle), 12);
      CloseTransferFile(ReceiveFileHandle);
      EXPECT_EQ(ReadFile(path), "old contents");
    } else {
      EXPECT_TRUE(WriteRefused());
    }
    int64_t size = 0;
    EXPECT_EQ(PlainFileAt(path, size), c.opens);
  }
  EXPECT_EQ(ReadFile(outside), "outside");
  EXPECT_FALSE(e2e::FileExistsAt(Path("NONE")));
}

// One writer per file: while one handle writes it, no other open for
// writing gets it, created or existing; once it is closed, one does.
TEST_F(FileIo, AFileBeingWrittenIsRefusedToASecondWriter) {
  const std::string path = Path("BUSY.BIN");
  ASSERT_TRUE(CreateTransferFile(ReceiveFileHandle, path));
  TransferFile second;
  EXPECT_FALSE(OpenExisting(second, path, true));
  EXPECT_TRUE(WriteRefused());
  EXPECT_FALSE(second.fd.Valid());
  CloseTransferFile(ReceiveFileHandle);
  ASSERT_TRUE(OpenExisting(second, path, true));
  EXPECT_FALSE(OpenExisting(ReceiveFileHandle, path, true));
  platform::FileClose(second);
}

// The time goes on the file after the buffer's last bytes, through the open
// file: a name that points elsewhere by then changes nothing.
TEST_F(FileIo, TheTimeIsSetOnTheOpenFileAfterTheLastWrite) {
  WriteFile(ConfigFileName, "TBDSK=1\n");
  const std::string path = Path("STAMP.BIN");
  const std::string moved = Path("MOVED.BIN");
  const std::string outside = Path("OUTSIDE.TXT");
  WriteFile(outside, "outside");
  struct stat before {};
  stat(outside.c_str(), &before);
  ASSERT_TRUE(CreateTransferFile(ReceiveFileHandle, path));
  auto block = Block(1000, 4);
  ASSERT_TRUE(WriteBlock(ReceiveFileHandle, block.data(), 1000));
  ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
  const uint32_t stamp = platform::PackDosTime(1993, 10, 4, 12, 0, 0);
  CloseTransferFile(ReceiveFileHandle, stamp);
  EXPECT_EQ(ReadFile(moved), std::string(block.begin(), block.end()));
  platform::FindRecord found;
  ASSERT_TRUE(platform::FindFirstFile(moved, found));
  EXPECT_EQ(found.time, stamp);
  struct stat after {};
  stat(outside.c_str(), &after);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
}

TEST_F(FileIo, SeekAndReadAtTheEnd) {
  const std::string path = Path("DATA.BIN");
  WriteFile(path, "0123456789");
  ASSERT_TRUE(OpenExisting(SendFileHandle, path, false));
  ASSERT_TRUE(SeekTransferFile(SendFileHandle, 6));
  EXPECT_EQ(FileCell(), "  Seek   ");  // "  Seek  " idle over the active text
  EXPECT_EQ(WindowAttribute(54, 9), 0x71);
  EXPECT_EQ(WindowAttribute(62, 9), 0x30);
  uint8_t buffer[8];
  int n = 0;
  ASSERT_TRUE(ReadBlock(SendFileHandle, buffer, 8, n));
  EXPECT_EQ(n, 4);
  EXPECT_EQ(WindowText(54, 7, 9), "  Read   ");
  EXPECT_EQ(WindowText(54, 3, 9), "  Flow   ");
  EXPECT_EQ(WindowAttribute(54, 3), 0x30);
  EXPECT_FALSE(SeekTransferFile(SendFileHandle, -1));
}

TEST_F(FileIo, WholeFileCrc) {
  const std::string empty = Path("EMPTY");
  WriteFile(empty, "");
  ASSERT_TRUE(OpenExisting(SendFileHandle, empty, false));
  EXPECT_EQ(FileCrc32(SendFileHandle), 0xFFFFFFFFu);
  platform::FileClose(SendFileHandle);

  for (size_t length : {size_t{9}, size_t{4096}, size_t{10000}}) {
    auto data = Block(length, 2);
    if (length == 9) data.assign({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    const std::string path = Path("CRC.BIN");
    WriteFile(path, std::string(data.begin(), data.end()));
    ASSERT_TRUE(OpenExisting(SendFileHandle, path, false));
    uint32_t crc = FileCrc32(SendFileHandle);
    EXPECT_EQ(crc, Crc32Block(data.data(), static_cast<int>(length), 0xFFFFFFFFu));
    if (length == 9) {
      EXPECT_EQ(crc ^ 0xFFFFFFFFu, 0xCBF43926u);
    }
    uint8_t first = 0;
    int n = 0;
    ASSERT_TRUE(ReadBlock(SendFileHandle, &first, 1, n));  // back at position 0
    EXPECT_EQ(first, data[0]);
    platform::FileClose(SendFileHandle);
  }
}

TEST_F(FileIo, IndicatorLooksAndRest) {
  FlowIndicator("  Flow   ", IndicatorLook::Idle);
  EXPECT_EQ(WindowAttribute(54, 3), 0x71);
  WriteIndicator("  Write  ", IndicatorLook::Stop);
  EXPECT_EQ(WindowAttribute(54, 5), 0x4F);
  IndicatorsAtRest();
  EXPECT_EQ(FileCell(), "  Wait   ");
  EXPECT_EQ(WindowAttribute(54, 9), 0x30);
  EXPECT_EQ(WindowAttribute(54, 7), 0x71);
  EXPECT_EQ(ScrAttribute(), 0x1F);  // white on blue afterwards
  ShowActivity("GHDR   ");
  EXPECT_EQ(WindowText(41, 6, 8), " GHDR   ");
  EXPECT_EQ(WindowAttribute(42, 6), 0x1F);
}

}  // namespace
