#include "platform/exit_reason.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/dos.h"
#include "platform/terminal.h"

namespace platform {
namespace {

struct FileId {
  dev_t dev;
  ino_t ino;
};

struct State {
  std::string reason;  // UTF-8, trimmed
  std::vector<std::string> notices;
  std::vector<FileId> line_files;
  bool registered = false;
};

State& S() {
  static State s;
  return s;
}

bool IdOf(int fd, FileId& id) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

bool SameFile(const FileId& a, const FileId& b) { return a.dev == b.dev && a.ino == b.ino; }

bool StderrIsALine() {
  FileId err{};
  if (!IdOf(STDERR_FILENO, err)) return true;
  for (const FileId& line : S().line_files)
    if (SameFile(err, line)) return true;
  return false;
}

// Stderr is somewhere a person or a log reads: open, and neither a host
// line's file nor the terminal the screen was drawn on.
bool StderrIsFree() {
  FileId err{};
  if (StderrIsALine() || !IdOf(STDERR_FILENO, err)) return false;
  FileId screen{};
  return !IdOf(TerminalFd(), screen) || !SameFile(err, screen);
}

void Say(const std::string& text) {
  const std::string line = "tarvex: " + text + "\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) return;  // nothing more to tell it with
}

void WriteReason() {
  State& s = S();
  // Said after the screen is gone, so also where the screen was stderr.
  if (!s.notices.empty() && !StderrIsALine()) {
    for (const std::string& notice : s.notices) Say(notice);
  }
  if (ExitCode == 0 || s.reason.empty()) return;
  // Most of the system's texts begin with its own name already.
  const std::string own = "Tarvex: ";
  const bool named = s.reason.compare(0, own.size(), own) == 0;
  Say(s.reason.substr(named ? own.size() : 0));
}

void Register() {
  State& s = S();
  if (!s.registered) {
    AtFinalWords(&WriteReason);
    s.registered = true;
  }
}

// What the host found behind the run's failure (a line's fault), kept
// across the reasons the program gives after it, and the last of those.
std::string& Cause() {
  static std::string cause;
  return cause;
}

std::string& LastReason() {
  static std::string text;
  return text;
}

std::string WithCause(const std::string& text) {
  if (Cause().empty()) return text;
  return text.empty() ? Cause() : text + " (" + Cause() + ")";
}

std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

}  // namespace

void SetExitReason(const std::string& text) {
  State& s = S();
  // Decided now, while the screen and the lines are still in use.
  LastReason() = text;
  s.reason = StderrIsFree() ? WithCause(Cp437ToUtf8(Trimmed(text))) : std::string();
  Register();
}

void AddExitNotice(const std::string& text) {
  State& s = S();
  for (const std::string& notice : s.notices)
    if (notice == text) return;
  s.notices.push_back(text);
  Register();
}

void SetExitCause(const std::string& text) {
  Cause() = text;
  SetExitReason(LastReason());
}

void NoteLineDescriptor(int fd) {
  FileId id{};
  if (IdOf(fd, id)) S().line_files.push_back(id);
}

}  // namespace platform
