// linesim: a null-modem line between two endpoints, for end-to-end tests and
// benchmarks. It paces each direction at a bit rate, flips bits, drops bytes
// and cuts the line on request (seeded, so a run can be repeated), gives up
// after a time-out, and prints a one-line summary.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: linesim [OPTION]... A B\n"
    "A null-modem line between endpoints A and B, paced and impaired on request.\n"
    "\n"
    "Endpoints (words first, then commands):\n"
    "  fd:N                  a connected descriptor handed to linesim\n"
    "  listen:[HOST:]PORT    wait for one caller on a loopback port (0: any free\n"
    "                        port; the port is printed on stdout as\n"
    "                        \"linesim: a listening on 127.0.0.1:PORT\")\n"
    "  tcp:[HOST:]PORT       call a loopback port (retried until the time-out)\n"
    "  -- COMMAND [ARG]...   run COMMAND with its end of a socket pair on stdin\n"
    "                        and stdout (see --line-fd); it runs up to the next --\n"
    "  HOST may only be 127.0.0.1, ::1 or localhost.\n"
    "\n"
    "Options:\n"
    "  --rate BPS            bit rate of each direction; a byte takes --bits bits\n"
    "                        (10 for 8N1, so BPS/10 bytes a second); 0 or none:\n"
    "                        unpaced\n"
    "  --bits N              bits on the wire per byte (default 10)\n"
    "  --seed N              seed of the flips, drops and bursts (default 1)\n"
    "  --flip P              chance per byte that one of its bits flips\n"
    "  --drop P              chance per byte that it is lost\n"
    "  --burst P             chance per byte that a noise burst begins: it and\n"
    "                        the bytes after it, --burst-length in all, become\n"
    "                        random bytes\n"
    "  --burst-length N      bytes one burst garbles (default 16)\n"
    "  --cut N               cut the line after N bytes in all\n"
    "  --cut-ab N, --cut-ba N  cut after N bytes from A to B, or from B to A\n"
    "  --stall-ab N:S, --stall-ba N:S  after N bytes from A to B (or B to A),\n"
    "                        stop reading that endpoint for S seconds, as a\n"
    "                        congested relay or a busy gateway does\n"
    "  --flip-ab, --flip-ba, --drop-ab, --drop-ba, --burst-ab, --burst-ba P\n"
    "                        the same for one direction\n"
    "  --flip-at-ab N, --flip-at-ba N  flip the lowest bit of byte N (from 0)\n"
    "                        from A to B, or from B to A: one damaged frame\n"
    "  --kernel-buffers      leave every socket's buffers as the kernel sizes\n"
    "                        them (autotuned), as a real relay's are; without it\n"
    "                        they are kept small, so a stall holds little\n"
    "  --timeout S           stop everything after S seconds (default 60)\n"
    "  --summary FILE        write the summary line to FILE, not stderr\n"
    "  --tap FILE            write every byte delivered to FILE, in the order\n"
    "                        delivered, as records: '>' (A to B) or '<' (B to\n"
    "                        A), the length in 4 bytes, least significant first,\n"
    "                        and the bytes\n"
    "  --line-fd N           commands get their end on descriptor N instead\n"
    "  --env NAME            commands get NAME=stdio (or fd:N) in their\n"
    "                        environment, e.g. --env TARVEX_COM1\n"
    "  -h, --help            this text\n"
    "\n"
    "A cut, an endpoint closing or failing, all commands ending or the\n"
    "time-out bring the line down: both endpoints are closed (what was on the\n"
    "way from a closing endpoint is delivered first). linesim then waits for\n"
    "its commands and prints\n"
    "  linesim: a>b=BYTES b>a=BYTES flips=N drops=N bursts=N cut=yes|no\n"
    "  timeout=yes|no seconds=S exit_a=CODE exit_b=CODE\n"
    "(one line; CODE is - for an endpoint that is no command, 128+N for a\n"
    "signal). Exit status: 0, 1 when a command failed, 2 for a usage or set-up\n"
    "error, 3 on the time-out.\n";

constexpr int kUsageError = 2;
constexpr int kTimedOut = 3;
constexpr int kSocketBuffer = 4096;
constexpr double kLookaheadSeconds = 0.004;  // bytes read ahead of the wire
constexpr uint64_t kGranuleNs = 500000;      // bytes due are delivered together
constexpr uint64_t kGraceNs = 1000000000;    // after the last command ended
constexpr uint64_t kKillAfterNs = 2000000000;

uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

[[noreturn]] void Fail(const std::string& text) {
  fprintf(stderr, "linesim: %s\n", text.c_str());
  exit(kUsageError);
}

[[noreturn]] void UsageError(const std::string& text) {
  fprintf(stderr, "linesim: %s\n%s", text.c_str(), kUsage);
  exit(kUsageError);
}

