// The BBS start keystrokes, the start-attempt display and the fatal exits
// of program control.
#include "control/connection.h"

#include "platform/dos.h"
#include "platform/exit_reason.h"
#include "screen/boxes.h"
#include "screen/scr.h"
#include "serial/port.h"
#include "state/run_values.h"

namespace {

const std::string kLostCarrier = "Tarvex: Lost carrier             ";
const std::string kFatalTimeout = "Tarvex: Fatal Timeout, Aborted.          ";
const std::string kSyncAttempt = " Outbound Sync state, Attempt >";
constexpr uint8_t kLineFeed = 0x0A;
constexpr uint8_t kCarriageReturn = 0x0D;
constexpr uint8_t kLetterS = 0x53;

}  // namespace

void BbsStart(const std::string& mode) {
  const uint16_t h = Run.PortHandle;
  if (!PortCarrier(h)) {
    ScrSetColor(15);
    ScrGoto(20, 11);
    ScrWrite(kLostCarrier);
    platform::SetExitReason(kLostCarrier);
    FatalExit();
  }
  if (mode == "SE") PortWriteByte(h, kLetterS);
  PortWriteByte(h, kLineFeed);
  PortWriteByte(h, kCarriageReturn);
  ScrDelay(200);
}

void ShowSyncAttempt(int16_t attempt) {
  ScrGoto(20, 12);
  ScrSetColor(15);
  ScrWrite("Tarvex:");
  ScrSetColor(11);
  ScrWrite(kSyncAttempt);
  ScrSetColor(31);
  ScrWrite(static_cast<int32_t>(attempt));
  ScrSetColor(15);
}

void FatalTimeout() {
  ScrGoto(20, 12);
  ScrSetColor(15);
  ScrWrite(kFatalTimeout);
  platform::SetExitReason(kFatalTimeout);
  ScrDelay(4000);
  FatalExit();
}

void FatalExit() {
  const uint16_t h = Run.PortHandle;
  PortFlush(h);
  PortSendBreak(h);
  PortClose(h);
  ShowErrorLevel(false, "1");
  ScrSetColor(15);
  ScrSetBackground(0);
  platform::Halt(1);
}
