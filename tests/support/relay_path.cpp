#include "relay_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace relay {

namespace {

using Clock = std::chrono::steady_clock;

// A loopback socket bound to a port of the kernel's choice; listening when asked.
int BoundSocket(uint16_t& port, bool listening) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof in;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      (listening && listen(fd, 1) != 0) || getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(in.sin_port);
  return fd;
}

// A port nobody holds now, for a process that listens on it next.
uint16_t FreePort() {
  uint16_t port = 0;
  const int fd = BoundSocket(port, false);
  if (fd >= 0) close(fd);
  return port;
}

bool Listening(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
  }
  return false;
}

bool AwaitListening(uint16_t port, Clock::time_point deadline) {
  while (!Listening(port)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int Call(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool Ended(int pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid;
}

std::string Local(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::vector<std::string> PeerLine(const std::vector<std::string>& peer, bool accepting) {
  std::vector<std::string> argv = {peer[0], "--fd", "3"};
  if (accepting) argv.push_back("--accept");
  argv.insert(argv.end(), peer.begin() + 1, peer.end());
  return argv;
}

}  // namespace

bool HaveSocat() { return access("/usr/bin/socat", X_OK) == 0; }
std::string StrictPeer() { return e2e::BinaryDir() + "/strict_peer"; }

std::string Field(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return line.substr(from, line.find_first_of(" \n", from) - from);
}

void RunPath(const End& a, const End& b, const std::vector<Hop>& hops, int timeout_seconds, Run& run,
             const std::function<void(Run&)>& watch) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  const auto soon = Clock::now() + std::chrono::seconds(20);
  // The sender calls ports[0]; hop i listens on ports[i] and calls ports[i + 1].
  std::vector<uint16_t> ports(hops.size() + 1);
  for (size_t i = 0; i < hops.size(); ++i) ports[i] = FreePort();
  e2e::TempDir scratch("tarvex_path");

  // The receiving end listens first, so that a relay's call finds it.
  e2e::Started end_b;
  if (b.peer.empty()) {
    ports.back() = FreePort();
    e2e::Program p = b.program;
    p.line = "listen:" + Local(ports.back());
    end_b = e2e::StartProgram(p, -1);
    AwaitListening(ports.back(), soon);
  } else {
    const int listener = BoundSocket(ports.back(), true);
    end_b = e2e::StartCommand(PeerLine(b.peer, true), listener);
    close(listener);
  }

  std::vector<e2e::Started> relays(hops.size());
  std::vector<std::string> summary_paths(hops.size()), tap_paths;
  for (size_t i = hops.size(); i-- > 0;) {
    std::vector<std::string> argv;
    if (hops[i].socat) {
      argv = {"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(ports[i]) + ",bind=127.0.0.1,reuseaddr",
              "TCP:" + Local(ports[i + 1])};
    } else {
      summary_paths[i] = scratch.path + "/summary" + std::to_string(i);
      argv = {e2e::BinaryDir() + "/linesim"};
      argv.insert(argv.end(), hops[i].linesim.begin(), hops[i].linesim.end());
      for (size_t k = 0; k + 1 < hops[i].linesim.size(); ++k) {
        if (hops[i].linesim[k] == "--tap") tap_paths.push_back(hops[i].linesim[k + 1]);
      }
      argv.insert(argv.end(), {"--summary", summary_paths[i], "--timeout", std::to_string(timeout_seconds),
                               "listen:" + Local(ports[i]), "tcp:" + Local(ports[i + 1])});
    }
    relays[i] = e2e::StartCommand(argv, -1);
    if (hops[i].socat) run.socat_pids.push_back(relays[i].pid);
    AwaitListening(ports[i], soon);
  }

  e2e::Started end_a;
  if (a.peer.empty()) {
    e2e::Program p = a.program;
    p.line = "tcp:" + Local(ports[0]);
    end_a = e2e::StartProgram(p, -1);
  } else {
    const int line = Call(ports[0]);
    end_a = e2e::StartCommand(PeerLine(a.peer, false), line);
    if (line >= 0) close(line);
  }

  while (Clock::now() < deadline && !(Ended(end_a.pid) && Ended(end_b.pid))) {
    if (watch) watch(run);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto left = [&] {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
    return static_cast<int>(s > 1 ? s : 1);
  };
  run.a = e2e::Await(end_a, left());
  run.b = e2e::Await(end_b, left());
  for (size_t i = 0; i < hops.size(); ++i) {
    if (hops[i].socat) {
      kill(relays[i].pid, SIGCONT);
      kill(relays[i].pid, SIGTERM);
    }
    e2e::Await(relays[i], 10);
    if (!hops[i].socat) run.summaries.push_back(e2e::ReadFile(summary_paths[i]));
  }
  run.socat_pids.clear();
  for (const std::string& tap : tap_paths) {
    e2e::Started analyse = e2e::StartCommand({StrictPeer(), "analyse", tap}, -1);
    run.taps += e2e::Await(analyse, 30).stdout_text;
  }
}

}  // namespace relay
