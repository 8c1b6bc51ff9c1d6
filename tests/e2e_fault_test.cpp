// Two real tarvex programs over a bad line, a cut line, a held-off line and
// a failing disk. Whatever happens, a file the receiver reports as received
// is the sender's, any other file is absent or a prefix that the next run
// resumes, the exit codes say which, and neither side hangs or crashes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>

#include "support/e2e.h"
#include "support/fault_rule.h"

using namespace e2e;
using faults::Batch;

namespace {

constexpr int kBound = 60;  // seconds any one run may take

// Two files: one of several subpackets and one small, sent last.
void AddSample(Batch& batch, size_t size, unsigned seed) {
  batch.Add("DATA.BIN", RandomBytes(size, seed));
  batch.Add("A.TXT", "sent last\r\n");
}

void Explain(const Result& r, const char* who) {
  std::fprintf(stderr, "--- %s exit %d%s\n%s\n", who, r.exit_code, r.timed_out ? " (timed out)" : "",
               r.screen.c_str());
}

// The run with the fault, then, unless every file arrived, a clean run that
// must finish the batch.
void RunAndResume(Batch& batch, const std::vector<std::string>& options, const std::string& rate = "115200") {
  Result rs, rr;
  std::string summary;
  RunPairSimulated(batch.Sender({"*.*"}, rate), batch.Receiver(rate), options, rs, rr, summary, kBound);
  faults::Verdict v = faults::CheckRun(batch, rs, rr);
  EXPECT_TRUE(v.ok) << v.why << summary << "\n" << batch.ReceiveLog() << batch.SendLog();
  if (!v.ok) {
    Explain(rs, "sender");
    Explain(rr, "receiver");
  }
  if (batch.AllWhole()) return;
  bool last_was_whole = batch.Whole(faults::LastSent(batch));
  RunPair(batch.Sender(), batch.Receiver(), rs, rr, kBound);
  faults::Verdict resumed = faults::CheckResumed(batch, rs, rr, last_was_whole);
  EXPECT_TRUE(resumed.ok) << resumed.why << batch.ReceiveLog() << batch.SendLog();
}

struct LineCase {
  const char* name;
  std::vector<std::string> options;
};

void RunLineCases(const std::vector<LineCase>& cases, size_t size) {
  unsigned seed = 1;
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    Batch batch;
    AddSample(batch, size, seed++);
    std::vector<std::string> options = {"--rate", "115200"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    RunAndResume(batch, options);
  }
}

}  // namespace

TEST(FaultMatrix, BitErrorsDropsAndBurstsTowardsTheReceiver) {
  RunLineCases({{"flips 1e-4", {"--flip-ab", "1e-4", "--seed", "3"}},
                {"flips 1e-5", {"--flip-ab", "1e-5", "--seed", "21"}},
                {"drops 1e-4", {"--drop-ab", "1e-4", "--seed", "5"}},
                {"bursts", {"--burst-ab", "2e-4", "--burst-length", "24", "--seed", "6"}}},
               24000);
}

TEST(FaultMatrix, BitErrorsDropsAndBurstsTowardsTheSender) {
  RunLineCases({{"flips 1e-2", {"--flip-ba", "1e-2", "--seed", "7"}},
                {"drops 1e-2", {"--drop-ba", "1e-2", "--seed", "8"}},
                {"bursts", {"--burst-ba", "1e-2", "--burst-length", "8", "--seed", "9"}}},
               20000);
}

namespace {

// Bytes each way of a clean run of the cut cases' batch.
struct Totals {
  long ab = 0, ba = 0;
};

long Field(const std::string& summary, const std::string& key) {
  size_t at = summary.find(" " + key + "=");
  return at == std::string::npos ? -1 : std::atol(summary.c_str() + at + key.size() + 2);
}

constexpr size_t kCutSize = 20000;

Totals CleanTotals() {
  Batch batch;
  batch.Add("CUT.BIN", RandomBytes(kCutSize, 40));
  Result rs, rr;
  std::string summary;
  RunPairSimulated(batch.Sender(), batch.Receiver(), {"--rate", "115200"}, rs, rr, summary, kBound);
  EXPECT_EQ(rs.exit_code, 0) << summary;
  EXPECT_EQ(rr.exit_code, 0) << summary;
  return {Field(summary, "a>b"), Field(summary, "b>a")};
}

}  // namespace

