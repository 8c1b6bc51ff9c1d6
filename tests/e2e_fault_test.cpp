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
#include <random>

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
// must finish the batch: one case of the matrix.
void RunAndResume(Batch& batch, const std::vector<std::string>& options, int bound = kBound) {
  faults::Case tally;
  Result rs, rr;
  std::string summary;
  RunPairSimulated(batch.Sender(), batch.Receiver(), options, rs, rr, summary, bound);
  faults::Verdict v = faults::CheckRun(batch, rs, rr);
  tally.Add(v.tally);
  EXPECT_TRUE(v.ok) << v.why << summary << "\n" << batch.ReceiveLog() << batch.SendLog();
  if (!v.ok) {
    Explain(rs, "sender");
    Explain(rr, "receiver");
  }
  if (batch.AllWhole()) return;
  bool last_was_whole = batch.Whole(faults::LastSent(batch));
  RunPair(batch.Sender(), batch.Receiver(), rs, rr, bound);
  faults::Verdict resumed = faults::CheckResumed(batch, rs, rr, last_was_whole);
  tally.Add(resumed.tally);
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
                {"drops 1e-4", {"--drop-ab", "1e-4", "--seed", "5"}},
                {"bursts", {"--burst-ab", "2e-4", "--burst-length", "24", "--seed", "6"}}},
               16000);
}

TEST(FaultMatrix, BitErrorsDropsAndBurstsTowardsTheSender) {
  RunLineCases({{"flips 1e-2", {"--flip-ba", "1e-2", "--seed", "7"}},
                {"bursts", {"--burst-ba", "1e-2", "--burst-length", "8", "--seed", "9"}}},
               20000);
}

// ---- the long matrix (bench/faults/run): every rate of bit errors, drops
// and bursts, each way and both, with several seeds, over a megabyte on a
// line of 1 Mbit/s.

namespace {

struct NoiseCase {
  std::string name;
  std::vector<std::string> options;
};

std::vector<NoiseCase> LongNoiseCases() {
  std::vector<NoiseCase> cases;
  if (!faults::LongMatrix()) return cases;
  struct Kind {
    const char* name;
    const char* option;
    std::vector<const char*> rates;
    const char* extra;
  } kinds[] = {{"flips", "--flip", {"1e-6", "1e-5", "1e-4"}, nullptr},
               {"drops", "--drop", {"1e-5", "1e-4"}, nullptr},
               {"bursts", "--burst", {"1e-5", "1e-4"}, "64"}};
  for (const Kind& k : kinds) {
    for (const char* way : {"-ab", "-ba", ""}) {
      for (const char* rate : k.rates) {
        for (int seed = 1; seed <= 3; ++seed) {
          NoiseCase c;
          c.name = std::string(k.name) + "_" + (*way ? way + 1 : "both") + "_" + rate + "_seed" + std::to_string(seed);
          for (char& ch : c.name) {
            if (ch == '-' || ch == '.') ch = '_';
          }
          c.options = {"--rate", "1000000", std::string(k.option) + way, rate, "--seed", std::to_string(seed)};
          if (k.extra) c.options.insert(c.options.end(), {"--burst-length", k.extra});
          cases.push_back(c);
        }
      }
    }
  }
  return cases;
}

class LongNoise : public ::testing::TestWithParam<NoiseCase> {};

}  // namespace

TEST_P(LongNoise, EveryFileIsWholeOrResumed) {
  Batch batch;
  AddSample(batch, 1 << 20, 77);
  RunAndResume(batch, GetParam().options, 240);
}

INSTANTIATE_TEST_SUITE_P(Matrix, LongNoise, ::testing::ValuesIn(LongNoiseCases()),
                         [](const ::testing::TestParamInfo<NoiseCase>& i) { return i.param.name; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LongNoise);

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
      {"mid-file", "--cut-ab", t.ab / 2},
      {"in EOF", "--cut-ab", t.ab - 18},
      {"in the confirmation of EOF", "--cut-ba", t.ba - 29},
      {"in the receiver's FIN", "--cut-ba", t.ba - 5},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.phase);
    Batch batch;
    batch.Add("CUT.BIN", RandomBytes(kCutSize, 40));
    RunAndResume(batch, {"--rate", "115200", c.option, std::to_string(c.at)});
  }
}

// The long matrix: cuts at seeded random points of either direction.
namespace {

std::vector<int> LongCutSeeds() {
  std::vector<int> seeds;
  if (faults::LongMatrix()) {
    for (int seed = 1; seed <= 40; ++seed) seeds.push_back(seed);
  }
  return seeds;
}

class LongCut : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(LongCut, AtARandomPointIsResumedByTheNextRun) {
  static Totals t = CleanTotals();
  std::mt19937 rng(static_cast<unsigned>(GetParam()));
  bool towards_receiver = GetParam() % 2 == 1;
  long total = towards_receiver ? t.ab : t.ba;
  // The first seeds take the points the suite leaves out; the rest are random.
  long at = GetParam() == 1 ? 10 : GetParam() == 2 ? t.ab - 4 : GetParam() == 4 ? 50 : 0;
  if (GetParam() == 2) towards_receiver = true;
  if (at == 0) at = 1 + static_cast<long>(rng() % static_cast<unsigned>(total));
  SCOPED_TRACE((towards_receiver ? "--cut-ab " : "--cut-ba ") + std::to_string(at));
  Batch batch;
  batch.Add("CUT.BIN", RandomBytes(kCutSize, 40));
  RunAndResume(batch, {"--rate", "115200", towards_receiver ? "--cut-ab" : "--cut-ba", std::to_string(at)});
}

INSTANTIATE_TEST_SUITE_P(Matrix, LongCut, ::testing::ValuesIn(LongCutSeeds()));
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LongCut);

