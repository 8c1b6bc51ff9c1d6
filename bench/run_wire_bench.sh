#!/usr/bin/env bash
# Builds and runs the subpacket encoding benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${TMPDIR:-/tmp}/wire_bench.$$"
g++ -std=c++20 -O2 -Wall -Wextra -Isrc bench/wire_bench.cpp src/protocol/wire.cpp src/protocol/wire_escape.cpp -o "$out"
"$out"
rm -f "$out"
