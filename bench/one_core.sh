#!/usr/bin/env bash
# One server CPU, several sides side by side: the service, nginx with one worker, and the two
# prototype loops of bench/uring_loop.cpp (plain epoll and io_uring), each driven in turn by wrk
# at each connection count. Run by hand, never by the test suite. See --help.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

usage() {
    cat <<'EOF'
Usage: bench/one_core.sh [options]

Runs every side on the one server CPU and drives each in turn with wrk (a GET of a 3-switch
hook; nginx answers the same bytes from a fixed body), at each connection count, in rounds
that alternate the sides (each round starts one side further on). Prints per run and as
medians: requests/s, p99, server CPU time per request (user + system of its process over the
requests wrk counted) and the steal time of the server CPU; then each side's ratios to nginx
and to the service. Only ratios of one run compare: the machine's noise moves the rest.

Options:
  --server-cpu N        the server CPU (default 0)
  --load-cpus LIST      wrk's CPUs (default 4-7)
  --wrk-threads N       wrk threads (default 4)
  --connections LIST    connection counts, comma-separated (default 64,2000)
  --duration S          seconds per run (default 4)
  --rounds N            runs per side and count (default 3)
  --sides LIST          of service,nginx,epoll,uring,other (default service,nginx,epoll,uring)
  --binary PATH         the service (default: build-bench/corvane-server, built if missing)
  --other-binary PATH   a second service build, the side "other"
  --path PATH           request path and query (default /bench?key=KEY, KEY the hook's)
  -h, --help            this text
EOF
}

die() {
    echo "one_core.sh: $*" >&2
    exit 1
}

server_cpu=0 load_cpus=4-7 wrk_threads=4 counts=64,2000 duration=4 rounds=3
sides=service,nginx,epoll,uring binary="" other_binary="" path=""
while [ $# -gt 0 ]; do
    case "$1" in
        --server-cpu) server_cpu=${2:?}; shift ;;
        --load-cpus) load_cpus=${2:?}; shift ;;
        --wrk-threads) wrk_threads=${2:?}; shift ;;
        --connections) counts=${2:?}; shift ;;
        --duration) duration=${2:?}; shift ;;
        --rounds) rounds=${2:?}; shift ;;
        --sides) sides=${2:?}; shift ;;
        --binary) binary=${2:?}; shift ;;
        --other-binary) other_binary=${2:?}; shift ;;
        --path) path=${2:?}; shift ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; die "unknown option '$1'" ;;
    esac
    shift
done
IFS=, read -ra side_list <<<"$sides"
IFS=, read -ra count_list <<<"$counts"

build=$root/build-bench
if [ -z "$binary" ] || [[ $sides == *epoll* ]] || [[ $sides == *uring* ]]; then
    "$root/scripts/install-deps" build bench load
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON \
        -DCORVANE_TESTS=OFF >/dev/null
    cmake --build "$build" -j 4 --target corvane-server uring_loop >/dev/null ||
        die "build failed (the prototype needs liburing-dev)"
fi
binary=${binary:-$build/corvane-server}
[ -x "$binary" ] || die "no server binary at $binary"
[[ $sides != *other* ]] || [ -x "$other_binary" ] || die "side 'other' needs --other-binary"
probe() { python3 "$here/load_probe.py" "$@"; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvane-one-core.XXXXXX")
chmod 755 "$tmp"
started=()
cleanup() {
    local pid
    for pid in "${started[@]}"; do
        kill -TERM "$pid" 2>/dev/null || continue
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

key=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
cat >"$tmp/one.yaml" <<EOF
- name: bench
  path: bench
  secret_key: "$key"
  num_switches: 3
  momentary_switches: [0]
EOF
path=${path:-/bench?key=$key}

read -r port_service port_nginx port_epoll port_uring port_other <<<"$(probe free-ports 5)"
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
worker_rlimit_nofile 65536;
events { worker_connections 8192; }
http {
    access_log off;
    server_tokens off;
    default_type "text/plain; charset=utf-8";
    keepalive_requests 1000000000;
    keepalive_timeout 600s;
    client_body_temp_path $tmp/nginx/client_body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    server {
        listen 127.0.0.1:$port_nginx backlog=4096;
        location / { return 200 "[0,0,0]\n"; }
    }
}
EOF

declare -A pid_of=() port_of=()
start() {
    local side=$1 port
    case $side in
        service) port=$port_service
            PORT=$port WEBHOOK_CONFIG_FILE=$tmp/one.yaml taskset -c "$server_cpu" "$binary" \
                </dev/null >/dev/null 2>&1 & ;;
        other) port=$port_other
            PORT=$port WEBHOOK_CONFIG_FILE=$tmp/one.yaml taskset -c "$server_cpu" "$other_binary" \
                </dev/null >/dev/null 2>&1 & ;;
        nginx) port=$port_nginx
            taskset -c "$server_cpu" nginx -e "$tmp/nginx/error.log" -p "$tmp/nginx" \
                -c "$tmp/nginx/nginx.conf" </dev/null >/dev/null 2>&1 & ;;
        epoll | uring) port=$(eval echo "\$port_$side")
            taskset -c "$server_cpu" "$build/uring_loop" "$side" "$port" "$tmp/one.yaml" \
                </dev/null >/dev/null 2>&1 & ;;
        *) die "unknown side '$side'" ;;
    esac
    pid_of[$side]=$!
    port_of[$side]=$port
    started+=("$!")
    probe wait-port "$port" --pid "$!" --timeout 60 || die "$side did not start"
}
for side in "${side_list[@]}"; do start "$side"; done

