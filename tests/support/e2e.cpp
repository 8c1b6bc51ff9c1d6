/*
 * Runs the built program as child processes, alone or joined to a partner, and collects exit code,
 * screen dump and output. Every run goes through Start, which forks with a fresh environment and
 * files of its own, and Finish, which polls until the child ends or a deadline kills it. Pairs are
 * joined by a socket pair, by the line simulator, which then starts both programs itself, or by
 * the simulator over TCP. All runs share one scratch directory, and a running number keeps their
 * files apart.
 */
#include "e2e.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace e2e {

std::string BinaryDir() { return TARVEX_BINARY_DIR; }
std::string SourceDir() { return TARVEX_SOURCE_DIR; }
std::string TarvexBinary() { return BinaryDir() + "/tarvex"; }

TempDir::TempDir(const std::string& tag) {
  std::string tmpl = "/tmp/" + tag + "_XXXXXX";
  std::vector<char> buffer(tmpl.begin(), tmpl.end());
  buffer.push_back('\0');
  path = mkdtemp(buffer.data());
}

TempDir::~TempDir() {
  if (getenv("TARVEX_KEEP_TEMP")) return;
  // Write permission is restored first, since a directory made read-only by a test could not be
  // emptied. The path stands in single quotes, so the tag must not contain one.
  std::string cmd = "chmod -R u+w '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

// A file that does not exist reads as an empty string, so callers can poll for output that has not
// been written yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

bool FileExistsAt(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to nothing counts as absent, while a directory counts
  // as present.
  return stat(path.c_str(), &st) == 0;
}

std::string RandomBytes(size_t n, unsigned seed) {
  // The C++ standard fixes this generator's sequence, so one seed gives the same bytes on every
  // platform.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(gen() & 0xFF);
  return out;
}

// With the signal blocked, a write to a closed pipe or socket fails with EPIPE instead of ending
// the process. Threads and children started later from this thread inherit the mask.
void QuietBrokenPipesInThisThread() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
}

void Home::WriteConfig(const std::string& port_digit, const std::vector<std::string>& overrides) {
  std::vector<std::string> lines = {
      "# written by the end-to-end tests", "RBUFF=0", "LCK=0", "UFB=1", "BIOS=FALSE",
      "DTR_OFF=0", "DOS_VER=0", "HEADER_RETRY_COUNTER=10", "USE_BBS_START_MODE=OFF",
      "CTL_VERSION=TV100493", "CALC_THROUGHPUT=E", "IRQ_LINE=N", "BASE_ADDRESS=N",
      "DOWNLOAD_PATH=NON", "TBDSK=0", "USER_BLKSIZE_DEF=0",
  };
  for (const std::string& o : overrides) {
    // The key includes the equals sign, so only a whole name matches: RBUFF=4096 replaces RBUFF=0.
    // Each override must have the form KEY=value; one with an unknown key is added at the end.
    std::string key = o.substr(0, o.find('=') + 1);
    bool replaced = false;
    for (std::string& l : lines) {
      if (l.compare(0, key.size(), key) == 0) {
        l = o;
        replaced = true;
      }
    }
    if (!replaced) lines.push_back(o);
  }
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  WriteFile(Path() + "TARVEX" + port_digit + ".PRM", text);
  std::string program = Path() + "tarvex";
  // symlink fails on an existing name, so the old link goes first and the configuration can be
  // written again for the same home.
  unlink(program.c_str());
  if (symlink(TarvexBinary().c_str(), program.c_str()) != 0) {
  }
}

