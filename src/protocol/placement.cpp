#include "protocol/placement.h"

#include "protocol/fileio.h"
#include "protocol/handshake.h"
#include "protocol/link.h"
#include "protocol/receive_state.h"
#include "logs/transfer_log.h"
#include "screen/scr.h"

namespace {

// The hold-buffer field of the status window (window column 20, row 7).
constexpr int kHoldRow = 7 + 8;
constexpr int kHoldColumn = 20 + 3;
constexpr uint8_t kWhiteOnBlue = 0x1F;
constexpr size_t kMaxName = 255;

const char* const kLowDisk = "Tarvex: Low at Diskspace        ";
const char* const kMalformedOffer = "Tarvex: Malformed file size  ";
const char* const kComplete = "Tarvex: File is already complete ";
const char* const kErrorOpening = "Tarvex: Error opening ";
const char* const kErrorPositioning = "Tarvex: Error Positioning File          ";
const char* const kUnableToCreate = "Tarvex: Unable to create ";
const char* const kDiskWriteError = "Tarvex: Disk write error   ";
const char* const kTooLarge = "Tarvex: File too large at >";
constexpr int64_t kLargestPosition = 0x7FFFFFFF;

int CannotCreate() {
  TransferStatus.StatusMessage = kUnableToCreate + Receiver.ReceiveName;
  ShowActivity("ERROR  ");
  return -1;
}

int AlreadyComplete() {
  TransferStatus.StartOffset = 0;
  TransferStatus.DoneBytes = 0;
  TransferStatus.StatusMessage = kComplete;
  TransferStatus.FileState = 2;
  ShowActivity("NEXT   ");
  return SKIP;
}

int ResumeExisting() {
  if (!OpenExisting(ReceiveFileHandle, Receiver.Path, true)) {
    if (WriteRefused()) return CannotCreate();
    TransferStatus.StatusMessage = kErrorOpening + Receiver.ReceiveName;
    return -1;
  }
  // The length the open file has: the copy may have changed since the search.
  const int64_t existing = TransferFileSize(ReceiveFileHandle);
  if (existing < 0 || existing >= TransferStatus.TotalSize) {
    CloseTransferFile(ReceiveFileHandle);
    return AlreadyComplete();
  }
  Receiver.StartPosition = static_cast<int32_t>(existing);
  TransferStatus.StartOffset = static_cast<int32_t>(existing);
  if (!SeekTransferFile(ReceiveFileHandle, static_cast<int32_t>(existing))) {
    TransferStatus.StatusMessage = kErrorPositioning;
    return -1;
  }
  WriteTransferLog("P");
  TransferStatus.FileState = 1;
  Receiver.Opened = true;
  return 0;
}

}  // namespace

bool StorableName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char ch : name) {
    // Control characters, and the wildcards DOS never lets a file be named
    // with (the directory search would take them as a pattern).
    if (ch < 0x20 || ch == 0x7F || ch == '*' || ch == '?') return false;
    if (ch == '/' || ch == '\\' || ch == ':') return false;
  }
  return true;
}

int OpenReceiveFile() {
  ScrPut("0     ", kHoldRow, kHoldColumn, kWhiteOnBlue);
  FileIndicator("  Wait   ", IndicatorLook::Active);
  WriteIndicator("  Write  ", IndicatorLook::Idle);
  FlowIndicator("  Flow   ", IndicatorLook::Idle);
  Receiver.Opened = false;
  Receiver.StartPosition = 0;

  FileInformation info = ParseFileInformation(Receiver.DataBuffer, Link.ReceivedCount);
  if (info.name.size() > kMaxName) info.name.resize(kMaxName);
  Receiver.ReceiveName = info.name;
  Receiver.Path = Receiver.DownloadDirectory + info.name;
  TransferStatus.DisplayName = info.name;
  TransferStatus.TotalSize = info.size;
  if (!info.size_valid) {  // declined as a file too large for the disk is
    TransferStatus.StatusMessage = kMalformedOffer;
    TransferStatus.FileState = 2;
    ShowActivity("ERROR  ");
    return SKIP;
  }

  ShowActivity("FREE  ");
  // In 64 bits: a length near the 32-bit limit must not wrap past the test.
  if (static_cast<int64_t>(TransferStatus.TotalSize) + kDiskReserve > DownloadFreeBytes()) {
    ShowActivity("DSKLOW  ");
    TransferStatus.StatusMessage = kLowDisk;
    TransferStatus.FileState = 2;
    return SKIP;
  }

  Receiver.AnnouncedTime = OctalToDosTime(info.octal_time);

  if (!StorableName(info.name)) return CannotCreate();

  std::string found_name;
  int64_t existing = 0;
  uint32_t existing_time = 0;
  if (FindTransferFile(Receiver.Path, found_name, existing, existing_time)) {
    // The search ignores case; the copy on disk keeps the name it has.
    Receiver.Path = Receiver.DownloadDirectory + found_name;
  } else {
    ShowActivity("NEW    ");
    Receiver.StartPosition = 0;
    TransferStatus.StartOffset = 0;
    if (CreateTransferFile(ReceiveFileHandle, Receiver.Path)) {
      TransferStatus.FileState = 0;
      Receiver.Opened = true;
      return 0;
    }
    // The search shows no hidden names, links or special files, and a file
    // may have come since: whatever has the name is never emptied.
    if (!NameTaken()) return CannotCreate();
  }
  // Only a regular file of the directory's own is a copy to resume or keep.
  if (!PlainFileAt(Receiver.Path, existing)) return CannotCreate();
  if (TransferStatus.TotalSize > existing && Receiver.FileOption == kFileOptionResume) {
    return ResumeExisting();
  }
  return AlreadyComplete();
}

int WriteReceivedBlock() {
  Receiver.Retries = kReceiveRetries;
  // The protocol carries positions up to 0x7FFFFFFF; a file may not grow past that.
  if (int64_t{Receiver.Position} + Link.ReceivedCount > kLargestPosition) {
    TransferStatus.StatusMessage = kTooLarge + std::to_string(Receiver.Position);
    ShowActivity("ERROR  ");
    return -1;
  }
  HoldRemote(Link.Port);
  int result = 0;
  if (!WriteBlock(ReceiveFileHandle, Receiver.DataBuffer, Link.ReceivedCount)) {
    TransferStatus.StatusMessage = kDiskWriteError;
    ShowActivity("ERROR  ");
    result = -1;
  }
  ReleaseRemote(Link.Port);
  Receiver.Position += Link.ReceivedCount;
  TransferStatus.DoneBytes = Receiver.Position - TransferStatus.StartOffset;
  return result;
}

void CloseReceivedFile() {
  if (Receiver.Opened) {
    CloseTransferFile(ReceiveFileHandle, Receiver.AnnouncedTime);
  } else {
    CloseTransferFile(ReceiveFileHandle);
  }
  Receiver.Opened = false;
}
