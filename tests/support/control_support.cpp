/*
 * Prepares program-control tests and carries what a death test's child process did back to its
 * parent. The two share no memory after the fork, so the child appends screens and line events to
 * files named for the running test, and the parent's queries read them back. A test resets the
 * state first; the child then installs the screen recorder before running the program. The
 * recording line does the same for UART traffic, keeping a copy in a record for tests that stay in
 * one process.
 */
#include "control_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "control/batch.h"
#include "e2e.h"
#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/machine.h"
#include "platform/uart.h"
#include "platform/video.h"
#include "screen/scr.h"
#include "serial/port.h"
#include "state/run_values.h"

namespace control_test {

namespace {

// Screens are separated by a form feed, which no screen text holds.
constexpr char kScreenSeparator = '\f';

// Set once by DumpScreenAtExit, so that recording at exit does not have to ask for the running
// test.
std::string g_screen_path;
std::string g_last_screen;
std::function<void()> g_on_clock;

// Appends a screen only when it differs from the one before, so clock ticks without a change add
// nothing. The stream closes on return, which leaves a complete file even if the process ends
// right after.
void RecordScreen() {
  const std::string screen = platform::ScreenText();
  if (screen == g_last_screen) return;
  g_last_screen = screen;
  std::ofstream out(g_screen_path, std::ios::binary | std::ios::app);
  out << screen << kScreenSeparator;
}

// The separator after the last screen yields no empty extra entry, and a missing file gives an
// empty list.
std::vector<std::string> Screens() {
  std::vector<std::string> screens;
  std::stringstream all(ReadArtifact("screens"));
  std::string one;
  while (std::getline(all, one, kScreenSeparator)) screens.push_back(one);
  return screens;
}

}  // namespace

void ResetProgramControl() {
  platform::UseVirtualClock(12ull * 3600 * 1000000);
  // Stops a recorder that an earlier DumpScreenAtExit may have left on the clock.
  platform::SetVirtualClockHook(nullptr);
  platform::DetachUarts();
  platform::ResetMachine();
  platform::ResetKeyboard();
  platform::SetVideoMode(3);
  ScrReset();
  ScrClear();
  BiosScreenWrites = false;
  ResetRunValues();
  ResetBatch();
  platform::ExitProc = nullptr;
  // Comes last, when the machine and the run values are already back at their start state.
  PortInit();
}

void SetArgs(const std::vector<std::string>& words) {
  std::vector<std::string> all{"tarvex"};
  all.insert(all.end(), words.begin(), words.end());
  platform::SetCommandLine(all);
}

ScratchDir::ScratchDir(const std::string& tag) {
  std::string base = std::string(TARVEX_BINARY_DIR) + "/control_scratch_" + tag + "_XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in a zero
  // byte. If it fails, path holds the unfilled name.
  std::vector<char> buffer(base.begin(), base.end());
  buffer.push_back('\0');
  const char* made = mkdtemp(buffer.data());
  path = std::string(made ? made : base.c_str()) + "/";
}

ScratchDir::~ScratchDir() {
  // Errors land in ec and are dropped, because a destructor must not throw.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string ScratchDir::Write(const std::string& name, const std::string& content,
                              unsigned mode) const {
  // The inner block closes the stream first, so the content is on file before chmod may take away
  // write permission. Unlike a mode given at creation, this one is not cut by the umask.
  const std::string full = path + name;
  {
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(full.c_str(), mode);
  return full;
}

// Works only while a test is running, since the name comes from the current test. Parameterised
// names contain slashes: suite A/B, test C/0 and tag line give A_B.C_0.line.txt.
std::string ArtifactPath(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name() + "." + tag;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const std::string dir = std::string(TARVEX_BINARY_DIR) + "/control_artifacts";
  std::filesystem::create_directories(dir);
  return dir + "/" + name + ".txt";
}

// Lines pile up across calls and runs until ClearArtifact removes the file.
void AppendArtifact(const std::string& tag, const std::string& line) {
  std::ofstream out(ArtifactPath(tag), std::ios::binary | std::ios::app);
  out << line << '\n';
}

std::string ReadArtifact(const std::string& tag) { return e2e::ReadFile(ArtifactPath(tag)); }

void ClearArtifact(const std::string& tag) { std::remove(ArtifactPath(tag).c_str()); }

void DumpScreenAtExit(std::function<void()> on_clock) {
  g_screen_path = ArtifactPath("screens");
  std::remove(g_screen_path.c_str());
  g_last_screen.clear();
  g_on_clock = std::move(on_clock);
  // The screen is recorded before on_clock runs, so scripted keys cannot change it unseen.
  platform::SetVirtualClockHook([] {
    RecordScreen();
    if (g_on_clock) g_on_clock();
  });
  platform::AtPlatformExit(RecordScreen);
}

std::string ExitScreen() {
  const std::vector<std::string> screens = Screens();
  return screens.empty() ? "" : screens.back();
}

bool AnyScreenContains(const std::string& utf8_text) {
  for (const auto& screen : Screens()) {
    if (screen.find(utf8_text) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Turns UTF-8 into one element per character so that an index is a column. The lead byte gives the
// count of following bytes, each adding six bits: E2 94 82 becomes 2, then 0x94, then 0x2502.
std::u32string Decode(const std::string& utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

}  // namespace

bool AnyScreenHasAt(int row, int column, const std::string& utf8_text) {
  const std::u32string wanted = Decode(utf8_text);
  for (const auto& screen : Screens()) {
    std::stringstream rows(screen);
    std::string line;
    for (int r = 1; std::getline(rows, line); ++r) {
      if (r != row) continue;
      const std::u32string cells = Decode(line);
      // The length is tested first because compare throws when its start lies past the end. Column
      // must be at least 1.
      if (cells.size() >= static_cast<size_t>(column - 1) + wanted.size() &&
          cells.compare(static_cast<size_t>(column - 1), wanted.size(), wanted) == 0) {
        return true;
      }
    }
  }
  return false;
}

size_t RecordingLine::Receive(uint8_t* buffer, size_t n) {
  // Hands over what is there, up to n bytes, and removes it from the record; an empty record gives
  // 0.
  const size_t count = std::min(n, r->incoming.size());
  std::copy(r->incoming.begin(), r->incoming.begin() + static_cast<long>(count), buffer);
  r->incoming.erase(0, count);
  return count;
}

size_t RecordingLine::Transmit(const uint8_t* buffer, size_t n) {
  r->sent.append(reinterpret_cast<const char*>(buffer), n);
  std::string hex;
  // Two hex digits, a blank and the ending zero fill the four bytes exactly.
  char one[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(one, sizeof one, "%02X ", buffer[i]);
    hex += one;
  }
  AppendArtifact("line", "sent " + hex);
  return n;
}

platform::ModemStatus RecordingLine::Status() {
  // Only carrier follows the record; the other signals keep their defaults.
  platform::ModemStatus status;
  status.dcd = r->carrier;
  return status;
}

void RecordingLine::SetModemControl(bool dtr, bool rts) {
  r->dtr = dtr;
  r->rts = rts;
  AppendArtifact("line", std::string("dtr ") + (dtr ? "1" : "0") + " rts " + (rts ? "1" : "0"));
}

void RecordingLine::SetLineSettings(uint32_t rate, uint8_t lcr) {
  r->rate = rate;
  r->lcr = lcr;
  AppendArtifact("line", "rate " + std::to_string(rate) + " lcr " + std::to_string(lcr));
}

void RecordingLine::SetBreak(bool on) {
  // Counts the starts of breaks, while the log also gets their ends.
  if (on) ++r->breaks;
  AppendArtifact("line", std::string("break ") + (on ? "1" : "0"));
}

// The line keeps the bare pointer, so the record must outlive the attached UART.
void AttachRecordingUart(uint16_t base, int irq, RecordingLine::Record* record) {
  platform::AttachUart(base, irq, std::make_unique<RecordingLine>(record));
}

}  // namespace control_test
