#!/usr/bin/env bash
# Runs our request/response benchmarks (the C++ roles and the same road through the exported C
# calls) and the gRPC peer benchmark over TLS alternately, a few rounds each, and prints every
# figure with its ratio to the peer's from the same round, the C calls' ratio to the roles', the
# roles' ratio to the peer's, the CPU, context switches and futex calls per round trip, and whether
# each goal holds on the median of the rounds. Both sides are encrypted (QUIC with TLS 1.3
# here, TLS 1.3 over TCP there), so the comparison is like with like.
#
#   bench/compare_grpc.sh PEER_BINARY [ROUNDS]     (or GRPC_PEER_BENCH=... bench/compare_grpc.sh)
#
# The peer binary takes `N SIZE 0 tls` (sync unary ping-pong; prints calls/s, p50 and p99) and
# `N SIZE INFLIGHT tls` (callback API with that many calls in flight on one channel; prints
# calls/s); its TLS key and certificate lie beside it. Ours come from the Release build (`make bench`
# builds them): build/bench/roles_bench and build/bench/c_interface_bench. The machine's load
# average is printed with every round: figures from a busy machine are worth less.
#
# Futex calls are counted with `perf stat` (the syscalls:sys_enter_futex tracepoint) over the whole
# 64 B round-trip run, set-up included, divided by its round trips; without a usable perf they are
# left out. Raw data is kept (and its folder named) when anything fails.
set -euo pipefail

peer="${1:-${GRPC_PEER_BENCH:-}}"
rounds="${2:-3}"
here="$(dirname "$0")"
roles="${ROLES_BENCH:-$here/../build/bench/roles_bench}"
cbench="${C_INTERFACE_BENCH:-$here/../build/bench/c_interface_bench}"
if [[ -z "$peer" || ! -x "$peer" ]]; then
  echo "usage: $0 PEER_BINARY [ROUNDS]  (or set GRPC_PEER_BENCH)" >&2
  exit 2
fi
for b in "$roles" "$cbench"; do
  if [[ ! -x "$b" ]]; then
    echo "$b not found: run 'make bench' first (or set ROLES_BENCH / C_INTERFACE_BENCH)" >&2
    exit 2
  fi
done

tmp="$(mktemp -d)"
finish() {
  local status=$?
  if [[ $status -eq 0 ]]; then
    rm -rf "$tmp"
  else
    echo "failed (status $status); raw data kept in $tmp" >&2
  fi
}
trap finish EXIT

futex_event=syscalls:sys_enter_futex
if perf stat -x, -e "$futex_event" -o /dev/null true >/dev/null 2>&1; then
  have_perf=1
else
  have_perf=0
  echo "perf cannot count $futex_event here: futex calls are left out" >&2
fi

# run OUT_JSON FILTER BINARY: one benchmark run, its JSON in OUT_JSON; under perf when COUNT_FUTEX
# is 1, the count in OUT_JSON.futex.
run() {
  local out="$1" filter="$2" binary="$3"
  if [[ "${COUNT_FUTEX:-0}" == 1 && $have_perf == 1 ]]; then
    perf stat -x, -e "$futex_event" -o "$out.futex" -- "$binary" --benchmark_filter="$filter" \
      --benchmark_format=json >"$out" 2>"$out.err"
  else
    "$binary" --benchmark_filter="$filter" --benchmark_format=json >"$out" 2>"$out.err"
  fi
}

for ((r = 1; r <= rounds; r++)); do
  echo "== round $r, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  cut -d' ' -f1-3 /proc/loadavg >"$tmp/load_before.$r.txt"
  # The 64 B round trips alone, so that the futex count belongs to them. Names go on with their run
# settings ("CRoundTrip/64/iterations:1/manual_time"): each filter names exactly what it reads.
  COUNT_FUTEX=1 run "$tmp/roles64.$r.json" '^RoleRoundTrip/64/' "$roles"
  COUNT_FUTEX=1 run "$tmp/c64.$r.json" '^CRoundTrip/64/' "$cbench"
  run "$tmp/roles.$r.json" '^RoleRoundTrip/4096/|^RoleManySessions/256/' "$roles"
  run "$tmp/c.$r.json" '^CRoundTrip/4096/|^CManySessions/' "$cbench"
  "$peer" 20000 64 0 tls >"$tmp/peer64.$r.txt"
  "$peer" 10000 4096 0 tls >"$tmp/peer4k.$r.txt"
  "$peer" 200000 64 1024 tls >"$tmp/peerflight.$r.txt"
  cut -d' ' -f1-3 /proc/loadavg >"$tmp/load.$r.txt"
  cat "$tmp/peer64.$r.txt" "$tmp/peer4k.$r.txt" "$tmp/peerflight.$r.txt"