namespace {

struct Running {
  pid_t pid = -1;
  std::string out_path, err_path, dump_path;
};

Running Start(const Program& p, int line_fd, const std::string& scratch, const std::string& tag,
              const std::string& binary, const std::vector<std::string>& argv_override = {}) {
  Running r;
  r.out_path = scratch + "/" + tag + ".out";
  r.err_path = scratch + "/" + tag + ".err";
  r.dump_path = scratch + "/" + tag + ".screen";
  // The child gets this list and not the caller's environment, so settings of the developer's
  // shell cannot alter a run. Only the time zone and the sanitizer options are passed through.
  std::vector<std::string> env_strings = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "TARVEX_SCREEN=none",
      "TARVEX_SCREEN_DUMP=" + r.dump_path,
  };
  if (const char* tz = getenv("TZ")) env_strings.push_back(std::string("TZ=") + tz);
  if (const char* asan = getenv("ASAN_OPTIONS")) env_strings.push_back(std::string("ASAN_OPTIONS=") + asan);
  if (const char* ubsan = getenv("UBSAN_OPTIONS")) env_strings.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
  if (!p.home.empty()) env_strings.push_back("TSE=" + p.home);
  // "socket" stands for the descriptor given in line_fd, which the child will find at number 3;
  // other values are handed on as they are.
  if (p.line == "socket") {
    env_strings.push_back("TARVEX_COM1=fd:3");
  } else if (!p.line.empty()) {
    env_strings.push_back("TARVEX_COM1=" + p.line);
  }
  for (const auto& [k, v] : p.env) {
    // A variable given by the test replaces the default of the same name.
    std::erase_if(env_strings, [&k](const std::string& e) { return e.rfind(k + "=", 0) == 0; });
    env_strings.push_back(k + "=" + v);
  }

  std::vector<std::string> args;
  // With an override, the wrapper, the binary and the program's own arguments are all ignored.
  if (argv_override.empty()) {
    args = p.wrapper;
    args.push_back(binary);
    args.insert(args.end(), p.args.begin(), p.args.end());
  } else {
    args = argv_override;
  }

