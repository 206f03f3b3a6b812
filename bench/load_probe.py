#!/usr/bin/env python3
"""Probes for bench/load.sh and bench/callgrind.sh that wrk cannot do: free ports, readiness,
start-up time, memory, and a paced client for instruction counts."""

import argparse
import os
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import time


def free_ports(count):
    sockets = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


def wait_for_port(port, pid, timeout):
    """Polls until the port accepts; False if the process ended or the time ran out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if accepts(port):
            return True
        if pid and not alive(pid):
            return False
        time.sleep(0.0005)
    return False


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for process {pid}")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def read_answer(sock, buffer=b""):
    """Reads one HTTP answer with a Content-Length; returns (status, body, leftover bytes)."""
    while b"\r\n\r\n" not in buffer:
        data = sock.recv(65536)
        if not data:
            raise RuntimeError("connection closed before the answer's head")
        buffer += data
    head, rest = buffer.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(rest) < length:
        data = sock.recv(65536)
        if not data:
            raise RuntimeError("connection closed inside the answer's body")
        rest += data
    return status, rest[:length], rest[length:]


def exchange(port, method, target, body=b""):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        request = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n").encode() + body
        sock.sendall(request)
        status, answer, _ = read_answer(sock)
        return status, answer


def cmd_etag(args):
    """Prints the ETag of a GET's answer."""
    with socket.create_connection(("127.0.0.1", args.port), timeout=30) as sock:
        sock.sendall(f"GET {args.target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        buffer = b""
        while b"\r\n\r\n" not in buffer:
            data = sock.recv(65536)
            if not data:
                sys.exit(1)
            buffer += data
    for line in buffer.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "etag":
            print(value.strip())
            return
    sys.exit(1)


def cmd_free_ports(args):
    print(" ".join(str(p) for p in free_ports(args.count)))


def cmd_wait_port(args):
    sys.exit(0 if wait_for_port(args.port, args.pid, args.timeout) else 1)


def cmd_check(args):
    """Sends one request and fails unless the answer has the expected status and body."""
    body = args.body.encode() if args.body is not None else b""
    status, answer = exchange(args.port, args.method, args.target, body)
    expected = None
    if args.expect_body_file:
        with open(args.expect_body_file, "rb") as f:
            expected = f.read()
    elif args.expect_body is not None:
        expected = args.expect_body.encode()
    if status != args.expect_status or (expected is not None and answer != expected):
        shown = answer[:60] + (b"..." if len(answer) > 60 else b"")
        print(f"{args.method} {args.target}: status {status}, body {shown!r}; "
              f"expected status {args.expect_status}", file=sys.stderr)
        sys.exit(1)


def cmd_startup(args):
    """Starts the command several times; start-up is from exec until the port accepts."""
    times, peaks, resident = [], [], []
    for _ in range(args.runs):
        started = time.monotonic()
        child = subprocess.Popen(args.command, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_for_port(args.port, child.pid, args.timeout):
                print(f"the server did not accept on port {args.port}", file=sys.stderr)
                sys.exit(1)
            times.append((time.monotonic() - started) * 1000)
            peaks.append(status_kib(child.pid, "VmHWM"))
            resident.append(status_kib(child.pid, "VmRSS"))
        finally:
            child.terminate()
            child.wait()
    print(f"startup_ms_median={statistics.median(times):.1f}")
    print(f"startup_ms_min={min(times):.1f}")
    print(f"startup_ms_max={max(times):.1f}")
    print(f"peak_kib={max(peaks)}")
    print(f"resident_kib={statistics.median(resident):.0f}")


def cmd_idle(args):
    """Holds connections open and reports the server's resident memory before and after."""
    raise_fd_limit()
    idle_kib = status_kib(args.pid, "VmRSS")
    fds_before = open_fds(args.pid)
    connections = []
    try:
        for _ in range(args.count):
            connections.append(socket.create_connection(("127.0.0.1", args.port), timeout=30))
        deadline = time.monotonic() + args.timeout
        while open_fds(args.pid) < fds_before + args.count:
            if time.monotonic() > deadline:
                print(f"the server accepted only {open_fds(args.pid) - fds_before} of "
                      f"{args.count} connections", file=sys.stderr)
                sys.exit(1)
            time.sleep(0.01)
        opened_kib = status_kib(args.pid, "VmRSS")
        # One request on each, all at once, then every connection is left idle.
        request = f"GET {args.target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        for sock in connections:
            sock.sendall(request)
        selector = selectors.DefaultSelector()
        buffers = {}
        for sock in connections:
            sock.setblocking(False)
            selector.register(sock, selectors.EVENT_READ)
            buffers[sock] = b""
        pending = set(connections)
        while pending:
            if time.monotonic() > deadline + args.timeout:
                print(f"{len(pending)} connections got no answer", file=sys.stderr)
                sys.exit(1)
            for key, _ in selector.select(timeout=1):
                sock = key.fileobj
                data = sock.recv(65536)
                if not data:
                    print("the server closed an idle connection", file=sys.stderr)
                    sys.exit(1)
                buffers[sock] += data
                if b"\r\n\r\n" in buffers[sock]:
                    head, rest = buffers[sock].split(b"\r\n\r\n", 1)
                    length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                                   if line.lower().startswith(b"content-length:")), 0)
                    if len(rest) >= length:
                        selector.unregister(sock)
                        pending.discard(sock)
        used_kib = status_kib(args.pid, "VmRSS")
    finally:
        for sock in connections:
            sock.close()
    print(f"idle_kib={idle_kib}")
    print(f"opened_kib={opened_kib}")
    print(f"used_kib={used_kib}")