// ---- options and endpoints

struct Options {
  double rate = 0;
  int bits = 10;
  uint64_t seed = 1;
  // Index 0 is A to B and index 1 is B to A in every pair here, as in dir_.
  double flip[2] = {0, 0};
  double drop[2] = {0, 0};
  double burst[2] = {0, 0};
  // Here and in the counts below, -1 means the option is off, since 0 is a valid count: a cut
  // after 0 bytes ends the line as soon as both sides are connected.
  int64_t flip_at[2] = {-1, -1};
  int64_t burst_length = 16;
  int64_t cut[2] = {-1, -1};
  int64_t cut_total = -1;
  int64_t stall_after[2] = {-1, -1};
  double stall_seconds[2] = {0, 0};
  bool kernel_buffers = false;
  double timeout = 60;
  std::string summary_path;
  std::string tap_path;
  int line_fd = 0;  // 0: stdin and stdout
  std::string env_name;
};

enum class Kind { Fd, Listen, Connect, Command };

// fd stays -1 until the line side is connected, which the loop reads as a call still to accept or
// make. pid stays -1 unless a command was started, so tests for pid > 0 pick out the commands.
struct Endpoint {
  Kind kind = Kind::Fd;
  std::string name;  // "a" or "b"
  int fd = -1;       // the line, once connected
  bool socket = true;  // else written with write(): a pipe-less tty, say
  int listener = -1;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::vector<std::string> argv;
  pid_t pid = -1;
  bool exited = false;
  int exit_code = 0;
};

double NumberArg(const std::string& option, const std::string& text, double low, double high) {
  char* end = nullptr;
  errno = 0;
  const double value = strtod(text.c_str(), &end);
  // The range test is written as a negation so that NaN, which strtod accepts, is refused as well.
  // Text left over after the number, as in 5x, also fails.
  if (text.empty() || *end != '\0' || errno != 0 || !(value >= low && value <= high)) {
    UsageError(option + " wants a number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not \"" + text + "\"");
  }
  return value;
}

int64_t CountArg(const std::string& option, const std::string& text) {
  // The bound of 1e15 is below 2 to the 53rd, so whole numbers pass through double exactly; a
  // fraction is cut off, 2.5 becoming 2.
  return static_cast<int64_t>(NumberArg(option, text, 0, 1e15));
}

bool Loopback(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "localhost";
}

Endpoint WordEndpoint(const std::string& word) {
  Endpoint e;
  const size_t colon = word.find(':');
  const std::string kind = word.substr(0, colon);
  const std::string rest = colon == std::string::npos ? "" : word.substr(colon + 1);
  if (kind == "fd" && colon != std::string::npos) {
    e.kind = Kind::Fd;
    e.fd = static_cast<int>(NumberArg(word, rest, 0, 65535));
    return e;
  }
  if ((kind == "listen" || kind == "tcp") && colon != std::string::npos) {
    e.kind = kind == "listen" ? Kind::Listen : Kind::Connect;
    std::string port = rest;
    // Split at the last colon, as an IPv6 host contains colons itself: [::1]:5000 gives host [::1]
    // and port 5000. A bare port keeps the default host.
    const size_t last = rest.rfind(':');
    if (last != std::string::npos) {
      e.host = rest.substr(0, last);
      port = rest.substr(last + 1);
    }
    if (!Loopback(e.host)) UsageError(word + ": loopback addresses only");
    if (e.host == "localhost") e.host = "127.0.0.1";
    if (e.host == "[::1]") e.host = "::1";
    e.port = static_cast<uint16_t>(NumberArg(word, port, e.kind == Kind::Listen ? 0 : 1, 65535));
    return e;
  }
  UsageError("not an endpoint: \"" + word + "\"");
}

