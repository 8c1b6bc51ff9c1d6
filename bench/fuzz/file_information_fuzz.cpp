// The file-information block as the receiver takes it: ParseFileInformation
// and OctalToDosTime on the subpacket's bytes, then OpenReceiveFile with
// the block in the receive buffer and a scratch download directory that
// holds one file to resume.
//
// Byte 0 is header byte 3 of the FILE header (bit 0 set: FileOption 3,
// resume); the rest is the subpacket's data, at most 4096 bytes.
//
// Checked: the name keeps nothing of a drive or directory and at most 255
// characters, the time is octal digits and survives the way back through
// DosTimeToOctal, and nothing is ever created outside the download
// directory.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/video.h"
#include "protocol/fileio.h"
#include "protocol/link.h"
#include "protocol/placement.h"
#include "protocol/receive_state.h"
#include "protocol/wire.h"
#include "screen/scr.h"
#include "state/transfer_status.h"

namespace {

std::string g_root;      // holds only the download directory and the log
std::string g_download;  // g_root + "dl/"
const std::string kExisting = "EXIST.ZIP";
constexpr size_t kExistingSize = 100;

void CheckBlock(const uint8_t* block, int n) {
  const FileInformation info = ParseFileInformation(block, n);
  fuzz::Check(info.name.size() <= kMaxFileInformation, "name length");
  fuzz::Check(info.name.find_first_of(":\\/") == std::string::npos, "no drive or directory");
  for (char c : info.name) fuzz::Check(c < 'a' || c > 'z', "name in upper case");
  for (char c : info.octal_time) fuzz::Check(c >= '0' && c <= '7', "octal digits");

  const uint32_t dos_time = OctalToDosTime(info.octal_time);
  // Seconds after 1970 in 32 bits end in 2106; DOS years end in 2107.
  if (1980 + (dos_time >> 25) < 2106) {
    fuzz::Check(OctalToDosTime(DosTimeToOctal(dos_time)) == dos_time, "time round trip");
  }
}

void PrepareScratch() {
  fuzz::RemoveTree(g_download);
  const std::string existing(kExistingSize, 'e');
  fuzz::WriteFile(g_download + kExisting, reinterpret_cast<const uint8_t*>(existing.data()),
                  existing.size());
  fuzz::WriteFile(g_root + "TRLOG.TXT", nullptr, 0);
}

void OpenAsReceiver(const uint8_t* block, int n, uint8_t file_option) {
  platform::UseVirtualClock(10ull * 3600 * 1000000);
  platform::SetVideoMode(3);
  platform::VideoReset();
  ScrReset();
  ScrWindow(4, 9, 75, 22);
  ResetLink();
  ResetReceiverState();
  ResetFileAccess();
  TransferStatus = TransferStatusRecord{};
  Receiver.DownloadDirectory = g_download;
  Receiver.FileOption = file_option;
  std::memcpy(Receiver.DataBuffer, block, static_cast<size_t>(n));
  Link.ReceivedCount = static_cast<uint16_t>(n);

  const int result = OpenReceiveFile();
  fuzz::Check(result == 0 || result == 5 || result == -1, "OpenReceiveFile result");
  if (result == 0) {
    fuzz::Check(Receiver.Opened, "an opened file");
    const std::string& path = Receiver.Path;
    fuzz::Check(path.compare(0, g_download.size(), g_download) == 0, "path in the download directory");
    const std::string name = path.substr(g_download.size());
    fuzz::Check(StorableName(name), "a storable name");
  }
  CloseReceivedFile();
  fuzz::Check(fuzz::CountEntries(g_root) == 2, "nothing outside the download directory");
  fuzz::Check(fuzz::CountEntries(g_download) <= 2, "at most one new file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = fuzz::ScratchDir("file_information");
  g_download = g_root + "dl/";
  fuzz::Check(mkdir(g_download.c_str(), 0755) == 0, "download directory");
  setenv("TRLOG", (g_root + "TRLOG.TXT").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t file_option = (data[0] & 1) ? kFileOptionResume : 0;
  const int n = static_cast<int>(std::min<size_t>(size - 1, kMaxSubpacket));
  // The block on the heap at its delivered length, so a read past it shows.
  uint8_t* block = new uint8_t[n > 0 ? n : 1];
  std::memcpy(block, data + 1, static_cast<size_t>(n));
  CheckBlock(block, n);
  // The time text as a sender might put it, digits unchecked.
  OctalToDosTime(std::string(reinterpret_cast<const char*>(block), static_cast<size_t>(n)));
  delete[] block;

  PrepareScratch();
  OpenAsReceiver(data + 1, n, file_option);
  return 0;
}
