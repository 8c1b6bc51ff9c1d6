// RunTransfer: the start keystrokes, then the send layer or the receiver.
#include "control/dispatch.h"

#include "config/port_settings.h"
#include "control/batch.h"
#include "control/connection.h"
#include "platform/dos.h"
#include "protocol/receiver.h"
#include "screen/status_window.h"
#include "state/run_values.h"

namespace {

// Only these two spellings of OFF and an empty text switch the keystrokes off; "Off" would count
// as a start mode and send LF and CR.
bool WantsBbsStart(const std::string& mode) {
  return mode != "OFF" && mode != "off" && !mode.empty();
}

// The order decides: with more than four parameters, a leading @ in parameter 4 is not looked at
// here. The first two calls end the run themselves, so only SendFileSpec comes back to
// RunTransfer.
void RunSend() {
  if (platform::ParamCount() > 4) {
    SendParameterList(PortSettings.HeaderRetries, PortSettings.DropDtrAtEnd);
  }
  if (!Run.FileParameter.empty() && Run.FileParameter[0] == '@') {
    SendControlFile(Run.FileParameter, PortSettings.DropDtrAtEnd);
  }
  SendFileSpec(Run.FileParameter, PortSettings.HeaderRetries);
}

void RunReceive() {
  // Must come first, because it may replace the receive directory passed on below.
  ApplyDownloadPath();
  RunReceiver(Run.ReceiveDirectory, Run.TransferRate, Run.PortHandle, OnFile, OnProgress,
              Run.TransferOk);
}

}  // namespace

void ApplyDownloadPath() {
  const std::string path = ReadDownloadPath();
  if (path != "non" && path != "NON") Run.ReceiveDirectory = path.empty() ? "." : path;
}

void RunTransfer() {
  if (WantsBbsStart(PortSettings.BbsStartMode)) BbsStart(PortSettings.BbsStartMode);
  if (Run.TransmitMode) {
    RunSend();
  } else {
    RunReceive();
  }
}
