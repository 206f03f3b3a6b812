#!/usr/bin/env bash
# Load benchmark: corvane-server against an nginx reference on the same cores, driven by wrk.
# Run by hand, never by the test suite. See --help for the options.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

usage() {
    cat <<'EOF'
Usage: bench/load.sh [options]

Starts corvane-server and an nginx reference on the server CPU set, drives each in turn with
wrk on the load CPU set (service, nginx, service, nginx, ...) and prints requests/s, p99
latency, transfer rate and the ratio service/nginx for every scenario, then start-up time and
memory figures, then the targets met or not.

Next to each run's rate stand the server's CPU time per request (user + system time of its
process, for nginx of its master and workers, over the requests wrk counted) and the steal
time of the server CPUs in that run, as a share of their time; each side gets the medians of
both. The machine's noise moves the rate, much less the CPU per request; a run with much
steal says little, even as a ratio.

Options:
  --server-cpus LIST     CPUs of the service and of nginx (taskset list, e.g. 0-3)
  --load-cpus LIST       CPUs of wrk (e.g. 4-11); may equal the server set on small machines
  --server-threads N     nginx worker processes (default: CPUs in the server set; the
                         service sizes its own threads)
  --wrk-threads N        wrk threads (default: CPUs in the load set, at most 8)
  --duration S           seconds per measured run (default 10)
  --warmup S             seconds of unmeasured load before each scenario, per side (default 2)
  --rounds N             measured runs per side and scenario (default 3)
  --connections N        keep-alive connections of the ordinary scenarios (default 64)
  --many-connections N   connections of the many-connections scenario (default 2000)
  --idle-connections N   idle connections held for the memory figure (default 2000)
  --waiters N            long polls held on one hook and answered by one POST (default 10000)
  --waiter-rounds N      POSTs answering them, each after all are held again (default 20)
  --startup-runs N       starts of the server with 10,000 hooks to time (default 5)
  --state-dir DIR        also measure with WEBHOOK_STATE_DIR in a fresh directory made in DIR
                         (and removed at the end): GET, POST and GET with a momentary reset,
                         each against the same with the states in memory, and start-up with
                         10,000 recorded hooks; DIR should be on the disk to judge
  --binary PATH          use this corvane-server instead of building build-bench
  --other-binary PATH    a second corvane-server build (e.g. another event loop) as a third
                         side, alternated with the two others in the same rounds of the
                         scenarios against nginx (each round starting one side further on),
                         with its ratios to nginx and to the first, overall and per round
  --only-states          with --state-dir: measure only the states on disk against in memory
  --quick                short run: 3 s runs, 1 s warm-up, 1 round, 3 starts
  --keep-temp            keep the temporary directory (definitions, configs, wrk output)
  -h, --help             this text
EOF
}

die() {
    echo "load.sh: $*" >&2
    exit 1
}

server_cpus="" load_cpus="" server_threads="" wrk_threads=""
duration=10 warmup=2 rounds=3 connections=64 many_connections=2000 idle_connections=2000
waiters=10000 waiter_rounds=20
startup_runs=5 binary="" other_binary="" keep_temp=0 state_dir="" only_states=0

while [ $# -gt 0 ]; do
    case "$1" in
        --server-cpus) server_cpus=${2:?}; shift ;;
        --load-cpus) load_cpus=${2:?}; shift ;;
        --server-threads) server_threads=${2:?}; shift ;;
        --wrk-threads) wrk_threads=${2:?}; shift ;;
        --duration) duration=${2:?}; shift ;;
        --warmup) warmup=${2:?}; shift ;;
        --rounds) rounds=${2:?}; shift ;;
        --connections) connections=${2:?}; shift ;;
        --many-connections) many_connections=${2:?}; shift ;;
        --idle-connections) idle_connections=${2:?}; shift ;;
        --waiters) waiters=${2:?}; shift ;;
        --waiter-rounds) waiter_rounds=${2:?}; shift ;;
        --startup-runs) startup_runs=${2:?}; shift ;;
        --binary) binary=${2:?}; shift ;;
        --other-binary) other_binary=${2:?}; shift ;;
        --state-dir) state_dir=${2:?}; shift ;;
        --only-states) only_states=1 ;;
        --quick) duration=3 warmup=1 rounds=1 startup_runs=3 waiter_rounds=5 ;;
        --keep-temp) keep_temp=1 ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; die "unknown option '$1'" ;;
    esac
    shift
done

for value in "$duration" "$warmup" "$rounds" "$connections" "$many_connections" \
    "$idle_connections" "$startup_runs" ${server_threads:+"$server_threads"} \
    ${wrk_threads:+"$wrk_threads"}; do
    [[ $value =~ ^[0-9]+$ ]] || die "not a whole number: '$value'"
done
[ "$rounds" -ge 1 ] && [ "$duration" -ge 1 ] || die "--rounds and --duration must be at least 1"
[ -z "$state_dir" ] || [ -d "$state_dir" ] || die "--state-dir: no directory '$state_dir'"
[ "$only_states" = 0 ] || [ -n "$state_dir" ] || die "--only-states needs --state-dir"

# --- CPU sets ------------------------------------------------------------------------------

