// tarvex_bench: the benchmarks that bench/run builds and starts. Two tarvex
// programs move files over the line simulator (paced, optionally with bit
// errors) or over TCP loopback (unpaced); one table of results goes to
// stdout, the details of every run to WORK/bench.log.
//
//   tarvex_bench --build DIR --source DIR [--quick] [--paced-size N]
//                [--unpaced-size N] [--idle-seconds S] [--jobs N]
//                [--only LIST] [--work DIR] [--keep] [--perf PATH]
//   tarvex_bench --wrap FILE COMMAND [ARG]...
//
// --wrap runs COMMAND and writes its user and system CPU seconds, peak RSS,
// wake-ups (the times it went to sleep) and exit code to FILE (wait4): the
// line simulator runs each program through it, so each side is measured on
// its own. With --perf, one more tiny and one more large unpaced run of each
// kind, and one more paced one, count each side's system calls (perf stat);
// without it those rows say they were not counted.
//
// A verdict needs signal: an efficiency comes from a difference of run
// times, so it gets one only when the spread of the fixed-cost runs cannot
// carry it across its target, and one over 100 % is a measurement error,
// never a pass. Unpaced throughput is timed over the data phase, as the
// received file grows, and unpaced rows give verdicts only from at least
// 256 MiB.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rewind_model.h"

namespace {

// ---- small helpers

double Now() {
  // The monotonic clock does not jump when the wall clock is set. Its zero point means nothing, so
  // callers use differences of two readings.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A file that is missing gives an empty string, not an error. The loops that poll for a port or a
// "waiting" message, and ReadSide, rely on that.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the file is closed, and its text written out, by the time this
// returns. An existing file is replaced.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Any status but 0 ends the whole benchmark with exit code 2, since the later steps need what the
// command sets up. Callers put paths in single quotes so that spaces in them survive the shell.
void Shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    fprintf(stderr, "tarvex_bench: failed: %s\n", cmd.c_str());
    exit(2);
  }
}

// Compares in blocks of 64 KiB, so large files are not held in memory. A file that cannot be
// opened counts as different, which is how a transfer that delivered nothing is caught.
bool SameFiles(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // Both reads ask for the same amount, so unequal counts mean unequal lengths. Two counts of 0
    // mean both files ended together: 100 equal bytes give 100 and 100 in the first round, then 0
    // and 0.
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0) return false;
  }
}

// "key=value" fields of a line of text; value as a number, -1 when absent.
double Field(const std::string& text, const std::string& key) {
  size_t at = 0;
  while ((at = text.find(key + "=", at)) != std::string::npos) {
    // The key has to stand at the start of the text or after a space or newline, so "exit" is not
    // found inside "pre_exit=1".
    if (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n') {
      // atof stops at the first character that is not part of a number, so the fields that follow
      // do no harm.
      return atof(text.c_str() + at + key.size() + 1);
    }
    at += key.size();
  }
  return -1;
}

// The format must hold exactly one conversion for a double. The result is cut at 63 characters, so
// longer texts are put together from several calls.
std::string Fmt(const char* format, double a) {
  char buf[64];
  snprintf(buf, sizeof buf, format, a);
  return buf;
}

// ---- test files

