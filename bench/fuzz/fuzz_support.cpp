#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <cstdlib>
#include <vector>

#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/uart.h"
#include "platform/video.h"
#include "protocol/link.h"
#include "screen/scr.h"
#include "serial/port.h"
#include "state/transfer_status.h"

namespace fuzz {

namespace {

constexpr uint64_t kMorningUs = 10ull * 3600 * 1000000;
constexpr uint16_t kCom1 = 0x3F8;
constexpr int kIrq4 = 4;
// Long enough after the last byte left the far end for the UART's receive
// time-out to have moved it into the ring (a few character times even at
// 300 bit/s).
constexpr uint64_t kSettleUs = 200000;

std::unique_ptr<platform::PairLine> g_far;
uint64_t g_empty_since = 0;
bool g_keep_line = false;

struct Chunk {
  uint64_t pause_us;
  std::string bytes;
};
std::deque<Chunk> g_schedule;
uint64_t g_last_inject_us = 0;

void ThrowHalted() { throw Halted{platform::ExitCode}; }

void FarScript() {
  platform::PairLine* far = g_far.get();
  far->TakeReceived();
  const uint64_t now = platform::ClockMicros();
  while (!g_schedule.empty() && now >= g_last_inject_us + g_schedule.front().pause_us) {
    far->Inject(g_schedule.front().bytes);
    g_schedule.pop_front();
    g_last_inject_us = now;
  }
  if (far->Queued() != 0 || !g_schedule.empty() || g_keep_line) {
    g_empty_since = 0;
    return;
  }
  if (g_empty_since == 0) g_empty_since = now;
  if (now - g_empty_since > kSettleUs) far->Hangup();
}

}  // namespace

void ScheduleBytes(uint64_t pause_us, const std::string& bytes) {
  g_schedule.push_back({pause_us, bytes});
}

void KeepLineUp() { g_keep_line = true; }

void HaltReturns() { platform::ExitProc = ThrowHalted; }

platform::PairLine* StartMachine() {
  platform::UseVirtualClock(kMorningUs);
  platform::SetVirtualClockHook(nullptr);
  platform::DetachUarts();
  platform::ResetMachine();
  g_far.reset();
  g_empty_since = 0;
  g_keep_line = false;
  g_schedule.clear();
  g_last_inject_us = platform::ClockMicros();
  auto [ours, far] = platform::MakeLinePair(1 << 20);
  g_far = std::move(far);
  platform::AttachUart(kCom1, kIrq4, std::move(ours), platform::UartChip::Ns16550A);
  platform::SetVideoMode(3);
  platform::VideoReset();
  ScrReset();
  ScrWindow(4, 9, 75, 22);
  ScrSetBackground(1);
  ResetLink();
  TransferStatus = TransferStatusRecord{};
  return g_far.get();
}

FuzzPort OpenFuzzPort(uint32_t rate, uint16_t ring_size) {
  FuzzPort port;
  port.far = StartMachine();
  PortInit();
  PortOpen(kCom1, kIrq4, ring_size, port.handle);
  Check(port.handle != 0, "the port opens");
  PortSetLine(port.handle, rate, 0, 1, 8);
  PortLowerDTR(port.handle, false);
  PortLowerRTS(port.handle, false);
  PortSetFlowBits(port.handle, 2);
  PortSetReadyMask(port.handle, 16);
  Link.Port = port.handle;
  Link.LineRate = static_cast<int32_t>(rate);
  Link.LinkTimeout = 180;
  g_far->SetScript(FarScript);
  return port;
}

void CloseFuzzPort(FuzzPort& port) {
  if (g_far) g_far->SetScript(nullptr);
  if (port.handle != 0 && PortTable[port.handle].IsOpen) PortClose(port.handle);
  port.handle = 0;
  platform::DetachUarts();
  platform::ResetMachine();
  g_far.reset();
  port.far = nullptr;
}

std::vector<std::string> g_scratch;

void RemoveScratch() {
  for (const std::string& dir : g_scratch) {
    RemoveTree(dir);
    rmdir(dir.c_str());
  }
}

std::string ScratchDir(const std::string& tag) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvex_fuzz_" + tag + "_XXXXXX";
  std::vector<char> buffer(base.begin(), base.end());
  buffer.push_back('\0');
  const char* made = mkdtemp(buffer.data());
  Check(made != nullptr, "scratch directory");
  if (g_scratch.empty()) std::atexit(RemoveScratch);
  g_scratch.push_back(std::string(made) + "/");
  return g_scratch.back();
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Check(fd >= 0, "scratch file opens");
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    Check(n > 0, "scratch file written");
    done += static_cast<size_t>(n);
  }
  close(fd);
}

void RemoveTree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    const std::string full = path + (path.back() == '/' ? "" : "/") + name;
    struct stat st {};
    if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      chmod(full.c_str(), 0755);
      RemoveTree(full);
      rmdir(full.c_str());
    } else {
      unlink(full.c_str());
    }
  }
}

size_t CountEntries(const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  if (!dir) return 0;
  size_t count = 0;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") ++count;
  }
  closedir(dir);
  return count;
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace fuzz
