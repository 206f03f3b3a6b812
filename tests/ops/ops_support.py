"""Helpers for the operations tests: the built server in the background, and docs code blocks."""
import os
import re
import secrets
import selectors
import signal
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


# The file, named by the suite, where every process group the ops tests start is noted (one
# pid a line), so that the suite's last test can look for any of them still running.
STARTED_GROUPS_VARIABLE = "CORVANE_STARTED_PROCESS_GROUPS"


def spawn(command, **options):
    """Popen in a session of its own, noted in the suite's list of started groups: a program
    with children (a proxy's workers, a shell loop's curl) can be ended whole and looked for."""
    process = subprocess.Popen(command, start_new_session=True, **options)
    noted = os.environ.get(STARTED_GROUPS_VARIABLE)
    if noted:
        with open(noted, "a") as out:
            out.write(f"{process.pid}\n")
    return process


def process_facts(pid):
    """(state, session id, process group id, command line) of a process; None once it is gone."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
        command = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(
            errors="replace").strip()
    except OSError:
        return None
    # The command name in parentheses may hold spaces and parentheses: split after its last ")".
    fields = stat[stat.rindex(")") + 2:].split()
    return fields[0], int(fields[3]), int(fields[2]), command


def running_pids():
    return [int(entry.name) for entry in Path("/proc").iterdir() if entry.name.isdigit()]


def session_members(session):
    """Pids of the processes, zombies aside, still in the session."""
    members = []
    for pid in running_pids():
        facts = process_facts(pid)
        if facts and facts[0] != "Z" and session in (facts[1], facts[2]):
            members.append(pid)
    return members


def end_group(process, stop_signal=signal.SIGKILL, whole_group=False,
              deadline_seconds=START_DEADLINE_SECONDS):
    """Ends a process started by spawn: the signal to it (for a proxy, the one its documentation
    names for its master; with whole_group, to every process of its group, as for a shell loop
    and the command it runs), then a wait until it has ended; then every process of its session
    must be gone too. A stop that does not end it in time, or leaves a process of its session,
    kills the whole session and fails."""
    failure = None
    if process.poll() is None:
        if whole_group:
            os.killpg(process.pid, stop_signal)
        else:
            process.send_signal(stop_signal)
        try:
            process.wait(timeout=deadline_seconds)
        except subprocess.TimeoutExpired:
            failure = f"{process.args[0]} did not end within {deadline_seconds}s of {stop_signal.name}"
    left = session_members(process.pid)
    if left and not failure:
        failure = f"{process.args[0]} left {len(left)} processes of its session running"
    if failure:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait(timeout=deadline_seconds)
        raise AssertionError(failure)


class RunningServer:
    """The server binary, started on a free port with the given definitions, killed on exit."""

    def __init__(self, binary, definitions, metrics=False, extra_env=None):
        """With metrics, METRICS_PORT is set too, to self.metrics_port; extra_env adds to the
        environment."""
        self._dir = tempfile.TemporaryDirectory()
        self.dir = Path(self._dir.name)
        self._binary = binary
        self._extra_env = dict(extra_env or {})
        self._hooks = self.dir / "webhooks.yaml"
        self._hooks.write_text(definitions)
        self.err_path = self.dir / "stderr"
        self.process = None
        for _ in range(3):
            self.port = free_port()
            self.metrics_port = free_port() if metrics else None
            try:
                if self._start():
                    return
            except AssertionError:
                self.stop()
                raise
            # The port may have been taken between the probe and the bind: try another.
            self.process.wait(timeout=START_DEADLINE_SECONDS)
        raise AssertionError(f"server did not start:\n{self.log()}")

    def _start(self):
        """Starts the binary on self.port; False if it ended before it served there."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "WEBHOOK_CONFIG_FILE": str(self._hooks), "PORT": str(self.port)}
        if self.metrics_port:
            env["METRICS_PORT"] = str(self.metrics_port)
        env.update(self._extra_env)
        with open(self.err_path, "ab") as err:
            self.process = subprocess.Popen([self._binary], env=env, stdout=subprocess.DEVNULL,
                                            stderr=err, cwd=self.dir)
        return wait_accepting(self.port, self.process)

    def restart(self, stop_signal):
        """Ends the server with the signal (as a service manager or a crash would) and starts
        it again on the same ports, as an upgrade does."""
        self.process.send_signal(stop_signal)
        self.process.wait(timeout=START_DEADLINE_SECONDS)
        if not self._start():
            raise AssertionError(f"server did not start again on port {self.port}:\n{self.log()}")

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


def read_line(process, deadline_seconds=START_DEADLINE_SECONDS):
    """The next line the process prints (its stdout a pipe in bytes), or a failure after the
    deadline."""
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    data = b""
    end = time.monotonic() + deadline_seconds
    while not data.endswith(b"\n"):
        remaining = end - time.monotonic()
        if remaining <= 0 or not selector.select(timeout=remaining):
            raise AssertionError(f"no line from the process within {deadline_seconds}s: {data!r}")
        # One byte at a time, so that no part of the next line is read ahead and lost.
        chunk = os.read(process.stdout.fileno(), 1)
        if not chunk:
            raise AssertionError(f"the process ended early: {data!r}")
        data += chunk
    return data.decode()


# A service manager's stop, then a crash.
RESTART_SIGNALS = (signal.SIGTERM, signal.SIGKILL)


def watch_across_restarts(test, server, key, watcher, changes, after_restart):
    """Drives a running watcher of the garage hook (key its secret key): for each change (states to post, line the
    watcher prints for them) the watcher's request is held, the change is posted and its line
    awaited; between changes the server is restarted under the held request, by each of
    RESTART_SIGNALS in turn, and the watcher must print after_restart (None: nothing) and be
    held again."""
    first, *rest = changes
    steps = [(None, first)] + list(zip(RESTART_SIGNALS, rest))
    if len(rest) != len(RESTART_SIGNALS):
        raise AssertionError("one change before the restarts and one after each")
    for stop_signal, (states, line) in steps:
        if stop_signal is not None:
            test.assertTrue(server.waiting(1), "the watcher's request was never held")
            server.restart(stop_signal)
            if after_restart is not None:
                test.assertEqual(read_line(watcher), after_restart,
                                 f"after a restart by {stop_signal.name}")
        test.assertTrue(server.waiting(1), f"the watcher's request was never held "
                        f"(after {stop_signal.name if stop_signal else 'its start'})")
        test.assertEqual(server.post("garage", key, states), 200)
        test.assertEqual(read_line(watcher), line)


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