// The byte counts of a clean run place each cut: the sender's stream ends
// with EOF and FIN (12 bytes each here), the receiver's with the RINIT that
// confirms the file and its FIN (20 and 19 bytes).
TEST(FaultMatrix, ALineCutInEveryPhaseIsResumedByTheNextRun) {
  Totals t = CleanTotals();
  ASSERT_GT(t.ab, static_cast<long>(kCutSize));
  struct Cut {
    const char* phase;
    const char* option;
    long at;
  } cuts[] = {
      {"handshake, the start request", "--cut-ab", 10},
      {"handshake, the answer to the offer", "--cut-ba", 50},
      {"mid-file", "--cut-ab", t.ab / 2},
      {"in EOF", "--cut-ab", t.ab - 18},
      {"in the confirmation of EOF", "--cut-ba", t.ba - 29},
      {"in the sender's FIN", "--cut-ab", t.ab - 4},
      {"in the receiver's FIN", "--cut-ba", t.ba - 5},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.phase);
    Batch batch;
    batch.Add("CUT.BIN", RandomBytes(kCutSize, 40));
    RunAndResume(batch, {"--rate", "115200", c.option, std::to_string(c.at)});
  }
}

namespace {

// What the receiver wrote to a "disk" that is a pipe in the file's place,
// which the test empties at 10 KB/s, slower than the line.
std::string ThroughASlowDisk(Batch& batch, const std::string& name, Result& rs, Result& rr,
                             std::string& summary) {
  std::string pipe_path = batch.inbox.path + "/" + name;
  if (mkfifo(pipe_path.c_str(), 0644) != 0) return "";
  int disk = open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  fcntl(disk, F_SETPIPE_SZ, 4096);
  std::string written;
  auto next = std::chrono::steady_clock::now();
  auto take = [&](size_t most) {
    char buffer[4096];
    ssize_t n = read(disk, buffer, std::min(most, sizeof buffer));
    if (n > 0) written.append(buffer, static_cast<size_t>(n));
    return n;
  };
  RunPairSimulatedWatched(batch.Sender(), batch.Receiver(), {"--rate", "115200"}, rs, rr, summary,
                          kBound, [&](int, int) {
                            if (std::chrono::steady_clock::now() < next) return;
                            next += std::chrono::milliseconds(50);
                            take(512);
                          });
  while (take(4096) > 0) {
  }
  close(disk);
  unlink(pipe_path.c_str());
  return written;
}

}  // namespace

// The receiver holds the sender off with RTS while each block goes to a
// slow disk: with the usual ring nothing is even retried.
TEST(FaultMatrix, ASlowDiskHoldsTheSenderOff) {
  Batch batch({"TBDSK=0"});
  std::string content = RandomBytes(40000, 50);
  batch.Add("FLOW.BIN", content);
  Result rs, rr;
  std::string summary;
  std::string written = ThroughASlowDisk(batch, "FLOW.BIN", rs, rr, summary);
  EXPECT_FALSE(rs.timed_out || rr.timed_out);
  EXPECT_FALSE(HasCrashReport(rs.stderr_text)) << rs.stderr_text;
  EXPECT_EQ(rs.exit_code, 0) << summary;
  EXPECT_EQ(rr.exit_code, 0) << summary;
  EXPECT_TRUE(written == content) << written.size() << " bytes written";
  EXPECT_EQ(faults::CountLines(batch.ReceiveLog(), "R "), 1) << batch.ReceiveLog();
}

// A ring of 40 bytes (RBUFF=10) has 4 bytes above its mark, fewer than the
// UART hands over at once, so bytes that waited behind RTS overflow it and
// are asked for again. However often, what reaches the disk is the file or
// a first part of it, and the exit codes say which.
TEST(FaultMatrix, ATinyRingAndASlowDiskLoseNothing) {
  Batch batch({"RBUFF=10", "TBDSK=0"});
  std::string content = RandomBytes(40000, 51);
  batch.Add("FLOW.BIN", content);
  Result rs, rr;
  std::string summary;
  std::string written = ThroughASlowDisk(batch, "FLOW.BIN", rs, rr, summary);
  EXPECT_FALSE(rs.timed_out || rr.timed_out);
  EXPECT_FALSE(HasCrashReport(rs.stderr_text)) << rs.stderr_text;
  ASSERT_LE(written.size(), content.size());
  EXPECT_TRUE(content.compare(0, written.size(), written) == 0) << "what was written is no prefix";
  if (written == content) {
    EXPECT_EQ(rr.exit_code, 0) << summary;
  } else {
    EXPECT_EQ(rr.exit_code, 1) << summary;
    EXPECT_EQ(rs.exit_code, 1) << summary;
  }
}

namespace {

// prlimit sets the limit and runs the program with SIGXFSZ as it found it:
// the program itself must take a write past the limit as a full disk.
std::vector<std::string> FileSizeLimit(long bytes) {
  return {"/usr/bin/prlimit", "--fsize=" + std::to_string(bytes)};
}

}  // namespace

