// Transfer files on disk, and the receiver's 32 KB write buffer.
//
// Underneath, the file being sent is read ahead and, with direct writing,
// the file being received written behind in pieces of kHostPiece, so that a
// fast line costs few system calls per block; every indicator and count
// stays as it was, and the disk buffer still goes to the file when it is
// full. What is written behind reaches the file before the receiver
// confirms it (FlushDiskBuffer) and when it is closed; a refused write of a
// piece fails the WriteBlock or FlushDiskBuffer that made it.
#include "protocol/fileio.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/port_settings.h"
#include "platform/text_lines.h"
#include "protocol/link.h"
#include "protocol/wire.h"
#include "screen/progress_bar.h"
#include "screen/scr.h"

TransferFile SendFileHandle;
TransferFile ReceiveFileHandle;
uint16_t DiskBufferFill = 0;
std::string DiskBufferSetting;

namespace {

constexpr int kMaxBufferFill = kDiskBufferSize - 1;  // the fill is kept below 32768
constexpr int kCrcReadSize = 4096;
constexpr size_t kConfigLineLength = 80;
constexpr uint32_t kHostPiece = 65536;
const std::string kBufferKey = "TBDSK=";

// What is read ahead of one file, or written behind for it.
struct Piece {
  TransferFile* file = nullptr;
  uint8_t bytes[kHostPiece];
  uint32_t at = 0;   // read ahead: the next byte to hand out
  uint32_t len = 0;  // bytes held
};

struct State {
  uint8_t buffer[kDiskBufferSize];
  bool setting_read = false;
  Piece ahead;
  Piece behind;
};
State state;

void ForgetReadAhead() {
  state.ahead.file = nullptr;
  state.ahead.at = state.ahead.len = 0;
}

// Up to count bytes of file from where it stands, as one read would give.
bool ReadAhead(TransferFile& file, uint8_t* buffer, uint32_t count, uint32_t& got) {
  Piece& p = state.ahead;
  if (p.file != &file) {
    ForgetReadAhead();
    p.file = &file;
  }
  got = 0;
  while (got < count) {
    if (p.at == p.len) {
      if (count - got >= kHostPiece) {  // too large to be worth the copy
        uint32_t n = 0;
        const bool ok = platform::FileRead(file, buffer + got, count - got, n);
        got += n;
        return ok;
      }
      p.at = p.len = 0;
      if (!platform::FileRead(file, p.bytes, kHostPiece, p.len)) {
        p.len = 0;
        return false;
      }
      if (p.len == 0) return true;  // the end of the file
    }
    const uint32_t n = std::min(count - got, p.len - p.at);
    std::memcpy(buffer + got, p.bytes + p.at, n);
    p.at += n;
    got += n;
  }
  return true;
}

// Hands what is written behind for file to the host.
bool WriteOutBehind(TransferFile& file) {
  Piece& p = state.behind;
  if (p.file != &file || p.len == 0) return true;
  const bool ok = platform::FileWrite(file, p.bytes, p.len);
  p.len = 0;
  return ok;
}

// count bytes at the end of file, written now or held for a later piece.
bool WriteBehind(TransferFile& file, const uint8_t* buffer, uint32_t count) {
  Piece& p = state.behind;
  bool ok = true;
  if (p.file != &file) {
    if (p.file != nullptr) WriteOutBehind(*p.file);  // every path closes it first
    p.file = &file;
    p.len = 0;
  }
  if (p.len + count > kHostPiece) ok = WriteOutBehind(file);
  if (count >= kHostPiece) return platform::FileWrite(file, buffer, count) && ok;
  std::memcpy(p.bytes + p.len, buffer, count);
  p.len += count;
  if (p.len == kHostPiece) ok = WriteOutBehind(file) && ok;
  return ok;
}

void ForgetWriteBehind() {
  state.behind.file = nullptr;
  state.behind.len = 0;
}

// The handle is about to hold another file: what it still had written
// behind goes to the old one first (its errors are moot, as on closing).
void LeaveFile(TransferFile& file) {
  if (state.behind.file == &file) {
    WriteOutBehind(file);
    ForgetWriteBehind();
  }
  if (state.ahead.file == &file) ForgetReadAhead();
}

// The hold-buffer field of the status window.
void ShowHoldBuffer(const std::string& text) {
  ScrGoto(20, 7);
  ScrSetColor(15);
  ScrWrite(text);
}

// TBDSK from the port's configuration file, once per run.
void ReadDiskBufferSetting() {
  ShowActivity("  SYNC ");
  ScrWrite(1);
  platform::TextLines file;
  if (file.Open(ConfigFileName, kConfigLineLength)) {
    std::string line;
    while (file.Next(line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line.compare(0, kBufferKey.size(), kBufferKey) == 0)
        DiskBufferSetting = line.substr(kBufferKey.size(), 1);
    }
  }
  ShowActivity("  DATA      ");
}

bool WriteDirect(TransferFile& file, const uint8_t* buffer, int count) {
  ShowHoldBuffer(std::to_string(count));
  WriteIndicator("  Write  ", IndicatorLook::Active);
  return WriteBehind(file, buffer, static_cast<uint32_t>(count));
}

}  // namespace

bool FindTransferFile(const std::string& pattern, std::string& name, int64_t& size,
                      uint32_t& dos_time) {
  platform::FindRecord found;
  if (!platform::FindFirstFile(pattern, found)) {
    FileIndicator("  Stop   ", IndicatorLook::Stop);
    return false;
  }
  name = found.name;
  size = found.size;
  dos_time = found.time;
  return true;
}

