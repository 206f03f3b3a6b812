#!/usr/bin/env bash
# Load benchmark of states in etcd: corvane-server instances sharing a three-member etcd cluster
# on loopback, against the same binary in memory and against a direct etcd client. Run by hand,
# never by the test suite. See --help.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

usage() {
    cat <<'EOF'
Usage: bench/etcd_load.sh [options]

Starts a three-member etcd cluster on loopback (each member on a CPU of its own, its data on
the disk under --data-dir), three corvane-server instances in etcd mode and, for comparison,
the same binary with its states in memory, and prints side by side:

  1. GETs that consume nothing (plain hook, peek key, 304) through one instance in etcd mode
     and through the instance in memory, 64 connections: rates and the ratio.
  2. POSTs spread over 64 hooks, 256 connections over the three instances, against the direct
     client (bench/etcd_put_bench.cpp) putting one key per change at 256 in flight.
  3. One POST at a time: p50 against one direct put at a time.
  4. Momentary takes on one hook (a POST and a GET in turn) from 64 connections over the three
     instances: the rate, and conflicts and retries per take from the instances' metrics.
  5. 10,000 long polls spread over the three instances, woken by one POST: the last waiter.
  6. kill -9 of the etcd leader under load: the first POST answered 200 after the kill against
     the direct client's first successful put.

Options:
  --etcd-cpus LIST     three CPUs, one per member (default 0,1,2)
  --server-cpus LIST   CPUs of the instances (default 3-6)
  --load-cpus LIST     CPUs of wrk and the clients (default 7-14)
  --duration S         seconds per measured run (default 10)
  --waiters N          long polls (default 10000)
  --waiter-rounds N    POSTs waking them (default 10)
  --data-dir DIR       where the members keep their data (default /var/tmp); on the disk
  --binary PATH        corvane-server (default: build-bench/corvane-server, built)
  --put-bench PATH     etcd_put_bench (default: build-bench/etcd_put_bench, built)
  --quick              3 s runs, 1,000 waiters, 3 rounds
  -h, --help           this text
EOF
}

die() {
    echo "etcd_load.sh: $*" >&2
    exit 1
}

etcd_cpus=0,1,2 server_cpus=3-6 load_cpus=7-14 duration=10 waiters=10000 waiter_rounds=10
data_dir=/var/tmp binary="" put_bench=""
while [ $# -gt 0 ]; do
    case "$1" in
        --etcd-cpus) etcd_cpus=${2:?}; shift ;;
        --server-cpus) server_cpus=${2:?}; shift ;;
        --load-cpus) load_cpus=${2:?}; shift ;;
        --duration) duration=${2:?}; shift ;;
        --waiters) waiters=${2:?}; shift ;;
        --waiter-rounds) waiter_rounds=${2:?}; shift ;;
        --data-dir) data_dir=${2:?}; shift ;;
        --binary) binary=${2:?}; shift ;;
        --put-bench) put_bench=${2:?}; shift ;;
        --quick) duration=3 waiters=1000 waiter_rounds=3 ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
    shift
done

for tool in etcd etcdctl wrk taskset python3 g++; do
    command -v "$tool" >/dev/null || die "missing $tool: scripts/install-deps etcd load"
done
if [ -z "$binary" ] || [ -z "$put_bench" ]; then
    cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON \
        -DCORVANE_TESTS=OFF >/dev/null
    cmake --build "$root/build-bench" -j 4 --target corvane-server etcd_put_bench >/dev/null
    binary=${binary:-$root/build-bench/corvane-server}
    put_bench=${put_bench:-$root/build-bench/etcd_put_bench}
fi

tmp=$(mktemp -d "$data_dir/corvane-etcd-bench.XXXXXX")
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill -CONT "$pid" 2>/dev/null || true
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

g++ -O2 -std=c++20 -pthread -o "$tmp/long_poll_bench" "$here/long_poll_bench.cpp" ||
    die "building bench/long_poll_bench.cpp failed"

# Waits until the process listens on the port (its own sockets, from /proc).
await_listen() {
    python3 - "$1" "$2" <<'EOF' || { echo "etcd_load.sh: process $1 never listened on $2" >&2; return 1; }
import sys, time
pid, port = int(sys.argv[1]), int(sys.argv[2])
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    for table in ("tcp", "tcp6"):
        try:
            lines = open(f"/proc/{pid}/net/{table}").read().splitlines()[1:]
        except OSError:
            sys.exit(1)
        if any(l.split()[3] == "0A" and int(l.split()[1].rsplit(":", 1)[1], 16) == port
               for l in lines):
            sys.exit(0)
    time.sleep(0.02)
sys.exit(1)
EOF
}

