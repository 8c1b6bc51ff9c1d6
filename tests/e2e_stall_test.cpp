// Stalls and rewinds behind buffered paths: relays with the kernel's own
// socket buffers hold hundreds of kilobytes when they stop reading, and a
// receiver that asks for its position again meets all of it before the
// sender hears the request. Real tarvex programs, and scripted peers that
// keep to the described protocol to the letter (tools/strict_peer), end to
// end over TCP: every case ends with both sides at 0 and the file whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/fault_rule.h"
#include "support/relay_path.h"

using namespace e2e;
using faults::Batch;

namespace {

using Clock = std::chrono::steady_clock;

enum class Who { Tarvex, Strict };

struct StallCase {
  std::string name;
  long rate = 115200;
  size_t size = 480000;
  int relays = 1;       // in series; the one nearest the receiver stalls
  int stall = 15;       // seconds it stops reading from the sender's side
  bool socat = false;   // socat as the one relay instead, stopped by SIGSTOP
  Who sender = Who::Tarvex, receiver = Who::Tarvex;
  bool default_run = false;  // in scripts/test; the others in bench/faults/run
};

constexpr size_t kSocatStopAt = 32 << 20;  // bytes received before socat is stopped
constexpr long kLeastInFlight = 256 << 10;  // what the scripted sender must have had out

std::string Bytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = gen();
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

long SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string Line(const e2e::Result& r) {
  const size_t at = r.stderr_text.rfind("strict_peer: ");
  return at == std::string::npos ? "" : r.stderr_text.substr(at);
}

// Both ends at 0, nothing killed, the file whole; a scripted end says "ok".
void ExpectWhole(const Batch& batch, const relay::Run& run, Who sender, Who receiver,
                 const std::string& context) {
  faults::Case tally;
  tally.Ended(run.a);
  tally.Ended(run.b);
  EXPECT_FALSE(run.a.timed_out || run.b.timed_out) << context;
  EXPECT_EQ(run.a.exit_code, 0) << context << batch.SendLog() << run.a.screen << run.a.stderr_text;
  EXPECT_EQ(run.b.exit_code, 0) << context << batch.ReceiveLog() << run.b.screen << run.b.stderr_text;
  if (receiver == Who::Tarvex) {
    batch.ExpectAllArrived();
  } else {
    EXPECT_TRUE(batch.Received("DATA.BIN") == batch.files[0].second)
        << "DATA.BIN differs: " << batch.Received("DATA.BIN").size() << " bytes";
  }
  if (sender == Who::Strict) {
    EXPECT_GE(std::atol(relay::Field(Line(run.a), "most_in_flight").c_str()), kLeastInFlight)
        << "the scripted sender had less in flight than the case asks for: " << Line(run.a);
  }
  if (batch.AllWhole()) tally.Verified();
}

void RunStall(const StallCase& c) {
  if (c.socat && !relay::HaveSocat()) {
    GTEST_SKIP() << "socat is not installed (.ci/run installs it)";
  }
  Batch batch;
  batch.Add("DATA.BIN", Bytes(c.size, static_cast<unsigned>(c.size + c.stall)));
  const std::string rate = std::to_string(c.rate);
  TempDir scratch("tarvex_stall");
  const std::string tap = scratch.path + "/tap";

  relay::End a, b;
  a.program = batch.Sender({"*.*"}, rate);
  b.program = batch.Receiver(rate);
  if (c.sender == Who::Strict) {
    a.peer = {relay::StrictPeer(), "--rate", rate, "send", batch.outbox.path + "/DATA.BIN"};
  }
  if (c.receiver == Who::Strict) b.peer = {relay::StrictPeer(), "--rate", rate, "receive", batch.download};

  std::vector<relay::Hop> hops;
  if (c.socat) {
    hops.push_back({{}, true});
  } else {
    for (int i = 0; i < c.relays; ++i) hops.push_back({{"--kernel-buffers"}, false});
    hops.back().linesim.insert(hops.back().linesim.end(),
                               {"--stall-ab", std::to_string(c.size * 3 / 10) + ":" + std::to_string(c.stall),
                                "--tap", tap});
  }

  // socat is stopped once the receiver holds kSocatStopAt bytes.
  const std::string partial = batch.download + "/DATA.BIN";
  Clock::time_point stopped_at{};
  bool stopped = false, continued = false;
  auto watch = [&](relay::Run& run) {
    if (run.socat_pids.empty() || continued) return;
    if (!stopped && SizeOf(partial) >= static_cast<long>(kSocatStopAt)) {
      kill(run.socat_pids[0], SIGSTOP);
      stopped = true;
      stopped_at = Clock::now();
    } else if (stopped && Clock::now() - stopped_at >= std::chrono::seconds(c.stall)) {
      kill(run.socat_pids[0], SIGCONT);
      continued = true;
    }
  };
  // The line's time, the stall, the protocol's pauses and a rewind or two.
  const int bound = c.stall + static_cast<int>(c.size >> 20) / 2 + 90;
  relay::Run run;
  relay::RunPath(a, b, hops, bound, run, watch);
  if (c.socat) {
    EXPECT_TRUE(stopped && continued) << "socat was not stopped and continued mid-file";
  }

  std::string context;
  for (const std::string& s : run.summaries) context += s;
  context += run.taps + Line(run.a) + Line(run.b);
  std::fprintf(stderr, "%s: %s", c.name.c_str(), context.c_str());
  ExpectWhole(batch, run, c.sender, c.receiver, context);
}

std::vector<StallCase> StallCases() {
  std::vector<StallCase> cases;
  StallCase base;
  base.name = "Relay15s_115200";
  base.default_run = true;
  cases.push_back(base);
  if (!faults::LongMatrix()) return cases;
  for (long rate : {115200L, 38400L}) {
    for (int relays : {1, 2}) {
      for (int stall : {15, 45}) {
        StallCase c;
        c.rate = rate;
        c.relays = relays;
        c.stall = stall;
        c.name = std::string(relays == 1 ? "Relay" : "TwoRelays") + std::to_string(stall) + "s_" +
                 std::to_string(rate);
        if (c.name != base.name) cases.push_back(c);
      }
    }
  }
  StallCase socat;
  socat.name = "Socat15s_256MiB";
  socat.socat = true;
  socat.size = 256u << 20;
  cases.push_back(socat);
  StallCase strict_receiver;
  strict_receiver.name = "StrictReceiver15s";
  strict_receiver.receiver = Who::Strict;
  cases.push_back(strict_receiver);
  StallCase strict_sender;
  strict_sender.name = "StrictSender30s";
  strict_sender.sender = Who::Strict;
  strict_sender.stall = 30;
  cases.push_back(strict_sender);
  return cases;
}

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class Stall : public ::testing::TestWithParam<StallCase> {};

}  // namespace

