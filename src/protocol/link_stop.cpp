// The three ways of stopping: the cancel sequence, the attention string and
// the fatal abort that ends the program.
#include "platform/bios.h"
#include "platform/dos.h"
#include "platform/exit_reason.h"
#include "logs/transfer_log.h"
#include "protocol/fileio.h"
#include "protocol/link.h"
#include "protocol/receive_state.h"
#include "screen/boxes.h"
#include "screen/scr.h"
#include "serial/port.h"

namespace {
constexpr uint32_t kAbortPauseMs = 2000;
constexpr uint32_t kKeyLookMs = 100;

// A pause the peer asked for still lets ESC through at once.
void AttentionPause() {
  for (uint32_t done = 0; done < kAttentionPauseMs; done += kKeyLookMs) {
    CheckEscapeKey();
    platform::DelayMs(kKeyLookMs);
  }
}
}  // namespace

void SendCancel() {
  ShowActivity("CANCEL  ");
  PortFlush(Link.Port);
  for (int i = 0; i < kCancelRepeat; ++i) SendByte(kCanByte);
  for (int i = 0; i < kCancelRepeat; ++i) SendByte(kBackspace);
  SendByte(0x00);
}

void SendAttention(const uint8_t* text) {
  ShowActivity("WAIT  ");
  // The peer writes the string: its breaks and pauses end once they have
  // taken a LinkTimeout, or 4096 pauses of 2 s would hold us for hours.
  uint32_t deadline = DeadlineAfter(Link.LinkTimeout);
  for (int i = 0; i < kMaxAttention && text[i] != 0; ++i) {
    bool timed = text[i] == kAttentionBreak || text[i] == kAttentionPause;
    if (timed && DeadlinePassed(deadline)) continue;
    if (text[i] == kAttentionBreak) PortSendBreak(Link.Port);
    else if (text[i] == kAttentionPause) AttentionPause();
    else SendByte(text[i]);
  }
}

void FatalAbort(const std::string& message) {
  BeginLinkEnding();
  // What was counted as received is on disk before anything can wait, and
  // the window shows the figure the file holds.
  if (ReceiveFileHandle.fd.Valid()) {
    KeepReceivedBytes();
    if (Receiver.OnProgress) Receiver.OnProgress();
  }
  SendByte(kBell);
  ScrSetColor(15);
  if (message.size() > 2) {
    ScrGoto(20, 12);
    ScrWrite("Tarvex: " + message + "   ");
    platform::SetExitReason("Tarvex: " + message);
  } else if (message.size() < 2) {
    ScrGoto(20, 12);
    ScrWrite("Tarvex: InterAction Abort - IPD            ");
    platform::SetExitReason("Tarvex: InterAction Abort - IPD");
  }
  SendCancel();
  WriteTransferLog("E");
  platform::DelayMs(kAbortPauseMs);
  StopAndBreak();
  ShowErrorLevel(false, "1");
  ScrSetColor(15);
  ScrSetBackground(0);
  PortClose(Link.Port);
  platform::Halt(1);
}
