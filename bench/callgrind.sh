#!/usr/bin/env bash
# Instruction counts per request: corvane-server under callgrind, driven by a paced client.
# Run by hand, never by the test suite. See --help for the options.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

usage() {
    cat <<'EOF'
Usage: bench/callgrind.sh [options]

Prints the user-space instructions that corvane-server spends per GET of a 3-switch hook,
per POST [1,2,3] to it, per GET with a wrong key (404), per GET naming the current tag in
If-None-Match (304) and per GET naming a tag of the same length that no longer holds (200c, the
200 that the same conditional request gets), counted by valgrind's callgrind.

Each figure is a difference of two runs of the server under callgrind on one CPU (so one
worker thread), alike but for the number of requests: the first makes --base requests on one
keep-alive connection, the second --base + --requests; both then end the server with SIGTERM.
Start-up, the connection's opening and closing, the warm-up of caches and pools and the end
fall out of the difference, which over --requests is the cost of one request: reading it,
answering it, and waiting for the next (the client pauses after each answer, so the server
finds its socket drained every time, as under load). The counts do not depend on the load of
the machine; --runs repeats each pair to show how far they vary.

Options:
  --binary PATH     use this corvane-server instead of building build-bench
  --requests N      requests whose cost is counted (default 2000)
  --base N          requests of the shorter run (default 200)
  --runs N          pairs of runs per kind of request (default 1)
  --cpu N           the CPU the server runs on (default: the first this shell may use)
  --kinds LIST      which requests, of GET,POST,404,304,200c (default all five)
  --connections N   spread the requests in rounds over N keep-alive connections, each round
                    one request on every connection (default 1)
  --cache-sim       also simulate the caches: data reads and writes, and their misses in the
                    first-level (D1) and last-level (LL) cache, per request
  --ll BYTES        with --cache-sim, the simulated last level's size (8-way, 64-byte lines);
                    a core's second-level cache size shows what stops fitting there (default:
                    valgrind's reading of this machine's last level)
  --state-dir       run the server with WEBHOOK_STATE_DIR, a fresh empty directory per run, so
                    that each change is recorded (written by group commit, synced in the
                    background)
  --keep-temp       keep the temporary directory (callgrind's files, the server's logs)
  -h, --help        this text
EOF
}

die() {
    echo "callgrind.sh: $*" >&2
    exit 1
}

binary="" requests=2000 base=200 runs=1 cpu="" kinds="GET,POST,404,304,200c" keep_temp=0 state_dir=0
connections=1 cache_sim=no ll=""
while [ $# -gt 0 ]; do
    case "$1" in
        --binary) binary=${2:?}; shift ;;
        --requests) requests=${2:?}; shift ;;
        --base) base=${2:?}; shift ;;
        --runs) runs=${2:?}; shift ;;
        --cpu) cpu=${2:?}; shift ;;
        --kinds) kinds=${2:?}; shift ;;
        --connections) connections=${2:?}; shift ;;
        --cache-sim) cache_sim=yes ;;
        --ll) ll=${2:?}; shift ;;
        --state-dir) state_dir=1 ;;
        --keep-temp) keep_temp=1 ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; die "unknown option '$1'" ;;
    esac
    shift
done
for value in "$requests" "$base" "$runs" "$connections" ${cpu:+"$cpu"}; do
    [[ $value =~ ^[0-9]+$ ]] || die "not a whole number: '$value'"
done
[ "$requests" -ge 1 ] && [ "$runs" -ge 1 ] || die "--requests and --runs must be at least 1"

if [ -z "$cpu" ]; then
    cpu=$(awk '/^Cpus_allowed_list:/ { split($2, parts, /[-,]/); print parts[1] }' /proc/self/status)
fi
taskset -c "$cpu" true 2>/dev/null || die "CPU not usable here: $cpu"

if [ -z "$binary" ]; then
    "$root/scripts/install-deps" build bench
    cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON \
        -DCORVANE_TESTS=OFF >/dev/null
    cmake --build "$root/build-bench" -j "$(nproc)" --target corvane-server >/dev/null
    binary=$root/build-bench/corvane-server
fi
[ -x "$binary" ] || die "no server binary at $binary"
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
command -v valgrind >/dev/null || die "valgrind not found"
command -v python3 >/dev/null || die "python3 not found"
probe() { python3 "$here/load_probe.py" "$@"; }

