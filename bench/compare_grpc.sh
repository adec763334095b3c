#!/usr/bin/env bash
# Runs our request/response benchmarks (the C++ roles and the same road through the exported C
# calls) and the gRPC peer benchmark over TLS alternately, a few rounds each, and prints every
# figure with its ratio to the peer's from the same round, the C calls' ratio to the roles', and
# whether each goal holds on the median of the rounds. Both sides are encrypted (QUIC with TLS 1.3
# here, TLS 1.3 over TCP there), so the comparison is like with like.
#
#   bench/compare_grpc.sh PEER_BINARY [ROUNDS]     (or GRPC_PEER_BENCH=... bench/compare_grpc.sh)
#
# The peer binary takes `N SIZE 0 tls` (sync unary ping-pong; prints calls/s, p50 and p99) and
# `N SIZE INFLIGHT tls` (callback API with that many calls in flight on one channel; prints
# calls/s); its TLS key and certificate lie beside it. Ours come from the Release build (`make bench`
# builds them): build/bench/roles_bench and build/bench/c_interface_bench. The machine's load
# average is printed with every round: figures from a busy machine are worth less.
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
trap 'rm -rf "$tmp"' EXIT

for ((r = 1; r <= rounds; r++)); do
  echo "== round $r, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  "$roles" --benchmark_filter='RoleRoundTrip|RoleManySessions' --benchmark_format=json \
    >"$tmp/roles.$r.json" 2>/dev/null
  "$cbench" --benchmark_filter='CRoundTrip|CManySessions' --benchmark_format=json \
    >"$tmp/c.$r.json" 2>/dev/null
  "$peer" 20000 64 0 tls >"$tmp/peer64.$r.txt"
  "$peer" 10000 4096 0 tls >"$tmp/peer4k.$r.txt"
  "$peer" 200000 64 1024 tls >"$tmp/peerflight.$r.txt"
  cut -d' ' -f1-3 /proc/loadavg >"$tmp/load.$r.txt"
  cat "$tmp/peer64.$r.txt" "$tmp/peer4k.$r.txt" "$tmp/peerflight.$r.txt"
done

python3 - "$tmp" "$rounds" <<'PY'
import json, re, statistics, sys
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
    return {b["name"].split("/iterations")[0]: b for b in json.load(open(path))["benchmarks"]}

rows = []
for r in range(1, rounds + 1):
    mine = ours(f"{tmp}/roles.{r}.json")
    mine.update(ours(f"{tmp}/c.{r}.json"))
    p64, p4k, pfl = (peer(f"{tmp}/{n}.{r}.txt") for n in ("peer64", "peer4k", "peerflight"))
    for prefix, many in (("Role", "RoleManySessions"), ("C", "CManySessions")):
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
    for name, key, better in (
        ("RoundTrip/64", "p50_us", "lower"),
        ("RoundTrip/64", "p99_us", "lower"),
        ("RoundTrip/64", "cpu_us_per_call", "lower"),
        ("RoundTrip/4096", "p50_us", "lower"),
        ("RoundTrip/4096", "cpu_us_per_call", "lower"),
        ("ManySessions", "calls_per_s", "higher"),
    ):
        rows.append((r, "C" + name, key, float(mine["C" + name][key]),
                     float(mine["Role" + name][key]), "roles", better))

print(f"{'round':>5} {'benchmark':<22} {'figure':<16} {'ours':>12} {'against':>12} {'':<6} {'ratio':>7}")
for r, name, key, a, b, against, better in rows:
    print(f"{r:>5} {name:<22} {key:<16} {a:>12.1f} {b:>12.1f} {against:<6} {a / b:>7.3f}  ({better} is better)")

def median_ratio(name, key, against):
    return statistics.median(a / b for _, n, k, a, b, w, _ in rows if (n, k, w) == (name, key, against))

print("median ratio over the rounds:")
for n, k, w in sorted({(n, k, w) for _, n, k, _, _, w, _ in rows}):
    print(f"  {n:<22} {k:<16} / {w:<6} {median_ratio(n, k, w):.3f}")

print("load average (1, 5, 15 min) after each round:")
for r in range(1, rounds + 1):
    print(f"  round {r}: {open(f'{tmp}/load.{r}.txt').read().strip()}")

print("goals (median over the rounds):")
for label, name, key, against, limit, at_most in (
    ("64 B round trip p50 through the C calls vs gRPC sync unary over TLS", "CRoundTrip/64", "p50_us", "gRPC", 0.5, True),
    ("256 sessions x 4 in flight through the C calls vs gRPC callback, 1,024 in flight", "CManySessions", "calls_per_s", "gRPC", 3.0, False),
    ("64 B round trip p50, C calls vs C++ roles", "CRoundTrip/64", "p50_us", "roles", 1.15, True),
):
    ratio = median_ratio(name, key, against)
    held = ratio <= limit if at_most else ratio >= limit
    sign = "<=" if at_most else ">="
    print(f"  {label}: {ratio:.3f} (goal {sign} {limit}) {'met' if held else 'MISSED'}")
PY
