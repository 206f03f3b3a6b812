"""A network partition in namespaces: one etcd member and one instance cut off from the rest.

Usage: partition_test.py SERVER_BINARY

Three network namespaces, one per host, joined by a bridge in a fourth; each host runs one etcd
member, hosts 1 and 3 an instance each. nftables in host 3 then drops everything to and from
the other two hosts. Host 3's member cannot commit; its instance must answer every request
503 with Retry-After (never a 200 from what it held), its /healthz 503, while host 1's
instance serves changes. Once the cut is lifted host 3's instance serves again, unrestarted.

Needs root, `ip netns` and nft; exits 77 (skipped) without them, or when the server cannot
serve states from etcd. Every process is ended by its pid and every namespace deleted.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from etcd_support import ETCD, ETCDCTL, SKIPPED, end_process, etcd_mode_missing

SERVER = sys.argv[1]
NAME = f"cvpart{os.getpid()}"
HOSTS = [f"{NAME}h{n}" for n in (1, 2, 3)]
SWITCH = f"{NAME}sw"
ADDRESSES = [f"10.77.{os.getpid() % 200}.{n}" for n in (1, 2, 3)]
SERVICE_PORT, METRICS_PORT, CLIENT_PORT, PEER_PORT = 7200, 9720, 2379, 2380
DEADLINE_SECONDS = 30
# How long an instance may take to refuse a request it cannot decide, plus slack for a busy
# machine: the bound is the service's 5 s, a request past this counts as a failure.
REFUSAL_SECONDS = 15
KEY = "partition-test-key"
DEFINITIONS = (f'- name: porch lights\n  path: porch\n  secret_key: "{KEY}"\n'
               f'  num_switches: 2\n')

# One request from inside a namespace, printed as JSON: status, body, Retry-After, seconds.
CLIENT = r"""
import json, sys, time, urllib.error, urllib.request
method, url, body = sys.argv[1], sys.argv[2], sys.argv[3].encode() if len(sys.argv) > 3 else None
began = time.monotonic()
try:
    with urllib.request.urlopen(urllib.request.Request(url, data=body, method=method),
                                timeout=60) as answer:
        out = (answer.status, answer.read().decode(), answer.headers.get("Retry-After"))
except urllib.error.HTTPError as error:
    out = (error.code, error.read().decode(), error.headers.get("Retry-After"))
except OSError as error:
    out = (None, str(error), None)
print(json.dumps({"status": out[0], "body": out[1], "retry_after": out[2],
                  "seconds": time.monotonic() - began}))
"""


def run(*command, check=True):
    return subprocess.run(command, capture_output=True, text=True, timeout=60, check=check)


def in_host(host, *command, check=True):
    return run("ip", "netns", "exec", host, *command, check=check)


def can_run():
    """Why the test cannot run here, or None."""
    if os.geteuid() != 0:
        return "not root"
    if not shutil.which("nft") or not shutil.which("ip"):
        return "no nft or ip"
    probe = f"{NAME}probe"
    if run("ip", "netns", "add", probe, check=False).returncode != 0:
        return "ip netns is not available"
    run("ip", "netns", "del", probe, check=False)
    return None


class Network:
    """The namespaces, the bridge and the links; deleted by close()."""

    def __init__(self):
        self.made = []
        for namespace in [SWITCH, *HOSTS]:
            run("ip", "netns", "add", namespace)
            self.made.append(namespace)
            in_host(namespace, "ip", "link", "set", "lo", "up")
        in_host(SWITCH, "ip", "link", "add", "br0", "type", "bridge")
        in_host(SWITCH, "ip", "link", "set", "br0", "up")
        for n, (host, address) in enumerate(zip(HOSTS, ADDRESSES)):
            # Made in the host, its far end moved into the switch's namespace.
            in_host(host, "ip", "link", "add", "eth0", "type", "veth", "peer", "name", f"p{n}")
            in_host(host, "ip", "link", "set", f"p{n}", "netns", SWITCH)
            in_host(SWITCH, "ip", "link", "set", f"p{n}", "master", "br0")
            in_host(SWITCH, "ip", "link", "set", f"p{n}", "up")
            in_host(host, "ip", "addr", "add", f"{address}/24", "dev", "eth0")
            in_host(host, "ip", "link", "set", "eth0", "up")

    def cut(self, host_index):
        """Drops everything between that host and the others."""
        others = ", ".join(a for i, a in enumerate(ADDRESSES) if i != host_index)
        rules = (f"table inet partition {{\n"
                 f"  chain input {{ type filter hook input priority 0; ip saddr {{ {others} }} drop; }}\n"
                 f"  chain output {{ type filter hook output priority 0; ip daddr {{ {others} }} drop; }}\n"
                 f"}}\n")
        subprocess.run(["ip", "netns", "exec", HOSTS[host_index], "nft", "-f", "-"], input=rules,
                       text=True, check=True, capture_output=True, timeout=60)

    def heal(self, host_index):
        in_host(HOSTS[host_index], "nft", "delete", "table", "inet", "partition")

    def close(self):
        for namespace in reversed(self.made):
            run("ip", "netns", "del", namespace, check=False)


def listening(pid, port):
    """Whether the process's namespace has a listening socket on the port."""
    for table in ("tcp", "tcp6"):
        try:
            lines = Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]
        except OSError:
            return False
        for line in lines:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