  r.pid = fork();
  if (r.pid == 0) {
    // A session of its own cuts the child off from the terminal that runs the tests.
    setsid();
    // 126 reports a failed change of directory and 127, further down, a failed exec, as shells do.
    if (!p.workdir.empty() && chdir(p.workdir.c_str()) != 0) _exit(126);
    int in = open("/dev/null", O_RDONLY);
    int out = open(r.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(r.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (line_fd >= 0) {
      // A descriptor made by dup2 stays open across exec. When the line already is number 3
      // nothing is copied, so the close-on-exec flag has to be cleared explicitly below.
      if (line_fd != 3) {
        dup2(line_fd, 3);
        close(line_fd);
      }
      fcntl(3, F_SETFD, 0);
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Numbers 0 to 2 are the standard streams and 3 the line; what else was inherited up to 255 is
    // dropped.
    for (int fd = 4; fd < 256; ++fd) close(fd);
    std::vector<char*> argv, envp;
    // The pointers lead into the strings of args, which must stay unchanged until execve.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // execve does not search PATH, so the first word, be it a wrapper or the binary, must be a
    // path.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return r;
}

// Waits for the run to end, killing it at the deadline; each_poll, when
// given, runs every few milliseconds while it lasts.
void Finish(Running& r, Result& result, std::chrono::steady_clock::time_point deadline,
            const std::function<void()>& each_poll = {}) {
  int status = 0;
  for (;;) {
    // Returns 0 while the child still runs. This check comes before the deadline test, so a child
    // that has already ended is never reported as timed out.
    pid_t done = waitpid(r.pid, &status, WNOHANG);
    if (done == r.pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(r.pid, SIGKILL);
      // After the kill a blocking wait is enough, and it also collects the child so that no zombie
      // stays behind.
      waitpid(r.pid, &status, 0);
      result.timed_out = true;
      break;
    }
    if (each_poll) each_poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Death by a signal becomes 128 plus its number, so a segmentation fault gives 139 and the
    // kill at the deadline 137.
    result.exit_code = 128 + WTERMSIG(status);
  }
  // Read only after the end, when the child has finished writing; a dump that was never made gives
  // an empty text.
  result.screen = ReadFile(r.dump_path);
  result.stdout_text = ReadFile(r.out_path);
  result.stderr_text = ReadFile(r.err_path);
}

// Created at the first run and removed when the test process exits, unless TARVEX_KEEP_TEMP is
// set.
TempDir& Scratch() {
  static TempDir scratch("tarvex_run");
  return scratch;
}

int g_run_counter = 0;

}  // namespace

Result RunOne(const Program& program, int timeout_seconds) {
  Result result;
  std::string tag = "one" + std::to_string(++g_run_counter);
  Running r = Start(program, -1, Scratch().path, tag, TarvexBinary());
  Finish(r, result, std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds));
  return result;
}

void RunPair(const Program& a, const Program& b, Result& ra, Result& rb, int timeout_seconds) {
  int sv[2];
  // If no socket pair can be made, both results stay as the caller passed them.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  int n = ++g_run_counter;
  Program pa = a, pb = b;
  pa.line = pb.line = "socket";
  Running xa = Start(pa, sv[0], Scratch().path, "a" + std::to_string(n), TarvexBinary());
  Running xb = Start(pb, sv[1], Scratch().path, "b" + std::to_string(n), TarvexBinary());
  // The parent must give up both ends. If it held them, a program whose partner has ended would
  // never see the line close.
  close(sv[0]);
  close(sv[1]);
  // Both programs share one deadline, so waiting for the first does not give the second extra
  // time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  Finish(xa, ra, deadline);
  Finish(xb, rb, deadline);
}

namespace {

// One command of the simulator's line: its own directory and environment.
void AppendCommand(std::vector<std::string>& argv, const Program& p, const std::string& dump) {
  // Opens a new command in the simulator's argument list. The env program then needs its option
  // first, the assignments next and the command last.
  argv.push_back("--");
  argv.push_back("/usr/bin/env");
  if (!p.workdir.empty()) {
    argv.push_back("-C");
    argv.push_back(p.workdir);
  }
  argv.push_back("TARVEX_SCREEN=none");
  argv.push_back("TARVEX_SCREEN_DUMP=" + dump);
  if (!p.home.empty()) argv.push_back("TSE=" + p.home);
  // These follow the defaults because env applies assignments in order, so a test's value for the
  // same name wins.
  for (const auto& [k, v] : p.env) argv.push_back(k + "=" + v);
  argv.insert(argv.end(), p.wrapper.begin(), p.wrapper.end());
  argv.push_back(TarvexBinary());
  argv.insert(argv.end(), p.args.begin(), p.args.end());
}

}  // namespace

void RunPairSimulated(const Program& a, const Program& b, const std::vector<std::string>& options,
                      Result& ra, Result& rb, std::string& summary, int timeout_seconds) {
  RunPairSimulatedWatched(a, b, options, ra, rb, summary, timeout_seconds, Watch{});
}

Started StartProgram(const Program& program, int line_fd) {
  std::string tag = "bg" + std::to_string(++g_run_counter);
  Running r = Start(program, line_fd, Scratch().path, tag, TarvexBinary());
  return Started{r.pid, r.out_path, r.err_path, r.dump_path};
}

Started StartCommand(const std::vector<std::string>& argv, int line_fd,
                     const std::map<std::string, std::string>& env, const std::string& workdir) {
  // Only the environment and the directory of this Program count, as argv replaces the whole
  // command. It must not be empty, because argv[0] is read below.
  Program p;
  p.env = env;
  p.workdir = workdir;
  std::string tag = "cmd" + std::to_string(++g_run_counter);
  Running r = Start(p, line_fd, Scratch().path, tag, argv[0], argv);
  return Started{r.pid, r.out_path, r.err_path, r.dump_path};
}

// Waits for a run started in the background. The pid is set to -1 afterwards to mark it as
// collected, so call this once for each Started.
Result Await(Started& started, int timeout_seconds) {
  Running r;
  r.pid = started.pid;
  r.out_path = started.out_path;
  r.err_path = started.err_path;
  r.dump_path = started.dump_path;
  Result result;
  Finish(r, result, std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds));
  started.pid = -1;
  return result;
}

bool StartWithPeer(const Program& program, const std::vector<std::string>& peer_argv,
                   Started& started_program, Started& started_peer) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  Program p = program;
  p.line = "socket";
  started_program = StartProgram(p, sv[0]);
  // The peer gets the other end, likewise as descriptor 3. As in RunPair, the parent then closes
  // both ends.
  started_peer = StartCommand(peer_argv, sv[1]);
  close(sv[0]);
  close(sv[1]);
  return true;
}