TEST_P(Stall, BothEndWithZeroAndTheFileIsWhole) { RunStall(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Path, Stall, ::testing::ValuesIn(StallCases()),
                         [](const ::testing::TestParamInfo<StallCase>& i) { return i.param.name; });

// ---- rare damage on an unpaced path: every bad subpacket is a rewind
// behind all that the path holds

namespace {

constexpr size_t kNoiseSize = 8 << 20;

struct NoiseCase {
  std::string name;
  bool socket_pair;  // else TCP ends through the simulator
  std::vector<std::string> damage;
};

std::vector<NoiseCase> NoiseCases() {
  std::vector<NoiseCase> cases;
  if (!faults::LongMatrix()) return cases;
  for (bool pair : {false, true}) {
    const std::string ends = pair ? "SocketPair" : "Tcp";
    for (int seed = 1; seed <= 3; ++seed) {
      cases.push_back({ends + "_Flips5e7_Seed" + std::to_string(seed), pair,
                       {"--flip", "5e-7", "--seed", std::to_string(seed)}});
    }
    cases.push_back({ends + "_OneBadSubpacket", pair, {"--flip-at-ab", std::to_string(kNoiseSize / 2)}});
  }
  return cases;
}

void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.name; }

class Noise : public ::testing::TestWithParam<NoiseCase> {};

}  // namespace

TEST_P(Noise, BothEndWithZeroAndTheFileIsWhole) {
  const NoiseCase& c = GetParam();
  Batch batch;
  batch.Add("DATA.BIN", Bytes(kNoiseSize, 7));
  std::vector<std::string> options = {"--kernel-buffers"};
  options.insert(options.end(), c.damage.begin(), c.damage.end());
  relay::Run run;
  std::string summary;
  if (c.socket_pair) {
    RunPairSimulated(batch.Sender(), batch.Receiver(), options, run.a, run.b, summary, 180);
  } else {
    relay::End a, b;
    a.program = batch.Sender();
    b.program = batch.Receiver();
    relay::RunPath(a, b, {{options, false}}, 180, run);
    summary = run.summaries.empty() ? "" : run.summaries[0];
  }
  std::fprintf(stderr, "%s: %s", c.name.c_str(), summary.c_str());
  // A case whose damage missed the data proves nothing.
  EXPECT_GE(std::atol(relay::Field(summary, "flips").c_str()), 1) << summary;
  ExpectWhole(batch, run, Who::Tarvex, Who::Tarvex, summary);
}
INSTANTIATE_TEST_SUITE_P(Unpaced, Noise, ::testing::ValuesIn(NoiseCases()),
                         [](const ::testing::TestParamInfo<NoiseCase>& i) { return i.param.name; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Noise);
