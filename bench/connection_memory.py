#!/usr/bin/env python3
"""Memory the server holds per connection, by what the connection does: RSS of a running server
before and after opening N such connections, divided by N.

Usage: bench/connection_memory.py BINARY [--connections 1000]
Kinds: idle (connected, sends nothing), unfinished head (60 KB of a head without its end),
unread redirect (pipelined GET //h? + 64,000 '&', never read), unread escaped redirect (the
same with a 64,000-byte path of '"', each escaped to three bytes in the Location), unread 308
(the first kind as a POST), unread redirect with many fields (30,000 '&' and 8,000 empty
header fields), unread 404 (64 KB targets to a path without a hook, to a hook
without a key, to a hook with a wrong key), unread large answer (pipelined GETs of a
100,000-switch hook, never read).
"""
import argparse
import os
import select
import socket
import subprocess
import sys
import tempfile
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_ready(port, deadline=30.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start")


def settle(pid, seconds=3.0):
    # RSS after the server stopped growing (every connection accepted and read as far as it goes).
    last, stable_since = rss_kib(pid), time.monotonic()
    end = time.monotonic() + 60
    while time.monotonic() < end:
        time.sleep(0.2)
        now = rss_kib(pid)
        if abs(now - last) > 64:
            last, stable_since = now, time.monotonic()
        elif time.monotonic() - stable_since > seconds:
            return now
    return rss_kib(pid)


REDIRECT = b"GET //h?" + b"&" * 64000 + b" HTTP/1.1\r\nHost: s\r\n\r\n"
ESCAPED_REDIRECT = b"GET //" + b'"' * 64000 + b" HTTP/1.1\r\nHost: s\r\n\r\n"
REDIRECT_308 = b"POST //h?" + b"&" * 64000 + b" HTTP/1.1\r\nHost: s\r\nContent-Length: 0\r\n\r\n"
MANY_FIELDS = (b"GET //h?" + b"&" * 30000 + b" HTTP/1.1\r\nHost: s\r\n" + b"a:\r\n" * 8000
               + b"\r\n")
NO_HOOK = b"GET /nowhere?" + b"&" * 64000 + b" HTTP/1.1\r\nHost: s\r\n\r\n"
NO_KEY = b"GET /h?" + b"&" * 64000 + b" HTTP/1.1\r\nHost: s\r\n\r\n"
WRONG_KEY = b"GET /h?key=" + b"x" * 64000 + b" HTTP/1.1\r\nHost: s\r\n\r\n"
LARGE = b"GET /big?key=k HTTP/1.1\r\nHost: s\r\n\r\n"
KINDS = {
    "idle": (b"", 1),
    "unfinished head": (b"GET /h?key=k HTTP/1.1\r\nHost: s\r\nX-Filler: " + b"a" * 60000, 1),
    "unread redirect": (REDIRECT, 40),
    "unread escaped redirect": (ESCAPED_REDIRECT, 40),
    "unread 308": (REDIRECT_308, 40),
    "unread redirect, many fields": (MANY_FIELDS, 40),
    "unread 404, no hook": (NO_HOOK, 40),
    "unread 404, no key": (NO_KEY, 40),
    "unread 404, wrong key": (WRONG_KEY, 40),
    "unread large answer": (LARGE, 40),
}


def wait_answers(conns, deadline=60.0):
    # Every connection whose server answers has begun to receive it: its request was read and
    # routed, and the server holds what it keeps while the client does not read.
    end = time.monotonic() + deadline
    poller = select.poll()
    waiting = {s.fileno() for s in conns}
    for fd in waiting:
        poller.register(fd, select.POLLIN)
    while waiting and time.monotonic() < end:
        for fd, _ in poller.poll(1000):
            poller.unregister(fd)
            waiting.discard(fd)
    return len(waiting)


def measure(binary, kind, count):
    payload, repeats = KINDS[kind]
    with tempfile.TemporaryDirectory() as tmp:
        definitions = os.path.join(tmp, "hooks.yaml")
        with open(definitions, "w") as out:
            out.write("- name: h\n  path: h\n  secret_key: k\n  num_switches: 3\n")
            out.write("- name: big\n  path: big\n  secret_key: k\n  num_switches: 100000\n")
        port = free_port()
        env = dict(os.environ, PORT=str(port), WEBHOOK_CONFIG_FILE=definitions)
        server = subprocess.Popen([binary], env=env, stderr=subprocess.DEVNULL)
        try:
            wait_ready(port)
            # One answer of each kind first, so that what every connection shares is in place.
            with socket.create_connection(("127.0.0.1", port)) as warm:
                warm.sendall(LARGE)
                time.sleep(0.5)
            before = settle(server.pid, 1.0)
            conns = []
            resets = 0
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", port))
                # A small receive buffer: the client's kernel takes little of what is sent.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.setblocking(False)
                # As much of the pipelined requests as the socket takes without blocking: a send
                # may take part of a request, and the rest follows it, so the stream stays whole.
                stream = memoryview(payload * repeats)
                while stream:
                    try:
                        stream = stream[s.send(stream):]
                    except BlockingIOError:
                        break
                    except ConnectionResetError:
                        resets += 1
                        break
                conns.append(s)
            if kind not in ("idle", "unfinished head"):
                unanswered = wait_answers(conns)
                if unanswered:
                    print(f"  ({unanswered} connections got no answer)")
            after = settle(server.pid)
            if resets:
                print(f"  ({resets} connections reset by the server)")
            if server.poll() is not None:
                raise RuntimeError(f"the server ended with status {server.returncode}")
            for s in conns:
                s.close()
            # A connection the server reset (a full accept queue) holds nothing.
            return (after - before) / (count - resets)
        finally:
            server.kill()
            server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--kind", action="append", choices=list(KINDS))
    args = parser.parse_args()
    for kind in args.kind or list(KINDS):
        print(f"{kind:29s} {measure(args.binary, kind, args.connections):8.1f} KiB per connection")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