void RunWithPeer(const Program& program, const std::vector<std::string>& peer_argv, Result& rp,
                 Result& rpeer, int timeout_seconds) {
  Started a, b;
  if (!StartWithPeer(program, peer_argv, a, b)) return;
  rp = Await(a, timeout_seconds);
  // Once the program is done, the peer gets five seconds to notice and finish.
  rpeer = Await(b, 5);
}

namespace {

// The children of a process, oldest first.
std::vector<int> ChildrenOf(int pid) {
  // Linux lists here the children forked by the main thread. When the process is gone the text is
  // empty, and so is the list.
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<int> out;
  std::istringstream in(text);
  int child;
  while (in >> child) out.push_back(child);
  return out;
}

// Tells whether the process has already reached the program. Until then the link names the
// simulator, env or a wrapper, because each exec keeps the pid and changes only the executable.
bool RunsTarvex(int pid) {
  char target[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  // readlink adds no ending zero, so the length must come from its return value.
  std::string exe(target, static_cast<size_t>(n));
  return exe.size() >= 7 && exe.compare(exe.size() - 7, 7, "/tarvex") == 0;
}

}  // namespace

void RunPairSimulatedWatched(const Program& a, const Program& b,
                             const std::vector<std::string>& options, Result& ra, Result& rb,
                             std::string& summary, int timeout_seconds, const Watch& watch) {
  int n = ++g_run_counter;
  std::string base = Scratch().path + "/sim" + std::to_string(n);
  std::string summary_path = base + ".summary";
  std::vector<std::string> argv = {BinaryDir() + "/linesim"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--line-fd", "3", "--env", "TARVEX_COM1", "--summary", summary_path,
                           "--timeout", std::to_string(timeout_seconds)});
  AppendCommand(argv, a, base + ".a.screen");
  AppendCommand(argv, b, base + ".b.screen");
  Program sim;
  Result rsim;
  Running r = Start(sim, -1, Scratch().path, "sim" + std::to_string(n), argv[0], argv);
  // A 0 stands for a program that is not known yet or has ended.
  int pids[2] = {0, 0};
  bool known = false;
  auto track = [&] {
    // Both commands are forked before the line comes up, a first; once
    // known, a pid stays until it is no child any more.
    std::vector<int> children = ChildrenOf(r.pid);
    // Both must be running the program at the same moment before either pid is handed out.
    if (!known && children.size() >= 2 && RunsTarvex(children[0]) && RunsTarvex(children[1])) {
      pids[0] = children[0];
      pids[1] = children[1];
      known = true;
    }
    for (int& pid : pids) {
      if (pid != 0 && std::find(children.begin(), children.end(), pid) == children.end()) pid = 0;
    }
    // Called at every poll, also with two zeros before the programs are found.
    watch(pids[0], pids[1]);
  };
  // The simulator has its own timeout and the outer one is ten seconds longer, so it can normally
  // stop first and still write the summary. An empty watch must not reach track, since calling an
  // empty std::function throws.
  Finish(r, rsim, std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds + 10),
         watch ? std::function<void()>(track) : std::function<void()>());
  summary = ReadFile(summary_path);
  // Reads the number behind a key, so "exit_a=3" gives 3. A missing key, as when no summary was
  // written, gives -1.
  auto code_of = [&](const std::string& key) {
    size_t at = summary.find(key);
    if (at == std::string::npos) return -1;
    return std::atoi(summary.c_str() + at + key.size());
  };
  ra.exit_code = code_of("exit_a=");
  rb.exit_code = code_of("exit_b=");
  ra.timed_out = rb.timed_out = rsim.timed_out || summary.find("timeout=yes") != std::string::npos;
  ra.screen = ReadFile(base + ".a.screen");
  rb.screen = ReadFile(base + ".b.screen");
  // The simulator's error output is the only one captured, so both results get the same text.
  ra.stderr_text = rb.stderr_text = rsim.stderr_text;
}

