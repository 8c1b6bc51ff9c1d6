// The end of a run of the parameter-list and control-file send forms.
#include "control/batch.h"
#include "platform/dos.h"
#include "platform/video.h"
#include "protocol/link.h"
#include "screen/boxes.h"
#include "screen/scr.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "state/run_values.h"

void EndBatchRun(bool drop_dtr, bool clear_screen) {
  Link.Port = Run.PortHandle;  // the port of the batch, also when no file got through
  ShowLastMessage();
  StopAndBreak();
  ScrSetColor(15);
  ScrSetBackground(0);
  if (drop_dtr) PortLowerDTR(Run.PortHandle, true);
  if (clear_screen) {
    platform::VideoKeepScreen();  // the dump still shows how the batch ended
    ScrClear();
  }
  PortClose(Run.PortHandle);
  ScrSetColor(15);
  ScrSetBackground(0);
  ShowErrorLevel(false, Run.TransferOk ? "0" : "1");
  platform::Halt(Run.TransferOk ? 0 : 1);
}
