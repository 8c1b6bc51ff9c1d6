// The null-modem line simulator, run as the tool it is: pacing, seeded
// flips and drops, cuts, time-outs, commands and listening endpoints.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/line_drive.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Linesim() { return e2e::BinaryDir() + "/linesim"; }

struct SimRun {
  pid_t pid = -1;
  int out = -1;  // its stdout
};

// Starts linesim with args; the descriptors in keep are handed over at
// their own numbers.
SimRun Start(const std::vector<std::string>& args, const std::vector<int>& keep = {},
             bool quiet = false) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  SimRun r;
  r.pid = fork();
  if (r.pid == 0) {
    for (int fd : keep) fcntl(fd, F_SETFD, 0);
    dup2(out[1], 1);
    if (quiet) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
    }
    std::vector<std::string> all = {Linesim()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  r.out = out[0];
  return r;
}

int Finish(SimRun& r, int timeout_ms = 10000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (waitpid(r.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(r.pid, SIGKILL);
      waitpid(r.pid, &status, 0);
      ADD_FAILURE() << "linesim did not end";
      break;
    }
    usleep(2000);
  }
  close(r.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A socket pair: the test's end and the one handed to linesim.
struct Pair {
  int ours = -1, theirs = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      ours = sv[0];
      theirs = sv[1];
      fcntl(ours, F_SETFL, O_NONBLOCK);
    }
  }
  ~Pair() {
    if (ours >= 0) close(ours);
    if (theirs >= 0) close(theirs);
  }
  std::string Word() const { return "fd:" + std::to_string(theirs); }
  void Handed() {
    close(theirs);
    theirs = -1;
  }
  void HangUp() {
    close(ours);
    ours = -1;
  }
};

class LinesimTest : public ::testing::Test {
 protected:
  std::string SummaryPath() const { return dir_.path + "/summary"; }
  std::string Summary() const { return e2e::ReadFile(SummaryPath()); }
  // Runs linesim between a and b with options; data goes a to b, and the
  // test hangs a up once it is sent. Returns what b got.
  std::string OneWay(std::vector<std::string> options, const std::string& data, int* rc) {
    Pair a, b;
    options.push_back("--summary");
    options.push_back(SummaryPath());
    options.push_back(a.Word());
    options.push_back(b.Word());
    SimRun r = Start(options, {a.theirs, b.theirs});
    a.Handed();
    b.Handed();
    std::string got;
    size_t sent = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      pollfd p[2] = {{b.ours, POLLIN, 0}, {a.ours, POLLOUT, 0}};
      poll(p, a.ours >= 0 ? 2 : 1, 5);
      if (a.ours >= 0 && (p[1].revents & POLLOUT)) {
        const ssize_t n = write(a.ours, data.data() + sent, std::min<size_t>(65536, data.size() - sent));
        if (n > 0) sent += static_cast<size_t>(n);
        if (sent == data.size()) a.HangUp();
      }
      char buffer[65536];
      const ssize_t n = read(b.ours, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
      if (n == 0) break;  // linesim brought the line down after a hung up
    }
    *rc = Finish(r);
    return got;
  }
  e2e::TempDir dir_{"linesim_test"};
};

long Field(const std::string& summary, const std::string& key) {
  const size_t at = summary.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  return std::atol(summary.c_str() + at + key.size() + 2);
}

