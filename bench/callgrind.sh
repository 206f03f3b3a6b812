#!/usr/bin/env bash
# Instructions per request of a Release server under callgrind: GETs, POSTs and 404s, counted
# separately. Run by hand, never by the test suite.
#
#   bench/callgrind.sh [--binary PATH] [--requests N] [--keep-dumps DIR]
#
# Without --binary a Release server is built in build-callgrind/. The server runs on one CPU
# (so one worker thread) under valgrind --tool=callgrind; a small client sends N requests of
# each kind on one keep-alive connection after a warm-up, and the counts between the phases are
# zeroed and dumped with callgrind_control. Each figure is the instructions of the whole
# process (every thread) during the phase divided by N. --keep-dumps copies each phase's dump
# to DIR for callgrind_annotate.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
binary="" requests=2000 keep=""

while [ $# -gt 0 ]; do
    case "$1" in
        --binary) binary=${2:?}; shift ;;
        --requests) requests=${2:?}; shift ;;
        --keep-dumps) keep=${2:?}; shift ;;
        -h|--help) sed -n 2,13p "$0"; exit 0 ;;
        *) echo "callgrind.sh: unknown option $1" >&2; exit 1 ;;
    esac
    shift
done

command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed" >&2; exit 1; }
if [ -z "$binary" ]; then
    cmake -S "$root" -B "$root/build-callgrind" -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
    cmake --build "$root/build-callgrind" -j "$(nproc)" --target corvane-server >/dev/null
    binary="$root/build-callgrind/corvane-server"
fi

binary=$(realpath "$binary")  # the server runs in a directory of its own
work=$(mktemp -d)
server=""
cleanup() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
    if [ -n "$keep" ]; then mkdir -p "$keep" && cp "$work"/cg.* "$keep"/ 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/webhooks.yaml" <<'EOF'
- name: plain
  path: plain
  secret_key: "bench-key-0123456789abcdef"
  num_switches: 3
- name: momentary
  path: momentary
  secret_key: "bench-key-0123456789abcdef"
  num_switches: 3
  momentary_switches: [0]
EOF

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$work" && WEBHOOK_CONFIG_FILE=webhooks.yaml PORT=$port exec taskset -c 0 \
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" "$binary" 2>"$work/valgrind.log") &
server=$!

python3 - "$port" "$requests" "$server" "$work" <<'EOF'
import glob, os, socket, subprocess, sys, time

port, count, pid, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
key = "bench-key-0123456789abcdef"

def connect():
    for _ in range(3000):  # valgrind starts slowly on a busy machine
        try:
            return socket.create_connection(("127.0.0.1", port))
        except OSError:
            time.sleep(0.1)
        try:
            os.kill(int(pid), 0)
        except OSError:
            with open(os.path.join(work, "valgrind.log")) as log:
                sys.exit("callgrind.sh: the server ended before it served:\n" + log.read()[-2000:])
    sys.exit("callgrind.sh: the server did not start")

conn = connect()
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
pending = b""

def exchange(request):
    global pending
    conn.sendall(request)
    while b"\r\n\r\n" not in pending:
        pending += conn.recv(65536)
    head, _, pending = pending.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(pending) < length:
        pending += conn.recv(65536)
    pending = pending[length:]
    return head.split(b"\r\n")[0]

def get(path):
    return f"GET /{path}?key={key} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()

def post(path, body):
    return (f"POST /{path}?key={key} HTTP/1.1\r\nHost: bench\r\nContent-Length: {len(body)}\r\n"
            f"\r\n{body}").encode()

missing = b"GET /nothing-here HTTP/1.1\r\nHost: bench\r\n\r\n"

# With a store between reads the momentary switch holds a value for every GET that takes it.
phases = [
    ("GET, shared body", lambda i: [get("plain")]),
    ("POST", lambda i: [post("plain", f"[{i},{i + 1},-7]")]),
    ("GET taking a momentary value (+ its POST)", lambda i: [post("momentary", f"[{i + 1}]"), get("momentary")]),
    ("404", lambda i: [missing]),
]

def control(option):
    subprocess.run(["callgrind_control", option, pid], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)

def dumped():
    files = [f for f in glob.glob(os.path.join(work, f"cg.{pid}.*")) if not f.endswith(".0")]
    return files

results = []
for name, make in phases:
    for i in range(200):  # warm-up: caches, first allocations, the shared body
        for request in make(i):
            exchange(request)
    before = set(dumped())
    control("-z")
    for i in range(count):
        for request in make(i):
            status = exchange(request)
            if not status.startswith(b"HTTP/1.1 "):
                sys.exit(f"callgrind.sh: bad answer {status!r}")
    control("-d")
    for _ in range(600):
        new = set(dumped()) - before
        if new:
            break
        time.sleep(0.1)
    (path,) = new
    total = None
    for _ in range(100):
        with open(path) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total = int(line.split()[1])
        if total is not None:
            break
        time.sleep(0.1)
    results.append((name, total / count))

for name, per in results:
    print(f"{name:45s} {per:10.0f} instructions per request")
EOF