ticks() {
    local pid=$1 total child
    total=$(sed 's/.*) //' /proc/"$pid"/stat | awk '{ print $12 + $13 }')
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
        total=$((total + $(ticks "$child")))
    done
    echo "$total"
}
steal_all() { awk -v c="cpu$server_cpu" '$1 == c { s = 0; for (i = 2; i <= NF; i++) s += $i; print $9, s }' /proc/stat; }
hz=$(getconf CLK_TCK)

# run SIDE CONNECTIONS: sets rps p99 cpu steal errors
run() {
    local side=$1 conns=$2 out t0 t1 s0 a0 s1 a1 threads=$wrk_threads
    [ "$threads" -gt "$conns" ] && threads=$conns
    out=$tmp/wrk.out
    t0=$(ticks "${pid_of[$side]}")
    read -r s0 a0 <<<"$(steal_all)"
    taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d"${duration}s" --timeout 10s --latency \
        "http://127.0.0.1:${port_of[$side]}$path" >"$out" 2>&1 || die "wrk failed: $(cat "$out")"
    t1=$(ticks "${pid_of[$side]}")
    read -r s1 a1 <<<"$(steal_all)"
    read -r rps p99 requests errors non2xx <<<"$(awk '
        function ms(v, n) { n = v + 0; if (v ~ /us$/) return n / 1000; if (v ~ /ms$/) return n; return n * 1000 }
        /^Requests\/sec:/ { rps = $2 } /^ +99%/ { p99 = ms($2) } / requests in / { req = $1 }
        /Socket errors:/ { gsub(",", ""); err = $4 + $6 + $8 + $10 } /Non-2xx/ { bad = $5 }
        END { printf "%.0f %.2f %d %d %d\n", rps, p99, req, err, bad }' "$out")"
    [ "$requests" -gt 0 ] || die "no requests: $(cat "$out")"
    [ "$non2xx" = 0 ] || die "$side answered $non2xx requests with other than 2xx"
    cpu=$(awk -v t=$((t1 - t0)) -v n="$requests" -v hz="$hz" 'BEGIN { printf "%.2f", t * 1e6 / hz / n }')
    steal=$(awk -v s=$((s1 - s0)) -v a=$((a1 - a0)) 'BEGIN { printf "%.1f", (a > 0 ? 100 * s / a : 0) }')
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "one server CPU ($server_cpu), wrk -t$wrk_threads on $load_cpus, ${duration} s x $rounds rounds, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); service: $binary"
for conns in "${count_list[@]}"; do
    echo
    echo "== $conns connections"
    printf '   %-5s %-8s %10s %8s %10s %7s %6s\n' round side "req/s" "p99 ms" "CPU us/req" "steal%" errors
    declare -A all_rps=() all_p99=() all_cpu=() all_steal=()
    for side in "${side_list[@]}"; do run "$side" "$conns"; done  # warm-up, not counted
    n=${#side_list[@]}
    for ((round = 0; round < rounds; round++)); do
        for ((i = 0; i < n; i++)); do
            side=${side_list[(i + round) % n]}
            run "$side" "$conns"
            printf '   %-5s %-8s %10s %8s %10s %7s %6s\n' $((round + 1)) "$side" "$rps" "$p99" "$cpu" "$steal" "$errors"
            all_rps[$side]+="$rps " all_p99[$side]+="$p99 " all_cpu[$side]+="$cpu " all_steal[$side]+="$steal "
        done
    done
    for side in "${side_list[@]}"; do
        m_rps=$(median ${all_rps[$side]}) m_cpu=$(median ${all_cpu[$side]})
        line=$(printf '   median %-8s %10s req/s  p99 %6s ms  CPU %6s us/req  steal %4s %%' "$side" \
            "$m_rps" "$(median ${all_p99[$side]})" "$m_cpu" "$(median ${all_steal[$side]})")
        for base in nginx service; do
            [ "$side" != "$base" ] && [ -n "${all_rps[$base]:-}" ] || continue
            line+="  | /$base: rate $(ratio "$m_rps" "$(median ${all_rps[$base]})"), CPU $(ratio "$m_cpu" "$(median ${all_cpu[$base]})")"
        done
        echo "$line"
    done
    unset all_rps all_p99 all_cpu all_steal
done
