"""Helpers for the tests of states in etcd: a throw-away CA, a three-member etcd cluster started
from the settings of docs/replication.md, and instances of the server pointed at it.

Members listen on loopback ports below the ephemeral range (a member that dials a peer port
nobody holds yet can otherwise connect to itself there) and start one after another, each once
the one before listens. Every process is ended by its pid.
"""
import os
import random
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

from ops_support import START_DEADLINE_SECONDS, listening_ports

ETCD = "/usr/bin/etcd"
ETCDCTL = "/usr/bin/etcdctl"
# The docs' hosts, in member order, and the ports etcd uses there.
DOC_HOSTS = ("10.0.0.21", "10.0.0.22", "10.0.0.23")
DOC_CLIENT_PORT, DOC_PEER_PORT = 2379, 2380
DOC_TLS_DIR = "/etc/etcd/tls"
DOC_INSTANCE_TLS_DIR = "/etc/corvane-server/etcd"
STOP_DEADLINE_SECONDS = 10
# ctest counts this exit status as a skipped test (SKIP_RETURN_CODE).
SKIPPED = 77


def free_low_port(taken=()):
    """A loopback port below 32768 that nothing holds at the time of the call."""
    for _ in range(200):
        port = random.randrange(20000, 32000)
        if port in taken:
            continue
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise AssertionError("no free port below 32768")


def end_process(process, first=signal.SIGTERM, deadline_seconds=STOP_DEADLINE_SECONDS):
    """Sends `first` to a child that still runs, SIGKILL after the deadline, and reaps it."""
    if process is None or process.poll() is not None:
        return
    try:
        process.send_signal(first)
        process.wait(timeout=deadline_seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=START_DEADLINE_SECONDS)


