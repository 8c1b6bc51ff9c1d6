// Two real tarvex programs on tcp: lines to the line simulator, which
// listens on both ends: a slow serial line behind terminal servers, whose
// TCP path drains in bursts. Every rate works, clean and noisy; a relay
// that stops reading, or a receiver paused with SIGSTOP, is waited out;
// only a far end that takes nothing for the stall bound ends the run, as a
// lost carrier, and the file stays resumable. No run drops a byte and goes
// on: a file reported received is the sender's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/fault_rule.h"

using namespace e2e;
using faults::Batch;

namespace {

using Clock = std::chrono::steady_clock;

void Explain(const Result& r, const char* who) {
  std::fprintf(stderr, "--- %s exit %d%s\n%s\n", who, r.exit_code, r.timed_out ? " (timed out)" : "",
               r.screen.c_str());
}

long SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// A file of a size that takes the line about `seconds`, and a small one.
void AddSample(Batch& batch, long rate, double seconds, unsigned seed) {
  batch.Add("DATA.BIN", RandomBytes(static_cast<size_t>(rate / 10.0 * seconds), seed));
  batch.Add("A.TXT", "sent last\r\n");
}

// The whole batch arrives and both programs end with 0.
void ExpectClean(const Batch& batch, const Result& rs, const Result& rr, const std::string& summary) {
  faults::Case tally(false);
  tally.Ended(rs);
  tally.Ended(rr);
  EXPECT_EQ(rs.exit_code, 0) << summary << batch.SendLog();
  EXPECT_EQ(rr.exit_code, 0) << summary << batch.ReceiveLog();
  EXPECT_FALSE(rs.timed_out || rr.timed_out) << summary;
  batch.ExpectAllArrived();
  if (batch.AllWhole()) tally.Verified(static_cast<int>(batch.files.size()));
  if (rs.exit_code != 0 || rr.exit_code != 0) {
    Explain(rs, "sender");
    Explain(rr, "receiver");
  }
}

struct RateCase {
  std::string name;
  long rate;
  std::string flips;  // "" for a clean line
  unsigned seed;
};

void RunRate(const RateCase& c, double seconds) {
  Batch batch;
  AddSample(batch, c.rate, seconds, c.seed);
  const std::string rate = std::to_string(c.rate);
  std::vector<std::string> options = {"--rate", rate, "--seed", std::to_string(c.seed)};
  if (!c.flips.empty()) options.insert(options.end(), {"--flip", c.flips});
  // The line's time, the protocol's pauses and one resend or so.
  const int bound = static_cast<int>(seconds * 3) + 60;
  Result rs, rr;
  std::string summary;
  RunPairOverTcp(batch.Sender({"*.*"}, rate), batch.Receiver(rate), options, rs, rr, summary, bound);
  ExpectClean(batch, rs, rr, summary);
}

}  // namespace

// At 2400 bit/s the far end's 4 KiB window holds some 17 s of the line:
// a sender that filled it would meet a shut window for seconds, and a
// receiver hunting for a header after an error would wade through it.
TEST(TcpPath, SlowLinesBehindTcpCarryEveryByte) {
  RunRate({"2400 clean", 2400, "", 1}, 12);
  RunRate({"4800 flips 1e-4", 4800, "1e-4", 3}, 12);
}

namespace {

std::vector<RateCase> LongRateCases() {
  std::vector<RateCase> cases;
  if (!faults::LongMatrix()) return cases;
  for (long rate : {300L, 1200L, 2400L, 4800L, 9600L}) {
    for (const char* flips : {"", "1e-5"}) {
      for (unsigned seed = 1; seed <= (*flips ? 2u : 1u); ++seed) {
        RateCase c;
        c.name = std::to_string(rate) + (*flips ? "_flips_1e_5_seed" + std::to_string(seed) : "_clean");
        c.rate = rate;
        c.flips = flips;
        c.seed = seed;
        cases.push_back(c);
      }
    }
  }
  return cases;
}

class LongTcpRates : public ::testing::TestWithParam<RateCase> {};

}  // namespace