TEST_F(LinesimTest, PacesEachDirectionAtTheBitRate) {
  Pair a, b;
  SimRun r = Start({"--rate", "9600", "--summary", SummaryPath(), a.Word(), b.Word()},
                {a.theirs, b.theirs});
  a.Handed();
  b.Handed();
  const size_t n = 480;  // half a second at 960 bytes a second
  const std::string up = line_test::Pattern(n, 1), down = line_test::Pattern(n, 2);
  ASSERT_TRUE(line_test::WriteFd(a.ours, up, 1000));
  ASSERT_TRUE(line_test::WriteFd(b.ours, down, 1000));
  std::string got_up, got_down;
  Clock::time_point first[2], last[2];
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while ((got_up.size() < n || got_down.size() < n) && Clock::now() < deadline) {
    pollfd p[2] = {{b.ours, POLLIN, 0}, {a.ours, POLLIN, 0}};
    poll(p, 2, 5);
    std::string* got[2] = {&got_up, &got_down};
    for (int i = 0; i < 2; ++i) {
      char buffer[512];
      const ssize_t k = read(p[i].fd, buffer, sizeof buffer);
      if (k <= 0) continue;
      if (got[i]->empty()) first[i] = Clock::now();
      got[i]->append(buffer, static_cast<size_t>(k));
      last[i] = Clock::now();
    }
  }
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
  const double expected = (n - 1) * 10.0 / 9600;
  for (int i = 0; i < 2; ++i) {
    const double seconds = std::chrono::duration<double>(last[i] - first[i]).count();
    EXPECT_NEAR(seconds, expected, expected * 0.05) << "direction " << i;
  }
  a.HangUp();
  EXPECT_EQ(Finish(r), 0);
  EXPECT_EQ(Field(Summary(), "a>b"), static_cast<long>(n)) << Summary();
  EXPECT_EQ(Field(Summary(), "b>a"), static_cast<long>(n)) << Summary();
}

TEST_F(LinesimTest, AReceiverThatHoldsOffOnlyPausesTheLine) {
  Pair a, b;
  SimRun r = Start({"--rate", "115200", "--summary", SummaryPath(), a.Word(), b.Word()},
                   {a.theirs, b.theirs});
  a.Handed();
  b.Handed();
  const std::string data = line_test::Pattern(3000, 11);
  ASSERT_TRUE(line_test::WriteFd(a.ours, data, 1000));
  usleep(200000);  // linesim's writes to b back up meanwhile
  EXPECT_TRUE(line_test::ReadFd(b.ours, data.size(), 3000) == data);
  a.HangUp();
  EXPECT_EQ(Finish(r), 0);
}

TEST_F(LinesimTest, UnpacedCarriesAMegabyteIntact) {
  int rc = -1;
  const std::string data = line_test::Pattern(1 << 20, 3);
  EXPECT_TRUE(OneWay({}, data, &rc) == data);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(Summary().find("cut=no timeout=no"), std::string::npos) << Summary();
}

TEST_F(LinesimTest, FlipsOneBitOfSomeBytesTheSameWayForTheSameSeed) {
  const std::string data = line_test::Pattern(20000, 4);
  int rc = -1;
  const std::string got = OneWay({"--flip", "0.01", "--seed", "7"}, data, &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(got.size(), data.size());
  long flipped = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    const unsigned diff = static_cast<uint8_t>(got[i] ^ data[i]);
    if (diff == 0) continue;
    ++flipped;
    EXPECT_EQ(diff & (diff - 1), 0u) << "more than one bit at " << i;
  }
  EXPECT_GT(flipped, 100);
  EXPECT_LT(flipped, 300);
  EXPECT_EQ(Field(Summary(), "flips"), flipped) << Summary();
  EXPECT_TRUE(OneWay({"--flip", "0.01", "--seed", "7"}, data, &rc) == got);
  EXPECT_FALSE(OneWay({"--flip", "0.01", "--seed", "8"}, data, &rc) == got);
}

TEST_F(LinesimTest, FlipsTheLowBitOfOneChosenByte) {
  const std::string data = line_test::Pattern(20000, 6);
  int rc = -1;
  std::string expected = data;
  expected[12345] = static_cast<char>(expected[12345] ^ 1);
  EXPECT_TRUE(OneWay({"--flip-at-ab", "12345"}, data, &rc) == expected);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Field(Summary(), "flips"), 1) << Summary();
  EXPECT_TRUE(OneWay({"--flip-at-ba", "12345"}, data, &rc) == data);
}