void RunPairOverTcp(const Program& a, const Program& b, const std::vector<std::string>& options,
                    Result& ra, Result& rb, std::string& summary, int timeout_seconds,
                    const Watch& watch) {
  int n = ++g_run_counter;
  std::string base = Scratch().path + "/tcp" + std::to_string(n);
  std::string summary_path = base + ".summary";
  std::vector<std::string> argv = {BinaryDir() + "/linesim"};
  argv.insert(argv.end(), options.begin(), options.end());
  // Port 0 lets the system pick a free port for each side, so parallel runs do not collide; the
  // numbers chosen are read from the simulator's output.
  argv.insert(argv.end(), {"--summary", summary_path, "--timeout", std::to_string(timeout_seconds),
                           "listen:127.0.0.1:0", "listen:127.0.0.1:0"});
  Program sim;
  Running rs = Start(sim, -1, Scratch().path, "tcpsim" + std::to_string(n), argv[0], argv);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds + 10);
  // The ports it prints, "linesim: a listening on 127.0.0.1:PORT", a first.
  std::string ports[2];
  while (ports[1].empty() && std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadFile(rs.out_path);
    for (int i = 0; i < 2; ++i) {
      std::string key = std::string("linesim: ") + (i == 0 ? "a" : "b") + " listening on 127.0.0.1:";
      size_t at = text.find(key);
      if (at == std::string::npos) continue;
      size_t end = text.find('\n', at);
      // A port is taken only once its line is complete, because a poll in mid-write could deliver
      // just the first digits.
      if (end != std::string::npos) ports[i] = text.substr(at + key.size(), end - at - key.size());
    }
    if (ports[0].empty() || ports[1].empty()) {
      // The loop tests only the second port, so it is cleared to keep the loop going until both
      // are known.
      ports[1].clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Program pa = a, pb = b;
  pa.line = "tcp:127.0.0.1:" + ports[0];
  pb.line = "tcp:127.0.0.1:" + ports[1];
  Running xa = Start(pa, -1, Scratch().path, "ta" + std::to_string(n), TarvexBinary());
  Running xb = Start(pb, -1, Scratch().path, "tb" + std::to_string(n), TarvexBinary());
  int pids[2] = {xa.pid, xb.pid};
  std::function<void()> each = [&] { watch(pids[0], pids[1]); };
  Finish(xa, ra, deadline, watch ? each : std::function<void()>());
  // Finish has collected this child, so the system may give its number to another process. The
  // callback refers to the array itself and passes 0 from here on.
  pids[0] = 0;
  Finish(xb, rb, deadline, watch ? each : std::function<void()>());
  pids[1] = 0;
  Result rsim;
  // With both programs gone, the simulator gets ten seconds of its own to finish the summary read
  // next.
  Finish(rs, rsim, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  summary = ReadFile(summary_path);
}

// Looks for the exact wording of the sanitizers and of common crash messages, upper and lower case
// included. One match is enough.
bool HasCrashReport(const std::string& text) {
  for (const char* sign : {"AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
                           "runtime error:", "Segmentation fault", "core dumped"}) {
    if (text.find(sign) != std::string::npos) return true;
  }
  return false;
}

}  // namespace e2e
