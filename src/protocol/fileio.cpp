// Transfer files on disk, and the receiver's 32 KB write buffer.
#include "protocol/fileio.h"

#include <cstring>
#include <vector>

#include "config/port_settings.h"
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
const std::string kBufferKey = "TBDSK=";

struct State {
  uint8_t buffer[kDiskBufferSize];
  bool setting_read = false;
};
State state;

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
  std::vector<std::string> lines;
  if (platform::ReadTextLines(ConfigFileName, lines)) {
    for (std::string line : lines) {
      if (line.size() > kConfigLineLength) line.resize(kConfigLineLength);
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
  return platform::FileWrite(file, buffer, static_cast<uint32_t>(count));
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
  if (!for_writing) return platform::FileOpen(file, path, platform::OpenMode::ReadOnly);
  return platform::FileOpenInPlace(file, path) && LockOrGiveBack(file);
}

bool CreateTransferFile(TransferFile& file, const std::string& path) {
  ResetProgressBar();
  FileIndicator("  Make   ", IndicatorLook::Active);
  bool ok = platform::FileCreateNew(file, path) && LockOrGiveBack(file);
  FileIndicator("  Open   ", IndicatorLook::Active);
  DiskBufferFill = 0;
  return ok;
}

bool NameTaken() { return platform::LastFileRefusal() == platform::FileRefusal::NameTaken; }

bool WriteRefused() {
  const platform::FileRefusal why = platform::LastFileRefusal();
  return why == platform::FileRefusal::NotAFile || why == platform::FileRefusal::Locked;
}

bool PlainFileAt(const std::string& path, int64_t& size) { return platform::RegularFileAt(path, size); }

int64_t TransferFileSize(TransferFile& file) { return platform::FileSize(file); }

bool FlushDiskBuffer(TransferFile& file) {
  if (DiskBufferFill == 0) return true;
  ShowHoldBuffer("0     ");
  WriteIndicator("  Write  ", IndicatorLook::Active);
  bool ok = platform::FileWrite(file, state.buffer, DiskBufferFill);
  DiskBufferFill = 0;
  return ok;
}

namespace {

void WriteOutBuffer(TransferFile& file) {
  FileIndicator("  Close  ", IndicatorLook::Active);
  // Only failed files reach this with data left; their errors are moot.
  if (DiskBufferFill != 0) platform::FileWrite(file, state.buffer, DiskBufferFill);
  DiskBufferFill = 0;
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
  bool ok = platform::FileSeek(file, position);
  FileIndicator("  Seek  ", IndicatorLook::Idle);
  return ok;
}

bool ReadBlock(TransferFile& file, uint8_t* buffer, int count, int& n) {
  HoldRemote(Link.Port);
  FileIndicator("  Seek   ", IndicatorLook::Idle);
  ReadIndicator("  Read   ", IndicatorLook::Active);
  HoldRemote(Link.Port);
  uint32_t got = 0;
  bool ok = count <= 0 || platform::FileRead(file, buffer, static_cast<uint32_t>(count), got);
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
  DiskBufferSetting.clear();
  state.setting_read = false;
}
