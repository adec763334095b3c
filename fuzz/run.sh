#!/usr/bin/env bash
# Runs libFuzzer targets one after another (or a few at once), each for the same time, and prints a
# summary at the end. A target that finds something does not stop the others: the run goes on and
# fails at the end, naming every target that found something and where its inputs are.
#
# usage: fuzz/run.sh BUILD_DIR SECONDS [TARGETS] [JOBS]
#   TARGETS  target names, comma- or space-separated (default: every fuzz_* in BUILD_DIR)
#   JOBS     how many targets run at once (default 1); with more than one, each target's output
#            goes only to its log
# Per target: corpus in BUILD_DIR/corpus/<target>/ (seeds from fuzz/seeds/<target>/), crashes,
# leaks, time-outs and slow units in BUILD_DIR/artifacts/<target>/, output in
# BUILD_DIR/logs/<target>.log. QORV_FUZZ_SKIP is passed on to the role targets.
set -u

build=${1:?build directory}
seconds=${2:?seconds per target}
targets=${3:-}
jobs=${4:-1}
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${targets//[ ,]/}" ]; then
  targets=$(cd "$build" && ls -d fuzz_* 2>/dev/null | while read -r t; do
    [ -x "$t" ] && [ -f "$t" ] && echo "$t"; done)
fi
targets=$(echo "$targets" | tr ',' ' ')
for t in $targets; do
  if [ ! -x "$build/$t" ]; then
    echo "no fuzz target $build/$t" >&2
    exit 2
  fi
done

# Options of a target beyond the common ones. The role targets replay sequences of steps: long
# inputs (up to 256 steps) are what reaches deep state, and they see tens of thousands of
# features, where the entropic schedule's bookkeeping costs more than the runs themselves.
options_for() {
  case $1 in
    fuzz_role_*) echo "-max_len=4096 -entropic=0" ;;
    *) echo "" ;;
  esac
}

# The role targets spend a third to a half of a run in ASan's allocator: recording each
# allocation's stack, and touching fresh memory while the 256 MB quarantine of freed blocks
# fills. Without allocation stacks and with a 16 MB quarantine they run about 1.5 times as fast
# and hold a fifth of the memory. A use after free is still caught (within the last 16 MB freed),
# but its report lacks the allocation and free stacks: run the input again with the target alone
# (its default options) to get them. An ASAN_OPTIONS set by the caller is used as it is.
asan_options_for() {
  if [ -n "${ASAN_OPTIONS+set}" ]; then
    echo "$ASAN_OPTIONS"
    return
  fi
  case $1 in
    fuzz_role_*) echo "malloc_context_size=0:quarantine_size_mb=16" ;;
    *) echo "" ;;
  esac
}

run_one() {
  local t=$1 quiet=$2
  local corpus=$build/corpus/$t artifacts=$build/artifacts/$t log=$build/logs/$t.log
  mkdir -p "$corpus" "$artifacts" "$build/logs"
  local seeds=()
  [ -d "$here/seeds/$t" ] && seeds=("$here/seeds/$t")
  # shellcheck disable=SC2046
  set -- env ASAN_OPTIONS="$(asan_options_for "$t")" "$build/$t" -max_total_time="$seconds" \
    -print_final_stats=1 \
    -artifact_prefix="$artifacts/" $(options_for "$t") "$corpus" "${seeds[@]}"
  echo "== $t ($seconds s)"
  local status
  if [ "$quiet" = 1 ]; then
    "$@" >"$log" 2>&1
    status=$?
  else
    "$@" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
  fi
  echo "$status" >"$build/logs/$t.status"
  echo "== $t ended (status $status)"
}

# What targets leave is listed only when this run made it; earlier runs' inputs stay where they are.
mkdir -p "$build/logs"
started=$build/logs/.started
touch "$started"

quiet=0
[ "$jobs" -gt 1 ] && quiet=1
running=0
for t in $targets; do
  rm -f "$build/logs/$t.status"
  if [ "$jobs" -gt 1 ]; then
    if [ "$running" -ge "$jobs" ]; then
      wait -n
      running=$((running - 1))
    fi
    run_one "$t" "$quiet" &
    running=$((running + 1))
  else
    run_one "$t" "$quiet"
  fi
done
wait

# The summary: per target its status, its last coverage line, its rate and the largest input in
# its corpus; then every input a target left in this run (crashes, leaks, time-outs, slow units).
echo
echo "== summary ($seconds s per target)"
failed=()
for t in $targets; do
  log=$build/logs/$t.log
  status=$(cat "$build/logs/$t.status" 2>/dev/null || echo "?")
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | sed -E 's/^#([0-9]+)[[:space:]]+[A-Z]+[[:space:]]+/runs \1 /; s/ rss:.*//; s/ exec\/s: [0-9]+//')
  rate=$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$log" | tail -n 1)
  longest=$(find "$build/corpus/$t" -type f -printf '%s\n' 2>/dev/null | sort -n | tail -n 1)
  verdict=ok
  if [ "$status" != 0 ]; then
    verdict=FOUND
    failed+=("$t")
  fi
  printf '%-32s %-5s %s exec/s: %s longest: %s\n' "$t" "$verdict" "$last" "${rate:-?}" \
    "${longest:-0}"
done
for t in $targets; do
  left=$(find "$build/artifacts/$t" -type f -newer "$started" 2>/dev/null)
  [ -n "$left" ] || continue
  echo
  echo "$t left inputs (log $build/logs/$t.log):"
  echo "$left" | sed 's/^/  /'
done
if [ ${#failed[@]} -gt 0 ]; then
  echo
  echo "found something: ${failed[*]}"
  exit 1
fi
