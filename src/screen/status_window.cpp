#include "screen/status_window.h"

#include <cstdint>

#include "platform/bios.h"
#include "platform/cp437.h"
#include "platform/exit_reason.h"
#include "screen/boxes.h"
#include "screen/progress_bar.h"
#include "screen/scr.h"
#include "screen/version.h"
#include "serial/port.h"
#include "state/parameters.h"
#include "state/port_settings.h"
#include "state/run_values.h"
#include "state/transfer_status.h"

namespace {

constexpr uint8_t kBarAttribute = 0x70;
constexpr uint8_t kLabel = 0x1E;
constexpr uint8_t kFrameLook = 0x17;     // light grey on blue
constexpr uint8_t kIndicatorLook = 0x71;
constexpr uint8_t kWaitLook = 0x30;

const std::string kNoticeText = "  TARVEX  Streaming Batch File Transfer Protocol  ";
const std::string kConnectLabel = " Connect : ";
const std::string kStatusHeader = " Transfer Status Window ";
const std::string kUndecided = "Undecided Protocol type";
const std::string kRemoteUnknown = "Information Unkown ";
const std::string kSendSync = " Outbound Sync state, Attempt >";
const std::string kReceiveSync = " Wait for Inbound Sync state.  ";

void Label(const std::string& text, int column, int row) { ScrPut(text, row, column, kLabel); }

void WhiteAt(int x, int y, const std::string& text) {
  ScrSetColor(15);
  ScrGoto(x, y);
  ScrWrite(text);
}

std::string Bar() { return Cp("│"); }

// Position in the file; 32-bit like the fields it comes from.
int32_t Position() {
  return static_cast<int32_t>(static_cast<uint32_t>(TransferStatus.StartOffset) +
                              static_cast<uint32_t>(TransferStatus.DoneBytes));
}

int32_t Remaining() {
  return static_cast<int32_t>(static_cast<uint32_t>(TransferStatus.TotalSize) -
                              static_cast<uint32_t>(TransferStatus.StartOffset) -
                              static_cast<uint32_t>(TransferStatus.DoneBytes));
}

void ClampCounts() {
  if (TransferStatus.StartOffset < 1) TransferStatus.StartOffset = 0;
  if (TransferStatus.DoneBytes < 1) TransferStatus.DoneBytes = 0;
}

std::string MinutesSeconds(uint16_t seconds) {
  return ZeroPad(static_cast<uint16_t>(seconds / 60), 2) + ":" +
         ZeroPad(static_cast<uint16_t>(seconds % 60), 2);
}

// The file field ends before the indicator box and the message field before
// the progress bar's frame; a longer text is cut there (the log and the file
// keep the whole name).
constexpr size_t kFileField = 33;
constexpr size_t kMessageField = 43;

std::string StateText(uint8_t state) {
  switch (state) {
    case 0: return " New File ";
    case 1: return " Recover File ";
    case 2: return " Next File ";
    default: return "";
  }
}

std::string ShownName(const std::string& name, const std::string& state_text) {
  const size_t room = kFileField - std::string("   ()").size() - state_text.size();
  return name.substr(0, room);
}

// The message the window shows last, which a failed run gives as its reason.
std::string LastShownMessage;

void ShowStatusMessage() {
  if (TransferStatus.StatusMessage.empty()) return;
  ScrSetColor(15);
  ScrGoto(20, 12);
  ScrWrite(std::string(kMessageField, ' '));
  ScrGoto(20, 12);
  ScrWrite(TransferStatus.StatusMessage.substr(0, kMessageField));
  LastShownMessage = TransferStatus.StatusMessage;
  TransferStatus.StatusMessage.clear();
}

void ShowProgress() {
  FillProgressBar(TransferStatus.TotalSize, Position(), 11, false);
  ShowPercent(TransferStatus.TotalSize, Position());
}

int32_t ConnectRate() {
  return NominalRate(Run.TransferRate);
}

uint16_t BaseAddressShown() {
  int port = Run.PortNumber;
  return port >= 0 && port <= 8 ? Run.DefaultBase[port] : 0;
}

uint16_t IrqShown() {
  int port = Run.PortNumber;
  return port >= 0 && port <= 8 ? Run.DefaultIrq[port] : 0;
}

void DrawTopBar() {
  std::string text = kNoticeText + Bar() + kConnectLabel + Run.ConnectText;
  const size_t length = Run.ConnectText.size();
  if (length == 5 || length == 4) {
    text += std::string(length == 5 ? 2 : 3, ' ');
    ScrPut(text, 1, 1, kBarAttribute);
  }
  const int from = static_cast<int>(text.size());
  if (from <= 80) ScrFill(80 - from + 1, ' ', 1, from, kBarAttribute);
}

void DrawBottomBar() {
  std::string text = "    Tarvex Version " + kVersionText + Bar() + " Press \"ESC\" to Abort " + Bar() +
                     " COM" + Run.PortDigit + " " + Bar() + " UART Rate : " +
                     std::to_string(Run.TransferRate);
  text += Run.TransferRate <= 9600 ? "    " : "   " + std::string(" ");
  // The bar is one row: a six-digit rate must not spill into row 25.
  if (text.size() > 80) text.resize(80);
  ScrPut(text, 24, 1, kBarAttribute);
}

std::string ModeLine() {
  std::string line = Run.TransmitMode ? "  Transmit Mode " : "  Receive Mode ";
  line += Bar() + " " + std::string(1, Run.ModeLetter) + " " + Bar() + " Port " + Run.PortDigit +
          " " + Bar() + " Address-" + std::to_string(BaseAddressShown()) + " " + Bar() +
          " IRQ Line-" + std::to_string(IrqShown()) + " " + Bar() + " FBUFF-" +
          (PortSettings.FifoShown ? "ON" : "OFF");
  if (line.size() > 70) line.resize(70);
  return line;
}

void DrawBarFrame() {
  ScrPut(Cp("┌──┐"), 9, 69, kFrameLook);
  for (int row = 10; row <= 20; ++row) ScrPut(Cp("│  │"), row, 69, kFrameLook);
  ScrPut(Cp("└──┘"), 21, 69, kFrameLook);
}

void DrawIndicatorBox() {
  const std::string line(9, '\xC4');
  ScrPut(Cp("┌") + line + Cp("┐"), 10, 56, kFrameLook);
  for (int row : {11, 13, 15, 17}) ScrPut(Cp("│   N/A   │"), row, 56, kFrameLook);
  for (int row : {12, 14, 16}) ScrPut(Cp("├") + line + Cp("┤"), row, 56, kFrameLook);
  ScrPut(Cp("└") + line + Cp("┘"), 18, 56, kFrameLook);
}

std::string RateLabel() {
  switch (PortSettings.ThroughputUnit) {
    case 'C': return "CPS Rate:";
    case 'B': return "BPS Rate:";
    default: return "EFF Rate:";
  }
}

}  // namespace