# The server and the client each need a descriptor per connection.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvane-callgrind.XXXXXX")
server_pid=""
cleanup() {
    if [ -n "$server_pid" ]; then
        kill -KILL "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    if [ "$keep_temp" = 1 ]; then echo "Kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

key=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
# The hook of bench/load.sh's GET and POST scenarios.
cat >"$tmp/one.yaml" <<EOF
- name: bench
  path: bench
  secret_key: "$key"
  num_switches: 3
  momentary_switches: [0]
EOF

# instructions NAME COUNT CLIENT_ARGS...: the totals (Ir, and with --cache-sim the data
# accesses and misses) of a server run that answered COUNT requests.
instructions() {
    local name=$1 count=$2 port out
    shift 2
    port=$(probe free-ports 1)
    out=$tmp/$name.out
    local states=""
    if [ "$state_dir" = 1 ]; then states=$tmp/$name.states; fi
    PORT=$port WEBHOOK_CONFIG_FILE=$tmp/one.yaml WEBHOOK_STATE_DIR=$states taskset -c "$cpu" \
        valgrind --tool=callgrind --callgrind-out-file="$out" --dump-instr=no \
        --cache-sim="$cache_sim" ${ll:+--LL="$ll,8,64"} \
        --log-file="$tmp/$name.valgrind" "$binary" </dev/null >/dev/null 2>"$tmp/$name.log" &
    server_pid=$!
    probe wait-port "$port" --pid "$server_pid" --timeout 120 ||
        die "the server did not start under valgrind: $(cat "$tmp/$name.valgrind")"
    probe drive --port "$port" --count "$count" --connections "$connections" "$@" ||
        die "the client failed ($name)"
    kill -TERM "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
    awk '/^(summary|totals):/ { $1 = ""; sub(/^ +/, ""); print; found = 1; exit } END { exit !found }' "$out" ||
        die "no totals in $out"
}

echo "corvane-server instructions per request (callgrind), $(date '+%Y-%m-%d %H:%M')"
echo "service: $binary"
echo "states: $([ "$state_dir" = 1 ] && echo "recorded in a fresh WEBHOOK_STATE_DIR per run" || echo "in memory")"
echo "server on CPU $cpu; $base requests in the shorter run, $((base + requests)) in the longer, over $connections connection(s); $runs pair(s) per kind"
printf '%-6s %14s %14s %12s\n' request "shorter run" "longer run" "per request"

IFS=, read -ra wanted <<<"$kinds"
for kind in "${wanted[@]}"; do
    case $kind in
        GET) client=(--target "/bench?key=$key") ;;
        POST) client=(--method POST --target "/bench?key=$key" --body '[1,2,3]') ;;
        404) client=(--target "/bench?key=wrong" --expect-status 404) ;;
        304) client=(--target "/bench?key=$key" --conditional --expect-status 304) ;;
        200c) client=(--target "/bench?key=$key" --if-none-match '"0000000000000000-0"') ;;
        *) die "unknown kind '$kind' (GET, POST, 404, 304 or 200c)" ;;
    esac
    figures=()
    for ((run = 1; run <= runs; run++)); do
        # The probe that found the port open made a connection of its own, in both runs alike.
        short=$(instructions "$kind-$run-short" "$base" "${client[@]}")
        long=$(instructions "$kind-$run-long" "$((base + requests))" "${client[@]}")
        each=$(awk -v a="${short%% *}" -v b="${long%% *}" -v n="$requests" 'BEGIN { printf "%.0f", (b - a) / n }')
        figures+=("$each")
        printf '%-6s %14s %14s %12s\n' "$kind" "${short%% *}" "${long%% *}" "$each"
        if [ "$cache_sim" = yes ]; then
            # The events after Ir: Dr Dw I1mr D1mr D1mw ILmr DLmr DLmw.
            awk -v a="$short" -v b="$long" -v n="$requests" 'BEGIN {
                split(a, x, " "); split(b, y, " ")
                printf "       per request: data reads %.0f, writes %.0f; D1 misses %.1f read, %.1f write; LL misses %.1f read, %.1f write\n",
                    (y[2] - x[2]) / n, (y[3] - x[3]) / n, (y[5] - x[5]) / n, (y[6] - x[6]) / n,
                    (y[8] - x[8]) / n, (y[9] - x[9]) / n }'
        fi
    done
done
