// Batch control of the one-pattern and parameter-list forms.
#include "control/batch.h"

#include <vector>

#include "control/command_line.h"
#include "control/connection.h"
#include "platform/dos.h"
#include "protocol/sender.h"
#include "screen/status_window.h"
#include "state/run_values.h"

SendFileFunction SendFileProc = SendFile;
int16_t AttemptCount = 1;
uint16_t SendResult = 0;

namespace {

// "." stands for no directory: the path is then the bare name.
std::string PathPrefix(const std::string& pattern) {
  const std::string dir = DirectoryPart(pattern);
  return dir == "." ? "" : dir;
}

// A failed search and a search without matches both give an empty list. The names are bare, so
// callers put the PathPrefix back in front.
std::vector<std::string> Matches(const std::string& pattern) {
  std::vector<platform::FindRecord> found;
  std::vector<std::string> names;
  if (!platform::FindFiles(pattern, found)) return names;
  for (const auto& f : found) names.push_back(f.name);
  return names;
}

// The count carries over from file to file; this gives a file that would start at the limit a full
// set of attempts. With a limit of 12, a count of 11 stays and 12 becomes 1.
void ResetAttemptsAtLimit(int16_t limit) {
  if (AttemptCount >= limit) AttemptCount = 1;
}

}  // namespace

// With a limit of 12 and a count of 1, twelve unanswered sends raise the count to 13 and the next
// pass ends the run in FatalTimeout. A result other than SendNoAnswer returns, so callers compare
// SendResult themselves.
void SendWithAttempts(const std::string& path, bool is_last, int16_t limit, bool show_attempts) {
  for (;;) {
    if (AttemptCount > limit) FatalTimeout();
    SendFileProc(path, Run.TransferRate, is_last, Run.PortHandle, OnFile, OnProgress, SendResult);
    if (SendResult != SendNoAnswer) return;
    ++AttemptCount;
    if (show_attempts) ShowSyncAttempt(AttemptCount);
  }
}

// The first match is held back to carry the last-file mark: matches A, B, C go out as B, C, A.
// Without a match the pattern itself is sent. TransferOk is taken from that last send alone.
void SendFileSpec(const std::string& pattern, int16_t limit) {
  const std::string prefix = PathPrefix(pattern);
  const std::vector<std::string> names = Matches(pattern);
  const std::string held = names.empty() ? pattern : prefix + names[0];
  for (size_t i = 1; i < names.size(); ++i) {
    ResetAttemptsAtLimit(limit);
    SendWithAttempts(prefix + names[i], false, limit, true);
  }
  ResetAttemptsAtLimit(limit);
  SendWithAttempts(held, true, limit, true);
  Run.TransferOk = SendResult == SendOk;
}

void SendParameterFiles(const std::string& pattern, bool is_last, int16_t limit) {
  const std::string prefix = PathPrefix(pattern);
  const std::vector<std::string> names = Matches(pattern);
  if (names.empty()) return;
  // Only the last parameter holds its first match back for the last-file mark.
  const size_t first = is_last ? 1 : 0;
  for (size_t i = first; i < names.size(); ++i) {
    ResetAttemptsAtLimit(limit);
    SendWithAttempts(prefix + names[i], false, limit, false);
    Run.TransferOk = SendResult == SendOk;
  }
  if (is_last) {
    ResetAttemptsAtLimit(limit);
    SendWithAttempts(prefix + names[0], true, limit, false);
    Run.TransferOk = SendResult == SendOk;
  }
}

void SendParameterList(int16_t limit, bool drop_dtr) {
  const int last = platform::ParamCount();
  // With six parameters, 4 and 5 go out here without the last-file mark, and 6 follows with it.
  for (int i = 4; i < last; ++i) SendParameterFiles(platform::ParamStr(i), false, limit);
  SendParameterFiles(platform::ParamStr(last), true, limit);
  EndBatchRun(drop_dtr, false);
}

void ResetBatch() {
  SendFileProc = SendFile;
  AttemptCount = 1;
  SendResult = 0;
}
