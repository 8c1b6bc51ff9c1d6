// ShutDown: the end of a run whose transfer has returned.
#include "config/port_settings.h"
#include "control/startup.h"
#include "platform/dos.h"
#include "screen/boxes.h"
#include "screen/scr.h"
#include "screen/status_window.h"
#include "serial/port.h"
#include "state/run_values.h"

// DTR is lowered before PortClose, while the handle is still in use. Run.TransferOk decides both
// the box and the exit code: true gives 0, false gives 1.
void ShutDown() {
  const uint16_t h = Run.PortHandle;
  ShowLastMessage();
  PortFlush(h);
  PortSendBreak(h);
  ScrSetColor(15);
  ScrSetBackground(0);
  if (PortSettings.DropDtrAtEnd) PortLowerDTR(h, true);
  PortClose(h);
  ScrSetColor(15);
  ScrSetBackground(0);
  ShowErrorLevel(false, Run.TransferOk ? "0" : "1");
  platform::Halt(Run.TransferOk ? 0 : 1);
}
