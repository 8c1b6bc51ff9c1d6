// The port table, the result variables, start-up and the exit handler.
#include "platform/dos.h"
#include "serial/port.h"
#include "serial/port_internal.h"

PortRecord PortTable[kPortRecords + 1];
bool PortResultOk = true;
uint16_t PortResultCode = 0;

namespace port_detail {

namespace {

platform::ExitHandler g_saved_exit_proc = nullptr;

void PortExitHandler() {
  for (int n = 1; n <= kPortRecords; ++n) {
    if (PortTable[n].IsOpen) CloseRecord(PortTable[n]);
  }
  platform::ExitProc = g_saved_exit_proc;  // hand over to the handler before us
}

}  // namespace

void ReportOk() {
  PortResultOk = true;
  PortResultCode = 0;
}

void ReportFailure(uint16_t code) {
  PortResultOk = false;
  PortResultCode = code;
}

PortRecord* ValidRecord(uint16_t handle) {
  if (handle < 1 || handle > kPortRecords) {
    ReportFailure(kPortBadHandle);
    return nullptr;
  }
  return &PortTable[handle];
}

PortRecord* OpenRecord(uint16_t handle) {
  PortRecord* record = ValidRecord(handle);
  if (record != nullptr && !record->IsOpen) {
    ReportFailure(kPortNotOpen);
    return nullptr;
  }
  return record;
}

void InstallExitHandler() {
  if (platform::ExitProc == &PortExitHandler) return;  // already in the chain
  g_saved_exit_proc = platform::ExitProc;
  platform::ExitProc = &PortExitHandler;
}

}  // namespace port_detail

void PortInit() {
  for (int n = 1; n <= kPortRecords; ++n) {
    PortTable[n] = PortRecord{};
    PortTable[n].Handler = port_detail::EntryPoint(n);
  }
  port_detail::InstallExitHandler();
  port_detail::ReportOk();
}