# --- etcd: three members on ports below the ephemeral range, started one after another ---
IFS=, read -r -a member_cpus <<<"$etcd_cpus"
[ "${#member_cpus[@]}" -eq 3 ] || die "--etcd-cpus needs three CPUs"
base=$((20000 + RANDOM % 10000))
client_ports=($((base + 1)) $((base + 11)) $((base + 21)))
peer_ports=($((base + 2)) $((base + 12)) $((base + 22)))
cluster=""
for m in 0 1 2; do cluster="$cluster${cluster:+,}m$m=http://127.0.0.1:${peer_ports[$m]}"; done
endpoints=""
for m in 0 1 2; do endpoints="$endpoints${endpoints:+,}http://127.0.0.1:${client_ports[$m]}"; done
member_pids=()
for m in 0 1 2; do
    taskset -c "${member_cpus[$m]}" etcd --name "m$m" --data-dir "$tmp/m$m" \
        --listen-client-urls "http://127.0.0.1:${client_ports[$m]}" \
        --advertise-client-urls "http://127.0.0.1:${client_ports[$m]}" \
        --listen-peer-urls "http://127.0.0.1:${peer_ports[$m]}" \
        --initial-advertise-peer-urls "http://127.0.0.1:${peer_ports[$m]}" \
        --initial-cluster "$cluster" --initial-cluster-token "bench$base" \
        --initial-cluster-state new \
        --auto-compaction-mode=revision --auto-compaction-retention=100000 \
        >"$tmp/etcd$m.log" 2>&1 &
    member_pids+=($!)
    pids+=($!)
    await_listen "$!" "${peer_ports[$m]}" || die "etcd m$m did not start: $(tail -n 5 "$tmp/etcd$m.log")"
done
for _ in $(seq 100); do
    etcdctl --endpoints="$endpoints" --command-timeout=1s endpoint health >/dev/null 2>&1 && break
    sleep 0.1
done
etcdctl --endpoints="$endpoints" --command-timeout=2s endpoint health >/dev/null 2>&1 ||
    die "the cluster never became healthy"

# --- hooks and instances ---
key=bench-key peek=bench-peek
{
    for i in $(seq 0 63); do
        printf -- '- name: spread %s\n  path: spread-%s\n  secret_key: "%s"\n  num_switches: 3\n' \
            "$i" "$i" "$key"
    done
    printf -- '- name: plain\n  path: plain\n  secret_key: "%s"\n  peek_key: "%s"\n  num_switches: 3\n' \
        "$key" "$peek"
    printf -- '- name: momentary\n  path: momentary\n  secret_key: "%s"\n  num_switches: 3\n  momentary_switches: [0]\n' \
        "$key"
    printf -- '- name: watched\n  path: watched\n  secret_key: "%s"\n  peek_key: "%s"\n  num_switches: 3\n' \
        "$key" "$peek"
} >"$tmp/webhooks.yaml"

ports=() metrics=() instance_pids=()
start_instance() {  # name port metrics_port [etcd endpoints]
    env -i PATH="$PATH" WEBHOOK_CONFIG_FILE="$tmp/webhooks.yaml" PORT="$2" METRICS_PORT="$3" \
        ${4:+WEBHOOK_STATE_ETCD=$4} taskset -c "$server_cpus" "$binary" 2>"$tmp/$1.log" &
    pids+=($!)
    last_pid=$!
    await_listen "$!" "$2" || die "$1 did not start: $(tail -n 5 "$tmp/$1.log")"
}
for i in 0 1 2; do
    ports+=($((base + 31 + i))) metrics+=($((base + 41 + i)))
    start_instance "instance$i" "${ports[$i]}" "${metrics[$i]}" "$endpoints"
    instance_pids+=("$last_pid")
done
# The instances in etcd mode stopped and started again on their ports (the states stay in
# etcd): each scenario starts on instances that no earlier run's cut connections touched.
fresh_instances() {
    local i
    for i in 0 1 2; do
        if ! kill -TERM "${instance_pids[$i]}" 2>/dev/null; then
            echo "instance $i had ended: $(tail -n 20 "$tmp/instance$i.log")" >&2
        fi
        wait "${instance_pids[$i]}" 2>/dev/null || true
        start_instance "instance$i" "${ports[$i]}" "${metrics[$i]}" "$endpoints"
        instance_pids[$i]=$last_pid
    done
}
memory_port=$((base + 51)) memory_metrics=$((base + 52))
start_instance memory "$memory_port" "$memory_metrics"
memory_pid=$last_pid