def await_listen(process, port, what, log):
    deadline = time.monotonic() + DEADLINE_SECONDS
    while not listening(process.pid, port):
        if process.poll() is not None:
            return False
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} never listened:\n{log()}")
        time.sleep(0.02)
    return True


def ask(host_index, method, url, body=None):
    args = [method, url] + ([body] if body is not None else [])
    return json.loads(in_host(HOSTS[host_index], sys.executable, "-c", CLIENT, *args).stdout)


class Partition:
    def __init__(self, directory):
        self.dir = Path(directory)
        self.processes = []
        self.network = Network()

    def start_members(self):
        cluster = ",".join(f"m{n}=http://{a}:{PEER_PORT}" for n, a in enumerate(ADDRESSES))
        for n, (host, address) in enumerate(zip(HOSTS, ADDRESSES)):
            log_path = self.dir / f"etcd{n}.log"
            with open(log_path, "wb") as log:
                member = subprocess.Popen(
                    ["ip", "netns", "exec", host, ETCD, "--name", f"m{n}", "--data-dir",
                     str(self.dir / f"m{n}"),
                     "--listen-client-urls", f"http://{address}:{CLIENT_PORT}",
                     "--advertise-client-urls", f"http://{address}:{CLIENT_PORT}",
                     "--listen-peer-urls", f"http://{address}:{PEER_PORT}",
                     "--initial-advertise-peer-urls", f"http://{address}:{PEER_PORT}",
                     "--initial-cluster", cluster, "--initial-cluster-token", NAME,
                     "--initial-cluster-state", "new"], stdout=log, stderr=log)
            self.processes.append(member)
            if not await_listen(member, PEER_PORT, f"etcd m{n}", log_path.read_text):
                raise AssertionError(f"etcd m{n} ended:\n{log_path.read_text()}")
        deadline = time.monotonic() + DEADLINE_SECONDS
        while not self.commits(0):
            if time.monotonic() > deadline:
                raise AssertionError("the cluster never committed")
            time.sleep(0.1)

    def commits(self, host_index):
        """Whether a linearizable read through that host's member succeeds."""
        result = in_host(HOSTS[host_index], ETCDCTL,
                         f"--endpoints=http://{ADDRESSES[host_index]}:{CLIENT_PORT}",
                         "--command-timeout=2s", "--dial-timeout=2s", "get", "probe",
                         check=False)
        return result.returncode == 0

    def start_instance(self, host_index):
        hooks = self.dir / "webhooks.yaml"
        hooks.write_text(DEFINITIONS)
        log_path = self.dir / f"instance{host_index}.log"
        endpoints = ",".join(f"http://{a}:{CLIENT_PORT}" for a in ADDRESSES)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "WEBHOOK_CONFIG_FILE": str(hooks),
               "PORT": str(SERVICE_PORT), "METRICS_PORT": str(METRICS_PORT),
               "WEBHOOK_STATE_ETCD": endpoints}
        with open(log_path, "wb") as log:
            instance = subprocess.Popen(["ip", "netns", "exec", HOSTS[host_index], SERVER],
                                        env=env, stdout=subprocess.DEVNULL, stderr=log)
        self.processes.append(instance)
        if not await_listen(instance, SERVICE_PORT, f"instance {host_index}",
                            log_path.read_text):
            instance.wait(timeout=DEADLINE_SECONDS)
            return log_path.read_text(errors="replace")
        return None

    def close(self):
        for process in reversed(self.processes):
            end_process(process)
        self.network.close()


