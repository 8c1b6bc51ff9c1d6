// The rule every fault case checks, for the test suite and the long matrix
// alike: a file the receiver reports as received is the sender's byte for
// byte; any other file is absent or a shorter prefix that a later run
// resumes to the whole; the exit codes say which; nothing hangs or crashes,
// and the sender's own files stay as they were.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"

namespace faults {

// An even number of seconds: DOS keeps file times in two-second steps.
constexpr long kStamp = 749736000;

struct Batch {
  e2e::Home sender_home;
  e2e::Home receiver_home;
  e2e::TempDir outbox{"tarvex_out"};
  e2e::TempDir inbox{"tarvex_in"};
  std::string download;  // where the receiver puts files: inbox unless changed
  std::vector<std::pair<std::string, std::string>> files;  // name, content

  explicit Batch(const std::vector<std::string>& receiver_config = {},
                 const std::vector<std::string>& sender_config = {});
  // A file in the outbox, dated stamp.
  void Add(const std::string& name, const std::string& content, long stamp = kStamp);
  // S -P1 -B<rate> with the patterns; runs in the outbox.
  e2e::Program Sender(const std::vector<std::string>& what = {"*.*"},
                      const std::string& rate = "115200") const;
  // R -P1 -B<rate> <download>/; runs in the inbox.
  e2e::Program Receiver(const std::string& rate = "115200") const;
  std::string SendLog() const;
  std::string ReceiveLog() const;
  std::string Received(const std::string& name) const;  // "" when absent
  bool Whole(const std::string& name) const;
  bool AllWhole() const;
  // Every file arrived byte for byte, dated stamp.
  void ExpectAllArrived(long stamp = kStamp) const;
};

// Totals over many cases, as the closing table gives them.
struct Tally {
  int cases = 0;
  int faults_survived = 0;
  int files_verified = 0;  // files found identical to the sender's
  int hangs = 0;
  int crashes = 0;
  int lost_or_corrupted = 0;
  void Add(const Tally& other);
  std::string Table() const;
};

struct Verdict {
  bool ok = true;
  std::string why;   // every broken part of the rule, one a line
  Tally tally;       // what this check counted (cases stays 0)
  void Broken(const std::string& text);
};

// After a run that may have met a fault. Both results come from one run.
Verdict CheckRun(const Batch& batch, const e2e::Result& sender, const e2e::Result& receiver);

// After a clean run that follows a failed one: every file is whole; the
// receiver ends with 0, the sender with 0, or with 1 when the file it sends
// last was already complete before the run (declined files fail a batch's
// last send).
Verdict CheckResumed(const Batch& batch, const e2e::Result& sender, const e2e::Result& receiver,
                     bool last_was_whole);

// ---- the long matrix (bench/faults/run) and its tally

// TARVEX_FAULT_MATRIX=long: the tests run their long tables too.
bool LongMatrix();

// One case of the matrix: a run (or a run and the one that resumes it) with
// or without a fault. When TARVEX_FAULT_TALLY names a file, the case's tally
// is appended to it as it ends; it survived when no expectation failed
// within it.
class Case {
 public:
  explicit Case(bool with_fault = true);
  ~Case();
  Case(const Case&) = delete;
  Case& operator=(const Case&) = delete;
  void Add(const Tally& t) { tally_.Add(t); }
  // A run that ended: counts a hang (it was killed) or a crash.
  void Ended(const e2e::Result& r);
  void Verified(int files = 1) { tally_.files_verified += files; }
  void Lost(int files = 1) { tally_.lost_or_corrupted += files; }

 private:
  bool with_fault_;
  int failures_before_;
  Tally tally_;
};

// Lines of a log that begin with prefix.
int CountLines(const std::string& text, const std::string& prefix);

// The file a batch of "*.*" sends last: the first in name order.
std::string LastSent(const Batch& batch);

}  // namespace faults
