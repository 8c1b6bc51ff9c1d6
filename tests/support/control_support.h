// Shared pieces of the program-control tests: a clean run, the command
// line, scratch directories, and the screens of a run that ended.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/line.h"

namespace control_test {

// Virtual clock, blank machine and screen, run values and batch state of
// program start.
void ResetProgramControl();

// The command line after the program name.
void SetArgs(const std::vector<std::string>& words);

// A fresh directory under the build tree (ends in '/'), removed on destruction.
struct ScratchDir {
  std::string path;
  explicit ScratchDir(const std::string& tag);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string Write(const std::string& name, const std::string& content,
                    unsigned mode = 0644) const;
};

// A file named for the running test and a tag, under the build tree; the
// child of a death test writes it, the parent reads it.
std::string ArtifactPath(const std::string& tag);
void AppendArtifact(const std::string& tag, const std::string& line);
std::string ReadArtifact(const std::string& tag);
void ClearArtifact(const std::string& tag);

// In the child of a death test: record the screen each time the clock
// moves (so texts that a closing box later covers are seen too) and once
// more when the program ends. In the parent: the last screen, and whether
// any recorded screen held a text.
// on_clock, when given, runs after each recording (scripted keys and such).
void DumpScreenAtExit(std::function<void()> on_clock = {});
std::string ExitScreen();
bool AnyScreenContains(const std::string& utf8_text);
// Whether any recorded screen held the text at row and column (1-based).
bool AnyScreenHasAt(int row, int column, const std::string& utf8_text);

// A host line that keeps what the UART sends and what it does with the
// modem lines; every event is also logged to the artifact "line" for the
// parent of a death test.
struct RecordingLine : platform::Line {
  struct Record {
    std::string sent;
    std::string incoming;
    bool carrier = true;
    bool dtr = false;
    bool rts = false;
    uint32_t rate = 0;
    uint8_t lcr = 0;
    int breaks = 0;
  };
  explicit RecordingLine(Record* record) : r(record) {}
  size_t Receive(uint8_t* buffer, size_t n) override;
  size_t Transmit(const uint8_t* buffer, size_t n) override;
  platform::ModemStatus Status() override;
  void SetModemControl(bool dtr, bool rts) override;
  void SetLineSettings(uint32_t rate, uint8_t lcr) override;
  void SetBreak(bool on) override;
  int PollFd() const override { return -1; }
  short PollEvents() const override { return 0; }
  std::string Describe() const override { return "recording line"; }
  bool InProcess() const override { return true; }
  Record* r;
};
// Puts a 16550A with a recording line at base and irq.
void AttachRecordingUart(uint16_t base, int irq, RecordingLine::Record* record);

}  // namespace control_test