done

python3 - "$tmp" "$rounds" <<'PY'
import json, os, re, statistics, sys
tmp, rounds = sys.argv[1], int(sys.argv[2])

def peer(path):
    text = open(path).read()
    out = {"calls": float(re.search(r"([\d.]+) calls/s", text).group(1))}
    for key in ("p50", "p99"):
        m = re.search(key + r" ([\d.]+) us", text)
        if m:
            out[key] = float(m.group(1))
    return out

def ours(path):
    # A benchmark's full name goes on with its run settings ("/iterations:1/manual_time").
    try:
        runs = json.load(open(path))["benchmarks"]
    except (OSError, ValueError, KeyError):
        err = open(path + ".err").read().strip() if os.path.exists(path + ".err") else ""
        sys.exit(f"no benchmark results in {path}: {err}")
    return {b["name"].split("/iterations")[0]: b for b in runs}

def futex_per_call(path, bench):
    # perf's CSV: count,unit,event,...; the run's round trips come from the benchmark itself.
    if not os.path.exists(path + ".futex"):
        return None
    for line in open(path + ".futex"):
        fields = line.strip().split(",")
        if len(fields) > 2 and fields[2].startswith("syscalls:sys_enter_futex"):
            try:
                return float(fields[0]) / float(bench["round_trips"])
            except (KeyError, ValueError):
                return None
    return None

def need(table, name, where):
    if name not in table:
        sys.exit(f"benchmark {name} missing from {where} (have: {', '.join(sorted(table))})")
    return table[name]

ROLE_MANY, C_MANY = "RoleManySessions/256", "CManySessions"
rows = []  # (round, benchmark, figure, ours, against, against_label, better)
for r in range(1, rounds + 1):
    roles, cs = {}, {}
    for name in ("roles64", "roles"):
        roles.update(ours(f"{tmp}/{name}.{r}.json"))
    for name in ("c64", "c"):
        cs.update(ours(f"{tmp}/{name}.{r}.json"))
    mine = dict(roles)
    mine.update(cs)
    where = f"round {r}"
    for n in ("RoleRoundTrip/64", "RoleRoundTrip/4096", ROLE_MANY, "CRoundTrip/64",
              "CRoundTrip/4096", C_MANY):
        need(mine, n, where)
    p64, p4k, pfl = (peer(f"{tmp}/{n}.{r}.txt") for n in ("peer64", "peer4k", "peerflight"))
    for prefix, many in (("Role", ROLE_MANY), ("C", C_MANY)):
        for name, key, theirs, better in (
            (f"{prefix}RoundTrip/64", "p50_us", p64["p50"], "lower"),
            (f"{prefix}RoundTrip/64", "p99_us", p64["p99"], "lower"),
            (f"{prefix}RoundTrip/64", "calls_per_s", p64["calls"], "higher"),
            (f"{prefix}RoundTrip/4096", "p50_us", p4k["p50"], "lower"),
            (f"{prefix}RoundTrip/4096", "p99_us", p4k["p99"], "lower"),
            (f"{prefix}RoundTrip/4096", "calls_per_s", p4k["calls"], "higher"),
            (many, "calls_per_s", pfl["calls"], "higher"),
        ):
            rows.append((r, name, key, float(mine[name][key]), theirs, "gRPC", better))
    # The C layer's own cost: the same road through the exports against the roles.
    for cname, rname, key, better in (
        ("CRoundTrip/64", "RoleRoundTrip/64", "p50_us", "lower"),
        ("CRoundTrip/64", "RoleRoundTrip/64", "p99_us", "lower"),
        ("CRoundTrip/64", "RoleRoundTrip/64", "cpu_us_per_call", "lower"),
        ("CRoundTrip/64", "RoleRoundTrip/64", "switches_per_call", "lower"),
        ("CRoundTrip/4096", "RoleRoundTrip/4096", "p50_us", "lower"),
        ("CRoundTrip/4096", "RoleRoundTrip/4096", "cpu_us_per_call", "lower"),
        (C_MANY, ROLE_MANY, "calls_per_s", "higher"),
        (C_MANY, ROLE_MANY, "cpu_us_per_call", "lower"),
    ):
        a, b = mine[cname].get(key), mine[rname].get(key)
        if a is not None and b is not None:
            rows.append((r, cname, key, float(a), float(b), "roles", better))
    fc = futex_per_call(f"{tmp}/c64.{r}.json", mine["CRoundTrip/64"])
    fr = futex_per_call(f"{tmp}/roles64.{r}.json", mine["RoleRoundTrip/64"])
    if fc is not None and fr is not None:
        rows.append((r, "CRoundTrip/64", "futex_per_call", fc, fr, "roles", "lower"))