def url(host_index, path="porch", port=SERVICE_PORT):
    query = f"?key={KEY}" if port == SERVICE_PORT else ""
    return f"http://{ADDRESSES[host_index]}:{port}/{path}{query}"


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def until(what, check, deadline_seconds=DEADLINE_SECONDS):
    deadline = time.monotonic() + deadline_seconds
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"never: {what}")
        time.sleep(0.1)


def scenario(partition):
    majority, cut_off = 0, 2
    partition.start_members()
    for host_index in (majority, cut_off):
        failure = partition.start_instance(host_index)
        if failure is not None:
            if etcd_mode_missing(failure):
                print(f"skipped: {etcd_mode_missing(failure)}")
                return SKIPPED
            raise AssertionError(f"instance {host_index} did not start:\n{failure}")
    expect(ask(majority, "POST", url(majority), "[1,1]")["status"] == 200, "first POST")
    until("the cut-off instance reads [1,1]",
          lambda: ask(cut_off, "GET", url(cut_off))["body"] == "[1,1]\n")

    partition.network.cut(cut_off)
    # The cut took: the cut-off member cannot commit, the others can.
    until("the cut-off member stops committing", lambda: not partition.commits(cut_off))
    # The majority side serves changes (after an election when the cut-off member led).
    until("a change through the majority's instance",
          lambda: ask(majority, "POST", url(majority), "[2,2]")["status"] == 200)
    expect(ask(majority, "GET", url(majority))["body"] == "[2,2]\n", "majority reads [2,2]")

    # Every answer of the cut-off instance, read or change, is a 503 with Retry-After within
    # the bound; never a 200 (what it holds is [1,1], which is stale).
    answers = [ask(cut_off, method, url(cut_off), body)
               for method, body in (("GET", None), ("POST", "[3,3]"), ("GET", None))]
    for answer in answers:
        expect(answer["status"] == 503 and answer["retry_after"],
               f"the cut-off instance answered {answer}")
        expect(answer["seconds"] < REFUSAL_SECONDS, f"a refusal took too long: {answer}")
    until("the cut-off instance's /healthz says 503",
          lambda: ask(cut_off, "GET", url(cut_off, "healthz", METRICS_PORT))["status"] == 503)
    # Its refused changes were not made: the majority still reads [2,2].
    expect(ask(majority, "GET", url(majority))["body"] == "[2,2]\n", "majority still [2,2]")

    partition.network.heal(cut_off)
    until("the cut-off instance serves again",
          lambda: ask(cut_off, "GET", url(cut_off))["body"] == "[2,2]\n")
    expect(ask(cut_off, "POST", url(cut_off), "[5,5]")["status"] == 200, "POST after healing")
    until("the majority reads the change", lambda: ask(majority, "GET", url(majority))["body"]
          == "[5,5]\n")
    until("the healed instance's /healthz says 200",
          lambda: ask(cut_off, "GET", url(cut_off, "healthz", METRICS_PORT))["status"] == 200)
    return 0


def main():
    reason = can_run()
    if reason:
        print(f"skipped: {reason}")
        return SKIPPED
    with tempfile.TemporaryDirectory() as directory:
        partition = Partition(directory)
        try:
            status = scenario(partition)
        except AssertionError as failure:
            logs = "".join(f"--- {p.name}\n{p.read_text(errors='replace')[-3000:]}"
                           for p in sorted(Path(directory).glob("*.log")))
            print(f"FAILED: {failure}\n{logs}")
            status = 1
        finally:
            partition.close()
    leftover = [h for h in [SWITCH, *HOSTS] if h in run("ip", "netns", "list").stdout]
    if leftover:
        print(f"namespaces left behind: {leftover}")
        return 1
    print("passed" if status == 0 else "")
    return status


if __name__ == "__main__":
    sys.exit(main())
