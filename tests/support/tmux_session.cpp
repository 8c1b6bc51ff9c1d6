#include "tmux_session.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace tmux_test {

namespace {

constexpr int kPollMs = 50;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Everything a shell command writes to standard output.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

}  // namespace

TmuxSession::TmuxSession(const std::string& tag, std::string home_template, int wait_seconds)
    : socket_("tarvex_" + tag + "_" + std::to_string(getpid())),
      home_template_(std::move(home_template)),
      wait_rounds_(wait_seconds * 1000 / kPollMs) {}

void TmuxSession::SetUp() {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  std::vector<char> name(home_template_.begin(), home_template_.end());
  name.push_back('\0');
  ASSERT_NE(mkdtemp(name.data()), nullptr);
  dir = name.data();
  PrepareHome();
  if (HasFatalFailure()) return;
  ASSERT_EQ(std::system((Tmux() + " new-session -d -x 80 -y 25 " + Shell()).c_str()), 0);
}

void TmuxSession::TearDown() {
  if (dir.empty()) return;
  std::system((Tmux() + " kill-server >/dev/null 2>&1").c_str());
  std::system(("rm -rf '" + dir + "'").c_str());
}

std::string TmuxSession::Tmux() const { return "tmux -L " + socket_ + " -f /dev/null"; }

void TmuxSession::Keys(const std::string& keys) {
  ASSERT_EQ(std::system((Tmux() + " send-keys -t 0 " + keys).c_str()), 0);
}

void TmuxSession::Line(const std::string& command) { Keys("'" + command + "' Enter"); }

void TmuxSession::Resize(int columns, int rows) {
  ASSERT_EQ(std::system((Tmux() + " resize-window -t 0 -x " + std::to_string(columns) + " -y " +
                         std::to_string(rows))
                            .c_str()),
            0);
}

std::string TmuxSession::Pane() { return Output(Tmux() + " capture-pane -p -t 0"); }

std::string TmuxSession::PaneWithColours() {
  return Output(Tmux() + " capture-pane -p -e -t 0");
}

bool TmuxSession::AlternateScreenOn() {
  return Output(Tmux() + " display-message -p -t 0 '#{alternate_on}'").rfind("1", 0) == 0;
}

bool TmuxSession::WaitFor(const std::string& text) {
  for (int i = 0; i < wait_rounds_; ++i) {
    if (Pane().find(text) != std::string::npos) return true;
    Pause(kPollMs);
  }
  return false;
}

bool TmuxSession::WaitForFile(const std::string& path) {
  for (int i = 0; i < wait_rounds_; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    Pause(kPollMs);
  }
  return false;
}

std::string TmuxSession::Settled() {
  std::string last = PaneWithColours();
  for (int i = 0; i < 40; ++i) {
    Pause(100);
    std::string now = PaneWithColours();
    if (now == last) return now;
    last = now;
  }
  return last;
}

}  // namespace tmux_test