std::string RandomBytes(size_t n, uint64_t seed) {
  // An xorshift generator: the same seed gives the same bytes on each run, which keeps results
  // comparable from one run to the next.
  std::string out(n, '\0');
  // A state of zero would stay zero and fill the file with zero bytes; the + 1 keeps seed 0 from
  // starting there.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// English prose from a fixed vocabulary and a fixed seed: sentences of
// varying length with commas, capitals and paragraphs, lines of at most 72
// columns.
std::string EnglishText(size_t n) {
  // The words must begin with a lower-case letter, because the capital at the start of a sentence
  // is worked out from 'a'. Changing the list changes the text file and so what the text runs
  // measure.
  static const char* const kWords[] = {
      "the", "of", "and", "to", "a", "in", "is", "it", "that", "was", "for", "on", "are", "with",
      "as", "his", "they", "be", "at", "one", "have", "this", "from", "or", "had", "by", "word",
      "but", "what", "some", "we", "can", "out", "other", "were", "all", "there", "when", "up",
      "use", "your", "how", "said", "an", "each", "she", "which", "do", "their", "time", "if",
      "will", "way", "about", "many", "then", "them", "write", "would", "like", "so", "these",
      "her", "long", "make", "thing", "see", "him", "two", "has", "look", "more", "day", "could",
      "go", "come", "did", "number", "sound", "no", "most", "people", "my", "over", "know",
      "water", "than", "call", "first", "who", "may", "down", "side", "been", "now", "find",
      "any", "new", "work", "part", "take", "get", "place", "made", "live", "where", "after",
      "back", "little", "only", "round", "man", "year", "came", "show", "every", "good", "me",
      "give", "our", "under", "name", "very", "through", "just", "form", "sentence", "great",
      "think", "say", "help", "low", "line", "differ", "turn", "cause", "much", "mean",
      "before", "move", "right", "boy", "old", "too", "same", "tell", "does", "set", "three",
      "want", "air", "well", "also", "play", "small", "end", "put", "home", "read", "hand",
      "port", "large", "spell", "add", "even", "land", "here", "must", "big", "high", "such",
      "follow", "act", "why", "ask", "men", "change", "went", "light", "kind", "off", "need",
      "house", "picture", "try", "us", "again", "animal", "point", "mother", "world", "near",
      "build", "self", "earth", "father", "head", "stand", "own", "page", "should", "country",
      "found", "answer", "school", "grow", "study", "still", "learn", "plant", "cover", "food",
      "sun", "four", "between", "state", "keep", "eye", "never", "last", "let", "thought",
      "city", "tree", "cross", "farm", "hard", "start", "might", "story", "saw", "far", "sea",
      "draw", "left", "late", "run", "while", "press", "close", "night", "real", "life", "few",
      "north", "modem", "file", "transfer", "serial", "message", "letter", "morning", "river"};
  constexpr size_t kCount = sizeof kWords / sizeof kWords[0];
  uint64_t x = 0x2545F4914F6CDD1Dull;
  // Advances the captured state and gives a number from 0 to range - 1. The lowest 11 bits are
  // dropped before the remainder is taken.
  auto next = [&x](uint64_t range) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return (x >> 11) % range;
  };
  std::string out, line;
  out.reserve(n + 100);
  size_t sentences_in_paragraph = 0;
  while (out.size() < n) {
    // A sentence has 5 to 18 words.
    const size_t words = 5 + next(14);
    for (size_t w = 0; w < words; ++w) {
      std::string word = kWords[next(kCount)];
      if (w == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
      // About one sentence in eight ends with a question mark. Commas can follow from the third
      // word on, about one time in nine, but not the last word, which has its full stop or
      // question mark.
      if (w + 1 == words) word += next(8) == 0 ? "?" : ".";
      else if (w > 1 && next(9) == 0) word += ",";
      // The 1 is the space before the word. A line of 67 columns takes a word of 4 (67 + 1 + 4 =
      // 72); a line of 68 is written out first and the word starts the next one.
      if (!line.empty() && line.size() + 1 + word.size() > 72) {
        out += line + "\n";
        line.clear();
      }
      if (!line.empty()) line += ' ';
      line += word;
    }
    // The limit is drawn anew after each sentence and lies between 3 and 7, so a paragraph ends
    // after its seventh sentence at the latest.
    if (++sentences_in_paragraph >= 3 + next(5)) {
      out += line + "\n\n";
      line.clear();
      sentences_in_paragraph = 0;
    }
  }
  // The loop stops after a whole sentence and so overshoots; the cut gives exactly n bytes and may
  // fall inside a word.
  out.resize(n);
  return out;
}

// ---- the --wrap mode

pid_t g_wrapped = -1;

// The test matters: before the fork g_wrapped is -1, and kill(-1) would signal every process this
// user may signal. In the forked child it is 0, which would mean the whole process group.
void ForwardSignal(int sig) {
  if (g_wrapped > 0) kill(g_wrapped, sig);
}

int Wrap(const std::string& out_path, char** argv) {
  signal(SIGTERM, ForwardSignal);
  signal(SIGINT, ForwardSignal);
  signal(SIGHUP, ForwardSignal);
  g_wrapped = fork();
  if (g_wrapped < 0) return 126;
  if (g_wrapped == 0) {
    execvp(argv[0], argv);
    _exit(127);
  }
  // Our copies of inherited descriptors (the line, which may be stdin and
  // stdout) must not keep the line open after the program closed it.
  for (int fd = 3; fd < 64; ++fd) close(fd);
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  if (null > 1) close(null);
  int status = 0;
  rusage ru{};
  while (wait4(g_wrapped, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char line[256];
  snprintf(line, sizeof line, "user=%.6f sys=%.6f maxrss_kib=%ld wakeups=%ld exit=%d\n",
           static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec * 1e-6,
           static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec * 1e-6, ru.ru_maxrss,
           ru.ru_nvcsw, code);
  WriteText(out_path, line);
  return code;
}

// ---- configuration

// Less than this moved unpaced leaves too little signal for a verdict.
constexpr size_t kUnpacedVerdictSize = size_t{256} << 20;

struct Config {
  std::string build;
  std::string source;
  std::string work;
  std::string self;
  size_t paced_size = 1 << 20;
  size_t unpaced_size = kUnpacedVerdictSize;
  size_t tiny_size = 100;
  double idle_seconds = 30;
  int jobs = 4;
  bool keep = false;
  bool quick = false;
  std::string perf;  // perf(1), for counting system calls; empty: not counted
  bool perf_events = false;  // perf can count kCountedEvents too
  std::set<std::string> only;
  bool Wants(const std::string& what) const { return only.empty() || only.count(what) > 0; }
};

// Filled in by main before Run starts and only read after that.
Config g;
FILE* g_log = nullptr;

// Flushed after each entry, so the log can be followed during long runs and keeps what it has if
// the benchmark is killed. Before Run opens the file this does nothing.
void Log(const std::string& text) {
  if (g_log) {
    fputs(text.c_str(), g_log);
    fflush(g_log);
  }
}

// ---- one transfer

struct SideFigures {
  double user = -1, sys = -1;
  long maxrss_kib = -1;
  long wakeups = -1;  // voluntary context switches: each a sleep that ended
  int exit = -1;
  double calls = -1;  // system calls, when counted
  std::map<std::string, double> events;  // perf's other counts, by event name
  double Cpu() const { return user + sys; }
};

SideFigures ReadSide(const std::string& path) {
  SideFigures s;
  const std::string text = ReadText(path);
  if (text.empty()) return s;
  s.user = Field(text, "user");
  s.sys = Field(text, "sys");
  s.maxrss_kib = static_cast<long>(Field(text, "maxrss_kib"));
  s.wakeups = static_cast<long>(Field(text, "wakeups"));
  s.exit = static_cast<int>(Field(text, "exit"));
  return s;
}

// The unpaced lines: TCP loopback (the receiver listens, the sender
// calls), and one socket pair handed over as fd:3 or, as a BBS hands a
// door its line, as stdin and stdout (stdio).
enum class Link { Tcp, FdPair, StdioPair };
constexpr Link kLinks[] = {Link::Tcp, Link::FdPair, Link::StdioPair};

// What the table calls each, and the start of its runs' labels.
struct LinkTexts {
  const char* name;
  const char* label;
};
constexpr LinkTexts kLinkTexts[] = {{"TCP loopback", "unpaced"},
                                    {"socket pair (fd:3)", "unpaced pair"},
                                    {"socket pair (stdio)", "unpaced stdio pair"}};
std::string LinkName(Link link) { return kLinkTexts[static_cast<int>(link)].name; }
std::string LinkLabel(Link link) { return kLinkTexts[static_cast<int>(link)].label; }

// What perf counts beside all system calls in an unpaced run, when the
// kernel has the tracepoints: the calls that move bytes, the waits, the
// queue looks, and the writes the kernel refused (EAGAIN).
struct CountedEvent {
  const char* name;    // what the table calls it
  const char* event;   // perf's event
  const char* filter;  // perf's --filter for it, or nullptr
};
constexpr CountedEvent kCountedEvents[] = {
    {"send", "syscalls:sys_enter_sendto", nullptr},
    {"write", "syscalls:sys_enter_write", nullptr},
    {"refused", "syscalls:sys_exit_sendto", "ret == -11"},
    {"recv", "syscalls:sys_enter_recvfrom", nullptr},
    {"read", "syscalls:sys_enter_read", nullptr},
    {"poll", "syscalls:sys_enter_ppoll", nullptr},
    {"ioctl", "syscalls:sys_enter_ioctl", nullptr},
};

struct Transfer {
  // what
  std::string label;
  std::string file;   // source file to send
  size_t size = 0;
  double rate = 0;    // 0: unpaced over TCP loopback
  bool tcp = false;   // paced: the simulator's ends are TCP ports (tcp: lines), not socket pairs
  Link link = Link::Tcp;  // unpaced: how the two programs are connected
  bool count_calls = false;  // each side runs under perf stat
  double flip_ab = 0;
  uint64_t seed = 1;
  // results
  std::string dir;
  double seconds = -1;
  // Unpaced: the data phase, from the received file's first bytes on disk
  // to its last; data_bytes is what arrived in that time (-1: not seen).
  double data_seconds = -1;
  double data_bytes = -1;
  bool ok = false;
  bool identical = false;
  SideFigures send, recv;
  std::string summary;
  std::string rx_log;
  std::string line_stats;  // the sender's figures of what was in flight
  pid_t pid = -1;
  double started = 0;
};

// Counts up for each prepared run, so transfers running side by side have directories of their
// own.
int g_run_number = 0;

// Gives each side a home of its own (s and r) and separate directories for the file sent and the
// file received (out and in). Returns the name the file has in out, which ProgramArgs hands to the
// sender.
std::string PrepareRun(Transfer& t) {
  t.dir = g.work + "/run" + std::to_string(++g_run_number);
  // A directory given with --work may still hold runs from before; a leftover file in "in" could
  // pass for one just received, and an old link would make symlink fail.
  Shell("rm -rf '" + t.dir + "' && mkdir -p '" + t.dir + "/s' '" + t.dir + "/r' '" + t.dir +
        "/out' '" + t.dir + "/in'");
  for (const char* home : {"s", "r"}) {
    const std::string h = t.dir + "/" + home;
    if (symlink((g.build + "/tarvex").c_str(), (h + "/tarvex").c_str()) != 0) {
      fprintf(stderr, "tarvex_bench: cannot link the program into %s\n", h.c_str());
      exit(2);
    }
    // Each side gets its own copy of the settings, so nothing one program writes there reaches the
    // other.
    Shell("cp '" + g.source + "/docs/TARVEX1.PRM.sample' '" + h + "/TARVEX1.PRM'");
  }
  const std::string name = "DATA.BIN";
  // A hard link costs no time or space even for the large file. It fails across file systems, and
  // then the file is copied.
  if (link(t.file.c_str(), (t.dir + "/out/" + name).c_str()) != 0) {
    Shell("cp '" + t.file + "' '" + t.dir + "/out/" + name + "'");
  }
  return name;
}

std::vector<std::string> ProgramArgs(const Transfer& t, bool sender, const std::string& name) {
  const std::string side = sender ? "s" : "r";
  const std::string rate = std::to_string(t.rate > 0 ? static_cast<long>(t.rate) : 115200);
  std::vector<std::string> a = {g.self, "--wrap", t.dir + "/" + side + ".cpu", "/usr/bin/env",
                                "-C", t.dir + (sender ? "/out" : "/in"),
                                "TSE=" + t.dir + "/" + side + "/",
                                "TRLOG=" + t.dir + "/" + side + ".log", "TARVEX_SCREEN=none",
                                "TARVEX_LINE_STATS=" + t.dir + "/" + side + ".line"};
  if (t.count_calls) {
    a.insert(a.end(), {g.perf, "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o",
                       t.dir + "/" + side + ".calls"});
    for (const CountedEvent& e : kCountedEvents) {
      if (!g.perf_events || t.rate > 0) break;
      a.insert(a.end(), {"-e", e.event});
      if (e.filter) a.insert(a.end(), {"--filter", e.filter});
    }
    // The line simulator takes "--" for the start of its next command.
    if (t.rate <= 0) a.push_back("--");
  }
  a.push_back(g.build + "/tarvex");
  if (sender) {
    a.insert(a.end(), {"S", "-P1", "-B" + rate, name});
  } else {
    a.insert(a.end(), {"R", "-P1", "-B" + rate, t.dir + "/in/"});
  }
  return a;
}

// line_fd, when given, becomes descriptor 3 (fd:3), or with stdio_line
// stdin and stdout (out is then not used).
pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            const std::vector<std::string>& extra_env = {}, int line_fd = -1,
            bool stdio_line = false) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  setpgid(0, 0);
  const int in = open("/dev/null", O_RDONLY);
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(stdio_line ? line_fd : in, 0);
  dup2(stdio_line ? line_fd : o, 1);
  dup2(e, 2);
  if (line_fd >= 0 && !stdio_line) dup2(line_fd, 3);  // the line, as fd:3
  for (int fd = line_fd >= 0 && !stdio_line ? 4 : 3; fd < 256; ++fd) close(fd);
  for (const std::string& kv : extra_env) putenv(const_cast<char*>(kv.c_str()));
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// The limit in seconds after which a run is given up. Unpaced, 64 MiB get 120 + 67 = 187 s. Paced,
// 1 MiB at 9600 bit/s needs 1092 s of line and gets 120 + 1092 * 1.6, about 1868 s; with bit
// errors the factor is 4, as repeats take line time too.
double TimeoutFor(const Transfer& t) {
  if (t.rate <= 0) return 120 + static_cast<double>(t.size) / 1e6;
  const double line_seconds = static_cast<double>(t.size) * 10 / t.rate;
  const double slack = t.flip_ab > 0 ? 4.0 : 1.6;
  return 120 + line_seconds * slack;
}

// Starts a paced transfer through the line simulator; Finish collects it.
// Bridged over TCP, the simulator listens on two ports and the programs
// call them (a slow line behind two terminal servers).
void StartPaced(Transfer& t) {
  const std::string name = PrepareRun(t);
  std::vector<std::string> args = {g.build + "/linesim", "--rate", std::to_string(static_cast<long>(t.rate)),
                                   "--line-fd", "3", "--env", "TARVEX_COM1", "--summary",
                                   t.dir + "/summary", "--timeout", Fmt("%.0f", TimeoutFor(t)),
                                   "--seed", std::to_string(t.seed)};
  if (t.flip_ab > 0) args.insert(args.end(), {"--flip-ab", Fmt("%g", t.flip_ab)});
  if (t.tcp) {
    // Port 0 lets the kernel choose, so transfers running side by side do not collide. The ports
    // chosen are read from the simulator's output below.
    args.insert(args.end(), {"listen:127.0.0.1:0", "listen:127.0.0.1:0"});
    // The clock starts before the simulator does, so its start-up is in the time. The tiny runs
    // carry the same cost, and it drops out when they are subtracted.
    t.started = Now();
    t.pid = Spawn(args, t.dir + "/linesim.out", t.dir + "/linesim.err");
    std::string ports[2];
    const double wait_until = Now() + 20;
    while ((ports[0].empty() || ports[1].empty()) && Now() < wait_until) {
      const std::string text = ReadText(t.dir + "/linesim.out");
      for (int i = 0; i < 2; ++i) {
        const std::string key = std::string("linesim: ") + (i ? "b" : "a") + " listening on 127.0.0.1:";
        const size_t at = text.find(key);
        // A port is taken only once the newline after it is there; otherwise a half-written "41"
        // of "41234" could be read as the whole number.
        const size_t end = at == std::string::npos ? at : text.find('\n', at);
        if (end != std::string::npos) ports[i] = text.substr(at + key.size(), end - at - key.size());
      }
      usleep(2000);
    }
    // The receiver calls end b and the sender end a, the same sides they have in the socket pair
    // form, so flips and the a>b byte count mean the same in both. The two pids are not kept:
    // RunPacedPool reaps these programs as children it does not know.
    Spawn(ProgramArgs(t, false, name), t.dir + "/r.out", t.dir + "/r.err",
          {"TARVEX_COM1=tcp:127.0.0.1:" + ports[1]});
    Spawn(ProgramArgs(t, true, name), t.dir + "/s.out", t.dir + "/s.err",
          {"TARVEX_COM1=tcp:127.0.0.1:" + ports[0]});
    return;
  }
  // The simulator starts both programs itself here, each command after its own "--": the sender
  // first, as end a, then the receiver as end b.
  args.push_back("--");
  for (const std::string& a : ProgramArgs(t, true, name)) args.push_back(a);
  args.push_back("--");
  for (const std::string& a : ProgramArgs(t, false, name)) args.push_back(a);
  t.started = Now();
  t.pid = Spawn(args, t.dir + "/linesim.out", t.dir + "/linesim.err");
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The count of event in perf stat's CSV output ("COUNT,,EVENT,..."), or -1
// when it is missing or perf could not count it.
double EventCount(const std::string& text, const std::string& event) {
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t first = line.find(',');
    const size_t second = first == std::string::npos ? first : line.find(',', first + 1);
    if (second == std::string::npos || line.compare(second + 1, event.size() + 1, event + ",") != 0)
      continue;
    char* end = nullptr;
    const double v = strtod(line.c_str(), &end);
    return end != line.c_str() && *end == ',' ? v : -1;
  }
  return -1;
}

double CountedCalls(const std::string& path) {
  return EventCount(ReadText(path), "raw_syscalls:sys_enter");
}

void ReadCounts(const std::string& path, SideFigures& side) {
  const std::string text = ReadText(path);
  side.calls = EventCount(text, "raw_syscalls:sys_enter");
  for (const CountedEvent& e : kCountedEvents) {
    const double v = EventCount(text, e.event);
    if (v >= 0) side.events[e.name] = v;
  }
}

void Collect(Transfer& t) {
  // Over TCP the simulator may end before the programs have: their figures
  // come once they have.
  for (int i = 0; t.tcp && i < 1500 && (!FileExists(t.dir + "/s.cpu") || !FileExists(t.dir + "/r.cpu")); ++i)
    usleep(10000);
  t.summary = ReadText(t.dir + "/summary");
  t.send = ReadSide(t.dir + "/s.cpu");
  t.recv = ReadSide(t.dir + "/r.cpu");
  if (t.count_calls) {
    ReadCounts(t.dir + "/s.calls", t.send);
    ReadCounts(t.dir + "/r.calls", t.recv);
  }
  t.rx_log = ReadText(t.dir + "/r.log");
  t.line_stats = ReadText(t.dir + "/s.line");
  t.identical = SameFiles(t.file, t.dir + "/in/DATA.BIN");
  t.ok = t.identical && t.send.exit == 0 && t.recv.exit == 0;
  char line[512];
  snprintf(line, sizeof line, "%-34s %9zu bytes %9.3f s ok=%d identical=%d cpu_s=%.3f+%.3f cpu_r=%.3f+%.3f rss=%ld/%ld KiB\n",
           t.label.c_str(), t.size, t.seconds, t.ok, t.identical, t.send.user, t.send.sys,
           t.recv.user, t.recv.sys, t.send.maxrss_kib, t.recv.maxrss_kib);
  std::string text = line;
  if (!t.summary.empty()) text += "    " + t.summary;
  if (!t.rx_log.empty()) text += "    receiver log: " + t.rx_log + "\n";
  if (!t.line_stats.empty()) text += "    sender line: " + t.line_stats;
  if (t.data_seconds > 0)
    text += Fmt("    data phase: %.0f bytes", t.data_bytes) + Fmt(" in %.6f s\n", t.data_seconds);
  if (t.count_calls) {
    text += Fmt("    system calls: sender %.0f", t.send.calls) + Fmt(", receiver %.0f\n", t.recv.calls);
    for (const SideFigures* side : {&t.send, &t.recv}) {
      if (side->events.empty()) continue;
      text += side == &t.send ? "    sender:" : "    receiver:";
      for (const auto& [name, count] : side->events) text += " " + name + Fmt("=%.0f", count);
      text += "\n";
    }
  }
  Log(text);
  if (!g.keep && t.ok) Shell("rm -rf '" + t.dir + "'");
}

// Runs the paced transfers, a few at a time (their programs mostly sleep),
// longest first.
void RunPacedPool(std::vector<Transfer*> pool) {
  // Size over rate orders the runs by their time on the line: 1 MiB at 9600 counts about 109, at
  // 115200 about 9. Starting the long ones first keeps one of them from running alone at the end.
  // Each rate here must be above 0.
  std::stable_sort(pool.begin(), pool.end(), [](const Transfer* a, const Transfer* b) {
    return static_cast<double>(a->size) / a->rate > static_cast<double>(b->size) / b->rate;
  });
  size_t next = 0;
  std::map<pid_t, Transfer*> running;
  while (next < pool.size() || !running.empty()) {
    // The map holds the simulators alone, so a bridged transfer counts as one job although it has
    // three processes here.
    while (next < pool.size() && static_cast<int>(running.size()) < g.jobs) {
      Transfer* t = pool[next++];
      StartPaced(*t);
      running[t->pid] = t;
    }
    int status = 0;
    // Waits for whichever child ends first, so the pool is refilled as soon as a place is free.
    const pid_t done = waitpid(-1, &status, 0);
    if (done < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto it = running.find(done);
    // The programs of bridged runs are children of this process too; they are reaped here and
    // otherwise ignored.
    if (it == running.end()) continue;
    Transfer* t = it->second;
    running.erase(it);
    // Taken before Collect, which may wait for files and compare them; that must not count as
    // transfer time.
    t->seconds = Now() - t->started;
    Collect(*t);
  }
}

// A free loopback port (the kernel's choice, given back at once).
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  socklen_t len = sizeof in;
  // The kernel has picked the port in bind; this reads it back into the structure.
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  close(fd);
  return ntohs(in.sin_port);
}

// An unpaced transfer over TCP loopback: the receiver listens, the sender
// calls; the time runs from the sender's start until both have ended. On a
// socket pair both get one end of it, as fd:3 or as stdin and stdout, as a
// BBS or terminal host hands its connection over. The data phase is timed
// as the received file grows: the first of the receiver's disk writes to
// its last, which leaves out the fixed cost of the start and the end.
void RunUnpaced(Transfer& t) {
  const std::string name = PrepareRun(t);
  const std::string port = std::to_string(FreePort());
  std::vector<std::string> recv_args = ProgramArgs(t, false, name);
  std::vector<std::string> send_args = ProgramArgs(t, true, name);
  const bool pair = t.link != Link::Tcp;
  const bool stdio = t.link == Link::StdioPair;
  const std::string pair_line = stdio ? "TARVEX_COM1=stdio" : "TARVEX_COM1=fd:3";
  int sv[2] = {-1, -1};
  if (pair && socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
  const pid_t receiver =
      pair ? Spawn(recv_args, t.dir + "/r.out", t.dir + "/r.err", {pair_line}, sv[1], stdio)
           : Spawn(recv_args, t.dir + "/r.out", t.dir + "/r.err",
                   {"TARVEX_COM1=listen:127.0.0.1:" + port});
  // The receiver says on stderr when it listens.
  const double wait_until = Now() + 20;
  while (!pair && ReadText(t.dir + "/r.err").find("waiting") == std::string::npos &&
         Now() < wait_until) {
    usleep(2000);
  }
  t.started = Now();
  const pid_t sender =
      pair ? Spawn(send_args, t.dir + "/s.out", t.dir + "/s.err", {pair_line}, sv[0], stdio)
           : Spawn(send_args, t.dir + "/s.out", t.dir + "/s.err",
                   {"TARVEX_COM1=tcp:127.0.0.1:" + port});
  if (pair) {
    close(sv[0]);
    close(sv[1]);
  }
  const std::string received = t.dir + "/in/DATA.BIN";
  double first_at = -1, first_size = 0, full_at = -1;
  const double deadline = t.started + TimeoutFor(t);
  int left = 2;
  while (left > 0) {
    int status = 0;
    const pid_t done = waitpid(-1, &status, WNOHANG);
    if (done == sender || done == receiver) {
      --left;
      continue;
    }
    if (Now() > deadline) {
      kill(-sender, SIGKILL);
      kill(-receiver, SIGKILL);
    }
    struct stat st {};
    if (full_at < 0 && stat(received.c_str(), &st) == 0 && st.st_size > 0) {
      const double now = Now();
      if (first_at < 0) {
        first_at = now;
        first_size = static_cast<double>(st.st_size);
      }
      if (static_cast<size_t>(st.st_size) >= t.size) full_at = now;
    }
    usleep(500);
  }
  t.seconds = Now() - t.started;
  if (first_at > 0 && full_at > first_at) {
    t.data_seconds = full_at - first_at;
    t.data_bytes = static_cast<double>(t.size) - first_size;
  }
  Collect(t);
}

// ---- idle cost

// CPU seconds the process has used so far (the scheduler's count, in ns).
double ProcessCpu(pid_t pid) {
  const std::string text = ReadText("/proc/" + std::to_string(pid) + "/schedstat");
  // The first number in schedstat is the time spent on the CPU in nanoseconds. -1 says the file
  // could not be read.
  if (text.empty()) return -1;
  return atof(text.c_str()) * 1e-9;
}

// Voluntary context switches so far: each one a sleep, so each a wake-up.
long ProcessWakeups(pid_t pid) {
  const std::string text = ReadText("/proc/" + std::to_string(pid) + "/status");
  const size_t at = text.find("voluntary_ctxt_switches:");
  if (at == std::string::npos) return -1;
  return atol(text.c_str() + at + strlen("voluntary_ctxt_switches:"));
}

struct IdleFigure {
  double seconds = 0;
  double cpu = -1;
  long wakeups = -1;
  double calls = -1;  // system calls, when perf could count them
  bool ended_early = false;
};

// One program with a line whose far end never answers: the share of a core
// it takes, from the end of its start-up until the wait is over.
IdleFigure RunIdle(bool sender, const std::string& file) {
  Transfer t;
  t.label = sender ? "idle sender" : "idle receiver";
  t.file = file;
  const std::string name = PrepareRun(t);
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::vector<std::string> args = ProgramArgs(t, sender, name);
  args.erase(args.begin(), args.begin() + 3);  // no wrapper: we watch the process itself
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open((t.dir + "/idle.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    dup2(sv[1], 3);
    for (int fd = 4; fd < 256; ++fd) close(fd);
    putenv(const_cast<char*>("TARVEX_COM1=fd:3"));
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(sv[1]);
  // Start-up is not waiting: the count begins a second in.
  const double warm = 1.0;
  usleep(static_cast<useconds_t>(warm * 1e6));
  IdleFigure f;
  // perf, attached for the wait, counts its system calls.
  pid_t counter = -1;
  const std::string calls_file = t.dir + "/idle.calls";
  if (!g.perf.empty()) {
    counter = Spawn({g.perf, "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", calls_file, "-p",
                     std::to_string(pid)},
                    t.dir + "/perf.out", t.dir + "/perf.err");
    usleep(200000);  // attached
  }
  const double t0 = Now();
  const double c0 = ProcessCpu(pid);
  const long w0 = ProcessWakeups(pid);
  double c1 = c0, t1 = t0;
  long w1 = w0;
  // The far end takes what comes, as a wire does, and never answers.
  while (Now() - t0 < g.idle_seconds) {
    pollfd p{sv[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char drain[4096];
      if (read(sv[0], drain, sizeof drain) <= 0) usleep(100000);
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      f.ended_early = true;
      break;
    }
    const double c = ProcessCpu(pid);
    const long w = ProcessWakeups(pid);
    if (c < 0 || w < 0) break;
    c1 = c;
    w1 = w;
    t1 = Now();
  }
  if (counter > 0) {
    kill(counter, SIGINT);  // perf writes its count as it ends
    waitpid(counter, nullptr, 0);
    f.calls = CountedCalls(calls_file);
  }
  if (!f.ended_early) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(sv[0]);
  f.seconds = t1 - t0;
  f.cpu = c1 - c0;
  f.wakeups = w0 < 0 ? -1 : w1 - w0;
  Log(t.label + Fmt(": %.1f s", f.seconds) + Fmt(", %.5f CPU s", f.cpu) +
      Fmt(", %.0f wake-ups", static_cast<double>(f.wakeups)) + Fmt(", %.0f system calls", f.calls) +
      (f.ended_early ? " (the program ended by itself)\n" : "\n"));
  if (!g.keep) Shell("rm -rf '" + t.dir + "'");
  return f;
}

// ---- the table

struct Row {
  std::string what, result, target, met;
};
std::vector<Row> g_rows;

// What the Met column says: no target, no, yes, a measurement error, or
// too little signal for a verdict.
constexpr int kMetNone = -1, kMetNo = 0, kMetYes = 1, kMetError = 2, kMetUnsure = 3;

void AddRow(const std::string& what, const std::string& result, const std::string& target = "",
            int met = kMetNone) {
  static const char* const kMet[] = {"NO", "yes", "error", "-"};
  g_rows.push_back({what, result, target, met < 0 || met > 3 ? "" : kMet[met]});
}

// An unpaced row's verdict: only from kUnpacedVerdictSize or more.
int UnpacedMet(bool met) {
  return g.unpaced_size < kUnpacedVerdictSize ? kMetUnsure : met ? kMetYes : kMetNo;
}

void PrintTable() {
  // The widths start at the least the headings need and grow with the widest cell in the first
  // three columns. The last holds "yes", "NO" or nothing and so has a fixed width.
  size_t w[4] = {11, 6, 6, 4};
  for (const Row& r : g_rows) {
    w[0] = std::max(w[0], r.what.size());
    w[1] = std::max(w[1], r.result.size());
    w[2] = std::max(w[2], r.target.size());
  }
  auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d) {
    printf("| %-*s | %-*s | %-*s | %-*s |\n", static_cast<int>(w[0]), a.c_str(),
           static_cast<int>(w[1]), b.c_str(), static_cast<int>(w[2]), c.c_str(),
           static_cast<int>(w[3]), d.c_str());
  };
  line("Measurement", "Result", "Target", "Met");
  // The 2 is for the space on each side of a cell, so the dashes line up with the bars.
  printf("|%s|%s|%s|%s|\n", std::string(w[0] + 2, '-').c_str(), std::string(w[1] + 2, '-').c_str(),
         std::string(w[2] + 2, '-').c_str(), std::string(w[3] + 2, '-').c_str());
  for (const Row& r : g_rows) line(r.what, r.result, r.target, r.met);
}

std::string SizeText(size_t n) {
  // Larger units are used only when they come out even: 65536 is "64 KiB", but 86400 stays "86400
  // B", so the table does not round a size.
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " B";
}

// Bytes per second of line a byte takes: a byte is 10 bits on the wire.
double Efficiency(const Transfer& big, double tiny_seconds, size_t tiny_size, double rate) {
  // Taking off the tiny run leaves the time for the bytes in between. For 1 MiB at 9600 bit/s that
  // is 1048476 bytes at 960 a second, 1092.2 s at best; a difference of 1100 s gives 0.993. The
  // result passes 1 if fewer bytes cross the line than the file holds.
  const double dt = big.seconds - tiny_seconds;
  if (dt <= 0) return 0;
  return static_cast<double>(big.size - tiny_size) / (dt * rate / 10.0);
}

// Takes a share, not a percentage: 0.973 becomes "97.30 %".
std::string Percent(double x) { return Fmt("%.2f %%", 100 * x); }

// How far the fixed cost of a file may be off: twice the spread of the
// runs that measured it, and at least kNoiseFloor (a busy machine's
// scheduling); with fewer than two runs, unknown.
constexpr double kNoiseFloor = 0.02;

double FixedCostNoise(const std::vector<double>& seconds) {
  if (seconds.size() < 2) return 1e9;
  const auto [low, high] = std::minmax_element(seconds.begin(), seconds.end());
  return std::max(2 * (*high - *low), kNoiseFloor);
}

// The efficiency's own uncertainty: the fixed cost's, over the time that
// is left of the large run.
double EfficiencyUncertainty(const Transfer& big, double tiny_seconds, double noise, double e) {
  const double dt = big.seconds - tiny_seconds;
  return dt > 0 ? e * noise / dt : 1e9;
}

std::string EfficiencyText(double e, double unc) {
  std::string text = Percent(e) + (unc < 1 ? Fmt(" +/- %.2f", 100 * unc) : std::string(" +/- ?"));
  if (e > 1) text += ", over 100 %: a measurement error";
  return text;
}

// Over 100 % is a measurement error, never a pass; a target inside the
// uncertainty gets no verdict.
int EfficiencyMet(double e, double target, double unc) {
  if (e > 1) return kMetError;
  if (e - unc >= target) return kMetYes;
  if (e + unc < target) return kMetNo;
  return kMetUnsure;
}

// The share of the sender's wire time in use: bytes a>b of the large run
// less those of the tiny one, over the time between them.
double WireBusy(const Transfer& big, const Transfer& tiny, double tiny_seconds, double rate) {
  // Unlike Efficiency this counts all that went over the line, repeats and framing included, so
  // the gap between the two shows what the protocol spends.
  const double dt = big.seconds - tiny_seconds;
  const double bytes = Field(big.summary, "a>b") - Field(tiny.summary, "a>b");
  if (dt <= 0 || bytes <= 0) return 0;
  return bytes / (dt * rate / 10.0);
}

double Median(std::vector<double> v) {
  // Negative values stand for runs without a result. When nothing else is left, -1 tells the
  // caller the same.
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  // With an even number of values this is the upper of the middle two: of 1 and 2 it gives 2.
  return v[v.size() / 2];
}

// The exit codes, sender first, are given when the file arrived whole but a program did not end
// with 0.
std::string ArrivalText(const Transfer& t) {
  if (t.ok) return "identical";
  if (t.identical) return "identical, exit " + std::to_string(t.send.exit) + "/" + std::to_string(t.recv.exit);
  return "NOT identical";
}

// The receiver log's error count ("... cps   3 errors ...").
int Rewinds(const Transfer& t) {
  // Steps back from the word over spaces and then over digits, so "cps   3 errors" gives 3. -1
  // means the log has no such word.
  const size_t at = t.rx_log.find(" errors");
  if (at == std::string::npos) return -1;
  size_t start = at;
  while (start > 0 && t.rx_log[start - 1] == ' ') --start;
  while (start > 0 && isdigit(static_cast<unsigned char>(t.rx_log[start - 1]))) --start;
  return atoi(t.rx_log.c_str() + start);
}

int Run() {
  Shell("mkdir -p '" + g.work + "/files'");
  g_log = fopen((g.work + "/bench.log").c_str(), "w");
  const std::string files = g.work + "/files/";
  const std::string tiny = files + "tiny.bin";
  const std::string random_paced = files + "random_paced.bin";
  const std::string text_paced = files + "text_paced.txt";
  const std::string random_unpaced = files + "random_unpaced.bin";
  WriteText(tiny, RandomBytes(g.tiny_size, 7));
  WriteText(random_paced, RandomBytes(g.paced_size, 11));
  WriteText(text_paced, EnglishText(g.paced_size));
  if (g.Wants("unpaced")) WriteText(random_unpaced, RandomBytes(g.unpaced_size, 13));

  const double rates[3] = {9600, 38400, 115200};
  const double flips[2] = {1e-5, 1e-4};
  std::vector<Transfer> paced;  // tiny x3, random, text per rate; then the bad lines
  paced.reserve(32);
  auto add = [&](const std::string& label, const std::string& file, size_t size, double rate,
                 double flip, uint64_t seed) {
    Transfer t;
    t.label = label;
    t.file = file;
    t.size = size;
    t.rate = rate;
    t.flip_ab = flip;
    t.seed = seed;
    paced.push_back(t);
  };
  const bool efficiency = g.Wants("efficiency");
  const bool badline = g.Wants("badline");
  for (double rate : rates) {
    if (!efficiency && !(badline && rate == 115200)) continue;
    const std::string r = std::to_string(static_cast<long>(rate));
    for (int i = 0; i < 3; ++i) add(r + " tiny #" + std::to_string(i + 1), tiny, g.tiny_size, rate, 0, 1);
    if (efficiency) {
      add(r + " random", random_paced, g.paced_size, rate, 0, 1);
      add(r + " text", text_paced, g.paced_size, rate, 0, 1);
    }
  }
  // Slow lines behind TCP (the simulator's ends are TCP ports) beside the
  // same lines on socket pairs; files of at most 90 s of line.
  const double bridged_rates[2] = {2400, 9600};
  const bool bridged = g.Wants("bridged");
  auto bridged_size = [&](double rate) {
    return std::min(g.paced_size, static_cast<size_t>(rate / 10 * 90));
  };
  const std::string random_bridged = files + "random_bridged.bin";
  if (bridged) WriteText(random_bridged, RandomBytes(bridged_size(bridged_rates[1]), 17));
  auto bridged_label = [](double rate, bool tcp, const std::string& what) {
    return std::to_string(static_cast<long>(rate)) + (tcp ? " tcp " : " pair ") + what;
  };
  for (double rate : bridged_rates) {
    if (!bridged) break;
    for (bool tcp : {false, true}) {
      for (int i = 0; i < 3; ++i) {
        add(bridged_label(rate, tcp, "tiny #" + std::to_string(i + 1)), tiny, g.tiny_size, rate, 0, 1);
        paced.back().tcp = tcp;
      }
      const std::string file = rate == bridged_rates[1] ? random_bridged : files + "random_bridged_slow.bin";
      if (rate != bridged_rates[1]) WriteText(file, RandomBytes(bridged_size(rate), 19));
      add(bridged_label(rate, tcp, "random"), file, bridged_size(rate), rate, 0, 1);
      paced.back().tcp = tcp;
    }
  }
  // The processor a paced line costs, each side on its own; once more under
  // perf for the system calls, which that run's processor figures would
  // include perf's.
  const bool pacing = g.Wants("pacing");
  constexpr size_t kCpuSize = 256 << 10;
  const std::string random_cpu = files + "random_cpu.bin";
  if (pacing) {
    WriteText(random_cpu, RandomBytes(kCpuSize, 23));
    add("115200 cpu", random_cpu, kCpuSize, 115200, 0, 1);
    if (!g.perf.empty()) {
      add("115200 cpu, system calls counted", random_cpu, kCpuSize, 115200, 0, 1);
      paced.back().count_calls = true;
    }
  }
  // Bit errors fall where the seed puts them: each rate is run with a few
  // seeds and their mean given.
  constexpr int kSeeds = 3;
  if (badline) {
    for (double f : flips) {
      for (int k = 0; k < kSeeds; ++k) {
        add("115200 flips " + Fmt("%g", f) + " seed " + std::to_string(k + 1), random_paced,
            g.paced_size, 115200, f, static_cast<uint64_t>(k + 5));
      }
    }
  }

  // The unpaced runs and the idle waits first, each alone on the machine.
  // Three runs of each kind, the kinds taking turns, so that a machine
  // that grows busier weighs on all alike; the large one whose data phase
  // is the median is the one given, with the tiny ones' figures as the
  // fixed cost.
  struct UnpacedSet {
    std::vector<Transfer> tiny, runs;
    Transfer big;
    Transfer counted[2];  // under perf: tiny, then large
  };
  std::map<Link, UnpacedSet> unpaced;
  if (g.Wants("unpaced")) {
    for (int big = 0; big < 2; ++big) {
      for (int i = 0; i < 3; ++i) {
        for (Link link : kLinks) {
          UnpacedSet& set = unpaced[link];
          std::vector<Transfer>& list = big ? set.runs : set.tiny;
          list.resize(3);
          Transfer& t = list[i];
          t.label = LinkLabel(link) + (big ? " random #" : " tiny #") + std::to_string(i + 1);
          t.file = big ? random_unpaced : tiny;
          t.size = big ? g.unpaced_size : g.tiny_size;
          t.link = link;
          RunUnpaced(t);
        }
      }
    }
    for (Link link : kLinks) {
      UnpacedSet& set = unpaced[link];
      std::vector<Transfer> by_rate = set.runs;
      auto rate = [](const Transfer& t) {
        return t.ok && t.data_seconds > 0 ? t.data_bytes / t.data_seconds : -1;
      };
      std::sort(by_rate.begin(), by_rate.end(),
                [&](const Transfer& a, const Transfer& b) { return rate(a) < rate(b); });
      set.big = by_rate[1];
      for (const Transfer& t : set.runs)
        if (!t.ok) set.big = t;  // a failure is what is shown
    }
  }
  // System calls, in runs of their own: perf slows the programs down, so
  // these runs give no times.
  if (g.Wants("unpaced") && !g.perf.empty()) {
    for (Link link : kLinks) {
      for (int big = 0; big < 2; ++big) {
        Transfer& t = unpaced[link].counted[big];
        t.label = LinkLabel(link) + (big ? " random" : " tiny") + ", system calls counted";
        t.file = big ? random_unpaced : tiny;
        t.size = big ? g.unpaced_size : g.tiny_size;
        t.link = link;
        t.count_calls = true;
        RunUnpaced(t);
      }
    }
  }
  IdleFigure idle_receiver, idle_sender;
  if (g.Wants("idle")) {
    idle_receiver = RunIdle(false, tiny);
    idle_sender = RunIdle(true, tiny);
  }

  std::vector<Transfer*> pool;
  for (Transfer& t : paced) pool.push_back(&t);
  RunPacedPool(pool);

  auto find = [&](const std::string& label) -> Transfer* {
    for (Transfer& t : paced)
      if (t.label == label) return &t;
    return nullptr;
  };
  auto tiny_runs = [&](const std::string& r) {
    std::vector<double> v;
    for (int i = 0; i < 3; ++i) {
      Transfer* t = find(r + " tiny #" + std::to_string(i + 1));
      if (t && t->ok) v.push_back(t->seconds);
    }
    return v;
  };
  auto tiny_seconds = [&](const std::string& r) { return Median(tiny_runs(r)); };
  auto tiny_noise = [&](const std::string& r) { return FixedCostNoise(tiny_runs(r)); };

  // The table.
  if (efficiency) {
    for (double rate : rates) {
      const std::string r = std::to_string(static_cast<long>(rate));
      const double fixed = tiny_seconds(r);
      for (const char* kind : {"random", "text"}) {
        Transfer* t = find(r + " " + kind);
        const bool is_random = std::string(kind) == "random";
        const double target = is_random ? 0.973 : 0.996;
        if (!t || !t->ok || fixed < 0) {
          AddRow(r + " bit/s, " + SizeText(g.paced_size) + " " + kind + ": line efficiency",
                 t ? ArrivalText(*t) : "not run", Percent(target), 0);
          continue;
        }
        const double e = Efficiency(*t, fixed, g.tiny_size, rate);
        const double unc = EfficiencyUncertainty(*t, fixed, tiny_noise(r), e);
        AddRow(r + " bit/s, " + SizeText(g.paced_size) + " " + kind + ": line efficiency",
               EfficiencyText(e, unc) + Fmt(" (%.1f s, ", t->seconds) + "wire busy " +
                   Percent(WireBusy(*t, *find(r + " tiny #1"), fixed, rate)) + ")",
               ">= " + Percent(target), EfficiencyMet(e, target, unc));
      }
      AddRow(r + " bit/s: fixed cost per file (" + SizeText(g.tiny_size) + " file)",
             fixed < 0 ? "failed" : Fmt("%.2f s", fixed));
    }
  }
  if (pacing) {
    const std::string what = "115200 bit/s, " + SizeText(kCpuSize) + " random: ";
    const Transfer* t = find("115200 cpu");
    if (!t || !t->ok) {
      AddRow(what + "CPU of both sides", t ? ArrivalText(*t) : "not run", "<= 0.12 s", 0);
    } else {
      const double both = t->send.Cpu() + t->recv.Cpu();
      AddRow(what + "CPU of both sides",
             Fmt("%.3f s", both) + Fmt(" (sender %.3f s, ", t->send.Cpu()) +
                 Fmt("receiver %.3f s)", t->recv.Cpu()),
             "<= 0.12 s", both <= 0.12);
      AddRow(what + "wake-ups a second, sender / receiver",
             Fmt("%.0f", static_cast<double>(t->send.wakeups) / t->seconds) +
                 Fmt(" / %.0f", static_cast<double>(t->recv.wakeups) / t->seconds));
    }
    const Transfer* c = find("115200 cpu, system calls counted");
    const std::string calls_what = what + "system calls a second, sender / receiver";
    if (g.perf.empty()) {
      AddRow(calls_what, "not counted: perf(1) missing or not allowed to count");
    } else if (!c || !c->ok || c->send.calls < 0 || c->recv.calls < 0) {
      AddRow(calls_what, c && !c->ok ? ArrivalText(*c) : "not counted (see bench.log)");
    } else {
      AddRow(calls_what, Fmt("%.0f", c->send.calls / c->seconds) + Fmt(" / %.0f", c->recv.calls / c->seconds));
    }
  }
  if (bridged) {
    for (double rate : bridged_rates) {
      double eff[2] = {-1, -1}, unc[2] = {1e9, 1e9};
      std::string failure;
      for (bool tcp : {false, true}) {
        std::vector<double> v;
        for (int i = 0; i < 3; ++i) {
          Transfer* t = find(bridged_label(rate, tcp, "tiny #" + std::to_string(i + 1)));
          if (t && t->ok) v.push_back(t->seconds);
        }
        const double fixed = Median(v);
        Transfer* t = find(bridged_label(rate, tcp, "random"));
        if (!t || !t->ok || fixed < 0) {
          failure += std::string(tcp ? "tcp: " : "pair: ") + (t ? ArrivalText(*t) : "not run") + " ";
          continue;
        }
        eff[tcp] = Efficiency(*t, fixed, g.tiny_size, rate);
        unc[tcp] = EfficiencyUncertainty(*t, fixed, FixedCostNoise(v), eff[tcp]);
      }
      const std::string what = std::to_string(static_cast<long>(rate)) + " bit/s, " +
                               SizeText(bridged_size(rate)) + " random: line efficiency bridged over TCP";
      if (eff[0] < 0 || eff[1] < 0) {
        AddRow(what, failure, "within 1 point of socket pairs", 0);
        continue;
      }
      // Within a point: the difference less the point against the
      // uncertainty of both.
      const double margin = eff[1] - eff[0] + 0.01, both = unc[0] + unc[1];
      const int met = eff[0] > 1 || eff[1] > 1 ? kMetError
                      : margin - both >= 0     ? kMetYes
                      : margin + both < 0      ? kMetNo
                                               : kMetUnsure;
      AddRow(what,
             EfficiencyText(eff[1], unc[1]) + " (socket pairs " + EfficiencyText(eff[0], unc[0]) + ")",
             "within 1 point of socket pairs", met);
    }
  }
  if (badline) {
    const double fixed = tiny_seconds("115200");
    const double noise = tiny_noise("115200");
    for (double f : flips) {
      const double target = f < 5e-5 ? 0.95 : 0.75;
      const std::string what = "115200 bit/s, flips " + Fmt("%g", f) + "/byte, " +
                               SizeText(g.paced_size) + " random, " + std::to_string(kSeeds) +
                               " seeds";
      std::vector<double> effs, uncs;
      int errors = 0, flipped = 0;
      double events = 0, queued_sum = 0, queued_max = 0;
      bool all_ok = fixed >= 0;
      std::string failure;
      for (int k = 0; k < kSeeds; ++k) {
        Transfer* t = find("115200 flips " + Fmt("%g", f) + " seed " + std::to_string(k + 1));
        if (!t || !t->ok || fixed < 0) {
          all_ok = false;
          failure = t ? ArrivalText(*t) : "not run";
          continue;
        }
        effs.push_back(Efficiency(*t, fixed, g.tiny_size, 115200));
        uncs.push_back(EfficiencyUncertainty(*t, fixed, noise, effs.back()));
        errors += std::max(0, Rewinds(*t));
        flipped += static_cast<int>(Field(t->summary, "flips"));
        const double n = Field(t->line_stats, "events");
        if (n > 0) {
          events += n;
          queued_sum += n * Field(t->line_stats, "queued_mean");
          queued_max = std::max(queued_max, Field(t->line_stats, "queued_max"));
        }
      }
      if (!all_ok) {
        AddRow(what, failure, ">= " + Percent(target) + ", identical", 0);
        continue;
      }
      double mean = 0, mean_unc = 0;
      for (double e : effs) mean += e / static_cast<double>(effs.size());
      for (double u : uncs) mean_unc += u / static_cast<double>(uncs.size());
      // Where the flips fall moves each seed's figure far more than the
      // clock does: the seeds' standard error counts too.
      double square = 0;
      for (double e : effs) square += (e - mean) * (e - mean);
      const double n = static_cast<double>(effs.size());
      if (effs.size() > 1) mean_unc += std::sqrt(square / (n - 1) / n);
      const double highest = *std::max_element(effs.begin(), effs.end());
      std::string result = EfficiencyText(mean, mean_unc) + " (" +
                           Percent(*std::min_element(effs.begin(), effs.end())) + " to " + Percent(highest) +
                           (highest > 1 && mean <= 1 ? ", over 100 %: a measurement error" : "") +
                           "), identical; " + std::to_string(flipped) + " flips, " +
                           std::to_string(errors) + " errors";
      if (events > 0) {
        result += Fmt("; queued at RPOS: mean %.0f", queued_sum / events) +
                  Fmt(" B, max %.0f B", queued_max);
      }
      // What the rewind rules allow with perfect timing and that queue.
      const double in_flight = events > 0 ? queued_sum / events : 0;
      result += "; the rules allow " + Percent(BestRewindEfficiency(f, g.paced_size, 115200, in_flight, 400));
      AddRow(what, result, ">= " + Percent(target) + ", identical",
             highest > 1 ? kMetError : EfficiencyMet(mean, target, mean_unc));
    }
  }
  if (g.Wants("unpaced")) {
    // Throughput over the data phase; the CPU each side spends on 200 MB
    // and its system calls per MB, the tiny runs' figures taken off.
    const double mb = static_cast<double>(g.unpaced_size - g.tiny_size) / 1e6;
    auto data_rate = [](const Transfer& t) {
      return t.ok && t.data_seconds > 0 ? t.data_bytes / t.data_seconds / 1e6 : -1;
    };
    for (Link link : kLinks) {
      const UnpacedSet& set = unpaced[link];
      const std::string how = "unpaced " + LinkName(link);
      const std::string what = how + ", " + SizeText(g.unpaced_size) + " random";
      const double rate = data_rate(set.big);
      // Unpaced runs can differ by a factor (a stall or none): the range
      // of the three shows it.
      std::vector<double> rates;
      for (const Transfer& t : set.runs)
        if (data_rate(t) > 0) rates.push_back(data_rate(t));
      std::sort(rates.begin(), rates.end());
      const std::string range =
          rates.size() > 1 ? Fmt("; %.0f", rates.front()) + Fmt(" to %.0f MB/s", rates.back()) : "";
      if (rate < 0) {
        AddRow(what + ": throughput",
               set.big.ok ? "data phase not seen (see bench.log)" : ArrivalText(set.big), ">= 1000 MB/s",
               kMetNo);
      } else {
        AddRow(what + ": throughput",
               Fmt("%.1f MB/s", rate) + Fmt(" (data phase %.3f s ", set.big.data_seconds) +
                   Fmt("of a %.2f s run; median of 3", set.big.seconds) + range + ")",
               ">= 1000 MB/s", UnpacedMet(rate >= 1000));
      }
      std::vector<double> ts, tr;
      for (const Transfer& t : set.tiny) {
        if (!t.ok) continue;
        ts.push_back(t.send.Cpu());
        tr.push_back(t.recv.Cpu());
      }
      auto cpu_row = [&](const char* side, const SideFigures& figures, double tiny_cpu) {
        if (!set.big.ok || tiny_cpu < 0) {
          AddRow(how + ": CPU of the " + side, ArrivalText(set.big), "<= 0.2 s per 200 MB", kMetNo);
          return;
        }
        const double per200 = (figures.Cpu() - tiny_cpu) * 200 / mb;
        AddRow(how + ": CPU of the " + side,
               Fmt("user %.3f s", figures.user) + Fmt(" + sys %.3f s", figures.sys) +
                   Fmt(" = %.3f s per 200 MB", per200),
               "<= 0.2 s per 200 MB", UnpacedMet(per200 <= 0.2));
      };
      cpu_row("sender", set.big.send, Median(ts));
      cpu_row("receiver", set.big.recv, Median(tr));

      // Per MB moved: the large run's calls less the tiny one's.
      const std::string calls_what = how + ": system calls per MB, sender / receiver";
      const char* target = "<= 200 per MB each";
      const Transfer& tiny_run = set.counted[0];
      const Transfer& big_run = set.counted[1];
      if (g.perf.empty()) {
        AddRow(calls_what, "not counted: perf(1) missing or not allowed to count", target, kMetNo);
      } else if (!tiny_run.ok || !big_run.ok) {
        AddRow(calls_what, ArrivalText(tiny_run.ok ? big_run : tiny_run), target, kMetNo);
      } else {
        auto per_mb = [&](double big_calls, double tiny_calls) {
          return big_calls < 0 || tiny_calls < 0 ? -1 : (big_calls - tiny_calls) / mb;
        };
        const double sc = per_mb(big_run.send.calls, tiny_run.send.calls);
        const double rc = per_mb(big_run.recv.calls, tiny_run.recv.calls);
        if (sc < 0 || rc < 0) {
          AddRow(calls_what, "not counted: perf stat gave no count (see bench.log)", target, kMetNo);
        } else {
          AddRow(calls_what, Fmt("%.0f", sc) + Fmt(" / %.0f", rc), target,
                 UnpacedMet(sc <= 200 && rc <= 200));
        }
        // Which calls, per MB; a write's average size from the bytes the
        // sender sent (the data and what little framing adds).
        auto detail = [&](const SideFigures& big_side, const SideFigures& tiny_side, bool sender) {
          auto count = [&](const char* name) {
            const auto b = big_side.events.find(name), t = tiny_side.events.find(name);
            if (b == big_side.events.end() || t == tiny_side.events.end()) return -1.0;
            return std::max(0.0, (b->second - t->second) / mb);
          };
          const double sends = count("send") + std::max(0.0, count("write"));
          std::string text = Fmt("%.0f sends", sends);
          if (sender && sends > 0) text += Fmt(" (%.1f KB of data each)", 1000 / sends);
          const double receives = count("recv") + std::max(0.0, count("read"));
          text += Fmt(", %.0f refused", count("refused")) + Fmt(", %.0f receives", receives) +
                  Fmt(", %.0f polls", count("poll")) + Fmt(", %.0f ioctls", count("ioctl"));
          return text;
        };
        if (!big_run.send.events.empty() && !tiny_run.send.events.empty()) {
          AddRow(how + ": calls per MB, sender; receiver",
                 detail(big_run.send, tiny_run.send, true) + "; " +
                     detail(big_run.recv, tiny_run.recv, false));
        }
      }
      if (set.big.send.maxrss_kib > 0 && set.big.recv.maxrss_kib > 0) {
        AddRow("memory: peak RSS, sender / receiver, " + what,
               Fmt("%.1f MiB", static_cast<double>(set.big.send.maxrss_kib) / 1024) +
                   Fmt(" / %.1f MiB", static_cast<double>(set.big.recv.maxrss_kib) / 1024),
               "< 16 MiB each",
               UnpacedMet(set.big.send.maxrss_kib < 16 * 1024 && set.big.recv.maxrss_kib < 16 * 1024));
      }
    }
    const double tcp = data_rate(unpaced[Link::Tcp].big);
    const double fd = data_rate(unpaced[Link::FdPair].big);
    const double stdio = data_rate(unpaced[Link::StdioPair].big);
    if (tcp > 0 && fd > 0) {
      AddRow("unpaced socket pair (fd:3) beside TCP",
             Fmt("%.1f MB/s", fd) + Fmt(" (TCP %.1f MB/s)", tcp), "within 20 % of TCP",
             UnpacedMet(fd >= 0.8 * tcp));
    }
    if (fd > 0 && stdio > 0) {
      AddRow("unpaced socket pair (stdio) beside fd:3",
             Fmt("%.1f MB/s", stdio) + Fmt(" (fd:3 %.1f MB/s)", fd), "within 10 % of fd:3",
             UnpacedMet(std::fabs(stdio - fd) <= 0.1 * fd));
    }
  }
  if (g.Wants("idle")) {
    auto idle_row = [&](const char* what, const IdleFigure& f, double target) {
      const std::string target_text = Fmt("<= %g %% of a core", 100 * target);
      if (f.cpu < 0 || f.seconds <= 0) {
        AddRow(what, "failed", target_text, 0);
        return;
      }
      const double share = f.cpu / f.seconds;
      std::string result = Fmt("%.4f %% of a core", 100 * share) + Fmt(" over %.0f s", f.seconds) +
                           (f.ended_early ? " (then it gave up)" : "");
      if (f.wakeups >= 0) result += Fmt("; %.1f wake-ups", static_cast<double>(f.wakeups) / f.seconds);
      result += f.calls >= 0 ? Fmt(" and %.1f system calls a second", f.calls / f.seconds)
                             : std::string(" a second, system calls not counted");
      AddRow(what, result, target_text, share <= target);
    };
    idle_row("idle: receiver waiting for a sender that never comes", idle_receiver, 0.0001);
    idle_row("idle: sender waiting for a silent receiver", idle_sender, 0.01);
  }
  printf("TARVEX benchmarks: release build %s; paced files %s, unpaced %s, idle %.0f s%s\n\n",
         g.build.c_str(), SizeText(g.paced_size).c_str(), SizeText(g.unpaced_size).c_str(),
         g.idle_seconds, g.quick ? " (quick run)" : "");
  PrintTable();
  bool unsure = false, error = false;
  for (const Row& r : g_rows) {
    unsure = unsure || r.met == "-";
    error = error || r.met == "error";
  }
  if (unsure)
    printf("\n-: too little signal for a verdict (the target lies within the uncertainty, from the\n"
           "   spread of the fixed-cost runs, or fewer than %s were moved unpaced)\n",
           SizeText(kUnpacedVerdictSize).c_str());
  if (error)
    printf("%serror: a measurement error (an efficiency over 100 %% cannot be)\n", unsure ? "" : "\n");
  printf("\nDetails of every run: %s/bench.log\n", g.work.c_str());
  if (g_log) fclose(g_log);
  return 0;
}

// Whether perf can count kCountedEvents here (the kernel's system call
// tracepoints); without them only the total is counted.
bool PerfCountsEvents() {
  std::string cmd = "'" + g.perf + "' stat -x, -o /dev/null -e raw_syscalls:sys_enter";
  for (const CountedEvent& e : kCountedEvents) {
    cmd += std::string(" -e ") + e.event;
    if (e.filter) cmd += std::string(" --filter '") + e.filter + "'";
  }
  return std::system((cmd + " -- true >/dev/null 2>&1").c_str()) == 0;
}

[[noreturn]] void Usage(const char* why) {
  fprintf(stderr,
          "tarvex_bench: %s\n"
          "usage: tarvex_bench --build DIR --source DIR [--quick] [--paced-size N]\n"
          "                    [--unpaced-size N] [--idle-seconds S] [--jobs N]\n"
          "                    [--only efficiency,pacing,bridged,badline,unpaced,idle] [--work DIR]\n"
          "                    [--keep]\n"
          "                    [--perf PATH]\n"
          "       tarvex_bench --wrap FILE COMMAND [ARG]...\n",
          why);
  exit(2);
}

// A bare number is in bytes, and fractions work with a unit: "1.5M" is 1572864. Text without a
// number is left whole in unit and refused as an unknown one.
size_t SizeArg(const char* text) {
  char* end = nullptr;
  double v = strtod(text, &end);
  std::string unit = end ? end : "";
  if (unit == "K" || unit == "KiB") v *= 1024;
  else if (unit == "M" || unit == "MiB") v *= 1024 * 1024;
  else if (!unit.empty()) Usage("a size is a number with K or M after it");
  // This also keeps the size above that of the tiny file (100 bytes); the results subtract the two
  // as unsigned numbers, which would otherwise wrap around.
  if (v < 1024) Usage("a size of at least 1 KiB is needed");
  return static_cast<size_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  // No "--" here: the line simulator takes that for the start of a command.
  if (argc >= 4 && std::string(argv[1]) == "--wrap") {
    return Wrap(argv[2], argv + 3);
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Usage("cannot find my own program file");
  self[n] = '\0';
  g.self = self;
  bool sizes_given[2] = {false, false};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage((a + " wants a value").c_str());
      return argv[++i];
    };
    if (a == "--build") g.build = value();
    else if (a == "--source") g.source = value();
    else if (a == "--work") g.work = value();
    else if (a == "--quick") g.quick = true;
    else if (a == "--paced-size") { g.paced_size = SizeArg(value()); sizes_given[0] = true; }
    else if (a == "--unpaced-size") { g.unpaced_size = SizeArg(value()); sizes_given[1] = true; }
    else if (a == "--idle-seconds") g.idle_seconds = atof(value());
    else if (a == "--jobs") g.jobs = std::max(1, atoi(value()));
    else if (a == "--keep") g.keep = true;
    else if (a == "--perf") g.perf = value();
    else if (a == "--only") {
      std::stringstream ss(value());
      std::string item;
      while (std::getline(ss, item, ',')) {
        if (item != "efficiency" && item != "pacing" && item != "bridged" && item != "badline" &&
            item != "unpaced" && item != "idle")
          Usage(("unknown measurement " + item).c_str());
        g.only.insert(item);
      }
    } else Usage(("unknown option " + a).c_str());
  }
  if (g.build.empty() || g.source.empty()) Usage("--build and --source are needed");
  for (std::string* dir : {&g.build, &g.source}) {
    char* full = realpath(dir->c_str(), nullptr);
    if (full == nullptr) Usage(("no directory " + *dir).c_str());
    *dir = full;
    free(full);
  }
  // Quick runs keep the unpaced size: less gives no verdict, and 256 MiB
  // takes seconds.
  if (g.quick) {
    if (!sizes_given[0]) g.paced_size = 64 << 10;
    if (g.idle_seconds == 30) g.idle_seconds = 10;
  }
  if (g.idle_seconds < 1) Usage("--idle-seconds wants at least 1");
  if (g.work.empty()) {
    char tmpl[] = "/tmp/tarvex_bench_XXXXXX";
    if (!mkdtemp(tmpl)) Usage("cannot make a work directory");
    g.work = tmpl;
  }
  signal(SIGPIPE, SIG_IGN);
  g.perf_events = !g.perf.empty() && PerfCountsEvents();
  return Run();
}