void ParseArguments(int argc, char** argv, Options& o, std::vector<Endpoint>& ends) {
  int i = 1;
  // Takes the text after the equals sign, or else the next argument, moving i onto it so that the
  // option loop does not see it again.
  auto value = [&](const std::string& option, const std::string& inline_value) -> std::string {
    if (!inline_value.empty()) return inline_value;
    if (i + 1 >= argc) UsageError(option + " wants a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    // Options end at the first argument without a leading --, or at a bare -- that opens a
    // command.
    if (arg == "--" || arg.rfind("--", 0) != 0) {
      if (arg == "-h") {
        fputs(kUsage, stdout);
        exit(0);
      }
      break;
    }
    std::string inline_value;
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (arg == "--help") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (arg == "--rate") {
      o.rate = NumberArg(arg, value(arg, inline_value), 0, 1e9);
    } else if (arg == "--bits") {
      o.bits = static_cast<int>(NumberArg(arg, value(arg, inline_value), 1, 64));
    } else if (arg == "--seed") {
      o.seed = static_cast<uint64_t>(CountArg(arg, value(arg, inline_value)));
    } else if (arg == "--flip" || arg == "--flip-ab" || arg == "--flip-ba") {
      const double p = NumberArg(arg, value(arg, inline_value), 0, 1);
      // Each direction is set unless the option names the other one, so plain --flip sets both. A
      // later option overrides an earlier one: --flip 0.1 --flip-ba 0 leaves only A to B impaired.
      if (arg != "--flip-ba") o.flip[0] = p;
      if (arg != "--flip-ab") o.flip[1] = p;
    } else if (arg == "--flip-at-ab" || arg == "--flip-at-ba") {
      o.flip_at[arg == "--flip-at-ab" ? 0 : 1] = CountArg(arg, value(arg, inline_value));
    } else if (arg == "--drop" || arg == "--drop-ab" || arg == "--drop-ba") {
      const double p = NumberArg(arg, value(arg, inline_value), 0, 1);
      if (arg != "--drop-ba") o.drop[0] = p;
      if (arg != "--drop-ab") o.drop[1] = p;
    } else if (arg == "--burst" || arg == "--burst-ab" || arg == "--burst-ba") {
      const double p = NumberArg(arg, value(arg, inline_value), 0, 1);
      if (arg != "--burst-ba") o.burst[0] = p;
      if (arg != "--burst-ab") o.burst[1] = p;
    } else if (arg == "--burst-length") {
      o.burst_length = static_cast<int64_t>(NumberArg(arg, value(arg, inline_value), 1, 1e9));
    } else if (arg == "--cut") {
      o.cut_total = CountArg(arg, value(arg, inline_value));
    } else if (arg == "--cut-ab") {
      o.cut[0] = CountArg(arg, value(arg, inline_value));
    } else if (arg == "--cut-ba") {
      o.cut[1] = CountArg(arg, value(arg, inline_value));
    } else if (arg == "--stall-ab" || arg == "--stall-ba") {
      const std::string v = value(arg, inline_value);
      const size_t colon = v.find(':');
      if (colon == std::string::npos) UsageError(arg + " wants BYTES:SECONDS, not \"" + v + "\"");
      const int d = arg == "--stall-ab" ? 0 : 1;
      o.stall_after[d] = CountArg(arg, v.substr(0, colon));
      o.stall_seconds[d] = NumberArg(arg, v.substr(colon + 1), 0, 1e6);
    } else if (arg == "--kernel-buffers") {
      o.kernel_buffers = true;
    } else if (arg == "--timeout") {
      o.timeout = NumberArg(arg, value(arg, inline_value), 0.001, 1e6);
    } else if (arg == "--summary") {
      o.summary_path = value(arg, inline_value);
    } else if (arg == "--tap") {
      o.tap_path = value(arg, inline_value);
    } else if (arg == "--line-fd") {
      o.line_fd = static_cast<int>(NumberArg(arg, value(arg, inline_value), 0, 1023));
    } else if (arg == "--env") {
      o.env_name = value(arg, inline_value);
    } else {
      UsageError("unknown option " + arg);
    }
  }
  // Word endpoints come first, so in a mix of both kinds the word is A and the command is B.
  for (; i < argc && std::string(argv[i]) != "--"; ++i) ends.push_back(WordEndpoint(argv[i]));
  while (i < argc) {  // at a "--"
    Endpoint e;
    e.kind = Kind::Command;
    // A command runs to the next --, so its own arguments cannot include a bare --.
    for (++i; i < argc && std::string(argv[i]) != "--"; ++i) e.argv.push_back(argv[i]);
    if (e.argv.empty()) UsageError("a -- without a command");
    ends.push_back(e);
  }
  if (ends.size() != 2) UsageError("two endpoints are needed");
  ends[0].name = "a";
  ends[1].name = "b";
}

// ---- setting endpoints up

int g_child_pipe[2] = {-1, -1};
// Set in OnStop and polled by the loop; sig_atomic_t keeps each access whole against the handler.
// 0 means no signal has come.
volatile sig_atomic_t g_stop_signal = 0;
bool g_kernel_buffers = false;

// Writes a byte into the pipe that Run polls, so a child's end or a stop signal wakes ppoll even
// if it arrives just before the wait. The pipe does not block, so a full one cannot hang the
// handler, and errno is restored for the code it interrupted.
void OnChild(int) {
  const int saved = errno;
  if (write(g_child_pipe[1], "c", 1) < 0) {
  }
  errno = saved;
}

void OnStop(int sig) {
  g_stop_signal = sig;
  OnChild(sig);
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Listening and calling sockets get their sizes before listen and connect, because TCP settles its
// window scaling then; setting them later would not have the full effect.
void SmallBuffers(int fd) {
  if (g_kernel_buffers) return;
  const int size = kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

socklen_t LoopbackAddress(const Endpoint& e, sockaddr_storage& ss) {
  memset(&ss, 0, sizeof ss);
  if (e.host == "::1") {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(e.port);
    return sizeof *in6;
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(e.port);
  return sizeof *in;
}

void StartListening(Endpoint& e) {
  sockaddr_storage ss;
  const socklen_t len = LoopbackAddress(e, ss);
  e.listener = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int on = 1;
  if (e.listener < 0) Fail("socket: " + std::string(strerror(errno)));
  // Lets a fixed port be bound again while connections of an earlier run linger in TIME_WAIT.
  setsockopt(e.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  SmallBuffers(e.listener);
  if (bind(e.listener, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(e.listener, 1) != 0) {
    Fail("cannot listen on " + e.host + ":" + std::to_string(e.port) + ": " + strerror(errno));
  }
  // Asks for the real port, which differs from e.port when that was 0.
  socklen_t got = sizeof ss;
  getsockname(e.listener, reinterpret_cast<sockaddr*>(&ss), &got);
  const uint16_t port = ntohs(ss.ss_family == AF_INET6
                                  ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  const std::string host = e.host == "::1" ? "[::1]" : e.host;
  printf("linesim: %s listening on %s:%u\n", e.name.c_str(), host.c_str(), port);
  // A script reading this line through a pipe would otherwise wait for it until the buffer is
  // flushed.
  fflush(stdout);
}

// One try; false while nobody listens yet.
bool TryConnect(Endpoint& e) {
  sockaddr_storage ss;
  const socklen_t len = LoopbackAddress(e, ss);
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket: " + std::string(strerror(errno)));
  SmallBuffers(fd);
  // Every connect failure is treated alike: the loop calls again after about 20 ms until the
  // time-out. The socket becomes non-blocking only once connected, so connect gives its final
  // answer here.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return false;
  }
  e.fd = fd;
  SetNonBlocking(fd);
  return true;
}

void StartCommand(Endpoint& e, const Options& o) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    Fail("socketpair: " + std::string(strerror(errno)));
  }
  SmallBuffers(sv[0]);
  SmallBuffers(sv[1]);
  const pid_t pid = fork();
  if (pid < 0) Fail("fork: " + std::string(strerror(errno)));
  if (pid == 0) {
    // An ignored signal stays ignored across exec, and main ignores SIGPIPE, so the command gets
    // the default back first.
    signal(SIGPIPE, SIG_DFL);
    if (!o.env_name.empty()) {
      const std::string form = o.line_fd == 0 ? "stdio" : "fd:" + std::to_string(o.line_fd);
      setenv(o.env_name.c_str(), form.c_str(), 1);
    }
    // Copies made by dup2 lack the close-on-exec flag, so they survive execvp while the pair's
    // original descriptors close.
    if (o.line_fd == 0) {
      dup2(sv[1], 0);
      dup2(sv[1], 1);
    } else {
      dup2(sv[1], o.line_fd);
    }
    std::vector<char*> args;
    for (const std::string& a : e.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    fprintf(stderr, "linesim: cannot run %s: %s\n", args[0], strerror(errno));
    // _exit skips the exit handlers and the stdio buffers copied from the parent by fork. 127 is
    // the shell's code for a command not found.
    _exit(127);
  }
  // The parent must drop the command's end, or it would never read end of file when the command
  // closes its own.
  close(sv[1]);
  e.pid = pid;
  e.fd = sv[0];
  SetNonBlocking(e.fd);
}

void PrepareFd(Endpoint& e) {
  struct stat st {};
  if (fstat(e.fd, &st) != 0) Fail("fd:" + std::to_string(e.fd) + " is not open");
  // send works on sockets only, so Deliver needs to know which call to use.
  e.socket = S_ISSOCK(st.st_mode);
  if (e.socket) SmallBuffers(e.fd);
  fcntl(e.fd, F_SETFD, FD_CLOEXEC);
  SetNonBlocking(e.fd);
}

// ---- the line

struct Direction {
  int from = 0;
  int to = 1;
  std::deque<uint8_t> pending;
  // taken counts bytes read from the source, lost ones included, and drives cuts, stalls and
  // flip_at; delivered counts bytes the far end accepted. Between passes taken equals delivered
  // plus drops plus pending.size().
  uint64_t delivered = 0;
  uint64_t taken = 0;
  uint64_t flips = 0;
  uint64_t drops = 0;
  uint64_t bursts = 0;
  int64_t burst_left = 0;  // bytes the running burst still garbles
  uint64_t wire_free_ns = 0;  // when the wire has sent all delivered bytes
  bool blocked = false;
  bool source_idle = true;  // the last read found nothing waiting
  bool source_ended = false;
  uint64_t stall_until_ns = 0;  // not read from before this (0: no stall yet)
  std::mt19937_64 rng;
};

class Simulator {
 public:
  Simulator(const Options& o, std::vector<Endpoint>& ends) : o_(o), ends_(ends) {
    for (int d = 0; d < 2; ++d) {
      dir_[d].from = d;
      dir_[d].to = 1 - d;
      // One generator per direction, seeded 2 and 3 for seed 1, so the way the two directions
      // interleave in time cannot change which bytes are hit.
      dir_[d].rng.seed(o.seed * 2 + static_cast<uint64_t>(d));
    }
    paced_ = o.rate > 0;
    if (paced_) {
      // At 9600 bit/s and 10 bits a byte this is 1041666.7 ns, and the lookahead is 3.84 rounded
      // up to 4 bytes. Four milliseconds span several half-millisecond granules, so bytes are at
      // hand when they fall due.
      byte_ns_ = 1e9 * o.bits / o.rate;
      lookahead_ = static_cast<size_t>(std::ceil(o.rate / o.bits * kLookaheadSeconds));
      if (lookahead_ < 2) lookahead_ = 2;
    }
    if (!o.tap_path.empty()) {
      tap_ = fopen(o.tap_path.c_str(), "wbe");
      if (!tap_) Fail("cannot write " + o.tap_path + ": " + strerror(errno));
    }
  }
  ~Simulator() {
    if (tap_) fclose(tap_);
  }

  int Run();

 private:
  bool Connected() const { return ends_[0].fd >= 0 && ends_[1].fd >= 0; }
  bool HaveCommands() const { return ends_[0].pid > 0 || ends_[1].pid > 0; }
  bool CommandsDone() const {
    for (const Endpoint& e : ends_) {
      if (e.pid > 0 && !e.exited) return false;
    }
    return true;
  }
  // The top 53 bits are scaled to the range from 0 up to but not including 1, so a chance of 1
  // always hits.
  double Uniform(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }
  int64_t Allowance(int d) const;
  bool Stalled(int d, uint64_t now);
  void Take(int d);
  void Deliver(int d, uint64_t now);
  void LineDown(bool cut);
  void Reap();
  void Summary(uint64_t elapsed_ns);
  void Tap(int d, const uint8_t* bytes, size_t n);

  // Held by reference: the options and endpoints must outlive the simulator.
  const Options& o_;
  std::vector<Endpoint>& ends_;
  Direction dir_[2];
  bool paced_ = false;
  double byte_ns_ = 0;
  size_t lookahead_ = 65536;
  bool up_ = true;
  bool cut_ = false;
  bool timed_out_ = false;
  bool stopping_ = false;
  bool stop_ends_line_ = false;  // an endpoint hung up: down once its bytes are out
  // Serves both as the endpoint's index and as that of the direction it sends in, since
  // dir_[d].from is d.
  int hung_up_by_ = -1;
  FILE* tap_ = nullptr;
};

// Bytes the direction may still take before a cut.
int64_t Simulator::Allowance(int d) const {
  // INT64_MAX stands for no cut. Both limits count bytes taken, so lost bytes use up the allowance
  // too; the smaller limit wins.
  int64_t left = INT64_MAX;
  if (o_.cut[d] >= 0) left = o_.cut[d] - static_cast<int64_t>(dir_[d].taken);
  if (o_.cut_total >= 0) {
    left = std::min<int64_t>(left, o_.cut_total - static_cast<int64_t>(dir_[0].taken + dir_[1].taken));
  }
  return left;
}

// A stall begins once the direction has taken its bytes and lasts its
// seconds; the source is not read meanwhile, so its kernel buffers fill.
bool Simulator::Stalled(int d, uint64_t now) {
  Direction& dr = dir_[d];
  if (o_.stall_after[d] < 0) return false;
  // The stall's end is fixed once and never cleared, so a direction stalls at most once:
  // afterwards now is past it and the result stays false.
  if (dr.stall_until_ns == 0) {
    if (static_cast<int64_t>(dr.taken) < o_.stall_after[d]) return false;
    dr.stall_until_ns = now + static_cast<uint64_t>(o_.stall_seconds[d] * 1e9);
  }
  return now < dr.stall_until_ns;
}

void Simulator::Take(int d) {
  Direction& dr = dir_[d];
  if (dr.source_ended || stop_ends_line_ || Stalled(d, NowNs())) return;
  const size_t room = dr.pending.size() < lookahead_ ? lookahead_ - dr.pending.size() : 0;
  int64_t allowed = std::min<int64_t>(static_cast<int64_t>(room), Allowance(d));
  // Read no further than the stall point, so the stall starts at the exact byte even when more is
  // waiting.
  if (o_.stall_after[d] >= 0 && dr.stall_until_ns == 0)
    allowed = std::min<int64_t>(allowed, o_.stall_after[d] - static_cast<int64_t>(dr.taken));
  if (allowed <= 0) return;
  uint8_t buffer[65536];
  const size_t want = std::min<size_t>(sizeof buffer, static_cast<size_t>(allowed));
  const ssize_t got = read(ends_[dr.from].fd, buffer, want);
  if (got < 0 && errno == EAGAIN) dr.source_idle = true;
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // End of file and a real read error both count as a hang-up. The line stays up for this side's
  // pending bytes, but neither direction is read again.
  if (got <= 0) {
    dr.source_ended = true;
    stop_ends_line_ = true;
    hung_up_by_ = dr.from;
    return;
  }
  // Only a sender that had nothing to send leaves the wire idle; bytes that
  // waited for us (we were late) keep the wire's time.
  const uint64_t now = NowNs();
  // If the wire fell free at 10 ms and the next byte comes at 50 ms after an idle spell, its time
  // runs from 50; otherwise the 40 ms gap would be credited and spent as a burst.
  if (dr.source_idle && dr.pending.empty() && dr.wire_free_ns < now) dr.wire_free_ns = now;
  dr.source_idle = false;
  for (ssize_t i = 0; i < got; ++i) {
    uint8_t byte = buffer[i];
    // Positions count bytes as read from the source, from 0, before taken moves on; the default -1
    // never matches.
    if (static_cast<int64_t>(dr.taken) == o_.flip_at[d]) {
      byte ^= 1;
      dr.flips++;
    }
    dr.taken++;
    // Chances are drawn per byte in a fixed order (drop, burst, garbling, flip), and only where
    // the option applies. The outcome thus does not depend on how reads are chopped up, though
    // turning on another option shifts the sequence. A dropped byte neither starts nor shortens a
    // burst.
    if (o_.drop[d] > 0 && Uniform(dr.rng) < o_.drop[d]) {
      dr.drops++;
      continue;
    }
    if (dr.burst_left == 0 && o_.burst[d] > 0 && Uniform(dr.rng) < o_.burst[d]) {
      dr.bursts++;
      dr.burst_left = o_.burst_length;
    }
    if (dr.burst_left > 0) {
      byte = static_cast<uint8_t>(dr.rng());
      dr.burst_left--;
    }
    if (o_.flip[d] > 0 && Uniform(dr.rng) < o_.flip[d]) {
      byte ^= static_cast<uint8_t>(1u << (dr.rng() % 8));
      dr.flips++;
    }
    dr.pending.push_back(byte);
  }
}

void Simulator::Deliver(int d, uint64_t now) {
  Direction& dr = dir_[d];
  if (dr.pending.empty()) return;
  size_t count = dr.pending.size();
  if (paced_) {
    if (dr.blocked) {  // the far end took nothing for a while: the wire waited
      dr.blocked = false;
      if (dr.wire_free_ns < now) dr.wire_free_ns = now;
    }
    // With 1041666.7 ns a byte and 2.5 ms since the wire fell free, due is 2.4 and two bytes go.
    // Below, wire_free_ns advances by two byte times and not to now, so the remaining 0.4 carries
    // over and the rate holds on average.
    const double due = (static_cast<double>(now) - static_cast<double>(dr.wire_free_ns)) / byte_ns_;
    if (due < 1) return;
    count = std::min(count, static_cast<size_t>(due));
  }
  uint8_t buffer[65536];
  count = std::min(count, sizeof buffer);
  std::copy(dr.pending.begin(), dr.pending.begin() + static_cast<long>(count), buffer);
  const Endpoint& to = ends_[dr.to];
  // A closed far end must come back as an error and not end linesim: MSG_NOSIGNAL covers send, and
  // the SIGPIPE ignored in main covers write.
  const ssize_t put = to.socket ? send(to.fd, buffer, count, MSG_NOSIGNAL | MSG_DONTWAIT)
                                : write(to.fd, buffer, count);
  if (put < 0 && (errno == EAGAIN || errno == EINTR)) {
    dr.blocked = true;
    return;
  }
  // The receiver is gone, so the line drops at once, and bytes still waiting the other way are
  // abandoned.
  if (put < 0) {
    hung_up_by_ = dr.to;
    LineDown(false);
    return;
  }
  // A short write means the far end is full; Run then waits for POLLOUT instead of the clock.
  dr.blocked = static_cast<size_t>(put) < count;
  dr.pending.erase(dr.pending.begin(), dr.pending.begin() + put);
  dr.delivered += static_cast<uint64_t>(put);
  Tap(d, buffer, static_cast<size_t>(put));
  if (paced_) dr.wire_free_ns += static_cast<uint64_t>(put * byte_ns_);
}

void Simulator::LineDown(bool cut) {
  // Repeat calls do nothing: only the first closes descriptors or can record a cut.
  if (!up_) return;
  up_ = false;
  cut_ = cut_ || cut;
  for (Endpoint& e : ends_) {
    if (e.fd >= 0) {
      // shutdown ends the connection itself, so the peer sees it even if another process still
      // holds a copy of the descriptor.
      shutdown(e.fd, SHUT_RDWR);
      close(e.fd);
      e.fd = -1;
    }
    if (e.listener >= 0) {
      close(e.listener);
      e.listener = -1;
    }
  }
}

void Simulator::Reap() {
  char drain[64];
  // Drain first, then check: a child that ends in between leaves a new byte, so the next ppoll
  // returns at once. Signals can merge, so every running command is asked for, not one per byte.
  while (read(g_child_pipe[0], drain, sizeof drain) > 0) {
  }
  for (Endpoint& e : ends_) {
    if (e.pid <= 0 || e.exited) continue;
    int status = 0;
    if (waitpid(e.pid, &status, WNOHANG) == e.pid) {
      e.exited = true;
      // A command ended by SIGTERM, signal 15, is reported as 143.
      e.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
}

void Simulator::Tap(int d, const uint8_t* bytes, size_t n) {
  if (!tap_ || n == 0) return;
  // 300 bytes from A to B are preceded by '>' and then 2C 01 00 00 in hex.
  const uint8_t head[5] = {static_cast<uint8_t>(d == 0 ? '>' : '<'), static_cast<uint8_t>(n),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 24)};
  fwrite(head, 1, sizeof head, tap_);
  fwrite(bytes, 1, n, tap_);
}

void Simulator::Summary(uint64_t elapsed_ns) {
  auto code = [](const Endpoint& e) {
    return e.pid > 0 ? std::to_string(e.exit_code) : std::string("-");
  };
  char line[512];
  snprintf(line, sizeof line,
           "linesim: a>b=%llu b>a=%llu flips=%llu drops=%llu bursts=%llu cut=%s timeout=%s "
           "seconds=%.3f "
           "exit_a=%s exit_b=%s\n",
           static_cast<unsigned long long>(dir_[0].delivered),
           static_cast<unsigned long long>(dir_[1].delivered),
           static_cast<unsigned long long>(dir_[0].flips + dir_[1].flips),
           static_cast<unsigned long long>(dir_[0].drops + dir_[1].drops),
           static_cast<unsigned long long>(dir_[0].bursts + dir_[1].bursts), cut_ ? "yes" : "no",
           timed_out_ ? "yes" : (g_stop_signal ? "signal" : "no"), elapsed_ns / 1e9,
           code(ends_[0]).c_str(), code(ends_[1]).c_str());
  FILE* out = stderr;
  if (!o_.summary_path.empty()) {
    // If the file cannot be opened, the line still goes to stderr.
    out = fopen(o_.summary_path.c_str(), "w");
    if (!out) out = stderr;
  }
  fputs(line, out);
  if (out != stderr) fclose(out);
}

// Each pass reaps children, handles the time-out, accepts or calls missing endpoints, moves bytes,
// then sleeps until the nearest event or clock. Reads, writes and accepts do not block, so a pass
// may try them without asking which descriptor was ready. The loop ends only once the line is down
// and all commands have been reaped.
int Simulator::Run() {
  const uint64_t start = NowNs();
  const uint64_t deadline = start + static_cast<uint64_t>(o_.timeout * 1e9);
  uint64_t commands_done_at = 0;
  uint64_t kill_at = 0;
  for (;;) {
    uint64_t now = NowNs();
    Reap();
    if (!stopping_ && (now >= deadline || g_stop_signal)) {
      // stopping_ lets this happen once. The line goes down first, then the commands get SIGTERM,
      // and SIGKILL two seconds later if they still run.
      stopping_ = true;
      timed_out_ = !g_stop_signal;
      LineDown(false);
      for (Endpoint& e : ends_) {
        if (e.pid > 0 && !e.exited) kill(e.pid, SIGTERM);
      }
      kill_at = now + kKillAfterNs;
    }
    if (kill_at != 0 && now >= kill_at) {
      for (Endpoint& e : ends_) {
        if (e.pid > 0 && !e.exited) kill(e.pid, SIGKILL);
      }
      kill_at = UINT64_MAX;
    }
    // With all commands gone the line may still be up, for instance when another process holds
    // their socket open. One second is left for bytes still to be read and delivered.
    if (HaveCommands() && CommandsDone() && up_) {
      if (commands_done_at == 0) commands_done_at = now;
      if (now - commands_done_at >= kGraceNs) LineDown(false);
    }
    if (!up_ && CommandsDone()) break;

    // Callers of listening endpoints, and calls still to make.
    for (Endpoint& e : ends_) {
      if (!up_) break;
      if (e.kind == Kind::Listen && e.fd < 0) {
        const int fd = accept4(e.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          SmallBuffers(fd);
          e.fd = fd;
          close(e.listener);
          e.listener = -1;
        }
      } else if (e.kind == Kind::Connect && e.fd < 0) {
        TryConnect(e);
      }
    }

    if (up_ && Connected()) {
      for (int d = 0; d < 2 && up_; ++d) {
        Take(d);
        if (up_) Deliver(d, NowNs());
      }
      if (up_) {
        const bool cut_reached = [&] {
          for (int d = 0; d < 2; ++d) {
            // With --cut-ab 100 alone, the line drops only after the 100th byte has been read and,
            // unless lost, delivered to B.
            if (Allowance(d) <= 0 && dir_[d].pending.empty()) return true;
          }
          return false;
        }();
        if (cut_reached) {
          LineDown(true);
        } else if (stop_ends_line_ && dir_[hung_up_by_].pending.empty()) {
          // The hung-up side's last bytes have gone out first; the other
          // way has nobody to receive them.
          LineDown(false);
        }
      }
    }

    if (!up_ && CommandsDone()) continue;  // done: the loop's top ends it

    // Wait for something to do.
    std::vector<pollfd> fds;
    fds.push_back({g_child_pipe[0], POLLIN, 0});
    // Once the line is down the deadline is no longer among the wake times, so a wake at least
    // every 100 ms lets the top of the loop still notice it.
    uint64_t wake = up_ ? deadline : NowNs() + 100000000;  // children are heard on the pipe
    if (kill_at != 0 && kill_at != UINT64_MAX) wake = std::min(wake, kill_at);
    if (commands_done_at != 0 && up_) wake = std::min(wake, commands_done_at + kGraceNs);
    for (const Endpoint& e : ends_) {
      if (up_ && e.kind == Kind::Listen && e.fd < 0) fds.push_back({e.listener, POLLIN, 0});
      if (up_ && e.kind == Kind::Connect && e.fd < 0) wake = std::min(wake, NowNs() + 20000000);
    }
    if (up_ && Connected()) {
      for (int d = 0; d < 2; ++d) {
        const Direction& dr = dir_[d];
        const uint64_t at = NowNs();
        // A stalled source is left out of the poll set, as is one whose lookahead is full: its
        // waiting bytes would make ppoll return at once, over and over.
        if (Stalled(d, at)) {
          wake = std::min(wake, dir_[d].stall_until_ns);
        } else if (!dr.source_ended && !stop_ends_line_ && dr.pending.size() < lookahead_ &&
                   Allowance(d) > 0) {
          fds.push_back({ends_[dr.from].fd, POLLIN, 0});
        }
        if (!dr.pending.empty()) {
          if (dr.blocked) {
            fds.push_back({ends_[dr.to].fd, POLLOUT, 0});
          } else if (paced_) {
            // At 115200 bit/s a byte lasts about 86806 ns, less than the 500000 ns granule, so the
            // loop sleeps at least that long and then delivers five or six bytes together. At 9600
            // a byte outlasts the granule, and the wait aims at the moment it falls due.
            const uint64_t next = dr.wire_free_ns + static_cast<uint64_t>(byte_ns_);
            wake = std::min(wake, std::max(next, NowNs() + (byte_ns_ < kGranuleNs ? kGranuleNs : 0)));
          } else {
            wake = NowNs();
          }
        }
      }
    }
    now = NowNs();
    // wake may already lie in the past; the unsigned difference would then wrap into an enormous
    // wait.
    const uint64_t wait_ns = wake > now ? wake - now : 0;
    timespec ts{static_cast<time_t>(wait_ns / 1000000000u), static_cast<long>(wait_ns % 1000000000u)};
    ppoll(fds.data(), fds.size(), &ts, nullptr);
  }
  Summary(NowNs() - start);
  // A stop by signal gives the same status as the time-out, and both outrank a failed command.
  if (timed_out_ || g_stop_signal) return kTimedOut;
  for (const Endpoint& e : ends_) {
    if (e.pid > 0 && e.exit_code != 0) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<Endpoint> ends;
  ParseArguments(argc, argv, o, ends);
  // Must be set before any socket is prepared, since SmallBuffers reads it.
  g_kernel_buffers = o.kernel_buffers;

  // The pipe comes first, then the handlers that write to it, and only then the commands; a
  // command that ended before its handler was in place would not wake the loop.
  if (pipe2(g_child_pipe, O_CLOEXEC | O_NONBLOCK) != 0) Fail("pipe: " + std::string(strerror(errno)));
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnChild;
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &sa, nullptr);
  sa.sa_handler = OnStop;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  for (Endpoint& e : ends) {
    switch (e.kind) {
      case Kind::Fd:
        PrepareFd(e);
        break;
      case Kind::Listen:
        StartListening(e);
        break;
      case Kind::Connect:
        break;  // tried in the loop until it answers
      case Kind::Command:
        StartCommand(e, o);
        break;
    }
  }
  Simulator simulator(o, ends);
  return simulator.Run();
}