TEST_F(LinesimTest, DropsBytesTheSameWayForTheSameSeed) {
  const std::string data = line_test::Pattern(20000, 5);
  int rc = -1;
  const std::string got = OneWay({"--drop-ab", "0.01", "--seed", "3"}, data, &rc);
  EXPECT_EQ(rc, 0);
  const long drops = Field(Summary(), "drops");
  EXPECT_GT(drops, 100);
  EXPECT_EQ(static_cast<long>(got.size()), 20000 - drops);
  size_t at = 0;  // what arrived is what was sent, less some bytes
  for (char c : got) {
    while (at < data.size() && data[at] != c) ++at;
    ASSERT_LT(at, data.size());
    ++at;
  }
  EXPECT_TRUE(OneWay({"--drop-ab", "0.01", "--seed", "3"}, data, &rc) == got);
  // The other direction's setting leaves this one alone.
  EXPECT_TRUE(OneWay({"--drop-ba", "0.5"}, data, &rc) == data);
}

TEST_F(LinesimTest, BurstsGarbleRunsOfBytesTheSameWayForTheSameSeed) {
  const std::string data = line_test::Pattern(20000, 8);
  int rc = -1;
  const std::vector<std::string> options = {"--burst-ab", "0.001", "--burst-length", "20",
                                            "--seed", "4"};
  const std::string got = OneWay(options, data, &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(got.size(), data.size());
  const long bursts = Field(Summary(), "bursts");
  EXPECT_GT(bursts, 5);
  EXPECT_LT(bursts, 60);
  // Every damaged byte lies within 20 bytes of where some damage began.
  long runs = 0;
  size_t run_end = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    if (got[i] == data[i]) continue;
    if (i >= run_end) {
      ++runs;
      run_end = i + 20;
    }
  }
  EXPECT_GE(runs, bursts / 2);
  EXPECT_LE(runs, bursts);
  EXPECT_TRUE(OneWay(options, data, &rc) == got);
  EXPECT_TRUE(OneWay({"--burst-ba", "0.5"}, data, &rc) == data);
}

TEST_F(LinesimTest, CutsTheLineAfterNBytesAndBothEndsSeeIt) {
  Pair a, b;
  SimRun r = Start({"--cut-ab", "1000", "--summary", SummaryPath(), a.Word(), b.Word()},
                {a.theirs, b.theirs});
  a.Handed();
  b.Handed();
  const std::string data = line_test::Pattern(5000, 6);
  line_test::WriteFd(a.ours, data, 2000);
  EXPECT_TRUE(line_test::ReadFd(b.ours, 5000, 3000) == data.substr(0, 1000));
  EXPECT_EQ(line_test::ReadFd(a.ours, 1, 3000), "");  // a's end is closed too
  EXPECT_EQ(Finish(r), 0);
  EXPECT_NE(Summary().find("a>b=1000 "), std::string::npos) << Summary();
  EXPECT_NE(Summary().find("cut=yes"), std::string::npos) << Summary();
}

TEST_F(LinesimTest, ACutOfTheTotalCountsBothWays) {
  Pair a, b;
  SimRun r = Start({"--cut", "1500", "--summary", SummaryPath(), a.Word(), b.Word()},
                {a.theirs, b.theirs});
  a.Handed();
  b.Handed();
  line_test::WriteFd(a.ours, std::string(1000, 'a'), 2000);
  line_test::WriteFd(b.ours, std::string(1000, 'b'), 2000);
  const size_t got = line_test::ReadFd(b.ours, 2000, 3000).size() +
                     line_test::ReadFd(a.ours, 2000, 3000).size();
  EXPECT_EQ(got, 1500u);
  EXPECT_EQ(Finish(r), 0);
  EXPECT_EQ(Field(Summary(), "a>b") + Field(Summary(), "b>a"), 1500) << Summary();
}

