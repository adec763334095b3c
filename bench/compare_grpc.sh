#!/usr/bin/env bash
# Runs the roles' request/response benchmarks and a gRPC peer benchmark alternately, a few rounds
# each, and prints every figure with its ratio to the peer's from the same round.
#
#   bench/compare_grpc.sh PEER_BINARY [ROUNDS]     (or GRPC_PEER_BENCH=... bench/compare_grpc.sh)
#
# The peer binary takes `N SIZE` (sync unary ping-pong; prints calls/s, p50 and p99) and
# `N SIZE INFLIGHT` (callback API with that many calls in flight on one channel; prints calls/s).
# Ours comes from the Release build (`make bench` builds it): build/bench/roles_bench.
set -euo pipefail

peer="${1:-${GRPC_PEER_BENCH:-}}"
rounds="${2:-3}"
ours="${ROLES_BENCH:-$(dirname "$0")/../build/bench/roles_bench}"
if [[ -z "$peer" || ! -x "$peer" ]]; then
  echo "usage: $0 PEER_BINARY [ROUNDS]  (or set GRPC_PEER_BENCH)" >&2
  exit 2
fi
if [[ ! -x "$ours" ]]; then
  echo "$ours not found: run 'make bench' first (or set ROLES_BENCH)" >&2
  exit 2
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

for ((r = 1; r <= rounds; r++)); do
  echo "== round $r"
  "$ours" --benchmark_filter='RoleRoundTrip|RoleManySessions' --benchmark_format=json \
    >"$tmp/ours.$r.json" 2>/dev/null
  "$peer" 20000 64 >"$tmp/peer64.$r.txt"
  "$peer" 10000 4096 >"$tmp/peer4k.$r.txt"
  "$peer" 200000 64 1024 >"$tmp/peerflight.$r.txt"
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

rows = []
for r in range(1, rounds + 1):
    ours = {b["name"].split("/iterations")[0]: b for b in json.load(open(f"{tmp}/ours.{r}.json"))["benchmarks"]}
    p64, p4k, pfl = (peer(f"{tmp}/{n}.{r}.txt") for n in ("peer64", "peer4k", "peerflight"))
    for name, key, peer_value, better in (
        ("RoleRoundTrip/64", "p50_us", p64["p50"], "lower"),
        ("RoleRoundTrip/64", "p99_us", p64["p99"], "lower"),
        ("RoleRoundTrip/64", "calls_per_s", p64["calls"], "higher"),
        ("RoleRoundTrip/4096", "p50_us", p4k["p50"], "lower"),
        ("RoleRoundTrip/4096", "p99_us", p4k["p99"], "lower"),
        ("RoleRoundTrip/4096", "calls_per_s", p4k["calls"], "higher"),
        ("RoleManySessions", "calls_per_s", pfl["calls"], "higher"),
    ):
        rows.append((r, name, key, float(ours[name][key]), peer_value, better))

print(f"{'round':>5} {'benchmark':<22} {'figure':<12} {'ours':>12} {'gRPC':>12} {'ours/gRPC':>10}")
for r, name, key, mine, theirs, better in rows:
    print(f"{r:>5} {name:<22} {key:<12} {mine:>12.1f} {theirs:>12.1f} {mine / theirs:>10.3f}  ({better} is better)")
print("median ratio over the rounds:")
keys = sorted({(n, k) for _, n, k, *_ in rows})
for n, k in keys:
    ratios = [m / t for _, nn, kk, m, t, _ in rows if (nn, kk) == (n, k)]
    print(f"  {n:<22} {k:<12} {statistics.median(ratios):.3f}")
PY
