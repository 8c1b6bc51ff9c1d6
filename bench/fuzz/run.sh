#!/usr/bin/env bash
# Builds the fuzz targets with clang into build/fuzz and runs each one for
# the given number of seconds (600 by default), FUZZ_JOBS at a time (1 by
# default). New inputs collect in build/fuzz/corpus/<target>, next to the
# seeds of bench/fuzz/corpus/<target>; a crash, a leak, a time-out or a
# failed check leaves its input in build/fuzz/findings/ and makes the
# script end with status 1. Findings of earlier runs are cleared first.
# FUZZ_BUILD_DIR names another build directory.
#
#   bench/fuzz/run.sh [seconds-per-target] [target ...]
#   FUZZ_JOBS=3 bench/fuzz/run.sh 600
#   build/fuzz/link_fuzz build/fuzz/findings/link-crash-...   # replay one
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(link file_information config control exit_control telnet)
jobs=${FUZZ_JOBS:-1}
# FUZZ_KEEP_GOING=1: a finding does not end the target's run (libFuzzer's
# fork mode); every one is kept in build/fuzz/findings/.
keep_going=()
[ "${FUZZ_KEEP_GOING:-0}" = 1 ] && keep_going=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)

cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ]; then
  echo "run.sh: clang++ is missing (apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
fi
out=${FUZZ_BUILD_DIR:-$root/build/fuzz}
mkdir -p "$out"
cmake -S bench/fuzz -B "$out" -DCMAKE_CXX_COMPILER="$cxx" >"$out/configure.log" 2>&1 ||
  { cat "$out/configure.log"; exit 2; }
cmake --build "$out" -j"$(nproc 2>/dev/null || echo 2)" >"$out/build.log" 2>&1 ||
  { cat "$out/build.log"; exit 2; }

# The scratch directories of the targets stay inside the build tree.
export TMPDIR=$out/tmp
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
mkdir -p "$TMPDIR" "$out/findings" "$out/logs"
for name in "${targets[@]}"; do rm -f "$out/findings/$name-"*; done

# Inputs longer than the default let a subpacket run past its 4096 bytes.
max_len() {
  case $1 in
    link) echo 12000 ;;
    file_information) echo 4200 ;;
    *) echo 4096 ;;
  esac
}

run_one() {
  local name=$1 corpus=$out/corpus/$1 log=$out/logs/$1.log
  local dict=()
  mkdir -p "$corpus"
  [ -f "$root/bench/fuzz/$name.dict" ] && dict=(-dict="$root/bench/fuzz/$name.dict")
  "$out/${name}_fuzz" "$corpus" "$root/bench/fuzz/corpus/$name" "${dict[@]}" \
    -max_total_time="$seconds" -max_len="$(max_len "$name")" -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$name-" "${keep_going[@]}" >"$log" 2>&1 &&
    ! ls "$out/findings/$name-"* >/dev/null 2>&1
}

status=0
pids=()
names=()
for name in "${targets[@]}"; do
  run_one "$name" &
  pids+=($!)
  names+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
done
printf '%-18s %8s %12s  %s\n' target seconds executions result
for i in "${!pids[@]}"; do
  name=${names[$i]}
  log=$out/logs/$name.log
  if wait "${pids[$i]}"; then result=ok; else result="FINDING (see $log)"; status=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  printf '%-18s %8s %12s  %s\n' "$name" "$seconds" "${runs:-?}" "$result"
done
if [ $status -ne 0 ]; then
  echo "findings:" && ls -1 "$out/findings"
fi
exit $status
