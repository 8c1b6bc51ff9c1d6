/*
 * Sets up the link layer on an emulated COM1 port and collects what the program sends to the far
 * end. In a normal test the far end's script runs Drain, which gathers bytes in sent_ until Sent
 * hands them over. For a death test CaptureAtExit puts Collect in place of that script, and Report
 * prints the result when the program ends. Taking bytes from the line removes them, so only one of
 * the two collectors should be at work.
 */
#include "link_fixture.h"

#include <cstdio>

#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/video.h"
#include "protocol/fileio.h"
#include "protocol/link.h"
#include "screen/scr.h"
#include "serial/port.h"
#include "state/transfer_status.h"

namespace link_test {

void LinkFixture::SetUp() {
  MachineFixture::SetUp();
  // Room enough that nothing the tests send has to be drained on the way.
  far = AttachPair(machine_test::kCom1, 4, platform::UartChip::Ns16550A, 1 << 20);
  PortInit();
  PortOpen(machine_test::kCom1, 4, 8192, handle);
  ASSERT_NE(handle, 0);
  far->SetScript([this] { Drain(); });
  PortSetLine(handle, 38400, 0, 1, 8);
  PortLowerDTR(handle, false);
  PortLowerRTS(handle, false);
  PortSetFlowBits(handle, 2);
  PortSetReadyMask(handle, 16);
  ResetLink();
  Link.Port = handle;
  Link.LineRate = 38400;
  Link.LinkTimeout = 180;
  TransferStatus = TransferStatusRecord{};
  platform::VideoReset();
  ScrReset();
  ScrWindow(4, 9, 75, 22);
  ScrSetBackground(1);
}

// The script captures this, so it is removed before the base class destroys the far end.
void LinkFixture::TearDown() {
  far->SetScript(nullptr);
  PortClose(handle);
  MachineFixture::TearDown();
}

void LinkFixture::Drain() { sent_ += far->TakeReceived(); }

// Five waits in a row must bring nothing new; one more byte starts the count again, so a short gap
// does not cut the output. The swap empties sent_, and the next call returns only later bytes.
std::string LinkFixture::Sent() {
  size_t seen = sent_.size();
  for (int quiet = 0; quiet < 5;) {
    platform::IdleWait(1000);
    Drain();
    if (sent_.size() == seen) {
      ++quiet;
    } else {
      seen = sent_.size();
      quiet = 0;
    }
  }
  std::string out;
  out.swap(sent_);
  return out;
}

void LinkFixture::Arrive(const std::string& bytes) {
  far->Inject(bytes);
  // Count covers the whole ring, so bytes left unread from before count towards the total too.
  for (int i = 0; i < 10000 && PortTable[handle].Count < bytes.size(); ++i) platform::IdleWait(1000);
  ASSERT_GE(PortTable[handle].Count, bytes.size());
}

void LinkFixture::Inject(const std::vector<uint8_t>& bytes) {
  far->Inject(std::string(bytes.begin(), bytes.end()));
}

uint64_t LinkFixture::Now() const { return platform::ClockMicros(); }

// The offsets match ScrWindow(4, 9, 75, 22): window position (1, 1) is row 9, string index 3.
std::string WindowText(int x, int y, int width) {
  return platform::ScreenRow(y + 8).substr(static_cast<size_t>(x + 2), static_cast<size_t>(width));
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char cell[4];
  for (unsigned char b : bytes) {
    std::snprintf(cell, sizeof cell, "%02X ", b);
    out += cell;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string CancelHex() {
  return Hex(std::string(12, '\x18') + std::string(12, '\x08') + std::string(1, '\0'));
}

namespace {

platform::PairLine* g_far = nullptr;
std::string g_line;
std::string g_message;

void Collect() {
  if (!g_far) return;
  g_line += g_far->TakeReceived();
  // The message is written between the bell and the cancel sequence.
  static const std::string kBellAndCancel =
      "\x07" + std::string(12, '\x18') + std::string(12, '\x08') + std::string(1, '\0');
  // The search runs over everything gathered so far, so a sequence split between two calls is
  // still found. Only the first match sets the message.
  if (g_message.empty() && g_line.find(kBellAndCancel) != std::string::npos)
    g_message = WindowText(20, 12, 50);
}

void Report() {
  Collect();
  std::fprintf(stderr, "LINE[%s] MESSAGE[%s]\n", Hex(g_line).c_str(), g_message.c_str());
}

}  // namespace

// The pointer is used again in Report, so far must live until the program ends.
void CaptureAtExit(platform::PairLine* far) {
  g_far = far;
  g_line.clear();
  g_message.clear();
  far->SetScript(Collect);
  platform::SetVirtualClockHook(Collect);
  platform::AtPlatformExit(Report);
}

}  // namespace link_test