namespace {

// What the receiver wrote to a slow disk: strace holds every write to the
// file for hold_ms (400 ms: at most 10 KB/s in 4 KB blocks, slower than the
// line). A pipe in the file's place no longer serves: the receiver writes
// only regular files.
std::string ThroughASlowDisk(Batch& batch, const std::string& name, Result& rs, Result& rr,
                             std::string& summary, int hold_ms) {
  const std::string path = batch.inbox.path + "/" + name;
  Program receiver = batch.Receiver();
  receiver.wrapper = {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-P", path,
                      "-e", "trace=write", "-e",
                      "inject=write:delay_exit=" + std::to_string(hold_ms * 1000)};
  // Retries through a tiny ring take their time on a loaded machine.
  RunPairSimulated(batch.Sender(), receiver, {"--rate", "115200"}, rs, rr, summary, 2 * kBound);
  return ReadFile(path);
}

// What reaches a slow disk is the file or a first part of it, and the exit
// codes say which; with clean set, the whole file without a single retry.
void SlowDiskCase(const std::vector<std::string>& config, unsigned seed, bool clean, size_t size = 40000,
                  int hold_ms = 400) {
  faults::Case tally;
  Batch batch(config);
  std::string content = RandomBytes(size, seed);
  batch.Add("FLOW.BIN", content);
  Result rs, rr;
  std::string summary;
  std::string written = ThroughASlowDisk(batch, "FLOW.BIN", rs, rr, summary, hold_ms);
  // Over the simulator both results carry the one stderr and time-out.
  Result receiver_exit = rr;
  receiver_exit.stderr_text.clear();
  receiver_exit.timed_out = false;
  tally.Ended(rs);
  tally.Ended(receiver_exit);
  EXPECT_FALSE(rs.timed_out || rr.timed_out);
  EXPECT_FALSE(HasCrashReport(rs.stderr_text)) << rs.stderr_text;
  ASSERT_LE(written.size(), content.size());
  bool prefix = content.compare(0, written.size(), written) == 0;
  EXPECT_TRUE(prefix) << "what was written is no prefix";
  if (!prefix) tally.Lost();
  if (written == content) {
    tally.Verified();
    EXPECT_EQ(rr.exit_code, 0) << summary;
  } else {
    EXPECT_EQ(rr.exit_code, 1) << summary;
    EXPECT_EQ(rs.exit_code, 1) << summary;
  }
  if (clean) {
    EXPECT_TRUE(written == content) << written.size() << " bytes written";
    EXPECT_EQ(rs.exit_code, 0) << summary;
    EXPECT_EQ(faults::CountLines(batch.ReceiveLog(), "R "), 1) << batch.ReceiveLog();
  }
}

}  // namespace

// The receiver holds the sender off with RTS while each block goes to a
// slow disk: with the usual ring nothing is even retried.
TEST(FaultMatrix, ASlowDiskHoldsTheSenderOff) { SlowDiskCase({"TBDSK=0"}, 50, true); }

// A ring of 40 bytes (RBUFF=10) has 4 bytes above its mark, fewer than the
// UART hands over at once, so bytes that waited behind RTS overflow it and
// are asked for again. However often, what reaches the disk is the file or
// a first part of it, and the exit codes say which. (The disk is held 100 ms
// a write: the retries shrink the blocks, and each costs a write.)
TEST(FaultMatrix, ATinyRingAndASlowDiskLoseNothing) {
  SlowDiskCase({"RBUFF=10", "TBDSK=0"}, 51, false, 20000, 100);
}

