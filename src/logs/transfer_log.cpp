// The transfer log: emptied at the start of a run, one line per event.
#include "logs/transfer_log.h"

#include <string>

#include "platform/dos.h"
#include "platform/exit_reason.h"
#include "state/link_state.h"
#include "state/parameters.h"
#include "state/transfer_status.h"

namespace {

// Right-aligned in width; a longer value is written whole.
std::string Field(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string Field(long long value, size_t width) { return Field(std::to_string(value), width); }

std::string EventLetter(const std::string& letter) {
  if (letter == "P") return "V ";
  if (letter == "E") return "E ";
  if (letter == "T") return TransferStatus.ShownBadCount == 0 ? "S " : "E ";
  return TransferStatus.ShownBadCount == 0 ? "R " : "E ";
}

int32_t LoggedRate() {
  return NominalRate(Link.LineRate);
}

// A read-only log is left alone, as DOS refuses to write one, even when
// root could.
bool LogWritable(const std::string& name) {
  return !name.empty() && !platform::IsReadOnlyFile(name);
}

// A log name another user may have planted (a link, a FIFO, a file with
// other names) is not written; the run goes on and its end says so.
void TellRefused(const std::string& name) {
  if (const char* kind = platform::RefusedNameKind()) {
    platform::AddExitNotice("TRLOG " + name + " is " + kind + ": the transfer log is not written");
  }
}

}  // namespace

std::string TransferLogLine(const std::string& letter) {
  const TransferStatusRecord& s = TransferStatus;
  return EventLetter(letter) + Field(s.TotalSize, 8) + " " + Field(LoggedRate(), 5) + " bps " +
         Field(s.ShownCps, 5) + " cps  " + Field(s.ShownBadCount, 2) + " errors    0 " +
         Field(s.BlockLength, 4) + " " + Field(s.DisplayName, 12);
}

void StartTransferLog() {
  const std::string name = platform::GetEnv("TRLOG");
  if (!LogWritable(name)) return;
  platform::DosFile file;
  if (!platform::FileCreate(file, name)) {
    TellRefused(name);
    return;
  }
  platform::FileClose(file);
}

void WriteTransferLog(const std::string& letter) {
  const std::string name = platform::GetEnv("TRLOG");
  if (!LogWritable(name)) return;
  // Appending needs the file that the start of the run made.
  platform::DosFile file;
  if (!platform::FileOpen(file, name, platform::OpenMode::WriteOnly)) {
    TellRefused(name);
    return;
  }
  const std::string line = TransferLogLine(letter) + "\r\n";
  const int64_t end = platform::FileSize(file);
  if (end >= 0 && platform::FileSeek(file, end)) {
    platform::FileWrite(file, line.data(), static_cast<uint32_t>(line.size()));
  }
  platform::FileClose(file);
}
