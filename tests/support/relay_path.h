// The paths users have between two ends: relays with the kernel's own
// socket buffers (the line simulator, Debian's socat), one or several in
// series, a real tarvex or a scripted peer at each end; every end and every
// relay a process of its own, joined over TCP on loopback.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "e2e.h"

namespace relay {

struct End {
  e2e::Program program;           // a real tarvex, unless peer is given
  std::vector<std::string> peer;  // a strict_peer command line; the run adds its line
};

struct Hop {
  std::vector<std::string> linesim;  // the simulator's options
  bool socat = false;                // Debian's socat instead
};

struct Run {
  e2e::Result a, b;
  std::vector<std::string> summaries;  // each simulator's summary line
  std::string taps;                    // strict_peer analyse of each --tap
  std::vector<int> socat_pids;         // while the run lasts
};

// Runs a (the sending side) and b through the hops, a's side first. watch,
// when given, runs every few milliseconds while the ends run.
void RunPath(const End& a, const End& b, const std::vector<Hop>& hops, int timeout_seconds, Run& run,
             const std::function<void(Run&)>& watch = {});

bool HaveSocat();
std::string StrictPeer();
// A field of a closing line ("key=value"), or "" when absent.
std::string Field(const std::string& line, const std::string& key);

}  // namespace relay