metric_sum() {  # series name, summed over the etcd instances
    local total=0 value m
    for m in "${metrics[@]}"; do
        value=$(curl -s -m 10 "http://127.0.0.1:$m/metrics" | awk -v n="$1" '$1 == n {print $2}')
        total=$(python3 -c "print(${total} + ${value:-0})")
    done
    echo "$total"
}
wrk_rate() {  # wrk output -> requests/s
    awk '/^Requests\/sec:/ {print $2}' "$1"
}
wrk_p50_ms() {
    awk '$1 == "50%" { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 }
                       else if (v ~ /ms$/) { sub(/ms/, "", v) }
                       else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 } print v }' "$1"
}
ratio() { python3 -c "a, b = float('${1:-0}' or 0), float('${2:-0}' or 0); print(f'{a / b:.2f}' if b else 'n/a')"; }
run_wrk() {  # out connections port target [script] [threads]
    taskset -c "$load_cpus" wrk -t "${6:-4}" -c "$2" -d "${duration}s" --latency --timeout 10s \
        ${5:+-s "$5"} "http://127.0.0.1:$3$4" >"$1" 2>&1
}

# wrk on each instance at once, the connections split over them: the summed requests/s.
wrk_on_instances() {  # out_prefix connections target script
    local i wrk_pids=()
    for i in 0 1 2; do
        run_wrk "$1-$i" $(( ($2 + i) / 3 )) "${ports[$i]}" "$3" "$4" 2 &
        wrk_pids+=($!)
    done
    wait "${wrk_pids[@]}"
    python3 -c "import sys; print(round(sum(float(open(f).read().split('Requests/sec:')[1].split()[0]) for f in sys.argv[1:])))" "$1-0" "$1-1" "$1-2"
}

echo "# etcd load benchmark, $(date -u +%FT%TZ), $(nproc) CPUs; etcd on $etcd_cpus, instances on $server_cpus, load on $load_cpus"
echo "# The machine may be shared and noisy: figures of one run, not promises."

# 1. GETs that consume nothing.
curl -s -m 10 -o /dev/null -X POST --data '[1,2,3]' "http://127.0.0.1:${ports[0]}/plain?key=$key"
curl -s -m 10 -o /dev/null -X POST --data '[1,2,3]' "http://127.0.0.1:$memory_port/plain?key=$key"
echo "== GETs, 64 connections, one instance: etcd mode vs memory"
for kind in plain peek 304; do
    target="/plain?key=$key" script=""
    [ "$kind" = peek ] && target="/plain?key=$peek"
    fresh_instances
    for side in etcd memory; do
        port=${ports[0]}
        [ "$side" = memory ] && port=$memory_port
        if [ "$kind" = 304 ]; then
            tag=$(curl -s -m 10 -D - -o /dev/null "http://127.0.0.1:$port$target" |
                awk 'tolower($1) == "etag:" {print $2}' | tr -d '\r')
            export CORVANE_TAG=$tag
            script=$here/lua/if_none_match.lua
        fi
        run_wrk "$tmp/get-$kind-$side" 64 "$port" "$target" "$script"
    done
    etcd_rate=$(wrk_rate "$tmp/get-$kind-etcd") memory_rate=$(wrk_rate "$tmp/get-$kind-memory")
    printf '%-6s etcd %10s/s  memory %10s/s  ratio %s (target >= 0.8)\n' "$kind" \
        "$etcd_rate" "$memory_rate" "$(ratio "$etcd_rate" "$memory_rate")"
done

# 2. POSTs over 64 hooks through three instances vs direct puts.
echo "== POSTs over 64 hooks, 256 connections over three instances vs direct puts at 256"
export CORVANE_HOOKS=64 CORVANE_KEY=$key
fresh_instances
batches_before=$(metric_sum corvane_etcd_transactions_total)
changes_before=$(metric_sum corvane_etcd_batched_changes_total)
service_rate=$(wrk_on_instances "$tmp/post" 256 "/" "$here/lua/post_spread.lua")
batches=$(python3 -c "print($(metric_sum corvane_etcd_transactions_total) - $batches_before)")
changes=$(python3 -c "print($(metric_sum corvane_etcd_batched_changes_total) - $changes_before)")
value_bytes=49  # a hook of 3 switches in the store's format 1
taskset -c "$load_cpus" "$put_bench" rate "$endpoints" 256 "$duration" 64 "$value_bytes" \
    >"$tmp/direct-256"
direct_rate=$(awk -F= '$1 == "puts_per_s" {print $2}' "$tmp/direct-256")
printf 'service %s/s  direct %s/s  ratio %s (target >= 1.0); changes per etcd transaction %s\n' \
    "$service_rate" "$direct_rate" "$(ratio "$service_rate" "$direct_rate")" \
    "$(ratio "$changes" "$batches")"

# 3. One POST at a time.
echo "== One POST at a time vs one direct put at a time (p50)"
fresh_instances
taskset -c "$load_cpus" wrk -t 1 -c 1 -d "${duration}s" --latency -s "$here/lua/post.lua" \
    "http://127.0.0.1:${ports[0]}/spread-0?key=$key" >"$tmp/post-one" 2>&1