std::string DrawTransferScreenBars() {
  ScrSetColor(15);
  ScrSetBackground(0);
  ScrClear();
  FillBackground();
  ScrSetColor(0);
  ScrSetBackground(7);
  DrawTopBar();
  DrawBottomBar();
  return ModeLine();
}

void DrawStatusWindow() {
  const bool sending = Run.TransmitMode;
  ScrSetColor(0);
  ScrSetBackground(1);
  ScrWindow(4, 9, 75, 22);
  ScrClear();
  ScrFrame(4, 8, 76, 22, 0x0F, 0x0E, kStatusHeader);

  Label("Take Decision:", 9, 10);
  WhiteAt(20, 2, kUndecided);
  Label("Decided.: ", 33, 14);
  Label("Transport....:", 9, 11);
  Label("Time Duration:", 9, 12);
  Label("Elapsed Time.:", 9, 13);
  Label("QXC Errors...:", 9, 14);
  Label(sending ? "I/O Buffers..:" : "Hold Buffer..:", 9, 15);
  WhiteAt(20, 7, sending ? std::to_string(PortSettings.ReceiveBufferSize) : "0     ");
  DrawBarFrame();
  DrawIndicatorBox();
  ResetProgressBar();
  ScrPut("  Flow   ", 11, 57, kIndicatorLook);
  ScrPut("  Write  ", 13, 57, kIndicatorLook);
  ScrPut("  Read   ", 15, 57, kIndicatorLook);
  ScrPut("  Wait   ", 17, 57, kWaitLook);
  Label("QXP Len.:", 33, 12);
  Label(RateLabel(), 33, 13);
  if (RateLabel() == "EFF Rate:") Label(" %", 51, 13);
  Label(sending ? "Size....:" : "Expected:", 33, 15);
  Label("Bytes...:", 33, 16);
  Label("Compare.:", 33, 17);
  Label("OverFlowCount:", 9, 16);
  Label("Progess Bar..:", 9, 17);
  Label("Remote Tarvex:", 9, 19);
  WhiteAt(20, 11, kRemoteUnknown);
  Label("Last Message.:", 9, 20);
  WhiteAt(20, 12, "Tarvex:");
  ScrSetColor(11);
  ScrWrite(sending ? kSendSync : kReceiveSync);
  if (sending) {
    ScrSetColor(15);
    ScrWrite("1");
  }
}

