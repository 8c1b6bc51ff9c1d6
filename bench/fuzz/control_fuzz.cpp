// The control file of a "@" send: SendControlFile reads it with a sender
// that only records what it is asked to send, in a scratch directory that
// holds a few files for the entries' patterns to match (A.ZIP, B.ZIP,
// C.TXT, SUB/D.ZIP). The run ends through Halt, either at the end of the
// batch (EndBatchRun) or with the empty-control-file box; both return
// here.
//
// The fuzz bytes are the whole file. The sends are compared with the
// file's rules read here: control information skipped, an empty line
// fatal, the first entry held back and sent last with the last-file mark,
// each entry its first match or the line as written.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/batch.h"
#include "control/command_line.h"
#include "fuzz_support.h"
#include "platform/dos.h"
#include "protocol/sender.h"
#include "screen/scr.h"
#include "state/run_values.h"

namespace {

std::string g_dir;
std::string g_home;  // the directory the fuzzer started in

struct Call {
  std::string path;
  bool is_last;
};
std::vector<Call> g_calls;

void RecordingSendFile(const std::string& file_name, int32_t, bool is_last, uint16_t,
                       DisplayCallback, DisplayCallback, uint16_t& result) {
  g_calls.push_back({file_name, is_last});
  result = SendOk;
}

std::vector<std::string> Lines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (end == std::string::npos && line == "\x1A") break;
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

bool IsControlInformation(const std::string& line) {
  if (line == "\r" || line == "\n") return true;
  const std::string head = line.substr(0, 3);
  return head == "Por" || head == "Bau" || head == "Log" || head == "Tim";
}

std::string EntryPath(const std::string& line) {
  platform::FindRecord found;
  if (!platform::FindFirstFile(line, found)) return line;
  const std::string dir = DirectoryPart(line);
  return (dir == "." ? "" : dir) + found.name;
}

struct Expected {
  std::vector<Call> calls;
  int code = 0;
};

Expected Expect(const std::vector<std::string>& lines) {
  Expected e;
  std::vector<std::string> entries;
  size_t next = 0;
  auto read = [&]() { return next < lines.size() ? lines[next++].substr(0, 255) : std::string(); };
  while (next < lines.size()) {
    std::string line;
    do {
      line = read();
    } while (IsControlInformation(line));
    if (line.empty()) {
      e.code = 1;
      break;
    }
    entries.push_back(EntryPath(line));
  }
  for (size_t i = 1; i < entries.size(); ++i) e.calls.push_back({entries[i], false});
  if (e.code == 0) e.calls.push_back({entries.empty() ? "" : entries[0], true});
  return e;
}

void MakeFiles() {
  fuzz::Check(mkdir((g_dir + "SUB").c_str(), 0755) == 0, "SUB");
  for (const char* name : {"A.ZIP", "B.ZIP", "C.TXT", "SUB/D.ZIP"})
    fuzz::WriteFile(g_dir + name, reinterpret_cast<const uint8_t*>("x"), 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fuzz::ScratchDir("control");
  char* cwd = getcwd(nullptr, 0);
  g_home = cwd ? cwd : ".";
  std::free(cwd);
  MakeFiles();
  unsetenv("TRLOG");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Entries are looked up from the current directory, as on the command line.
  fuzz::Check(chdir(g_dir.c_str()) == 0, "into the scratch directory");
  const std::string name = g_dir + "CONTROL.LST";
  fuzz::WriteFile(name, data, size);
  const Expected expected = Expect(Lines(data, size));

  fuzz::FuzzPort port = fuzz::OpenFuzzPort(38400, 4096 + 30);
  ResetRunValues();
  ResetBatch();
  Run.PortHandle = port.handle;
  Run.TransferRate = 38400;
  SendFileProc = RecordingSendFile;
  g_calls.clear();
  int code = -1;
  fuzz::HaltReturns();
  try {
    SendControlFile("@" + name, false);
  } catch (const fuzz::Halted& halted) {
    code = halted.code;
  }
  fuzz::Check(code == expected.code, "the run's exit code");
  fuzz::Check(g_calls.size() == expected.calls.size(), "the number of sends");
  for (size_t i = 0; i < g_calls.size(); ++i) {
    fuzz::Check(g_calls[i].path == expected.calls[i].path, "the path sent");
    fuzz::Check(g_calls[i].is_last == expected.calls[i].is_last, "the last-file mark");
  }
  fuzz::CloseFuzzPort(port);
  fuzz::Check(chdir(g_home.c_str()) == 0, "back to the start directory");
  return 0;
}