def throwaway_ca(directory, hosts=("127.0.0.1",)):
    """A CA, a server certificate for the addresses in hosts and a client certificate, all in
    directory: {"ca", "server.crt", "server.key", "client.crt", "client.key"} -> paths."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    ca_key, ca = directory / "ca.key", directory / "ca.crt"
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=throw-away test CA", "-keyout", str(ca_key), "-out", str(ca))
    names = ",".join(f"IP:{host}" for host in hosts)
    made = {"ca": ca}
    for name, extensions in (("server", f"subjectAltName={names}\nextendedKeyUsage=serverAuth,"
                                        "clientAuth\n"),
                             ("client", "extendedKeyUsage=clientAuth\n")):
        key, request, cert = (directory / f"{name}.{kind}" for kind in ("key", "csr", "crt"))
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}", "-keyout",
                str(key), "-out", str(request))
        ext = directory / f"{name}.ext"
        ext.write_text(extensions)
        openssl("x509", "-req", "-in", str(request), "-CA", str(ca), "-CAkey", str(ca_key),
                "-CAcreateserial", "-days", "2", "-extfile", str(ext), "-out", str(cert))
        made[f"{name}.crt"], made[f"{name}.key"] = cert, key
    return made


def shell_assignments(text):
    """NAME=value lines of a shell block (comments and blank lines skipped) -> dict."""
    settings = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, value = line.split("=", 1)
        settings[name] = value
    return settings


class EtcdCluster:
    """Three members configured as the docs' /etc/default/etcd says, on loopback ports, with
    the docs' TLS paths pointing at a throw-away CA in directory."""

    def __init__(self, default_etcd_text, directory):
        self.dir = Path(directory)
        self.tls = throwaway_ca(self.dir / "tls")
        self.template = default_etcd_text
        self.processes = [None] * len(DOC_HOSTS)
        self.ports = []
        taken = set()
        for _ in DOC_HOSTS:
            client = free_low_port(taken)
            peer = free_low_port(taken | {client})
            taken |= {client, peer}
            self.ports.append((client, peer))
        try:
            for member in range(len(DOC_HOSTS)):
                self.start(member, "new")
            if not self.healthy(deadline_seconds=30):
                raise AssertionError(f"the cluster never became healthy:\n{self.logs()}")
        except BaseException:
            self.stop()
            raise

    def localised(self, text):
        """Docs text with the docs' hosts, ports and TLS paths made this cluster's."""
        for (client, peer), host in zip(self.ports, DOC_HOSTS):
            text = text.replace(f"{host}:{DOC_CLIENT_PORT}", f"127.0.0.1:{client}")
            text = text.replace(f"{host}:{DOC_PEER_PORT}", f"127.0.0.1:{peer}")
        for tls_dir in (DOC_TLS_DIR, DOC_INSTANCE_TLS_DIR):
            for name in ("ca.crt", "server.crt", "server.key", "client.crt", "client.key"):
                path = self.tls["ca"] if name == "ca.crt" else self.tls[name]
                text = text.replace(f"{tls_dir}/{name}", str(path))
        return text

    def member_settings(self, member, state):
        """The docs' settings for member (0-based), as the docs say to change them per host."""
        text = re.sub(r"(?m)^ETCD_NAME=etcd1$", f"ETCD_NAME=etcd{member + 1}", self.template)
        own = DOC_HOSTS[member]
        text = re.sub(rf"(_URLS=https://){re.escape(DOC_HOSTS[0])}:", rf"\g<1>{own}:", text)
        settings = shell_assignments(self.localised(text))
        settings["ETCD_DATA_DIR"] = str(self.dir / f"etcd{member + 1}")
        settings["ETCD_INITIAL_CLUSTER_STATE"] = state
        return settings

    def start(self, member, state="existing"):
        client, peer = self.ports[member]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env.update(self.member_settings(member, state))
        log = open(self.dir / f"etcd{member + 1}.log", "ab")
        with log:
            self.processes[member] = subprocess.Popen([ETCD], env=env, stdout=log, stderr=log)
        deadline = time.monotonic() + START_DEADLINE_SECONDS
        process = self.processes[member]
        while not {client, peer} <= listening_ports(process.pid):
            if process.poll() is not None:
                raise AssertionError(f"etcd{member + 1} ended:\n{self.logs()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"etcd{member + 1} never listened:\n{self.logs()}")
            time.sleep(0.02)

    def kill9(self, member):
        self.processes[member].kill()
        self.processes[member].wait(timeout=START_DEADLINE_SECONDS)

    def endpoints(self, members=None):
        members = range(len(self.ports)) if members is None else members
        return ",".join(f"https://127.0.0.1:{self.ports[m][0]}" for m in members)

    def etcdctl(self, *args, endpoints=None, timeout=60):
        command = [ETCDCTL, f"--endpoints={endpoints or self.endpoints()}",
                   f"--cacert={self.tls['ca']}", f"--cert={self.tls['client.crt']}",
                   f"--key={self.tls['client.key']}", "--command-timeout=5s", *args]
        return subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                              env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                                   "ETCDCTL_API": "3"})

    def healthy(self, deadline_seconds=30):
        deadline = time.monotonic() + deadline_seconds
        while time.monotonic() < deadline:
            if self.etcdctl("endpoint", "health").returncode == 0:
                return True
            time.sleep(0.1)
        return False

    def leader(self):
        """The index of the member that leads, from `endpoint status`."""
        import json
        answer = self.etcdctl("endpoint", "status", "-w", "json")
        for entry in json.loads(answer.stdout or "[]"):
            if entry["Status"]["leader"] == entry["Status"]["header"]["member_id"]:
                port = int(entry["Endpoint"].rsplit(":", 1)[1])
                return [c for c, _ in self.ports].index(port)
        return None

    def log(self, member):
        path = self.dir / f"etcd{member + 1}.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def logs(self):
        return "".join(f"--- etcd{m + 1}\n" + (self.dir / f"etcd{m + 1}.log").read_text(
            errors="replace")[-3000:] for m in range(len(DOC_HOSTS))
            if (self.dir / f"etcd{m + 1}.log").exists())

    def stop(self):
        for process in self.processes:
            end_process(process)


def etcd_mode_missing(log):
    """The line of a server built without a working etcd store, when its log has one."""
    for line in log.splitlines():
        if "WEBHOOK_STATE_ETCD:" in line and ("not served by this build" in line
                                               or "built without etcd" in line):
            return line
    return None


def metrics_text(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as answer:
        return answer.read().decode()


def health(port):
    """The status of /healthz on a metrics port; None when nothing answers."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=5) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code
    except OSError:
        return None