namespace {

// One writer per file: a file another program holds is given back.
bool LockOrGiveBack(TransferFile& file) {
  if (platform::FileLockExclusive(file)) return true;
  platform::FileClose(file);
  return false;
}

}  // namespace

bool OpenExisting(TransferFile& file, const std::string& path, bool for_writing) {
  ResetProgressBar();
  FileIndicator("  Open   ", IndicatorLook::Active);
  DiskBufferFill = 0;
  LeaveFile(file);
  if (!for_writing) return platform::FileOpen(file, path, platform::OpenMode::ReadOnly);
  return platform::FileOpenInPlace(file, path) && LockOrGiveBack(file);
}

bool CreateTransferFile(TransferFile& file, const std::string& path) {
  ResetProgressBar();
  FileIndicator("  Make   ", IndicatorLook::Active);
  LeaveFile(file);
  bool ok = platform::FileCreateNew(file, path) && LockOrGiveBack(file);
  FileIndicator("  Open   ", IndicatorLook::Active);
  DiskBufferFill = 0;
  return ok;
}

bool NameTaken() { return platform::LastFileRefusal() == platform::FileRefusal::NameTaken; }

bool WriteRefused() {
  return platform::RefusedNameKind() != nullptr ||
         platform::LastFileRefusal() == platform::FileRefusal::Locked;
}

bool PlainFileAt(const std::string& path, int64_t& size) { return platform::RegularFileAt(path, size); }

int64_t TransferFileSize(TransferFile& file) { return platform::FileSize(file); }

namespace {

// The disk buffer's bytes go to the file, after whatever was written behind.
bool EmptyDiskBuffer(TransferFile& file) {
  bool ok = WriteOutBehind(file);
  ok = platform::FileWrite(file, state.buffer, DiskBufferFill) && ok;
  DiskBufferFill = 0;
  return ok;
}

}  // namespace

bool FlushDiskBuffer(TransferFile& file) {
  if (DiskBufferFill == 0) return WriteOutBehind(file);
  ShowHoldBuffer("0     ");
  WriteIndicator("  Write  ", IndicatorLook::Active);
  return EmptyDiskBuffer(file);
}

void KeepReceivedBytes() {
  if (ReceiveFileHandle.fd.Valid()) FlushDiskBuffer(ReceiveFileHandle);
}

namespace {

void WriteOutBuffer(TransferFile& file) {
  FileIndicator("  Close  ", IndicatorLook::Active);
  // Only failed files reach this with data left; their errors are moot.
  if (DiskBufferFill != 0) EmptyDiskBuffer(file);
  LeaveFile(file);
}

}  // namespace

void CloseTransferFile(TransferFile& file) {
  WriteOutBuffer(file);
  platform::FileClose(file);
}

void CloseTransferFile(TransferFile& file, uint32_t dos_time) {
  WriteOutBuffer(file);
  // On the descriptor, after the last write and before the lock goes: the
  // time lands on the file that was written, whatever its name is by now.
  if (file.fd.Valid()) platform::FileSetTime(file, dos_time);  // errors are ignored
  platform::FileClose(file);
}

bool SeekTransferFile(TransferFile& file, int32_t position) {
  ReadIndicator("  Read   ", IndicatorLook::Idle);
  FileIndicator("  Seek   ", IndicatorLook::Active);
  if (state.ahead.file == &file) ForgetReadAhead();
  bool ok = WriteOutBehind(file);
  ok = platform::FileSeek(file, position) && ok;
  FileIndicator("  Seek  ", IndicatorLook::Idle);
  return ok;
}

bool ReadBlock(TransferFile& file, uint8_t* buffer, int count, int& n) {
  HoldRemote(Link.Port);
  FileIndicator("  Seek   ", IndicatorLook::Idle);
  ReadIndicator("  Read   ", IndicatorLook::Active);
  HoldRemote(Link.Port);
  uint32_t got = 0;
  bool ok = count <= 0 || ReadAhead(file, buffer, static_cast<uint32_t>(count), got);
  n = static_cast<int>(got);
  ReleaseRemote(Link.Port);
  return ok;
}

bool WriteBlock(TransferFile& file, const uint8_t* buffer, int count) {
  if (!state.setting_read) {
    state.setting_read = true;
    ReadDiskBufferSetting();
  }
  if (count < 0) count = 0;
  if (DiskBufferSetting != "1") return WriteDirect(file, buffer, count);

  bool ok = true;
  if (DiskBufferFill + count > kMaxBufferFill) ok = FlushDiskBuffer(file);
  if (count > kMaxBufferFill) return WriteDirect(file, buffer, count) && ok;  // never fits
  std::memcpy(state.buffer + DiskBufferFill, buffer, static_cast<size_t>(count));
  DiskBufferFill = static_cast<uint16_t>(DiskBufferFill + count);
  WriteIndicator(" Buffer  ", IndicatorLook::Active);
  ShowHoldBuffer(std::to_string(DiskBufferFill));
  return ok;
}

uint32_t FileCrc32(TransferFile& file) {
  if (state.ahead.file == &file) ForgetReadAhead();
  platform::FileSeek(file, 0);
  uint32_t crc = 0xFFFFFFFFu;
  uint8_t block[kCrcReadSize];
  uint32_t got = 0;
  bool ok;
  do {
    ok = platform::FileRead(file, block, kCrcReadSize, got);
    if (ok) crc = Crc32Block(block, static_cast<int>(got), crc);
  } while (ok && got == kCrcReadSize);
  platform::FileSeek(file, 0);
  return crc;
}

void ResetFileAccess() {
  DiskBufferFill = 0;
  ForgetReadAhead();
  ForgetWriteBehind();
  DiskBufferSetting.clear();
  state.setting_read = false;
}
