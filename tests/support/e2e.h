// Running real tarvex programs for end-to-end tests: a home directory with a
// port configuration file, and two programs joined by a socket pair or by the
// line simulator, each bounded in time.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace e2e {

std::string BinaryDir();
std::string SourceDir();
std::string TarvexBinary();

struct TempDir {
  std::string path;  // no trailing '/'
  explicit TempDir(const std::string& tag = "tarvex");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExistsAt(const std::string& path);
std::string RandomBytes(size_t n, unsigned seed);
// For a relay thread: a write to a peer that has gone fails with EPIPE
// instead of killing the whole test program. Threads that start children
// must not call it, as the mask would pass to them.
void QuietBrokenPipesInThisThread();

// A home directory with the program and TARVEXn.PRM. Lines in overrides
// replace the default line with the same key (text up to and including '=').
struct Home {
  TempDir dir{"tarvex_home"};
  std::string Path() const { return dir.path + "/"; }
  void WriteConfig(const std::string& port_digit, const std::vector<std::string>& overrides = {});
};

struct Program {
  std::vector<std::string> args;           // without the program name
  std::map<std::string, std::string> env;  // added to a clean environment
  std::string workdir;                     // current directory of the run
  std::string home;                        // TSE
  std::string line;                        // TARVEX_COM1 value; "socket" = our end of the pair
  std::vector<std::string> wrapper;        // runs tarvex (prlimit and its options, say); argv[0] a path
};

struct Result {
  int exit_code = -1;
  bool timed_out = false;
  std::string screen;  // TARVEX_SCREEN_DUMP
  std::string stdout_text;
  std::string stderr_text;
};

// Runs one program alone (its line, if any, is as given in Program::line).
Result RunOne(const Program& program, int timeout_seconds);

// Runs two programs whose COM1 lines are the two ends of one socket pair.
void RunPair(const Program& a, const Program& b, Result& ra, Result& rb, int timeout_seconds);

// Runs two programs through the line simulator with the given options
// (for example {"--rate", "38400"}); the simulator's summary goes to summary.
void RunPairSimulated(const Program& a, const Program& b, const std::vector<std::string>& options,
                      Result& ra, Result& rb, std::string& summary, int timeout_seconds);

// ---- runs a test watches while they go on

// A program running in the background with its line on descriptor 3 (when
// line_fd >= 0). Start hands line_fd over; the caller still closes its copy.
struct Started {
  int pid = -1;
  std::string out_path, err_path, dump_path;
};
// tarvex as Program gives it ("socket" for Program::line means descriptor 3).
Started StartProgram(const Program& program, int line_fd);
// Any other command (argv[0] a path) in the same clean environment, plus env.
Started StartCommand(const std::vector<std::string>& argv, int line_fd,
                     const std::map<std::string, std::string>& env = {},
                     const std::string& workdir = "");
// Waits until timeout_seconds from now, then kills the program (timed_out).
Result Await(Started& started, int timeout_seconds);

// Starts tarvex and another command (a scripted peer, say) on the two ends
// of one socket pair, each on descriptor 3; false when no pair could be made.
bool StartWithPeer(const Program& program, const std::vector<std::string>& peer_argv,
                   Started& started_program, Started& started_peer);
// The same, waiting for both.
void RunWithPeer(const Program& program, const std::vector<std::string>& peer_argv, Result& rp,
                 Result& rpeer, int timeout_seconds);

// As RunPairSimulated; watch runs every few milliseconds while the line is
// up, with the process ids of the two programs (0 until each runs tarvex).
using Watch = std::function<void(int pid_a, int pid_b)>;
void RunPairSimulatedWatched(const Program& a, const Program& b,
                             const std::vector<std::string>& options, Result& ra, Result& rb,
                             std::string& summary, int timeout_seconds, const Watch& watch);

// As RunPairSimulatedWatched, but the simulator's two ends are TCP ports it
// listens on (a terminal server's or a network serial port's way) and both
// programs call them with tcp: lines. watch, when given, gets the two
// programs' process ids.
void RunPairOverTcp(const Program& a, const Program& b, const std::vector<std::string>& options,
                    Result& ra, Result& rb, std::string& summary, int timeout_seconds,
                    const Watch& watch = Watch{});

// A sanitizer's report or another sign of a crash in a program's stderr.
bool HasCrashReport(const std::string& stderr_text);

}  // namespace e2e
