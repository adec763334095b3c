#!/usr/bin/env bash
# Runs bench/compare_grpc.sh end to end against stand-ins for the two benchmark programs and the
# gRPC peer, which print fixed figures, and checks the table it prints. The stand-ins honour
# --benchmark_filter as Google Benchmark does (a regular expression searched in each full name,
# run settings included), over every benchmark the real programs have, so a filter that matches
# more or less than the script reads shows here. Also checks that a failed run keeps its raw data.
#
#   tests/bench/compare_grpc_test.sh PATH_TO_compare_grpc.sh
set -euo pipefail

script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# make_bench NAME FACTOR BENCHMARK... : a stand-in that prints the filtered benchmarks as JSON,
# with fixed figures times FACTOR.
make_bench() {
  local path="$work/$1" factor="$2"
  shift 2
  cat >"$path" <<PY
#!/usr/bin/env python3
import json, re, sys
names = "$*".split()
flt = next(a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--benchmark_filter="))
fig = {"p50_us": 100.0, "p99_us": 200.0, "calls_per_s": 5000.0, "cpu_us_per_call": 50.0,
       "switches_per_call": 4.0, "round_trips": 20000.0}
fig = {k: v * $factor for k, v in fig.items()}
fig["round_trips"] = 20000.0
full = [n + "/iterations:1/manual_time" for n in names]
out = [dict(name=n, **fig) for n in full if re.search(flt, n)]
if not out:
    sys.stderr.write(f"Failed to match any benchmarks against regex: {flt}\n")
json.dump({"benchmarks": out}, sys.stdout)
PY
  chmod +x "$path"
}

make_bench roles 1 RoleRoundTrip/64 RoleRoundTrip/4096 RoleManySessions/16 RoleManySessions/256 \
  RoleManySessions/4096 RoleSessionScale RoleSetup
make_bench C_bench 2 CRoundTrip/64 CRoundTrip/4096 CManySessions
cat >"$work/peer" <<'SH'
#!/usr/bin/env bash
echo "$1 calls in x s: 10000.0 calls/s, p50 400.0 us, p99 800.0 us"
SH
chmod +x "$work/peer"

if ! out="$(ROLES_BENCH="$work/roles" C_INTERFACE_BENCH="$work/C_bench" bash "$script" "$work/peer" 2 2>&1)"; then
  echo "the comparison failed:" >&2
  echo "$out" >&2
  exit 1
fi
expect() {
  if ! grep -qF -- "$1" <<<"$out"; then
    echo "missing from the output: $1" >&2
    echo "$out" >&2
    exit 1
  fi
}
# The C stand-in's figures are twice the roles': p50 200 us against the peer's 400 us.
expect "64 B round trip p50, C calls / gRPC sync unary over TLS: 0.500"
expect "64 B round trip p50, C calls / C++ roles: 2.000"
expect "64 B round trip p50, C++ roles / gRPC: 0.250"
expect "CPU per 64 B round trip, C calls / C++ roles: 2.000"
expect "context switches per 64 B round trip, C calls (both ends): 8.000"
expect "256 sessions x 4 in flight, C calls / gRPC callback, 1,024 in flight: 1.000"
expect "round 2:"

# A run that lacks a benchmark fails, names it and keeps what it measured.
make_bench C_bench 2 CRoundTrip/64 CRoundTrip/4096
if out="$(ROLES_BENCH="$work/roles" C_INTERFACE_BENCH="$work/C_bench" bash "$script" "$work/peer" 1 2>&1)"; then
  echo "a run without CManySessions succeeded" >&2
  exit 1
fi
expect "CManySessions missing"
kept="$(sed -n 's/.*raw data kept in //p' <<<"$out")"
if [[ -z "$kept" || ! -d "$kept" ]]; then
  echo "the raw data was not kept: $out" >&2
  exit 1
fi
rm -rf "$kept"
echo "ok"
