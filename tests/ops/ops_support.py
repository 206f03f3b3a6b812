"""Helpers for the operations tests: the built server in the background, and docs code blocks."""
import os
import re
import secrets
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

# The placeholders that the docs use for the service's address and a hook's key.
DOC_BASE_URL = "http://localhost:7200"
DOC_KEY = "YOUR-KEY"
DOC_PEEK_KEY = "YOUR-PEEK-KEY"
START_DEADLINE_SECONDS = 30


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def fresh_key():
    return secrets.token_hex(16)


def peek_key_for(key):
    """The read-only key that the examples pair with a secret key."""
    return "peek" + key[::-1]


def example_definitions(example_file, key):
    """The example definitions file with every hook's key set to key, peek keys to
    peek_key_for(key)."""
    text = Path(example_file).read_text()
    if '"replace-me"' not in text or '"replace-me-too"' not in text:
        raise AssertionError(f"{example_file} no longer holds the placeholder keys")
    return text.replace('"replace-me-too"', f'"{peek_key_for(key)}"').replace(
        '"replace-me"', f'"{key}"')


def listening_ports(pid):
    """Ports of the listening TCP sockets that the process holds, from /proc."""
    inodes = set()
    fd_dir = Path(f"/proc/{pid}/fd")
    try:
        entries = list(fd_dir.iterdir())
    except OSError:
        return set()
    for entry in entries:
        try:
            target = os.readlink(entry)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def wait_accepting(port, process, deadline_seconds=START_DEADLINE_SECONDS):
    """True once the process listens on the port and 127.0.0.1 accepts connections there;
    False if the process ended first (another program may have taken the port: a connection
    that succeeds would then reach that program)."""
    deadline = time.monotonic() + deadline_seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        if port not in listening_ports(process.pid):
            time.sleep(0.02)
            continue
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
            return True
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing accepts connections on port {port}")


def stop_process(process):
    """Kills a child that still runs and waits for it."""
    if process and process.poll() is None:
        process.kill()
        process.wait(timeout=START_DEADLINE_SECONDS)


class RunningServer:
    """The server binary, started on a free port with the given definitions, killed on exit."""

    def __init__(self, binary, definitions, metrics=False, extra_env=None):
        """With metrics, METRICS_PORT is set too, to self.metrics_port; extra_env adds to the
        environment."""
        self._dir = tempfile.TemporaryDirectory()
        self.dir = Path(self._dir.name)
        hooks = self.dir / "webhooks.yaml"
        hooks.write_text(definitions)
        self.err_path = self.dir / "stderr"
        self.process = None
        for _ in range(3):
            self.port = free_port()
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                   "WEBHOOK_CONFIG_FILE": str(hooks), "PORT": str(self.port)}
            self.metrics_port = free_port() if metrics else None
            if metrics:
                env["METRICS_PORT"] = str(self.metrics_port)
            env.update(extra_env or {})
            with open(self.err_path, "wb") as err:
                self.process = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                                                stderr=err, cwd=self.dir)
            try:
                if wait_accepting(self.port, self.process):
                    return
            except AssertionError:
                self.stop()
                raise
            # The port may have been taken between the probe and the bind: try another.
            self.process.wait(timeout=START_DEADLINE_SECONDS)
        raise AssertionError(f"server did not start:\n{self.log()}")

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    def log(self):
        return self.err_path.read_text(errors="replace")

    def settled_log(self, path, hook_name, deadline_seconds=START_DEADLINE_SECONDS):
        """The log once the lines of every request answered before are in it.

        Lines are written after the answers that cause them; a request without a key, sent
        now, logs a line after theirs, so the log is read once that line is there.
        """
        marker = f"No key found for webhook: {hook_name}\n"
        before = self.log().count(marker)
        try:
            urllib.request.urlopen(f"{self.base_url}/{path}", timeout=10).close()
        except urllib.error.HTTPError:
            pass
        deadline = time.monotonic() + deadline_seconds
        while self.log().count(marker) <= before:
            if time.monotonic() >= deadline:
                raise AssertionError(f"the log never showed {marker!r}:\n{self.log()}")
            time.sleep(0.05)
        return self.log()

    def waiting(self, count, deadline_seconds=START_DEADLINE_SECONDS):
        """Waits until the metrics port shows that many requests held; False at the deadline."""
        deadline = time.monotonic() + deadline_seconds
        while time.monotonic() < deadline:
            try:
                url = f"http://127.0.0.1:{self.metrics_port}/metrics"
                with urllib.request.urlopen(url, timeout=10) as answer:
                    text = answer.read().decode()
                if f"\ncorvane_waiting_long_polls {count}\n" in text:
                    return True
            except OSError:
                pass
            time.sleep(0.02)
        return False

    def get(self, path, key):
        """Raw GET of a hook: (status, body bytes)."""
        try:
            with urllib.request.urlopen(f"{self.base_url}/{path}?key={key}", timeout=10) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def post(self, path, key, body):
        request = urllib.request.Request(f"{self.base_url}/{path}?key={key}", data=body,
                                         method="POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status

    def stop(self):
        stop_process(self.process)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self._dir.cleanup()


def substitute(text, server, key):
    """Points a docs example at the test's server and key."""
    return (text.replace(DOC_BASE_URL, server.base_url).replace(DOC_PEEK_KEY, peek_key_for(key))
            .replace(DOC_KEY, key))


def unsubstitute(text, server, key):
    """What a docs example printed, with the test's server and key shown as the docs show them."""
    return (text.replace(server.base_url, DOC_BASE_URL).replace(peek_key_for(key), DOC_PEEK_KEY)
            .replace(key, DOC_KEY))


@dataclass
class CodeBlock:
    """A fenced code block of a markdown file."""
    path: Path
    line: int  # of the opening fence, counted from 1
    language: str
    lines: list = field(default_factory=list)

    @property
    def text(self):
        return "".join(line + "\n" for line in self.lines)

    def where(self):
        return f"{self.path.name}:{self.line}"


def code_blocks(markdown_file):
    path = Path(markdown_file)
    blocks, current = [], None
    for number, line in enumerate(path.read_text().splitlines(), start=1):
        fence = re.match(r"^```(\S*)\s*$", line)
        if current is None and fence:
            current = CodeBlock(path, number, fence.group(1))
        elif current is not None and line.strip() == "```":
            blocks.append(current)
            current = None
        elif current is not None:
            current.lines.append(line)
    if current is not None:
        raise AssertionError(f"{path.name}:{current.line}: code block is never closed")
    return blocks


@dataclass
class ConsoleCommand:
    """One "$ command" of a console block and the output lines shown under it."""
    command: str
    output: list


def console_commands(block):
    commands = []
    for line in block.lines:
        if line.startswith("$ "):
            commands.append(ConsoleCommand(line[2:], []))
        elif commands:
            commands[-1].output.append(line)
        elif line.strip():
            raise AssertionError(f"{block.where()}: output before the first command")
    return commands