TEST_F(LinesimTest, CommandsOnStdioAndTheirExitCodes) {
  const std::string file = dir_.path + "/got";
  SimRun r = Start({"--summary", SummaryPath(), "--env", "LINE", "--", "sh", "-c",
                 "printf '%s' \"$LINE\"", "--", "sh", "-c", "head -c 5 > '" + file + "'"});
  EXPECT_EQ(Finish(r), 0);
  EXPECT_EQ(e2e::ReadFile(file), "stdio");
  EXPECT_NE(Summary().find("a>b=5 "), std::string::npos) << Summary();
  EXPECT_NE(Summary().find("exit_a=0 exit_b=0"), std::string::npos) << Summary();

  r = Start({"--summary", SummaryPath(), "--", "true", "--", "sh", "-c", "exit 3"});
  EXPECT_EQ(Finish(r), 1);
  EXPECT_NE(Summary().find("exit_a=0 exit_b=3"), std::string::npos) << Summary();
}

TEST_F(LinesimTest, CommandsOnAnotherDescriptor) {
  const std::string file = dir_.path + "/got";
  SimRun r = Start({"--summary", SummaryPath(), "--line-fd", "3", "--env", "LINE", "--", "sh", "-c",
                 "printf '%s' \"$LINE\" >&3", "--", "sh", "-c",
                 "head -c 4 <&3 > '" + file + "'"});
  EXPECT_EQ(Finish(r), 0);
  EXPECT_EQ(e2e::ReadFile(file), "fd:3");
}

TEST_F(LinesimTest, TheTimeOutStopsTheCommands) {
  const auto begin = Clock::now();
  SimRun r = Start({"--timeout", "0.5", "--summary", SummaryPath(), "--", "sleep", "20", "--",
                 "sleep", "20"});
  EXPECT_EQ(Finish(r), 3);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - begin).count(), 3.0);
  EXPECT_NE(Summary().find("timeout=yes"), std::string::npos) << Summary();
  EXPECT_NE(Summary().find("exit_a=143 exit_b=143"), std::string::npos) << Summary();
}