def cmd_post_peak(args):
    """Posts bodies of growing length on one connection and reports the server's peak memory.

    One connection keeps every POST on one server thread, so what the allocator keeps per
    thread is not mistaken for memory that grows with the body. The first body is sent a few
    times before the figures start, to let the buffers of that path reach their size."""
    with socket.create_connection(("127.0.0.1", args.port), timeout=60) as sock:
        def post(count):
            body = ("[" + ",".join("1234567" for _ in range(count)) + "]").encode()
            request = (f"POST {args.target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       f"Content-Length: {len(body)}\r\n\r\n").encode()
            sock.sendall(request + body)
            status, _, _ = read_answer(sock)
            if status != 200:
                print(f"POST of {count} integers answered {status}", file=sys.stderr)
                sys.exit(1)
            return len(body)

        for _ in range(3):
            post(args.counts[0])
        print(f"peak_before_kib={status_kib(args.pid, 'VmHWM')}")
        for count in args.counts:
            length = post(count)
            print(f"peak_after_{count}_kib={status_kib(args.pid, 'VmHWM')} "
                  f"body_bytes_{count}={length}")


def cmd_post_hooks(args):
    """Posts [i,1,2] to hook-i (key key-i) for i below the count, on one connection."""
    with socket.create_connection(("127.0.0.1", args.port), timeout=60) as sock:
        rest = b""
        for i in range(args.count):
            body = f"[{i},1,2]".encode()
            sock.sendall((f"POST /hook-{i}?key=key-{i} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
            status, _, rest = read_answer(sock, rest)
            if status != 200:
                print(f"POST to hook-{i} answered {status}", file=sys.stderr)
                sys.exit(1)


def cmd_drive(args):
    """Sends the same request COUNT times on one keep-alive connection, as wrk words it, each
    after the answer to the one before and a pause, so that the server always finds its socket
    drained and waits for the next request as it does under load."""
    body = args.body.encode() if args.body is not None else b""
    head = f"{args.method} {args.target} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n"
    if args.body is not None:
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    if args.if_none_match:
        head += f"If-None-Match: {args.if_none_match}\r\n"
    request = (head + "\r\n").encode() + body
    with socket.create_connection(("127.0.0.1", args.port), timeout=120) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        rest = b""
        if args.conditional:
            # One plain GET for the current tag (in both runs alike), then each request names it.
            sock.sendall(request)
            tag = None
            while b"\r\n\r\n" not in rest:
                rest += sock.recv(65536)
            answer_head, rest = rest.split(b"\r\n\r\n", 1)
            for line in answer_head.decode("latin-1").split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "etag":
                    tag = value.strip()
            length = int(next((line.partition(":")[2] for line in answer_head.decode("latin-1")
                               .split("\r\n") if line.lower().startswith("content-length:")), 0))
            while len(rest) < length:
                rest += sock.recv(65536)
            rest = rest[length:]
            if tag is None:
                print("no ETag in the answer", file=sys.stderr)
                sys.exit(1)
            request = (head + f"If-None-Match: {tag}\r\n\r\n").encode() + body
        if args.connections > 1:
            drive_many(args, request)
            return
        for i in range(args.count):
            sock.sendall(request)
            status, _, rest = read_answer(sock, rest)
            if status != args.expect_status:
                print(f"request {i}: status {status}, expected {args.expect_status}",
                      file=sys.stderr)
                sys.exit(1)
            if args.pause > 0:
                time.sleep(args.pause / 1000)


def drive_many(args, request):
    """COUNT requests in rounds over CONNECTIONS connections of their own: each round sends one request on every connection, then reads
    every answer, so that the server finds all of them ready at once, as under load with that
    many connections."""
    raise_fd_limit()
    socks = []
    for _ in range(args.connections):
        sock = socket.create_connection(("127.0.0.1", args.port), timeout=120)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        socks.append(sock)
    rests = [b""] * len(socks)
    done = 0
    while done < args.count:
        batch = socks[: args.count - done]
        for sock in batch:
            sock.sendall(request)
        for i, sock in enumerate(batch):
            status, _, rests[i] = read_answer(sock, rests[i])
            if status != args.expect_status:
                print(f"request {done + i}: status {status}, expected {args.expect_status}",
                      file=sys.stderr)
                sys.exit(1)
        done += len(batch)
        if args.pause > 0:
            time.sleep(args.pause / 1000)
    for sock in socks:
        sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)

    p = commands.add_parser("free-ports")
    p.add_argument("count", type=int)
    p.set_defaults(run=cmd_free_ports)

    p = commands.add_parser("etag")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--target", required=True)
    p.set_defaults(run=cmd_etag)

    p = commands.add_parser("wait-port")
    p.add_argument("port", type=int)
    p.add_argument("--pid", type=int, default=0)
    p.add_argument("--timeout", type=float, default=60)
    p.set_defaults(run=cmd_wait_port)

    p = commands.add_parser("check")
    p.add_argument("port", type=int)
    p.add_argument("method")
    p.add_argument("target")
    p.add_argument("--body")
    p.add_argument("--expect-status", type=int, default=200)
    p.add_argument("--expect-body")
    p.add_argument("--expect-body-file")
    p.set_defaults(run=cmd_check)

    p = commands.add_parser("startup")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("command", nargs="+")
    p.set_defaults(run=cmd_startup)

    p = commands.add_parser("idle")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--count", type=int, default=2000)
    p.add_argument("--target", required=True)
    p.add_argument("--timeout", type=float, default=60)
    p.set_defaults(run=cmd_idle)

    p = commands.add_parser("post-peak")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--target", required=True)
    p.add_argument("counts", type=int, nargs="+")
    p.set_defaults(run=cmd_post_peak)

    p = commands.add_parser("post-hooks")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--count", type=int, required=True)
    p.set_defaults(run=cmd_post_hooks)

    p = commands.add_parser("drive")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--method", default="GET")
    p.add_argument("--target", required=True)
    p.add_argument("--body")
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--pause", type=float, default=1, help="milliseconds after each answer")
    p.add_argument("--connections", type=int, default=1,
                   help="spread the requests in rounds over this many connections")
    p.add_argument("--expect-status", type=int, default=200)
    p.add_argument("--if-none-match", help="an If-None-Match value to send with each request")
    p.add_argument("--conditional", action="store_true",
                   help="send the tag of a first answer in If-None-Match (expect 304)")
    p.set_defaults(run=cmd_drive)

    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
