#!/usr/bin/env bash
# Bulk one way, 1 GiB over loopback: this library's QUIC benchmarks (bare transport and session to
# session through both drivers) against the ngtcp2 example server and client (GnuTLS build), run
# alternately for N rounds. For each it prints throughput in MB/s (10^6 bytes), CPU seconds
# (user + system, both ends) per GiB and minor page faults (both ends) per MB, and at the end the
# medians with ratios ours / peer.
#
# The peer runs in two configurations: its best for this transfer (60,000-byte datagrams, one
# datagram per send) and its defaults. Its client fetches a 1 GiB resource the
# server makes up on the fly and discards it; its figures cover the client process (from start to
# exit, handshake included) and the server's CPU and faults during the fetch.
#
# Usage: bench/compare_ngtcp2.sh [-n ROUNDS] [-b QUIC_BENCH] [-s PEER_SERVER] [-c PEER_CLIENT]
#   QUIC_BENCH defaults to build/bench/quic_bench (build it with `make bench` or the Release
#   benchmark build); the peer binaries default to gtlsserver and gtlsclient from PATH (sbin
#   directories included). A throw-away key and certificate are made in a temporary directory.
set -euo pipefail

rounds=3
bench=build/bench/quic_bench
server=""
client=""
while getopts "n:b:s:c:h" opt; do
  case $opt in
    n) rounds=$OPTARG ;;
    b) bench=$OPTARG ;;
    s) server=$OPTARG ;;
    c) client=$OPTARG ;;
    *) sed -n '2,17p' "$0"; exit 2 ;;
  esac
done
PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"
server=${server:-$(command -v gtlsserver || true)}
client=${client:-$(command -v gtlsclient || true)}
for tool in "$bench" "$server" "$client" /usr/bin/time openssl; do
  if [[ -z "$tool" || ! -x "$(command -v "$tool" || true)" ]]; then
    echo "missing: ${tool:-the ngtcp2 example server or client}" >&2
    exit 1
  fi
done

readonly size=$((1 << 30))
readonly fetches=3  # peer downloads per round and configuration, like the benchmark's iterations
tmp=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
ticks=$(getconf CLK_TCK)

# "utime stime minflt" of a running process, in seconds and faults.
proc_usage() {
  awk -v t="$ticks" '{ sub(/^.*\) /, ""); print $12 / t, $13 / t, $8 }' "/proc/$1/stat"
}

# One row "name mb_per_s cpu_s_per_gib minflt_per_mb" for the peer; arguments: name, server flags.
run_peer() {
  local name=$1
  shift
  local port=$((20000 + RANDOM % 20000))
  (cd "$tmp" && exec "$server" -q "$@" 127.0.0.1 "$port" key.pem cert.pem >/dev/null 2>&1) &
  server_pid=$!
  sleep 0.5
  local wall=0 cpu=0 faults=0
  for ((i = 0; i < fetches; i++)); do
    local before after
    before=$(proc_usage "$server_pid")
    /usr/bin/time -f "%e %U %S %R" -o "$tmp/time" "$client" -q --exit-on-all-streams-close \
      --no-quic-dump --no-http-dump 127.0.0.1 "$port" "https://127.0.0.1:$port/$size" \
      >/dev/null 2>&1
    after=$(proc_usage "$server_pid")
    read -r w cu cs cf <"$tmp/time"
    read -r bu bs bf <<<"$before"
    read -r au as af <<<"$after"
    wall=$(awk -v a="$wall" -v b="$w" 'BEGIN { print a + b }')
    cpu=$(awk -v a="$cpu" -v b="$cu" -v c="$cs" -v d="$au" -v e="$as" -v f="$bu" -v g="$bs" \
      'BEGIN { print a + b + c + (d + e) - (f + g) }')
    faults=$(awk -v a="$faults" -v b="$cf" -v c="$af" -v d="$bf" 'BEGIN { print a + b + c - d }')
  done
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  awk -v n="$name" -v w="$wall" -v c="$cpu" -v f="$faults" -v k="$fetches" -v s="$size" \
    'BEGIN { printf "%s %.0f %.3f %.2f\n", n, k * s / w / 1e6, c / k, f / (k * s / 1e6) }'
}

# One row for one of this library's bulk benchmarks, each in a process of its own (so each pays
# for first touching its memory, as the peer's client does).
run_ours() {
  local name=$1 benchmark=$2
  "$bench" --benchmark_filter="^$benchmark/" --benchmark_format=json 2>/dev/null |
    awk -F'[": ,]+' -v n="$name" '
      /"bytes_per_second"/ { bps = $3 }
      /"cpu_s_per_GiB"/ { cpu = $3 }
      /"minflt_per_MB"/ { flt = $3 }
      END { printf "%s %.0f %.3f %.2f\n", n, bps / 1e6, cpu, flt }'
}

results="$tmp/results"
: >"$results"
printf "%-14s %10s %12s %14s\n" "round/what" "MB/s" "CPU s/GiB" "minflt/MB"
for ((r = 1; r <= rounds; r++)); do
  {
    run_ours ours-bare QuicBulkOneWay
    run_ours ours-session SessionBulkOneWayOverQuic
    run_peer peer-best --max-udp-payload-size=60000 --max-gso-dgrams=1 --max-dyn-length=2G
    run_peer peer-default --max-dyn-length=2G
  } | while read -r name mbs cpu flt; do
    echo "$name $mbs $cpu $flt" >>"$results"
    printf "%-14s %10s %12s %14s\n" "$r/$name" "$mbs" "$cpu" "$flt"
  done
done

echo
echo "medians over $rounds rounds; ratios are ours / peer (throughput: higher is better;"
echo "CPU and faults: lower is better)"
awk '
  { v[$1, "mbs", ++n[$1]] = $2; v[$1, "cpu", n[$1]] = $3; v[$1, "flt", n[$1]] = $4 }
  function median(name, key,   i, j, k, t, a) {
    k = n[name]
    for (i = 1; i <= k; i++) a[i] = v[name, key, i]
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  END {
    split("ours-bare ours-session peer-best peer-default", names, " ")
    for (i = 1; i <= 4; i++) {
      m[names[i], "mbs"] = median(names[i], "mbs")
      m[names[i], "cpu"] = median(names[i], "cpu")
      m[names[i], "flt"] = median(names[i], "flt")
      printf "%-14s %8.0f MB/s %8.3f CPU s/GiB %8.2f minflt/MB\n", names[i], m[names[i], "mbs"],
        m[names[i], "cpu"], m[names[i], "flt"]
    }
    for (i = 1; i <= 2; i++) for (j = 3; j <= 4; j++) {
      printf "%-12s vs %-12s throughput %.2fx  CPU %.2fx  faults %.2fx\n", names[i], names[j],
        m[names[i], "mbs"] / m[names[j], "mbs"], m[names[i], "cpu"] / m[names[j], "cpu"],
        (m[names[j], "flt"] > 0 ? m[names[i], "flt"] / m[names[j], "flt"] : 0)
    }
  }' "$results"
