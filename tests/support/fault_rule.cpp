/*
 * Prepares a transfer between two programs and judges what it left behind. A Batch holds two homes
 * and two directories, records in files what it writes, and describes the sender and receiver runs
 * without starting them. The test runs them and passes both results to CheckRun or CheckResumed,
 * which compare the download directory, the receiver's log and the exit codes with files and
 * return a Verdict. A Case gathers tallies during a test and appends them as one line when it is
 * destroyed.
 */
#include "fault_rule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace faults {

using e2e::FileExistsAt;
using e2e::ReadFile;

Batch::Batch(const std::vector<std::string>& receiver_config,
             const std::vector<std::string>& sender_config) {
  sender_home.WriteConfig("1", sender_config);
  receiver_home.WriteConfig("1", receiver_config);
  download = inbox.path;
}

void Batch::Add(const std::string& name, const std::string& content, long stamp) {
  std::string path = outbox.path + "/" + name;
  e2e::WriteFile(path, content);
  // The times are set after the write, which would otherwise move them to now. ExpectAllArrived
  // later compares the modification time with the stamp.
  struct utimbuf times {stamp, stamp};
  utime(path.c_str(), &times);
  files.emplace_back(name, content);
}

// The patterns are relative to the outbox, the program's working directory. TRLOG names the file
// SendLog reads, so the two paths must stay the same.
e2e::Program Batch::Sender(const std::vector<std::string>& what, const std::string& rate) const {
  e2e::Program p;
  p.args = {"S", "-P1", "-B" + rate};
  p.args.insert(p.args.end(), what.begin(), what.end());
  p.workdir = outbox.path;
  p.home = sender_home.Path();
  p.env["TRLOG"] = sender_home.Path() + "send.log";
  return p;
}

e2e::Program Batch::Receiver(const std::string& rate) const {
  e2e::Program p;
  p.args = {"R", "-P1", "-B" + rate, download + "/"};
  p.workdir = inbox.path;
  p.home = receiver_home.Path();
  p.env["TRLOG"] = receiver_home.Path() + "recv.log";
  return p;
}

std::string Batch::SendLog() const { return ReadFile(sender_home.Path() + "send.log"); }
std::string Batch::ReceiveLog() const { return ReadFile(receiver_home.Path() + "recv.log"); }

std::string Batch::Received(const std::string& name) const {
  return ReadFile(download + "/" + name);
}

// A name that was not added is not whole, even if such a file was received. The first entry with
// the name decides, so names in a batch must be unique.
bool Batch::Whole(const std::string& name) const {
  std::string path = download + "/" + name;
  if (!FileExistsAt(path)) return false;
  for (const auto& [n, content] : files) {
    if (n == name) return ReadFile(path) == content;
  }
  return false;
}

bool Batch::AllWhole() const {
  for (const auto& f : files) {
    if (!Whole(f.first)) return false;
  }
  return true;
}

void Batch::ExpectAllArrived(long stamp) const {
  for (const auto& [name, content] : files) {
    std::string path = download + "/" + name;
    // ASSERT_TRUE leaves the method at the first absent file, so later files go unchecked then.
    // Comparing contents as a bool keeps them out of the failure message.
    ASSERT_TRUE(FileExistsAt(path)) << name;
    EXPECT_TRUE(ReadFile(path) == content) << name << " differs";
    struct stat st {};
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mtime, stamp) << name;
  }
}

void Tally::Add(const Tally& o) {
  cases += o.cases;
  faults_survived += o.faults_survived;
  files_verified += o.files_verified;
  hangs += o.hangs;
  crashes += o.crashes;
  lost_or_corrupted += o.lost_or_corrupted;
}

std::string Tally::Table() const {
  std::ostringstream out;
  out << "| cases tried | faults survived | files verified | hangs | crashes | files lost or corrupted |\n"
      << "|---|---|---|---|---|---|\n"
      << "| " << cases << " | " << faults_survived << " | " << files_verified << " | " << hangs
      << " | " << crashes << " | " << lost_or_corrupted << " |\n";
  return out.str();
}

void Verdict::Broken(const std::string& text) {
  ok = false;
  why += text + "\n";
}

namespace {

// Whether the log holds a line of this letter for the file (its last word).
bool Logged(const std::string& log, const std::string& letter, const std::string& name) {
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, letter.size(), letter) != 0) continue;
    size_t at = line.find_last_of(' ');
    if (at != std::string::npos && line.substr(at + 1) == name) return true;
  }
  return false;
}

// Exit codes 0 and 1 are both ordinary endings here; CheckRun weighs them against the files. A
// program that timed out was killed, so its code is ignored and only a report in stderr makes it a
// crash too.
void CheckEnding(Verdict& v, const e2e::Result& r, const char* who) {
  if (r.timed_out) {
    v.tally.hangs++;
    v.Broken(std::string(who) + " did not end in time");
  }
  if (e2e::HasCrashReport(r.stderr_text)) {
    v.tally.crashes++;
    v.Broken(std::string(who) + " crashed:\n" + r.stderr_text);
  } else if (!r.timed_out && r.exit_code != 0 && r.exit_code != 1) {
    v.tally.crashes++;
    v.Broken(std::string(who) + " ended with " + std::to_string(r.exit_code));
  }
}