# "0-3,8" -> "0 1 2 3 8"
expand_cpus() {
    local part first last cpu parts out=()
    IFS=, read -ra parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ $part =~ ^([0-9]+)-([0-9]+)$ ]]; then
            first=${BASH_REMATCH[1]} last=${BASH_REMATCH[2]}
            for ((cpu = first; cpu <= last; cpu++)); do out+=("$cpu"); done
        elif [[ $part =~ ^[0-9]+$ ]]; then
            out+=("$part")
        else
            die "not a CPU list: '$1'"
        fi
    done
    [ ${#out[@]} -gt 0 ] || die "empty CPU list"
    echo "${out[*]}"
}

join_cpus() { local IFS=,; echo "$*"; }

# "0 1 2 3 8" -> "0-3,8", for display
compress_cpus() {
    printf '%s\n' "$@" | sort -n | awk '
        NR == 1 { first = last = $1; next }
        $1 == last + 1 { last = $1; next }
        { out = out sep (first == last ? first : first "-" last); sep = ","; first = last = $1 }
        END { print out sep (first == last ? first : first "-" last) }'
}

allowed=($(expand_cpus "$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)"))
if [ -z "$server_cpus" ] || [ -z "$load_cpus" ]; then
    count=${#allowed[@]}
    if [ "$count" -lt 4 ]; then
        default_server=$(join_cpus "${allowed[@]}")
        default_load=$default_server
    else
        server_count=$((count / 3))
        [ "$server_count" -gt 4 ] && server_count=4
        load_count=$((count - server_count))
        [ "$load_count" -gt 8 ] && load_count=8
        default_server=$(join_cpus "${allowed[@]:0:server_count}")
        default_load=$(join_cpus "${allowed[@]:server_count:load_count}")
    fi
    server_cpus=${server_cpus:-$default_server}
    load_cpus=${load_cpus:-$default_load}
fi
server_list=($(expand_cpus "$server_cpus"))
load_list=($(expand_cpus "$load_cpus"))
taskset -c "$server_cpus" true 2>/dev/null || die "CPU set not usable here: $server_cpus"
taskset -c "$load_cpus" true 2>/dev/null || die "CPU set not usable here: $load_cpus"

shared_cpus=()
for cpu in "${server_list[@]}"; do
    for other in "${load_list[@]}"; do [ "$cpu" = "$other" ] && shared_cpus+=("$cpu"); done
done

server_threads=${server_threads:-${#server_list[@]}}
if [ -z "$wrk_threads" ]; then
    wrk_threads=${#load_list[@]}
    [ "$wrk_threads" -gt 8 ] && wrk_threads=8
fi
[ "$server_threads" -ge 1 ] && [ "$wrk_threads" -ge 1 ] || die "thread counts must be at least 1"

# --- Tools and binary ----------------------------------------------------------------------

if [ -z "$binary" ]; then
    "$root/scripts/install-deps" build bench load
    cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON \
        -DCORVANE_TESTS=OFF >/dev/null
    cmake --build "$root/build-bench" -j "$(nproc)" --target corvane-server >/dev/null
    binary=$root/build-bench/corvane-server
else
    "$root/scripts/install-deps" load
fi
[ -x "$binary" ] || die "no server binary at $binary"
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
if [ -n "$other_binary" ]; then
    [ -x "$other_binary" ] || die "no server binary at $other_binary"
    other_binary=$(cd "$(dirname "$other_binary")" && pwd)/$(basename "$other_binary")
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || die "nginx not found"
command -v wrk >/dev/null || die "wrk not found"
command -v python3 >/dev/null || die "python3 not found"
probe() { python3 "$here/load_probe.py" "$@"; }

# wrk, nginx and the service each need a descriptor per connection.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
wanted_fds=$((many_connections + idle_connections + 256))
[ "$waiters" -gt "$wanted_fds" ] && wanted_fds=$((waiters + 256))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$wanted_fds" ]; then
    die "open-file limit $(ulimit -n) is below $wanted_fds; raise it (ulimit -n) or lower the connection counts"
fi

# --- Processes we start, and their end -----------------------------------------------------

tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvane-load.XXXXXX")
# nginx workers run as an unprivileged user when started by root; they read static/.
chmod 755 "$tmp"
started=()

stop_pid() {
    local pid=$1
    kill -TERM "$pid" 2>/dev/null || return 0
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local pid
    for pid in "${started[@]}"; do stop_pid "$pid"; done
    started=()
    [ -z "${states:-}" ] || rm -rf "$states"
    if [ "$keep_temp" = 1 ]; then
        echo "Kept $tmp"
    else
        rm -rf "$tmp"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

forget_pid() {
    local kept=() pid
    for pid in "${started[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    started=("${kept[@]}")
}

# --- Definitions and reference files -------------------------------------------------------

random_key() { od -An -N24 -tx1 /dev/urandom | tr -d ' \n'; }
key=$(random_key)
big_key=$(random_key)
big_switches=100000

cat >"$tmp/one.yaml" <<EOF
- name: bench
  path: bench
  secret_key: "$key"
  num_switches: 3
  momentary_switches: [0]
EOF
awk -v big="$big_switches" -v key="$big_key" 'BEGIN {
    printf "- name: big\n  path: big\n  secret_key: \"%s\"\n  num_switches: %d\n", key, big
}' >"$tmp/big.yaml"
# 10,000 exact and 1,000 subtree hooks; hook-i has the key key-i.
awk 'BEGIN {
    for (i = 0; i < 10000; i++)
        printf "- name: hook %d\n  path: hook-%d\n  secret_key: \"key-%d\"\n  num_switches: 3\n  momentary_switches: [0]\n", i, i, i
    for (i = 0; i < 1000; i++)
        printf "- name: tree %d\n  path: tree-%d/\n  secret_key: \"key-tree-%d\"\n  num_switches: 3\n", i, i, i
}' >"$tmp/many.yaml"

mkdir -p "$tmp/static" "$tmp/nginx"
# The bytes a GET of the fresh 100,000-switch hook answers.
awk -v n="$big_switches" 'BEGIN {
    printf "["; for (i = 0; i < n; i++) printf (i ? ",0" : "0"); printf "]\n"
}' >"$tmp/static/big"
chmod 755 "$tmp/static"
chmod 644 "$tmp/static/big"

fd_limit=$(ulimit -n)
[ "$fd_limit" = unlimited ] && fd_limit=65536
nginx_connections=$((fd_limit - 64))
[ "$nginx_connections" -gt 8192 ] && nginx_connections=8192

read -r port_one port_many port_big port_nginx port_spare port_on port_other_one port_other_big \
    port_watch port_metrics <<<"$(probe free-ports 10)"

# A hook watched with its peek key, for the long-poll figures; the client that holds the
# waiters is built here, from one file with no dependency.
peek=$(random_key)
cat >"$tmp/watch.yaml" <<EOF
- name: watched
  path: watched
  secret_key: "$key"
  peek_key: "$peek"
  num_switches: 3
EOF
g++ -O2 -std=c++20 -pthread -o "$tmp/long_poll_bench" "$here/long_poll_bench.cpp" ||
    die "building bench/long_poll_bench.cpp failed"

cat >"$tmp/nginx/nginx.conf" <<EOF
# Reference server: fixed bodies and one static file, loopback only, no access log.
daemon off;
worker_processes $server_threads;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
worker_rlimit_nofile $fd_limit;
events {
    worker_connections $nginx_connections;
}
http {
    access_log off;
    server_tokens off;
    default_type "text/plain; charset=utf-8";
    sendfile on;
    # Connections stay open for the whole run, as they do with the service.
    keepalive_requests 1000000000;
    keepalive_timeout 600s;
    client_body_temp_path $tmp/nginx/client_body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    server {
        listen 127.0.0.1:$port_nginx backlog=4096;
        location = /bench {
            return 200 "[0,0,0]\n";
        }
        location = /missing {
            add_header X-Content-Type-Options nosniff always;
            return 404 "404 page not found\n";
        }
        location /static/ {
            root $tmp;
        }
    }
}
EOF

# The server process behind each port, for the CPU time of the requests it answers.
declare -A port_pid=()

# start_service NAME DEFINITIONS PORT [STATE_DIR [BINARY]]: sets service_pid; the log goes
# nowhere, since every failed key check writes a line and the 404 scenario would fill the disk.
start_service() {
    local name=$1 definitions=$2 port=$3 state=${4:-} server=${5:-$binary}
    PORT=$port WEBHOOK_CONFIG_FILE=$definitions WEBHOOK_STATE_DIR=$state \
        taskset -c "$server_cpus" "$server" </dev/null >/dev/null 2>/dev/null &
    service_pid=$!
    started+=("$service_pid")
    port_pid[$port]=$service_pid
    probe wait-port "$port" --pid "$service_pid" --timeout 120 ||
        die "the service ($name) did not start; try: PORT=$port WEBHOOK_CONFIG_FILE=$definitions $server"
}

start_nginx() {
    taskset -c "$server_cpus" "$nginx" -e "$tmp/nginx/error.log" -p "$tmp/nginx" \
        -c "$tmp/nginx/nginx.conf" </dev/null >/dev/null 2>>"$tmp/nginx/stderr" &
    nginx_pid=$!
    started+=("$nginx_pid")
    port_pid[$port_nginx]=$nginx_pid
    probe wait-port "$port_nginx" --pid "$nginx_pid" --timeout 60 ||
        die "nginx did not start: $(cat "$tmp/nginx/stderr" "$tmp/nginx/error.log" 2>/dev/null)"
}

# --- CPU time and steal ---------------------------------------------------------------------

clock_ticks=$(getconf CLK_TCK)

# process_ticks PID: user + system clock ticks of the process and of its children (nginx's
# workers), all threads included; 0 for a process that is gone.
process_ticks() {
    local pid=$1 children="" child total
    children=$(cat /proc/"$pid"/task/*/children 2>/dev/null || true)
    # The command name in parentheses may hold blanks: the fields are counted after it.
    total=$(sed 's/.*) //' /proc/"$pid"/stat 2>/dev/null | awk '{ print $12 + $13 }')
    total=${total:-0}
    for child in $children; do total=$((total + $(process_ticks "$child"))); done
    echo "$total"
}

# cpu_times: steal and all ticks of the server CPUs so far, from /proc/stat.
cpu_times() {
    awk -v cpus=" ${server_list[*]} " '
        /^cpu[0-9]+ / {
            if (index(cpus, " " substr($1, 4) " ") == 0) next
            for (i = 2; i <= NF; i++) all += $i
            steal += $9
        }
        END { print steal + 0, all + 0 }' /proc/stat
}

# --- wrk runs ------------------------------------------------------------------------------

post_script=$here/lua/post.lua

# run_wrk SECONDS CONNECTIONS URL SCRIPT: sets w_rps w_p99 (ms) w_mbps w_errors w_non2xx
# w_requests from wrk's report, which it keeps in the temporary directory, and w_cpu (server
# CPU microseconds per request) and w_steal (percent of the server CPUs' time) of the run.
run_wrk() {
    local seconds=$1 conns=$2 url=$3 script=$4 threads=$wrk_threads out result port pid
    local ticks_before ticks_after steal_before all_before steal_after all_after
    [ "$threads" -gt "$conns" ] && threads=$conns
    port=${url#http://127.0.0.1:} port=${port%%/*}
    pid=${port_pid[$port]:?no server process known for port $port}
    out=$(mktemp "$tmp/wrk-XXXXXX")
    ticks_before=$(process_ticks "$pid")
    read -r steal_before all_before <<<"$(cpu_times)"
    taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 10s --latency \
        ${script:+-s "$script"} "$url" >"$out" 2>&1 || die "wrk failed: $(cat "$out")"
    ticks_after=$(process_ticks "$pid")
    read -r steal_after all_after <<<"$(cpu_times)"
    result=$(awk '
        function mebibytes(v,   n) {
            n = v + 0
            if (v ~ /KB$/) return n / 1024
            if (v ~ /MB$/) return n
            if (v ~ /GB$/) return n * 1024
            if (v ~ /TB$/) return n * 1024 * 1024
            return n / 1048576
        }
        function milliseconds(v,   n) {
            n = v + 0
            if (v ~ /us$/) return n / 1000
            if (v ~ /ms$/) return n
            if (v ~ /m$/) return n * 60000
            if (v ~ /h$/) return n * 3600000
            return n * 1000
        }
        /^Requests\/sec:/ { rps = $2 }
        /^Transfer\/sec:/ { transfer = mebibytes($2) }
        /^ +99%/ { p99 = milliseconds($2) }
        / requests in / { requests = $1 }
        /Socket errors:/ { gsub(",", ""); errors = $4 + $6 + $8 + $10 }
        /Non-2xx or 3xx responses:/ { non2xx = $5 }
        END { printf "%.1f %.3f %.2f %d %d %d\n", rps, p99, transfer, errors, non2xx, requests }
    ' "$out")
    read -r w_rps w_p99 w_mbps w_errors w_non2xx w_requests <<<"$result"
    [ "$w_requests" -gt 0 ] || die "wrk made no request: $(cat "$out")"
    w_cpu=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$clock_ticks" -v n="$w_requests" \
        'BEGIN { printf "%.2f", t * 1e6 / hz / n }')
    w_steal=$(awk -v s=$((steal_after - steal_before)) -v a=$((all_after - all_before)) \
        'BEGIN { printf "%.1f", (a > 0 ? 100 * s / a : 0) }')
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }

summary=()
# The CPU per request and steal of the last comparison's two sides, for a verdict's text.
cpu_text() { echo "; CPU per request $a_cpu us against $b_cpu us, steal $a_steal % and $b_steal %"; }
# verdict TEXT CONDITION_EXIT_STATUS
verdict() {
    local text=$1 met=$2
    if [ "$met" = 0 ]; then summary+=("  met      $text"); else summary+=("  NOT MET  $text"); fi
}

# compare TITLE CONNECTIONS EXPECT LABEL_A URL_A SCRIPT_A LABEL_B URL_B SCRIPT_B [LABEL_C URL_C SCRIPT_C]
# Alternates A, B and C if given; sets a_rps a_p99 a_mbps a_errors b_rps b_p99 b_mbps b_errors
# (medians, errors summed), and c_rps c_p99 c_mbps c_errors for C. EXPECT is 2xx or 404: a run
# whose answers are not all of that kind is flagged.
compare() {
    local title=$1 conns=$2 expect=$3 label_a=$4 url_a=$5 script_a=$6 label_b=$7 url_b=$8 script_b=$9
    local label_c=${10:-} url_c=${11:-} script_c=${12:-}
    local round side label url script rps p99 mbps errors non2xx requests cpu steal flag sides=(a b)
    local -a rps_a=() p99_a=() mbps_a=() rps_b=() p99_b=() mbps_b=() rps_c=() p99_c=() mbps_c=()
    local -a cpu_a=() steal_a=() cpu_b=() steal_b=() cpu_c=() steal_c=()
    a_errors=0 b_errors=0 c_errors=0
    [ -z "$url_c" ] || sides+=(c)
    echo
    echo "== $title  ($conns connections, $wrk_threads wrk threads, ${duration} s x $rounds)"
    if [ "$warmup" -gt 0 ]; then
        run_wrk "$warmup" "$conns" "$url_a" "$script_a"
        run_wrk "$warmup" "$conns" "$url_b" "$script_b"
        [ -z "$url_c" ] || run_wrk "$warmup" "$conns" "$url_c" "$script_c"
    fi
    printf '   %-5s %-22s %12s %10s %10s %8s %10s %7s %s\n' round target "requests/s" "p99 ms" "MB/s" \
        errors "CPU us/req" "steal %" note
    for ((round = 1; round <= rounds; round++)); do
        # With three sides each round starts one further on (abc, bca, cab), so that no side
        # always runs right after the same other one.
        local turn=0
        [ ${#sides[@]} -lt 3 ] || turn=$(((round - 1) % 3))
        for side in "${sides[@]:turn}" "${sides[@]:0:turn}"; do
            case $side in
                a) label=$label_a url=$url_a script=$script_a ;;
                b) label=$label_b url=$url_b script=$script_b ;;
                c) label=$label_c url=$url_c script=$script_c ;;
            esac
            run_wrk "$duration" "$conns" "$url" "$script"
            rps=$w_rps p99=$w_p99 mbps=$w_mbps errors=$w_errors non2xx=$w_non2xx requests=$w_requests
            cpu=$w_cpu steal=$w_steal
            flag=""
            if [ "$expect" = 404 ] && [ "$non2xx" != "$requests" ]; then flag="only $non2xx of $requests were 404"; fi
            if [ "$expect" = 2xx ] && [ "$non2xx" != 0 ]; then flag="$non2xx answers not 2xx"; fi
            if at_least "$steal" 10; then flag="${flag:+$flag; }steal above 10 %"; fi
            printf '   %-5s %-22s %12s %10s %10s %8s %10s %7s %s\n' "$round" "$label" "$rps" "$p99" "$mbps" \
                "$errors" "$cpu" "$steal" "$flag"
            case $side in
                a) rps_a+=("$rps") p99_a+=("$p99") mbps_a+=("$mbps") a_errors=$((a_errors + errors))
                    cpu_a+=("$cpu") steal_a+=("$steal") ;;
                b) rps_b+=("$rps") p99_b+=("$p99") mbps_b+=("$mbps") b_errors=$((b_errors + errors))
                    cpu_b+=("$cpu") steal_b+=("$steal") ;;
                c) rps_c+=("$rps") p99_c+=("$p99") mbps_c+=("$mbps") c_errors=$((c_errors + errors))
                    cpu_c+=("$cpu") steal_c+=("$steal") ;;
            esac
        done
    done
    a_rps=$(median "${rps_a[@]}") a_p99=$(median "${p99_a[@]}") a_mbps=$(median "${mbps_a[@]}")
    b_rps=$(median "${rps_b[@]}") b_p99=$(median "${p99_b[@]}") b_mbps=$(median "${mbps_b[@]}")
    a_cpu=$(median "${cpu_a[@]}") a_steal=$(median "${steal_a[@]}")
    b_cpu=$(median "${cpu_b[@]}") b_steal=$(median "${steal_b[@]}")
    printf '   %-5s %-22s %12s %10s %10s %8s %10s %7s\n' median "$label_a" "$a_rps" "$a_p99" "$a_mbps" \
        "$a_errors" "$a_cpu" "$a_steal"
    printf '   %-5s %-22s %12s %10s %10s %8s %10s %7s\n' median "$label_b" "$b_rps" "$b_p99" "$b_mbps" \
        "$b_errors" "$b_cpu" "$b_steal"
    if [ -n "$url_c" ]; then
        c_rps=$(median "${rps_c[@]}") c_p99=$(median "${p99_c[@]}") c_mbps=$(median "${mbps_c[@]}")
        c_cpu=$(median "${cpu_c[@]}") c_steal=$(median "${steal_c[@]}")
        printf '   %-5s %-22s %12s %10s %10s %8s %10s %7s\n' median "$label_c" "$c_rps" "$c_p99" \
            "$c_mbps" "$c_errors" "$c_cpu" "$c_steal"
    fi
    compared "$label_a" "$a_rps" "$a_mbps" "$a_p99" "$a_cpu" "$label_b" "$b_rps" "$b_mbps" "$b_p99" "$b_cpu"
    if [ -n "$url_c" ]; then
        compared "$label_c" "$c_rps" "$c_mbps" "$c_p99" "$c_cpu" "$label_b" "$b_rps" "$b_mbps" "$b_p99" "$b_cpu"
        compared "$label_c" "$c_rps" "$c_mbps" "$c_p99" "$c_cpu" "$label_a" "$a_rps" "$a_mbps" "$a_p99" "$a_cpu"
        # Each round's C and A ran seconds apart, so the spread of their ratio shows the noise.
        local -a paired=() paired_cpu=()
        for ((round = 0; round < rounds; round++)); do
            paired+=("$(ratio "${rps_c[round]}" "${rps_a[round]}")")
            paired_cpu+=("$(ratio "${cpu_c[round]}" "${cpu_a[round]}")")
        done
        echo "   per round $label_c / $label_a: requests/s $(printf '%s\n' "${paired[@]}" | sort -g | paste -sd' ');" \
            "CPU per request $(printf '%s\n' "${paired_cpu[@]}" | sort -g | paste -sd' ')"
    fi
}

# compared LABEL_X RPS_X MBPS_X P99_X CPU_X LABEL_Y RPS_Y MBPS_Y P99_Y CPU_Y: one line of ratios,
# X over Y.
compared() {
    echo "   ratio $1 / $6: requests/s $(ratio "$2" "$7"), MB/s $(ratio "$3" "$8"), CPU per request $(ratio "$5" "${10}"); p99 $4 ms against $9 ms"
}

check() {
    probe check "$@" || die "unexpected answer; the figures would not mean what they say"
}

# --- The run -------------------------------------------------------------------------------

echo "corvane-server load benchmark, $(date '+%Y-%m-%d %H:%M')"
echo "machine: $(nproc --all) CPUs ($(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)), $(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)"
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "server CPUs: $(compress_cpus "${server_list[@]}") (${#server_list[@]})   load CPUs: $(compress_cpus "${load_list[@]}") (${#load_list[@]})"
if [ ${#shared_cpus[@]} -gt 0 ]; then
    echo "NOTE: server and load share CPUs $(join_cpus "${shared_cpus[@]}"): wrk competes with the server, so absolute figures are low; ratios still compare like with like"
fi
echo "nginx: $("$nginx" -v 2>&1 | sed 's/^nginx version: //'), $server_threads workers; wrk: $wrk_threads threads"
echo "service: $binary"
[ -z "$other_binary" ] || echo "other service: $other_binary"

if [ "$only_states" = 0 ]; then
start_service "1 hook" "$tmp/one.yaml" "$port_one"
pid_one=$service_pid
start_service "11,000 hooks" "$tmp/many.yaml" "$port_many"
start_service "100,000 switches" "$tmp/big.yaml" "$port_big"
if [ -n "$other_binary" ]; then
    start_service "other, 1 hook" "$tmp/one.yaml" "$port_other_one" "" "$other_binary"
    start_service "other, 100,000 switches" "$tmp/big.yaml" "$port_other_big" "" "$other_binary"
fi
start_nginx
service_threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid_one/status")
echo "service threads: $service_threads (it sizes them itself); nginx worker processes: $server_threads"
if [ "$service_threads" -gt $((${#server_list[@]} + 1)) ]; then
    echo "NOTE: the service runs $service_threads threads on ${#server_list[@]} CPUs: it counts the machine's CPUs, not the ones it may run on"
fi

one=http://127.0.0.1:$port_one
many=http://127.0.0.1:$port_many
big=http://127.0.0.1:$port_big
ref=http://127.0.0.1:$port_nginx
# The third side of the scenarios against nginx (label, URL, wrk script), or none.
other_get=() other_404=() other_post=() other_big_get=()
if [ -n "$other_binary" ]; then
    other_one=http://127.0.0.1:$port_other_one
    other_get=(other "$other_one/bench?key=$key" "")
    other_404=(other "$other_one/bench?key=wrong" "")
    other_post=("other POST" "$other_one/bench?key=$key" "$post_script")
    other_big_get=(other "http://127.0.0.1:$port_other_big/big?key=$big_key" "")
    check "$port_other_one" GET "/bench?key=$key" --expect-body $'[0,0,0]\n'
    check "$port_other_one" GET "/bench?key=wrong" --expect-status 404 --expect-body $'404 page not found\n'
    check "$port_other_big" GET "/big?key=$big_key" --expect-body-file "$tmp/static/big"
fi

check "$port_one" GET "/bench?key=$key" --expect-body $'[0,0,0]\n'
check "$port_nginx" GET /bench --expect-body $'[0,0,0]\n'
compare "GET on a 3-switch hook" "$connections" 2xx service "$one/bench?key=$key" "" nginx "$ref/bench" "" \
    "${other_get[@]}"
verdict "GET 3 switches: $(ratio "$a_rps" "$b_rps")x nginx (>= 1.0)$(cpu_text)" "$(at_least "$a_rps" "$b_rps"; echo $?)"
verdict "GET 3 switches: p99 $a_p99 ms against nginx $b_p99 ms (no worse)" "$(at_least "$b_p99" "$a_p99"; echo $?)"

check "$port_one" GET "/bench?key=wrong" --expect-status 404 --expect-body $'404 page not found\n'
check "$port_nginx" GET "/missing?key=wrong" --expect-status 404 --expect-body $'404 page not found\n'
compare "GET with a wrong key (404)" "$connections" 404 service "$one/bench?key=wrong" "" nginx "$ref/missing?key=wrong" "" \
    "${other_404[@]}"
verdict "wrong key 404: $(ratio "$a_rps" "$b_rps")x nginx's 404 (>= 1.0)$(cpu_text)" "$(at_least "$a_rps" "$b_rps"; echo $?)"

check "$port_many" GET "/hook-5000?key=key-5000" --expect-body $'[0,0,0]\n'
compare "GET on a hook among 10,000 exact and 1,000 subtree hooks, against one hook" "$connections" 2xx \
    "service, 11,000 hooks" "$many/hook-5000?key=key-5000" "" "service, 1 hook" "$one/bench?key=$key" ""
verdict "GET among 11,000 hooks: $(ratio "$a_rps" "$b_rps")x one hook (>= 0.95)$(cpu_text)" \
    "$(at_least "$a_rps" "$(awk -v b="$b_rps" 'BEGIN { print 0.95 * b }')"; echo $?)"

check "$port_many" GET "/tree-500/a/b?key=key-tree-500" --expect-body $'[0,0,0]\n'
compare "GET below a subtree hook among 11,000 hooks, against one hook" "$connections" 2xx \
    "service, 11,000 hooks" "$many/tree-500/a/b?key=key-tree-500" "" "service, 1 hook" "$one/bench?key=$key" ""
verdict "GET below a subtree hook among 11,000: $(ratio "$a_rps" "$b_rps")x one hook (>= 0.95)$(cpu_text)" \
    "$(at_least "$a_rps" "$(awk -v b="$b_rps" 'BEGIN { print 0.95 * b }')"; echo $?)"

compare "GET on a 3-switch hook over $many_connections keep-alive connections" "$many_connections" 2xx \
    service "$one/bench?key=$key" "" nginx "$ref/bench" "" "${other_get[@]}"
verdict "$many_connections connections: $(ratio "$a_rps" "$b_rps")x nginx (>= 1.0)$(cpu_text)" "$(at_least "$a_rps" "$b_rps"; echo $?)"
verdict "$many_connections connections: $a_errors socket errors (none)" "$([ "$a_errors" = 0 ]; echo $?)"
verdict "$many_connections connections: p99 $a_p99 ms against nginx $b_p99 ms (at most twice)" \
    "$(at_least "$(awk -v b="$b_p99" 'BEGIN { print 2 * b }')" "$a_p99"; echo $?)"

# After the GET scenarios: the POSTs change the states that they read.
check "$port_one" POST "/bench?key=$key" --body '[1,2,3]' --expect-body ''
[ -z "$other_binary" ] || check "$port_other_one" POST "/bench?key=$key" --body '[1,2,3]' --expect-body ''
compare "POST [1,2,3] against nginx's GET" "$connections" 2xx \
    "service POST" "$one/bench?key=$key" "$post_script" "nginx GET" "$ref/bench" "" "${other_post[@]}"
verdict "POST [1,2,3]: $(ratio "$a_rps" "$b_rps")x nginx's GET (>= 0.9)$(cpu_text)" \
    "$(at_least "$a_rps" "$(awk -v b="$b_rps" 'BEGIN { print 0.9 * b }')"; echo $?)"

check "$port_big" GET "/big?key=$big_key" --expect-body-file "$tmp/static/big"
check "$port_nginx" GET /static/big --expect-body-file "$tmp/static/big"
compare "GET on a 100,000-switch hook against nginx serving the same bytes from a file" "$connections" 2xx \
    service "$big/big?key=$big_key" "" "nginx static file" "$ref/static/big" "" "${other_big_get[@]}"
verdict "100,000 switches: $(ratio "$a_mbps" "$b_mbps")x nginx's MB/s from a file (>= 0.8)$(cpu_text)" \
    "$(at_least "$a_mbps" "$(awk -v b="$b_mbps" 'BEGIN { print 0.8 * b }')"; echo $?)"

# The load instances are done; the memory figures want fresh processes.
for pid in "${started[@]}"; do stop_pid "$pid"; done
started=()
fi

# States on disk against states in memory, one instance of each, on the same definitions.
if [ -n "$state_dir" ]; then
    states=$(mktemp -d "$state_dir/corvane-states.XXXXXX")
    echo
    echo "states on disk: $states ($(df -PT "$states" | awk 'NR == 2 { print $2 " on " $1 }'))"
    # The one hook of one.yaml, with a momentary switch, and one without.
    { printf -- '- name: plain\n  path: plain\n  secret_key: "%s"\n  num_switches: 3\n' "$key"
        cat "$tmp/one.yaml"
        for ((i = 0; i < 64; i++)); do
            printf -- '- name: spread %d\n  path: spread-%d\n  secret_key: "%s"\n  num_switches: 3\n' "$i" "$i" "$key"
        done; } >"$tmp/durable.yaml"
    start_service "states in memory" "$tmp/durable.yaml" "$port_one"
    start_service "states on disk" "$tmp/durable.yaml" "$port_on" "$states/run"
    off=http://127.0.0.1:$port_one
    on=http://127.0.0.1:$port_on
    for port in "$port_one" "$port_on"; do
        check "$port" GET "/plain?key=$key" --expect-body $'[0,0,0]\n'
    done
    compare "GET on a hook without momentary switches, states on disk against in memory" \
        "$connections" 2xx "on disk" "$on/plain?key=$key" "" "in memory" "$off/plain?key=$key" ""
    verdict "GET with states on disk: $(ratio "$a_rps" "$b_rps")x in memory (>= 0.98)" \
        "$(at_least "$a_rps" "$(awk -v b="$b_rps" 'BEGIN { print 0.98 * b }')"; echo $?)"
    compare "POST [1,2,3], states on disk against in memory" "$connections" 2xx \
        "on disk" "$on/bench?key=$key" "$post_script" "in memory" "$off/bench?key=$key" "$post_script"
    verdict "POST with states on disk: $(ratio "$a_rps" "$b_rps")x in memory (>= 0.8)" \
        "$(at_least "$a_rps" "$(awk -v b="$b_rps" 'BEGIN { print 0.8 * b }')"; echo $?)"
    # Every request goes to the next of 64 hooks, so that the logs of all shards are written.
    check "$port_on" POST "/spread-63?key=$key" --body '[1,2,3]' --expect-body ''
    export CORVANE_KEY=$key CORVANE_HOOKS=64
    compare "POST [1,2,3] spread over 64 hooks, states on disk against in memory" "$connections" 2xx \
        "on disk" "$on/spread-0?key=$key" "$here/lua/post_spread.lua" \
        "in memory" "$off/spread-0?key=$key" "$here/lua/post_spread.lua"
    verdict "POST over 64 hooks with states on disk: $(ratio "$a_rps" "$b_rps")x in memory (>= 0.8)" \
        "$(at_least "$a_rps" "$(awk -v b="$b_rps" 'BEGIN { print 0.8 * b }')"; echo $?)"
    # Each connection's requests alternate POST [1,2,3] and GET, so GETs find the momentary
    # value set and reset it.
    compare "POST then GET with a momentary reset, states on disk against in memory" \
        "$connections" 2xx "on disk" "$on/bench?key=$key" "$here/lua/post_get.lua" \
        "in memory" "$off/bench?key=$key" "$here/lua/post_get.lua"
    verdict "POST and GET with a reset, states on disk: $(ratio "$a_rps" "$b_rps")x in memory (>= 0.8)" \
        "$(at_least "$a_rps" "$(awk -v b="$b_rps" 'BEGIN { print 0.8 * b }')"; echo $?)"
    for pid in "${started[@]}"; do stop_pid "$pid"; done
    started=()

    echo
    echo "== Start-up with 10,000 exact and 1,000 subtree hooks, 10,000 of them with recorded states ($startup_runs starts)"
    start_service "11,000 hooks, states on disk" "$tmp/many.yaml" "$port_spare" "$states/many"
    probe post-hooks --port "$port_spare" --count 10000 || die "recording 10,000 hooks failed"
    stop_pid "$service_pid"
    forget_pid "$service_pid"
    startup=$(PORT=$port_spare WEBHOOK_CONFIG_FILE=$tmp/many.yaml WEBHOOK_STATE_DIR=$states/many \
        probe startup --port "$port_spare" --runs "$startup_runs" -- \
        taskset -c "$server_cpus" "$binary") || die "start-up measurement failed"
    recorded_ms=$(sed -n 's/^startup_ms_median=//p' <<<"$startup")
    echo "   start-up: median $recorded_ms ms (min $(sed -n 's/^startup_ms_min=//p' <<<"$startup"), max $(sed -n 's/^startup_ms_max=//p' <<<"$startup"))"
    echo "   record: $(du -sk "$states/many" | cut -f1) KiB in $(ls "$states/many" | wc -l) files"
    verdict "start-up with 10,000 recorded hooks: $recorded_ms ms (< 200 ms)" \
        "$(awk -v a="$recorded_ms" 'BEGIN { exit !(a < 200) }'; echo $?)"
fi

if [ "$only_states" = 0 ]; then
echo
echo "== Start-up with 10,000 exact and 1,000 subtree hooks ($startup_runs starts, from exec until the port accepts)"
startup=$(PORT=$port_spare WEBHOOK_CONFIG_FILE=$tmp/many.yaml probe startup --port "$port_spare" \
    --runs "$startup_runs" -- taskset -c "$server_cpus" "$binary") || die "start-up measurement failed"
startup_ms=$(sed -n 's/^startup_ms_median=//p' <<<"$startup")
peak_kib=$(sed -n 's/^peak_kib=//p' <<<"$startup")
echo "   start-up: median $startup_ms ms (min $(sed -n 's/^startup_ms_min=//p' <<<"$startup"), max $(sed -n 's/^startup_ms_max=//p' <<<"$startup"))"
echo "   peak memory (VmHWM) when the port accepts: $peak_kib KiB; resident then: $(sed -n 's/^resident_kib=//p' <<<"$startup") KiB"
verdict "start-up with 10,000 hooks: $startup_ms ms (< 100 ms)" "$(awk -v a="$startup_ms" 'BEGIN { exit !(a < 100) }'; echo $?)"

echo
echo "== Resident memory with $idle_connections idle keep-alive connections (each answered one GET first)"
start_service "1 hook" "$tmp/one.yaml" "$port_one"
idle=$(probe idle --port "$port_one" --pid "$service_pid" --count "$idle_connections" \
    --target "/bench?key=$key") || die "idle-connection measurement failed"
idle_kib=$(sed -n 's/^idle_kib=//p' <<<"$idle")
opened_kib=$(sed -n 's/^opened_kib=//p' <<<"$idle")
used_kib=$(sed -n 's/^used_kib=//p' <<<"$idle")
growth_kib=$((used_kib - idle_kib))
echo "   idle process: $idle_kib KiB; connections open: $opened_kib KiB; after one GET each: $used_kib KiB"
echo "   growth: $growth_kib KiB, $((growth_kib * 1024 / idle_connections)) bytes per connection"
verdict "$idle_connections idle connections: $((growth_kib / 1024)) MiB above the idle process (<= 16 MiB)" \
    "$([ "$growth_kib" -le $((16 * 1024)) ]; echo $?)"
stop_pid "$service_pid"
forget_pid "$service_pid"

echo
echo "== Long polls: $waiters waiters on one hook (peek key) answered by one POST, $waiter_rounds rounds"
PORT=$port_watch METRICS_PORT=$port_metrics WEBHOOK_CONFIG_FILE=$tmp/watch.yaml \
    taskset -c "$server_cpus" "$binary" </dev/null >/dev/null 2>/dev/null &
service_pid=$!
started+=("$service_pid")
# The 304 runs below measure this process's CPU time.
port_pid[$port_watch]=$service_pid
probe wait-port "$port_watch" --pid "$service_pid" --timeout 120 || die "the service (watched) did not start"
waited=$(taskset -c "$load_cpus" "$tmp/long_poll_bench" "$port_watch" "$port_metrics" \
    "/watched?key=$peek" "/watched?key=$key" "$service_pid" "$waiters" "$waiter_rounds" \
    "$wrk_threads") || die "long-poll measurement failed"
value() { sed -n "s/^$1=//p" <<<"$waited"; }
echo "   POST answered in: p50 $(value post_answer_ms_p50) ms, p99 $(value post_answer_ms_p99) ms"
echo "   from the POST's answer to the last waiter's answer: p50 $(value last_waiter_ms_p50) ms, p99 $(value last_waiter_ms_p99) ms"
echo "   from the POST's answer to each waiter's answer: p50 $(value each_waiter_ms_p50) ms, p99 $(value each_waiter_ms_p99) ms"
echo "   memory: $(value bytes_per_idle_connection) bytes per idle connection, $(value bytes_per_waiter) bytes per waiting one ($(value bytes_per_waiter_over_idle) bytes more)"
verdict "last of $waiters waiters answered $(value last_waiter_ms_p99) ms (p99) after the POST's answer (< 1000 ms)" \
    "$(awk -v a="$(value last_waiter_ms_p99)" 'BEGIN { exit !(a < 1000) }'; echo $?)"
verdict "a waiter holds $(value bytes_per_waiter_over_idle) bytes more than an idle connection (<= 1024)" \
    "$([ "$(value bytes_per_waiter_over_idle)" -le 1024 ]; echo $?)"
# The wrk script sends the hook's current tag, so every answer is a 304.
CORVANE_TAG=$(probe etag --port "$port_watch" --target "/watched?key=$peek") || die "no ETag"
export CORVANE_TAG
compare "GET answered 304 (If-None-Match) against 200 (a tag that no longer holds), same hook" \
    "$connections" 2xx \
    "304" "http://127.0.0.1:$port_watch/watched?key=$peek" "$here/lua/if_none_match.lua" \
    "200" "http://127.0.0.1:$port_watch/watched?key=$peek" "$here/lua/if_none_match_stale.lua"
verdict "304: $(ratio "$a_rps" "$b_rps")x the requests/s of a 200 of the same hook (>= 1.0)" \
    "$(at_least "$a_rps" "$b_rps"; echo $?)"
stop_pid "$service_pid"
forget_pid "$service_pid"

echo
echo "== Peak memory of POST bodies of growing length (100,000-switch hook)"
start_service "100,000 switches" "$tmp/big.yaml" "$port_big"
posts=$(probe post-peak --port "$port_big" --pid "$service_pid" --target "/big?key=$big_key" \
    100000 1000000 2000000) || die "POST peak measurement failed"
peak_before=$(sed -n 's/^peak_before_kib=//p' <<<"$posts")
echo "   before: $peak_before KiB"
while read -r line; do
    case "$line" in
        peak_after_*) count=${line#peak_after_} count=${count%%_kib=*}
            kib=${line#*_kib=} kib=${kib%% *} bytes=${line##*=}
            echo "   after a body of $count integers ($bytes bytes): $kib KiB"
            last_kib=$kib first_kib=${first_kib:-$kib} first_bytes=${first_bytes:-$bytes} last_bytes=$bytes ;;
    esac
done <<<"$posts"
growth_kib=$((last_kib - first_kib))
extra_kib=$(((last_bytes - first_bytes) / 1024))
echo "   from the first to the last body: peak +$growth_kib KiB for +$extra_kib KiB of body"
verdict "POST peak memory: +$growth_kib KiB for +$extra_kib KiB of body (independent of length)" \
    "$([ "$growth_kib" -le $((extra_kib / 8)) ]; echo $?)"
stop_pid "$service_pid"
forget_pid "$service_pid"

fi
echo
echo "load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== Targets"
printf '%s\n' "${summary[@]}"
echo "   (the body-building target of >= 1 GB/s is measured by build-bench/service_bench)"
