// SendControlFile: every file listed in a control file, the first entry
// sent last with the last-file mark.
#include "control/batch.h"
#include "control/command_line.h"
#include "control/connection.h"
#include "platform/dos.h"
#include "platform/text_lines.h"
#include "protocol/sender.h"
#include "screen/boxes.h"
#include "screen/status_window.h"
#include "state/run_values.h"

namespace {

const std::string kOpenErrorTitle = " Send Control File Error ";
const std::string kOpenErrorMessage = "  Can NOT open >";
const std::string kEmptyTitle = " Empty Control File ";
const std::string kEmptyMessage =
    " Control File Empty, or only Control Info found but NO Files! ";
constexpr size_t kLineLimit = 255;

// Lines of the file, each read when it is needed (a file of any size, a
// line of any length, costs a line's memory); reading past the end gives
// empty lines. A file that cannot be read to its end ends the run.
struct LineReader {
  platform::TextLines file;
  std::string next;
  bool has_next = false;
  bool Open(const std::string& name) {
    if (!file.Open(name, kLineLimit)) return false;
    Advance();
    return true;
  }
  void Advance() {
    has_next = file.Next(next);
    if (file.Failed()) FatalExit();
  }
  bool AtEnd() const { return !has_next; }
  std::string Read() {
    if (AtEnd()) return "";
    std::string line = std::move(next);
    Advance();
    return line;
  }
};

bool IsControlInformation(const std::string& line) {
  if (line == "\r" || line == "\n") return true;
  const std::string head = line.substr(0, 3);
  return head == "Por" || head == "Bau" || head == "Log" || head == "Tim";
}

// Only the first match of a line is used; no match leaves the line as written.
std::string EntryPath(const std::string& line) {
  platform::FindRecord found;
  if (!platform::FindFirstFile(line, found)) return line;
  const std::string dir = DirectoryPart(line);
  return (dir == "." ? "" : dir) + found.name;
}

// No attempt limit here: the user can end a silent receiver with Escape.
void SendUntilAnswered(const std::string& path, bool is_last) {
  do {
    SendFileProc(path, Run.TransferRate, is_last, Run.PortHandle, OnFile, OnProgress,
                 SendResult);
  } while (SendResult == SendNoAnswer);
}

}  // namespace

void SendControlFile(const std::string& argument, bool drop_dtr) {
  const std::string name = argument.substr(1);
  if (!FileExists(name)) FatalBox(kOpenErrorMessage + name, kOpenErrorTitle);
  LineReader reader;
  if (!reader.Open(name)) FatalExit();

  std::string held;
  bool have_held = false;
  while (!reader.AtEnd()) {
    std::string line;
    do {
      line = reader.Read();
    } while (IsControlInformation(line));
    if (line.empty()) FatalBox(kEmptyMessage, kEmptyTitle);
    const std::string path = EntryPath(line);
    if (!have_held) {
      held = path;
      have_held = true;
    } else {
      SendUntilAnswered(path, false);
    }
    Run.TransferOk = SendResult == SendOk;
  }
  SendUntilAnswered(held, true);
  Run.TransferOk = SendResult == SendOk;
  EndBatchRun(drop_dtr, true);
}