// The sender's own copies are never changed.
void CheckOutbox(Verdict& v, const Batch& batch) {
  for (const auto& [name, content] : batch.files) {
    if (ReadFile(batch.outbox.path + "/" + name) != content) {
      v.tally.lost_or_corrupted++;
      v.Broken("the sender's " + name + " changed");
    }
  }
}

}  // namespace

Verdict CheckRun(const Batch& batch, const e2e::Result& sender, const e2e::Result& receiver) {
  Verdict v;
  CheckEnding(v, sender, "the sender");
  CheckEnding(v, receiver, "the receiver");
  CheckOutbox(v, batch);
  std::string log = batch.ReceiveLog();
  bool all_whole = true;
  for (const auto& [name, content] : batch.files) {
    std::string path = batch.download + "/" + name;
    bool present = FileExistsAt(path);
    std::string got = present ? ReadFile(path) : "";
    bool whole = present && got == content;
    // A partial file passes as long as it matches the start of the sent one: with "ABCDEF" sent,
    // "ABC" and an empty file are prefixes, "ABX" is not.
    bool prefix = present && got.size() <= content.size() && content.compare(0, got.size(), got) == 0;
    if (whole) v.tally.files_verified++;
    if (!whole) all_whole = false;
    if (present && !prefix) {
      v.tally.lost_or_corrupted++;
      v.Broken(name + ": " + std::to_string(got.size()) + " bytes that are no prefix of the " +
               std::to_string(content.size()) + " sent");
    }
    if (!whole && Logged(log, "R ", name)) {
      v.tally.lost_or_corrupted++;
      v.Broken(name + " is logged as received but is not the sender's");
    }
  }
  // Either side ending with 0 claims success for the whole batch, so one file short of whole
  // breaks the rule. This adds one to the tally, however many files are short.
  if (!all_whole && (sender.exit_code == 0 || receiver.exit_code == 0)) {
    v.tally.lost_or_corrupted++;
    v.Broken("a file is missing or short, yet the exit codes are " +
             std::to_string(sender.exit_code) + " and " + std::to_string(receiver.exit_code));
  }
  return v;
}

Verdict CheckResumed(const Batch& batch, const e2e::Result& sender, const e2e::Result& receiver,
                     bool last_was_whole) {
  // The counts below add to those of CheckRun: a single file left at 3 of 6 bytes, not logged as
  // received, with both exit codes 0, gives lost_or_corrupted 2.
  Verdict v = CheckRun(batch, sender, receiver);
  for (const auto& f : batch.files) {
    if (!batch.Whole(f.first)) {
      v.tally.lost_or_corrupted++;
      v.Broken(f.first + " was not resumed to the whole");
    }
  }
  if (receiver.exit_code != 0) v.Broken("the receiver's clean run ended with " + std::to_string(receiver.exit_code));
  if (sender.exit_code != 0 && !(sender.exit_code == 1 && last_was_whole))
    v.Broken("the sender's clean run ended with " + std::to_string(sender.exit_code));
  return v;
}

bool LongMatrix() {
  const char* mode = std::getenv("TARVEX_FAULT_MATRIX");
  return mode != nullptr && std::string(mode) == "long";
}

namespace {

int FailuresSoFar() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return 0;
  const ::testing::TestResult* result = info->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); ++i) {
    if (result->GetTestPartResult(i).failed()) ++n;
  }
  return n;
}

}  // namespace

// The count at the start is kept so that earlier failures in the same test are not held against
// this case: 2 before and 2 at the end is survival, 2 and 3 is not.
Case::Case(bool with_fault) : with_fault_(with_fault), failures_before_(FailuresSoFar()) {}

void Case::Ended(const e2e::Result& r) {
  if (r.timed_out) tally_.hangs++;
  if (e2e::HasCrashReport(r.stderr_text) || (!r.timed_out && r.exit_code > 1)) tally_.crashes++;
}

// A Case must be destroyed inside its test, where FailuresSoFar can still see the results. The
// line "case 1 2 0 0 0" means a fault survived and two files verified; a case without a fault
// writes 0 first even when nothing failed.
Case::~Case() {
  const char* path = std::getenv("TARVEX_FAULT_TALLY");
  if (path == nullptr || *path == '\0') return;
  bool survived = FailuresSoFar() == failures_before_;
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  std::fprintf(f, "case %d %d %d %d %d\n", with_fault_ && survived ? 1 : 0, tally_.files_verified,
               tally_.hangs, tally_.crashes, tally_.lost_or_corrupted);
  std::fclose(f);
}

int CountLines(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) ++n;
  }
  return n;
}

// Names compare byte by byte: "A.BIN" and "B.BIN" give "A.BIN". An empty batch gives an empty
// string.
std::string LastSent(const Batch& batch) {
  std::string first;
  for (const auto& f : batch.files) {
    if (first.empty() || f.first < first) first = f.first;
  }
  return first;
}

}  // namespace faults