void ShowLastMessage() {
  ShowStatusMessage();
  platform::SetExitReason(LastShownMessage);
}

void OnFile() {
  TransferStatusRecord& t = TransferStatus;
  ScrHighVideo();
  ScrSetColor(14);
  ScrGoto(6, 2);
  ScrWrite(Run.TransmitMode ? "Sending......:" : "Getting......:");

  ScrSetColor(15);
  ScrGoto(20, 2);
  ScrWrite(std::string(kFileField, ' '));
  ScrGoto(20, 2);
  const std::string state_text = StateText(t.FileState);
  ScrWrite(ShownName(t.DisplayName, state_text));
  ScrSetColor(14);
  ScrWrite("   (");
  ScrSetColor(15);
  ScrWrite(state_text);
  ScrSetColor(14);
  ScrWrite(")");
  ScrSetColor(15);

  ClampCounts();
  ScrGoto(20, 3);
  ScrWrite(t.CheckName);
  ScrGoto(20, 4);
  ScrWrite(t.FileState == 2 ? std::string("00:00  ") : MinutesSeconds(t.EstimatedSeconds));
  ScrGoto(20, 5);
  ScrWrite("00:00");
  ScrGoto(20, 6);
  ScrWrite(t.BadCount, 1);
  ScrGoto(40, 7);
  ScrWrite(t.TotalSize, 7);
  ScrGoto(40, 8);
  ScrWrite(Position(), 7);
  ShowProgress();
  ShowStatusMessage();
  ScrLowVideo();
}

void OnProgress() {
  TransferStatusRecord& t = TransferStatus;
  ScrHighVideo();
  const int32_t e = static_cast<int32_t>(platform::BiosTicks() - t.StartTicks) / 18;
  const uint16_t c = e > 0 ? static_cast<uint16_t>(t.DoneBytes / e) : 0;
  uint16_t s = static_cast<uint16_t>(c + 12);
  const int32_t n = ConnectRate();
  const int32_t nominal = n / 10;
  if (c == 0) s = static_cast<uint16_t>(nominal);
  if (s > 1000) s = static_cast<uint16_t>(s + 120);
  if (s > 1000 && c == 0) s = static_cast<uint16_t>(nominal - 120);
  // A connect rate below 10 has no nominal character rate to compare with.
  uint16_t f = 0;
  if (nominal != 0) f = static_cast<uint16_t>(static_cast<int32_t>(s) * 100 / nominal);
  if (f > 9999) f = 9999;
  const uint16_t b = static_cast<uint16_t>(s * 10);

  // Past midnight the difference is negative; the clock shows 00:00 then.
  const int32_t shown_seconds = e > 0 ? e : 0;
  ScrGoto(20, 5);
  ScrWrite(ZeroPad(static_cast<uint16_t>(shown_seconds / 60), 2) + ":" +
           ZeroPad(static_cast<uint16_t>(shown_seconds % 60), 2));
  ScrGoto(20, 6);
  ScrWrite(t.BadCount, 1);
  t.ShownBadCount = t.BadCount;
  ScrGoto(42, 4);
  ScrWrite(t.BlockLength, 5);
  t.ShownCps = PastHalfway(t.TotalSize, Position()) == 6 ? s : static_cast<uint16_t>(nominal);
  ScrGoto(42, 5);
  switch (PortSettings.ThroughputUnit) {
    case 'C': ScrWrite(s, 5); break;
    case 'B': ScrWrite(b, 5); break;
    default: ScrWrite(f, 5); break;
  }
  ClampCounts();
  ScrGoto(40, 8);
  ScrWrite(Position(), 7);
  ScrGoto(40, 9);
  ScrWrite(Remaining(), 7);
  ShowProgress();
  ScrSetColor(15);
  ScrGoto(20, 8);
  ScrWrite(PortOverflows(Run.PortHandle), 0);
  ShowStatusMessage();
  ScrLowVideo();
}