// The long matrix: both rings with more seeds, the disk buffer on, and a
// receiver whose process keeps stopping (a loaded machine).
namespace {

std::vector<int> LongFlowSeeds() {
  std::vector<int> seeds;
  if (faults::LongMatrix()) {
    for (int seed = 1; seed <= 4; ++seed) seeds.push_back(seed);
  }
  return seeds;
}

class LongFlow : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(LongFlow, SlowDisks) {
  unsigned seed = static_cast<unsigned>(GetParam());
  SlowDiskCase({"TBDSK=0"}, 100 + seed, true);
  SlowDiskCase({"TBDSK=1"}, 200 + seed, false);
  SlowDiskCase({"RBUFF=10", "TBDSK=0"}, 300 + seed, false);
}

TEST_P(LongFlow, AReceiverThatKeepsStopping) {
  faults::Case tally;
  Batch batch;
  AddSample(batch, 200000, 400 + static_cast<unsigned>(GetParam()));
  Result rs, rr;
  std::string summary;
  auto next = std::chrono::steady_clock::now();
  bool stopped = false;
  RunPairSimulatedWatched(batch.Sender(), batch.Receiver(), {"--rate", "115200"}, rs, rr, summary, 120,
                          [&](int, int receiver) {
                            if (receiver == 0 || std::chrono::steady_clock::now() < next) return;
                            kill(receiver, stopped ? SIGCONT : SIGSTOP);
                            stopped = !stopped;
                            next = std::chrono::steady_clock::now() +
                                   std::chrono::milliseconds(stopped ? 20 * GetParam() : 200);
                          });
  faults::Verdict v = faults::CheckRun(batch, rs, rr);
  tally.Add(v.tally);
  EXPECT_TRUE(v.ok) << v.why << summary;
}

INSTANTIATE_TEST_SUITE_P(Matrix, LongFlow, ::testing::ValuesIn(LongFlowSeeds()));
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LongFlow);

namespace {

// prlimit sets the limit and runs the program with SIGXFSZ as it found it:
// the program itself must take a write past the limit as a full disk.
std::vector<std::string> FileSizeLimit(long bytes) {
  return {"/usr/bin/prlimit", "--fsize=" + std::to_string(bytes)};
}

// The limit reached, the write fails as on a full disk: the receiver gives
// up the batch and tells the sender; with room again the next run resumes.
void DiskFullCase(long limit, const std::vector<std::string>& config = {}) {
  faults::Case tally;
  Batch batch(config);
  std::string content = RandomBytes(60000, 60);
  batch.Add("FULL.BIN", content);
  Program receiver = batch.Receiver();
  receiver.wrapper = FileSizeLimit(limit);
  Result rs, rr;
  RunPair(batch.Sender(), receiver, rs, rr, kBound);
  faults::Verdict v = faults::CheckRun(batch, rs, rr);
  tally.Add(v.tally);
  EXPECT_TRUE(v.ok) << v.why;
  EXPECT_EQ(rr.exit_code, 1);
  EXPECT_EQ(rs.exit_code, 1);
  std::string part = batch.Received("FULL.BIN");
  EXPECT_LE(part.size(), static_cast<size_t>(limit));
  RunPair(batch.Sender(), batch.Receiver(), rs, rr, kBound);
  faults::Verdict resumed = faults::CheckResumed(batch, rs, rr, false);
  tally.Add(resumed.tally);
  EXPECT_TRUE(resumed.ok) << resumed.why;
}

std::vector<long> LongLimits() {
  if (!faults::LongMatrix()) return {};
  return {1, 4095, 4096, 4097, 8192, 59999};
}

class LongDiskFull : public ::testing::TestWithParam<long> {};

}  // namespace

TEST(FaultMatrix, TheReceiversDiskFillsMidFile) {
  if (!FileExistsAt("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  DiskFullCase(25000);
}

TEST_P(LongDiskFull, AtEveryLimit) {
  if (!FileExistsAt("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  DiskFullCase(GetParam());
  DiskFullCase(GetParam(), {"TBDSK=1"});
}

INSTANTIATE_TEST_SUITE_P(Matrix, LongDiskFull, ::testing::ValuesIn(LongLimits()));
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LongDiskFull);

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
  faults::Case tally;
  faults::Verdict v = faults::CheckRun(batch, rs, rr);
  tally.Add(v.tally);
  EXPECT_TRUE(v.ok) << v.why << summary;
  EXPECT_EQ(rr.exit_code, 1) << summary;
  EXPECT_EQ(rs.exit_code, 1) << summary;
  unlink((disk.path + "/OTHER").c_str());
  RunPair(batch.Sender(), batch.Receiver(), rs, rr, kBound);
  faults::Verdict resumed = faults::CheckResumed(batch, rs, rr, false);
  tally.Add(resumed.tally);
  EXPECT_TRUE(resumed.ok) << resumed.why;
  EXPECT_EQ(faults::CountLines(batch.ReceiveLog(), "V "), 1) << batch.ReceiveLog();
}

// Nowhere to put the file: the receiver refuses it, the sender is told, and
// nothing appears anywhere.
TEST(FaultMatrix, ADownloadDirectoryThatIsReadOnlyOrMissing) {
  struct Where {
    const char* name;
    bool read_only;
  } cases[] = {{"read-only", true}, {"missing", false}};
  for (const Where& c : cases) {
    SCOPED_TRACE(c.name);
    faults::Case tally;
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
    tally.Add(v.tally);
    EXPECT_TRUE(v.ok) << v.why;
    EXPECT_EQ(rr.exit_code, 1);
    EXPECT_EQ(rs.exit_code, 1);
    EXPECT_FALSE(FileExistsAt(batch.download + "/NOWHERE.BIN"));
    EXPECT_FALSE(FileExistsAt(batch.inbox.path + "/NOWHERE.BIN"));
    EXPECT_EQ(batch.ReceiveLog(), "");
  }
}