taskset -c "$load_cpus" "$put_bench" rate "$endpoints" 1 "$duration" 1 "$value_bytes" \
    >"$tmp/direct-1"
service_p50=$(wrk_p50_ms "$tmp/post-one")
direct_p50=$(awk -F= '$1 == "p50_ms" {print $2}' "$tmp/direct-1")
printf 'service p50 %s ms  direct p50 %s ms  ratio %s (target <= 1.2)\n' "$service_p50" \
    "$direct_p50" "$(ratio "$service_p50" "$direct_p50")"

# 4. Momentary takes on one hook from 64 connections over three instances.
echo "== Momentary takes on one hook, 64 connections over three instances (POST and GET in turn)"
fresh_instances
conflicts_before=$(metric_sum corvane_etcd_conflicts_total)
retries_before=$(metric_sum corvane_etcd_retries_total)
requests=$(wrk_on_instances "$tmp/take" 64 "/momentary?key=$key" "$here/lua/post_get.lua")
conflicts=$(python3 -c "print($(metric_sum corvane_etcd_conflicts_total) - $conflicts_before)")
retries=$(python3 -c "print($(metric_sum corvane_etcd_retries_total) - $retries_before)")
takes=$(python3 -c "print(round($requests * $duration / 2))")
printf 'requests %s/s (half of them takes)  conflicts per take %s  retries per take %s\n' \
    "$requests" "$(ratio "$conflicts" "$takes")" "$(ratio "$retries" "$takes")"

# 5. Long polls over three instances, woken by one POST.
echo "== $waiters long polls over three instances woken by one POST, $waiter_rounds rounds"
kill -TERM "$memory_pid"
wait "$memory_pid" 2>/dev/null || true
fresh_instances
taskset -c "$load_cpus" "$tmp/long_poll_bench" "$(IFS=,; echo "${ports[*]}")" \
    "$(IFS=,; echo "${metrics[*]}")" "/watched?key=$peek" "/watched?key=$key" \
    "${instance_pids[0]}" "$waiters" "$waiter_rounds" 4 >"$tmp/long-polls" 2>&1 ||
    echo "long_poll_bench failed: $(cat "$tmp/long-polls")"
grep -E 'last|post_answer' "$tmp/long-polls" || true
echo "(target: the last waiter within 250 ms, p99 over rounds)"

# 6. kill -9 of the etcd leader under load.
echo "== kill -9 of the etcd leader under load: first 200 after the kill vs the direct client"
cat >"$tmp/post_probe.py" <<'EOF'
# One POST at a time with a short deadline; prints the CLOCK_MONOTONIC ns of each 200.
import http.client, sys, time
port, target, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
        connection.request("POST", target, body=b"[1]")
        if connection.getresponse().status == 200:
            print("ok", time.monotonic_ns(), flush=True)
        connection.close()
    except OSError:
        pass
EOF
fault_seconds=$((duration < 6 ? 6 : duration))
fresh_instances
duration=$fault_seconds wrk_on_instances "$tmp/fault-load" 192 "/" "$here/lua/post_spread.lua" >/dev/null &
fault_load=$!
taskset -c "$load_cpus" python3 "$tmp/post_probe.py" "${ports[1]}" "/spread-1?key=$key" \
    "$fault_seconds" >"$tmp/probe-service" &
probe_service=$!
taskset -c "$load_cpus" "$put_bench" probe "$endpoints" "$fault_seconds" >"$tmp/probe-direct" &
probe_direct=$!
sleep 2
leader=$(etcdctl --endpoints="$endpoints" endpoint status -w json | python3 -c '
import json, sys
for i, e in enumerate(json.load(sys.stdin)):
    if e["Status"]["leader"] == e["Status"]["header"]["member_id"]:
        print(i)')
kill -KILL "${member_pids[$leader]}"
killed_at=$(python3 -c 'import time; print(time.monotonic_ns())')
wait "${member_pids[$leader]}" 2>/dev/null || true
wait "$probe_service" "$probe_direct" "$fault_load" || true
python3 - "$killed_at" "$tmp/probe-service" "$tmp/probe-direct" <<'EOF'
import sys
killed = int(sys.argv[1])
def first(path):
    after = [int(l.split()[1]) for l in open(path) if l.startswith("ok ") and int(l.split()[1]) > killed]
    return (after[0] - killed) / 1e6 if after else None
service, direct = first(sys.argv[2]), first(sys.argv[3])
print(f"first 200 after the kill {service} ms, first direct put {direct} ms, "
      f"difference {None if service is None or direct is None else round(service - direct, 1)} ms "
      "(target <= 500)")
EOF