// 60 s of line at each rate (300 bit/s: 30 s), within the test's 300 s.
TEST_P(LongTcpRates, EveryFileArrives) {
  RunRate(GetParam(), GetParam().rate == 300 ? 30 : 60);
}
INSTANTIATE_TEST_SUITE_P(Long, LongTcpRates, ::testing::ValuesIn(LongRateCases()),
                         [](const ::testing::TestParamInfo<RateCase>& i) { return i.param.name; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LongTcpRates);

// ---- stalls: a relay that stops reading, a receiver that is paused

namespace {

constexpr long kStallRate = 115200;
constexpr size_t kStallSize = 120000;  // some 10 s of line
constexpr long kStallAt = 40000;       // bytes towards the receiver before it

// A stall the sender waits out: both end with 0, the batch whole.
void RunRelayStall(int seconds) {
  Batch batch;
  batch.Add("DATA.BIN", RandomBytes(kStallSize, static_cast<unsigned>(seconds)));
  batch.Add("A.TXT", "sent last\r\n");
  const std::string rate = std::to_string(kStallRate);
  Result rs, rr;
  std::string summary;
  RunPairOverTcp(batch.Sender({"*.*"}, rate), batch.Receiver(rate),
                 {"--rate", rate, "--stall-ab", std::to_string(kStallAt) + ":" + std::to_string(seconds)},
                 rs, rr, summary, seconds + 90);
  ExpectClean(batch, rs, rr, summary);
}

}  // namespace

TEST(TcpPath, ARelayThatStopsReadingFor15sIsWaitedOut) { RunRelayStall(15); }

TEST(TcpPath, ARelayThatStopsReadingFor45sIsWaitedOut) {
  if (!faults::LongMatrix()) GTEST_SKIP() << "long matrix only (bench/faults/run)";
  RunRelayStall(45);
}

// Past the stall bound (60 s) the sender counts the far end as gone: a lost
// carrier, error level 1, an "E" line; the receiver, hearing nothing, fails
// too. Nothing was dropped: what arrived is a first part of the file, and a
// later run resumes it to the whole.
TEST(TcpPath, ARelayThatStopsReadingFor90sEndsBothAndTheFileResumes) {
  if (!faults::LongMatrix()) GTEST_SKIP() << "long matrix only (bench/faults/run)";
  faults::Case tally;
  Batch batch;
  batch.Add("DATA.BIN", RandomBytes(kStallSize, 90));
  const std::string rate = std::to_string(kStallRate);
  Result rs, rr;
  std::string summary;
  const auto start = Clock::now();
  RunPairOverTcp(batch.Sender({"*.*"}, rate), batch.Receiver(rate),
                 {"--rate", rate, "--stall-ab", std::to_string(kStallAt) + ":90"}, rs, rr, summary, 200);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  tally.Ended(rs);
  tally.Ended(rr);
  EXPECT_EQ(rs.exit_code, 1) << summary << batch.SendLog();
  EXPECT_EQ(rr.exit_code, 1) << summary << batch.ReceiveLog();
  EXPECT_FALSE(rs.timed_out || rr.timed_out) << summary;
  EXPECT_LT(seconds, 180.0);
  EXPECT_EQ(faults::CountLines(batch.SendLog(), "E "), 1) << batch.SendLog();
  faults::Verdict v = faults::CheckRun(batch, rs, rr);
  tally.Add(v.tally);
  EXPECT_TRUE(v.ok) << v.why << summary;
  ASSERT_FALSE(batch.AllWhole());
  RunPair(batch.Sender(), batch.Receiver(), rs, rr, 60);
  faults::Verdict resumed = faults::CheckResumed(batch, rs, rr, false);
  tally.Add(resumed.tally);
  EXPECT_TRUE(resumed.ok) << resumed.why << batch.ReceiveLog() << batch.SendLog();
}

// Ctrl-Z on the receiving program, then fg after 30 s: the sender waits.
TEST(TcpPath, AReceiverPausedFor30sIsWaitedOut) {
  if (!faults::LongMatrix()) GTEST_SKIP() << "long matrix only (bench/faults/run)";
  Batch batch;
  batch.Add("DATA.BIN", RandomBytes(kStallSize, 30));
  batch.Add("A.TXT", "sent last\r\n");
  const std::string rate = std::to_string(kStallRate);
  const std::string partial = batch.download + "/DATA.BIN";
  bool stopped = false, continued = false;
  Clock::time_point stopped_at;
  Result rs, rr;
  std::string summary;
  RunPairOverTcp(batch.Sender({"*.*"}, rate), batch.Receiver(rate), {"--rate", rate}, rs, rr,
                 summary, 150, [&](int /*sender*/, int receiver) {
                   if (receiver <= 0) return;
                   if (!stopped && SizeOf(partial) >= kStallAt) {
                     kill(receiver, SIGSTOP);
                     stopped = true;
                     stopped_at = Clock::now();
                   } else if (stopped && !continued && Clock::now() - stopped_at >= std::chrono::seconds(30)) {
                     kill(receiver, SIGCONT);
                     continued = true;
                   }
                 });
  EXPECT_TRUE(stopped && continued);
  ExpectClean(batch, rs, rr, summary);
}
