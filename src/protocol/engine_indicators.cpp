// The four engine indicators, the activity line and RTS around disk access.
#include "protocol/fileio.h"
#include "screen/scr.h"
#include "serial/port.h"

namespace {

// Window positions of the status window.
constexpr int kIndicatorColumn = 54;
constexpr int kFlowRow = 3;
constexpr int kWriteRow = 5;
constexpr int kReadRow = 7;
constexpr int kFileRow = 9;
constexpr int kActivityColumn = 41;
constexpr size_t kActivityWidth = 12;
constexpr int kActivityRow = 6;

constexpr int kWhite = 15;
constexpr int kBlue = 1;

void WriteIndicatorCell(int row, const std::string& text, IndicatorLook look) {
  int fg = kWhite, bg = 4;  // stop: white on red
  if (look == IndicatorLook::Active) {
    fg = 0;  // black on cyan
    bg = 3;
  } else if (look == IndicatorLook::Idle) {
    fg = kBlue;  // blue on light grey
    bg = 7;
  }
  ScrGoto(kIndicatorColumn, row);
  ScrSetColor(fg);
  ScrSetBackground(bg);
  ScrWrite(text);
  ScrSetColor(kWhite);
  ScrSetBackground(kBlue);
}

}  // namespace

void FlowIndicator(const std::string& text, IndicatorLook look) {
  WriteIndicatorCell(kFlowRow, text, look);
}
void WriteIndicator(const std::string& text, IndicatorLook look) {
  WriteIndicatorCell(kWriteRow, text, look);
}
void ReadIndicator(const std::string& text, IndicatorLook look) {
  WriteIndicatorCell(kReadRow, text, look);
}
void FileIndicator(const std::string& text, IndicatorLook look) {
  WriteIndicatorCell(kFileRow, text, look);
}

void IndicatorsAtRest() {
  FileIndicator("  Wait   ", IndicatorLook::Active);
  ReadIndicator("  Read   ", IndicatorLook::Idle);
  WriteIndicator("  Write  ", IndicatorLook::Idle);
  FlowIndicator("  Flow   ", IndicatorLook::Idle);
}

void ShowActivity(const std::string& label) {
  ScrGoto(kActivityColumn, kActivityRow);
  ScrSetColor(kWhite);
  // The field ends where the indicator box begins.
  ScrWrite((" " + label).substr(0, kActivityWidth));
}

void ReleaseRemote(uint16_t port) {
  PortLowerRTS(port, false);
  FlowIndicator("  Flow   ", IndicatorLook::Active);
}

void HoldRemote(uint16_t port) {
  PortLowerRTS(port, true);
  FlowIndicator("  Wait   ", IndicatorLook::Active);
}