int Dial(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(LinesimTest, ListensOnLoopbackAndCallsOut) {
  // Endpoint a: linesim calls the test; endpoint b: the test calls linesim.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof in;
  getsockname(listener, reinterpret_cast<sockaddr*>(&in), &len);
  SimRun r = Start({"--summary", SummaryPath(), "tcp:127.0.0.1:" + std::to_string(ntohs(in.sin_port)),
                 "listen:0"});
  std::string announced;
  while (announced.find('\n') == std::string::npos) {
    const std::string more = line_test::ReadFd(r.out, 1, 3000);
    if (more.empty()) break;
    announced += more;
  }
  const size_t colon = announced.rfind(':');
  ASSERT_EQ(announced.rfind("linesim: b listening on 127.0.0.1:", 0), 0u) << announced;
  const int b = Dial(static_cast<uint16_t>(std::atoi(announced.c_str() + colon + 1)));
  ASSERT_GE(b, 0);
  const int a = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_TRUE(line_test::WriteFd(a, "over tcp", 1000));
  EXPECT_EQ(line_test::ReadFd(b, 8, 2000), "over tcp");
  ASSERT_TRUE(line_test::WriteFd(b, "and back", 1000));
  EXPECT_EQ(line_test::ReadFd(a, 8, 2000), "and back");
  close(b);
  EXPECT_EQ(line_test::ReadFd(a, 1, 2000), "");  // the hang-up reaches the other end
  EXPECT_EQ(Finish(r), 0);
  close(a);
  close(listener);
}

// Both ends call linesim's two listening ports; the test holds the calls.
struct TcpEnds {
  int a = -1, b = -1;
  bool Dial(SimRun& r) {
    std::string announced;
    while (std::count(announced.begin(), announced.end(), '\n') < 2) {
      const std::string more = line_test::ReadFd(r.out, 1, 3000);
      if (more.empty()) return false;
      announced += more;
    }
    auto port = [&](const char* who) {
      const std::string key = std::string("linesim: ") + who + " listening on 127.0.0.1:";
      const size_t at = announced.find(key);
      return at == std::string::npos ? 0 : std::atoi(announced.c_str() + at + key.size());
    };
    a = ::Dial(static_cast<uint16_t>(port("a")));
    b = ::Dial(static_cast<uint16_t>(port("b")));
    if (a < 0 || b < 0) return false;
    // The writer's own buffer stays small: what piles up is the relay's.
    const int size = 4096;
    setsockopt(a, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    fcntl(a, F_SETFL, O_NONBLOCK);
    return true;
  }
  ~TcpEnds() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

// What a relay holds when it stops reading mid-stream decides how much
// stale data a receiver meets after it asks again: with the kernel's own
// (autotuned) buffers a stall after a few megabytes holds hundreds of
// kilobytes, as a real relay does; the small buffers hold a few dozen.
// Every byte still arrives once the stall ends, and the tap has them all.
TEST_F(LinesimTest, AStallHoldsWhatTheBuffersHold) {
  struct Case {
    bool kernel_buffers;
    size_t least, most;
  };
  const size_t before = 3 << 20;  // the stall begins after these
  // The stall lasts long enough for the writes to stop well within it on a
  // loaded machine; the kernel's own buffers hold more than the small ones
  // ever do, however little a busy machine lets them grow.
  for (const Case& c : {Case{true, 96 << 10, SIZE_MAX}, Case{false, 1, 64 << 10}}) {
    const std::string tap = dir_.path + "/tap";
    std::vector<std::string> options = {"--stall-ab", std::to_string(before) + ":4", "--summary",
                                        SummaryPath(), "--tap", tap, "listen:0", "listen:0"};
    if (c.kernel_buffers) options.insert(options.begin(), "--kernel-buffers");
    SimRun r = Start(options);
    TcpEnds ends;
    ASSERT_TRUE(ends.Dial(r));
    const std::string data = line_test::Pattern(before + (2 << 20), 9);
    std::string got;
    size_t sent = 0, held = 0;
    auto last_progress = Clock::now();
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Write while linesim reads; once it stalls, what the writes still put
    // away until they stop is what the path holds.
    while (got.size() < data.size() && Clock::now() < deadline) {
      pollfd p[2] = {{ends.b, POLLIN, 0}, {ends.a, POLLOUT, 0}};
      poll(p, sent < data.size() ? 2 : 1, 1);
      if (sent < data.size() && (p[1].revents & POLLOUT)) {
        const ssize_t n = write(ends.a, data.data() + sent, std::min<size_t>(65536, data.size() - sent));
        if (n > 0) {
          sent += static_cast<size_t>(n);
          last_progress = Clock::now();
        }
      }
      if (p[0].revents & POLLIN) {
        char buffer[65536];
        const ssize_t n = read(ends.b, buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        if (got.size() == before) held = 0;
      }
      if (got.size() == before && held == 0 && Clock::now() - last_progress > std::chrono::milliseconds(300)) {
        held = sent - before;
      }
    }
    EXPECT_GE(held, c.least) << "kernel buffers " << c.kernel_buffers;
    EXPECT_LE(held, c.most) << "kernel buffers " << c.kernel_buffers;
    EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
    close(ends.a);
    ends.a = -1;
    EXPECT_EQ(line_test::ReadFd(ends.b, 1, 3000), "");
    EXPECT_EQ(Finish(r), 0);
    std::string from_tap;
    const std::string records = e2e::ReadFile(tap);
    for (size_t at = 0; at + 5 <= records.size();) {
      const auto* head = reinterpret_cast<const uint8_t*>(records.data() + at);
      const size_t n = head[1] | head[2] << 8 | head[3] << 16 | static_cast<size_t>(head[4]) << 24;
      if (head[0] == '>') from_tap.append(records, at + 5, n);
      at += 5 + n;
    }
    EXPECT_TRUE(from_tap == data) << from_tap.size();
  }
}

TEST_F(LinesimTest, UsageErrors) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"fd:3"}, {"tcp:10.0.0.1:23", "listen:0"},
        {"listen:0", "--", "true", "--", "true"}, {"--rate", "fast", "listen:0", "listen:0"},
        {"--bogus", "listen:0", "listen:0"}, {"listen:0", "--"}}) {
    SimRun r = Start(args, {}, true);
    EXPECT_EQ(Finish(r), 2) << ::testing::PrintToString(args);
  }
}

}  // namespace