TEST(FaultMatrix, TheReceiversDiskFillsMidFile) {
  if (!FileExistsAt("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  Batch batch;
  std::string content = RandomBytes(60000, 60);
  batch.Add("FULL.BIN", content);
  Program receiver = batch.Receiver();
  receiver.wrapper = FileSizeLimit(25000);
  Result rs, rr;
  RunPair(batch.Sender(), receiver, rs, rr, kBound);
  faults::Verdict v = faults::CheckRun(batch, rs, rr);
  EXPECT_TRUE(v.ok) << v.why;
  EXPECT_EQ(rr.exit_code, 1);
  EXPECT_EQ(rs.exit_code, 1);
  std::string part = batch.Received("FULL.BIN");
  EXPECT_LE(part.size(), 25000u);
  // Room again: the next run resumes the file.
  RunPair(batch.Sender(), batch.Receiver(), rs, rr, kBound);
  faults::Verdict resumed = faults::CheckResumed(batch, rs, rr, false);
  EXPECT_TRUE(resumed.ok) << resumed.why;
}

namespace {

// A small file system of its own, mounted for the test's life when the
// test may mount (root); every call fails harmlessly otherwise.
struct SmallDisk {
  std::string path;
  bool mounted = false;
  SmallDisk(const std::string& at, const std::string& options) : path(at) {
    mkdir(path.c_str(), 0755);
    mounted = geteuid() == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
};

}  // namespace

// A disk of 256 KiB that another program fills while the file arrives.
TEST(FaultMatrix, AFileSystemThatFillsUpMidFile) {
  Batch batch;
  SmallDisk disk(batch.inbox.path + "/disk", "size=256k");
  if (!disk.mounted) GTEST_SKIP() << "no tmpfs (needs root)";
  batch.download = disk.path;
  batch.Add("FILL.BIN", RandomBytes(150000, 61));
  Result rs, rr;
  std::string summary;
  bool filled = false;
  RunPairSimulatedWatched(batch.Sender(), batch.Receiver(), {"--rate", "115200"}, rs, rr, summary,
                          kBound, [&](int, int) {
                            struct stat st {};
                            if (filled || stat((disk.path + "/FILL.BIN").c_str(), &st) != 0 ||
                                st.st_size < 20000)
                              return;
                            WriteFile(disk.path + "/OTHER", std::string(200000, 'x'));
                            filled = true;
                          });
  ASSERT_TRUE(filled) << summary;
  faults::Verdict v = faults::CheckRun(batch, rs, rr);
  EXPECT_TRUE(v.ok) << v.why << summary;
  EXPECT_EQ(rr.exit_code, 1) << summary;
  EXPECT_EQ(rs.exit_code, 1) << summary;
  unlink((disk.path + "/OTHER").c_str());
  RunPair(batch.Sender(), batch.Receiver(), rs, rr, kBound);
  faults::Verdict resumed = faults::CheckResumed(batch, rs, rr, false);
  EXPECT_TRUE(resumed.ok) << resumed.why;
  EXPECT_EQ(faults::CountLines(batch.ReceiveLog(), "V "), 1) << batch.ReceiveLog();
}

// Nowhere to put the file: the receiver refuses it, the sender is told, and
// nothing appears anywhere.
TEST(FaultMatrix, ADownloadDirectoryThatIsReadOnlyOrMissing) {
  struct Case {
    const char* name;
    bool read_only;
  } cases[] = {{"read-only", true}, {"missing", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch batch;
    batch.Add("NOWHERE.BIN", RandomBytes(5000, 62));
    std::unique_ptr<SmallDisk> disk;
    batch.download = batch.inbox.path + "/target";
    if (c.read_only) {
      if (geteuid() == 0) {
        disk = std::make_unique<SmallDisk>(batch.download, "size=256k,ro");
        if (!disk->mounted) GTEST_SKIP() << "root, and no read-only tmpfs";
      } else {
        mkdir(batch.download.c_str(), 0555);
      }
    }
    Result rs, rr;
    RunPair(batch.Sender(), batch.Receiver(), rs, rr, kBound);
    faults::Verdict v = faults::CheckRun(batch, rs, rr);
    EXPECT_TRUE(v.ok) << v.why;
    EXPECT_EQ(rr.exit_code, 1);
    EXPECT_EQ(rs.exit_code, 1);
    EXPECT_FALSE(FileExistsAt(batch.download + "/NOWHERE.BIN"));
    EXPECT_FALSE(FileExistsAt(batch.inbox.path + "/NOWHERE.BIN"));
    EXPECT_EQ(batch.ReceiveLog(), "");
  }
}