def ratio(a, b):
    return a / b if b else float("inf")

print(f"{'round':>5} {'benchmark':<22} {'figure':<18} {'ours':>12} {'against':>12} {'':<6} {'ratio':>7}")
for r, name, key, a, b, against, better in rows:
    print(f"{r:>5} {name:<22} {key:<18} {a:>12.2f} {b:>12.2f} {against:<6} {ratio(a, b):>7.3f}  ({better} is better)")

def values(name, key, against):
    return [(a, b) for _, n, k, a, b, w, _ in rows if (n, k, w) == (name, key, against)]

def median_ratio(name, key, against):
    pairs = values(name, key, against)
    return statistics.median(ratio(a, b) for a, b in pairs) if pairs else None

def median_ours(name, key, against):
    pairs = values(name, key, against)
    return statistics.median(a for a, _ in pairs) if pairs else None

print("median ratio over the rounds:")
for n, k, w in sorted({(n, k, w) for _, n, k, _, _, w, _ in rows}):
    print(f"  {n:<22} {k:<18} / {w:<6} {median_ratio(n, k, w):.3f}")

print("load average (1, 5, 15 min) before and after each round:")
for r in range(1, rounds + 1):
    before = open(f"{tmp}/load_before.{r}.txt").read().strip()
    after = open(f"{tmp}/load.{r}.txt").read().strip()
    print(f"  round {r}: {before}  ->  {after}")

# The goals, on the medians of the rounds. roles / gRPC is the C calls' two ratios divided.
def roles_over_grpc(name_c, key):
    c_grpc = median_ratio(name_c, key, "gRPC")
    c_roles = median_ratio(name_c, key, "roles")
    return None if c_grpc is None or c_roles is None else c_grpc / c_roles

print("table (medians over the rounds):")
table = (
    ("64 B round trip p50, C calls / gRPC sync unary over TLS", median_ratio("CRoundTrip/64", "p50_us", "gRPC"), "<=", 0.8),
    ("64 B round trip p50, C calls / C++ roles", median_ratio("CRoundTrip/64", "p50_us", "roles"), "<=", 2.5),
    ("64 B round trip p50, C++ roles / gRPC", median_ratio("RoleRoundTrip/64", "p50_us", "gRPC"), None, None),
    ("CPU per 64 B round trip, C calls / C++ roles", median_ratio("CRoundTrip/64", "cpu_us_per_call", "roles"), "<=", 3.0),
    ("context switches per 64 B round trip, C calls (both ends)", median_ours("CRoundTrip/64", "switches_per_call", "roles"), "<=", 6.0),
    ("context switches per 64 B round trip, C++ roles", statistics.median(b for _, b in values("CRoundTrip/64", "switches_per_call", "roles")) if values("CRoundTrip/64", "switches_per_call", "roles") else None, None, None),
    ("futex calls per 64 B round trip, C calls", median_ours("CRoundTrip/64", "futex_per_call", "roles"), "<=", 12.0),
    ("futex calls per 64 B round trip, C++ roles", statistics.median(b for _, b in values("CRoundTrip/64", "futex_per_call", "roles")) if values("CRoundTrip/64", "futex_per_call", "roles") else None, None, None),
    ("256 sessions x 4 in flight, C calls / gRPC callback, 1,024 in flight", median_ratio(C_MANY, "calls_per_s", "gRPC"), ">=", 1.0),
    ("256 sessions x 4 in flight, C calls / C++ roles", median_ratio(C_MANY, "calls_per_s", "roles"), None, None),
    ("256 sessions x 4 in flight, C++ roles / gRPC callback", median_ratio(ROLE_MANY, "calls_per_s", "gRPC"), None, None),
)
for label, value, sign, limit in table:
    if value is None:
        print(f"  {label}: not measured")
    elif sign is None:
        print(f"  {label}: {value:.3f}")
    else:
        held = value <= limit if sign == "<=" else value >= limit
        print(f"  {label}: {value:.3f} (goal {sign} {limit}) {'met' if held else 'MISSED'}")
PY
