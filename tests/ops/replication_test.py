"""Runs docs/replication.md: its etcd settings, drop-in, proxy configurations and commands.

Usage: replication_test.py SERVER_BINARY REPLICATION_MD SOURCE_DIR STATE_TO_ETCD|- [TEST...]

- The proxies' retry rules, with three instances that keep their states in memory (what is
  checked is the proxy, not the store): a POST or a momentary GET that reached an instance
  killed before it answered is answered 502 and reaches no other instance; an instance that is
  down leaves the rotation.
- The etcd side: three members started from the docs' /etc/default/etcd (TLS with a throw-away
  CA, on loopback ports), and the docs' etcdctl commands against them.
- Three instances started with the drop-in's settings against that cluster, behind each proxy:
  changes and reads across instances, momentary values reported once, long polls woken from
  another instance, and the carrying of a state directory into etcd. Skipped (exit 77) when
  the server cannot serve states from etcd.
- The drop-in on top of the packaged unit passes scripts/check-unit.
"""
import base64
import json
import os
import re
import shlex
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

from etcd_support import (DOC_HOSTS, SKIPPED, EtcdCluster, end_process, etcd_mode_missing,
                          health, metrics_text)
from ops_support import (START_DEADLINE_SECONDS, RunningServer, code_blocks, console_commands,
                         free_port, fresh_key)
from proxy_support import HAPROXY, NGINX, require, running_haproxy, running_nginx

SERVER, REPLICATION, SOURCE_DIR = sys.argv[1:4]
STATE_TO_ETCD = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] != "-" else None
DOC_SERVICE_PORT, DOC_METRICS_PORT = 7200, 9720
REQUEST_DEADLINE_SECONDS = 30


def block(language, marker):
    found = [b.text for b in code_blocks(REPLICATION) if b.language == language and marker in b.text]
    if len(found) != 1:
        raise AssertionError(f"replication.md: expected one {language} block with {marker!r}")
    return found[0]


def console_lines(marker):
    """The lines of the docs' console blocks that hold marker."""
    lines = [c.command for b in code_blocks(REPLICATION) if b.language == "console"
             for c in console_commands(b) if marker in c.command]
    if not lines:
        raise AssertionError(f"replication.md: no console line with {marker!r}")
    return lines


def definitions(key):
    return (f'- name: garage door\n  path: garage\n  secret_key: "{key}"\n'
            f'  peek_key: "peek{key}"\n  num_switches: 3\n  momentary_switches: [0]\n'
            f'- name: porch lights\n  path: house/porch\n  secret_key: "{key}"\n'
            f'  num_switches: 2\n')


def request(url, body=None, headers=None, timeout=REQUEST_DEADLINE_SECONDS):
    """(status, headers, body) of a GET, or of a POST when body is given."""
    try:
        with urllib.request.urlopen(urllib.request.Request(url, data=body, headers=headers or {}),
                                    timeout=timeout) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def nginx_for(instances):
    """nginx with the docs' configuration, its upstreams the given instances."""
    def fragment(directory):
        port = free_port()
        text = block("nginx", "upstream corvane_instances")
        for host, instance in zip(DOC_HOSTS, instances):
            text = text.replace(f"{host}:{DOC_SERVICE_PORT}", f"127.0.0.1:{instance.port}")
        text = re.sub(r"(?m)^    listen 443 ssl http2;$", f"    listen 127.0.0.1:{port};", text)
        text = re.sub(r"(?m)^    ssl_certificate.*$\n", "", text)
        return text, port
    return running_nginx(fragment)


def haproxy_for(instances):
    """HAProxy with the docs' configuration; each instance's health is checked on its own
    metrics port (one host holds them all here)."""
    def config(directory):
        port = free_port()
        text = block("haproxy", "backend corvane_instances")
        for host, instance in zip(DOC_HOSTS, instances):
            text = text.replace(f"{host}:{DOC_SERVICE_PORT}",
                                f"127.0.0.1:{instance.port} port {instance.metrics_port}")
        text = re.sub(r"(?m)^    bind .*$", f"    bind 127.0.0.1:{port}", text)
        return text, port
    return running_haproxy(config)


def stop_proxy(proxy, graceful):
    """Stops a proxy as its docs say (nginx: SIGQUIT, HAProxy: SIGUSR1, each a graceful stop of
    the master), waiting for it; then the proxy's own cleanup."""
    end_process(proxy.process, first=graceful)
    proxy.__exit__()


PROXIES = [("nginx", NGINX, nginx_for, signal.SIGQUIT),
           ("HAProxy", HAPROXY, haproxy_for, signal.SIGUSR1)]


def received_by(ports, deadline_seconds=REQUEST_DEADLINE_SECONDS):
    """The port, among the given listening ports, of the first connection on loopback that
    holds unread bytes: a request that reached a stopped instance's socket."""
    wanted = {f"{port:04X}": port for port in ports}
    deadline = time.monotonic() + deadline_seconds
    while time.monotonic() < deadline:
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as lines:
                next(lines)
                for line in lines:
                    fields = line.split()
                    local_port = fields[1].rsplit(":", 1)[1]
                    rx_queue = int(fields[4].split(":")[1], 16)
                    if fields[3] == "01" and local_port in wanted and rx_queue > 0:
                        return wanted[local_port]
        time.sleep(0.01)
    raise AssertionError("the request never reached an instance")


def holding_instance(instances, deadline_seconds=REQUEST_DEADLINE_SECONDS):
    """The instance whose metrics show one long poll held."""
    deadline = time.monotonic() + deadline_seconds
    while time.monotonic() < deadline:
        for instance in instances:
            if "\ncorvane_waiting_long_polls 1\n" in metrics_text(instance.metrics_port):
                return instance
        time.sleep(0.02)
    raise AssertionError("no instance holds the long poll")


class ProxyRetryTest(unittest.TestCase):
    """The docs' proxies in front of three instances of their own (states in memory)."""

    def setUp(self):
        self.key = fresh_key()
        self.instances = []

    def resume_all(self):
        for instance in self.instances:
            if instance.process.poll() is None:
                os.kill(instance.process.pid, signal.SIGCONT)

    def test_a_request_that_reached_an_instance_is_never_sent_again(self):
        # What is sent: a POST body, or None for a GET that takes the momentary 7.
        cases = [("POST", b"[5,5,5]"), ("momentary GET", None)]
        for name, program, start, graceful in PROXIES:
            require(self, program)
            for what, body in cases:
                with self.subTest(proxy=name, request=what):
                    self.setUp_fresh()
                    proxy = start(self.instances)
                    try:
                        self.check_not_resent(proxy, body)
                    finally:
                        self.resume_all()
                        stop_proxy(proxy, graceful)

    def setUp_fresh(self):
        """Three new instances, each with a momentary value of 7 on the garage's switch 0."""
        for instance in self.instances:
            instance.stop()
        self.instances = []
        for _ in DOC_HOSTS:
            instance = RunningServer(SERVER, definitions(self.key), metrics=True)
            self.addCleanup(instance.__exit__)
            self.instances.append(instance)
            self.assertEqual(instance.post("garage", self.key, b"[7]"), 200)

    def check_not_resent(self, proxy, body):
        key = self.key
        # A 7 read with the peek key is still there for each instance's first real read.
        for instance in self.instances:
            self.assertEqual(instance.get("garage", f"peek{key}"), (200, b"[7,0,0]\n"))
        # Stopped, an instance cannot read what the proxy sends: the request waits in the
        # socket of whichever instance the proxy chose, until that instance is killed.
        for instance in self.instances:
            os.kill(instance.process.pid, signal.SIGSTOP)
        outcome = {}

        def send():
            outcome["answer"] = request(f"http://127.0.0.1:{proxy.port}/garage?key={key}", body)
        client = threading.Thread(target=send)
        client.start()
        try:
            chosen_port = received_by([i.port for i in self.instances])
            chosen = next(i for i in self.instances if i.port == chosen_port)
            chosen.process.kill()
            chosen.process.wait(timeout=START_DEADLINE_SECONDS)
            self.resume_all()
        finally:
            self.resume_all()
            client.join(timeout=REQUEST_DEADLINE_SECONDS * 2)
        self.assertFalse(client.is_alive(), "the proxy never answered")
        status = outcome["answer"][0]
        self.assertEqual(status, 502, f"the proxy answered {outcome['answer']}:\n{proxy.log()}")
        for instance in self.instances:
            if instance is chosen:
                continue
            self.assertEqual(instance.get("garage", f"peek{key}"), (200, b"[7,0,0]\n"),
                             "another instance was sent the request")

    def test_an_instance_that_is_down_leaves_the_rotation(self):
        key = self.key
        for name, program, start, graceful in PROXIES:
            require(self, program)
            with self.subTest(proxy=name):
                self.setUp_fresh()
                proxy = start(self.instances)
                try:
                    for _ in range(6):  # every instance answers, in turn
                        self.assertEqual(request(f"http://127.0.0.1:{proxy.port}/house/porch"
                                                 f"?key={key}")[0], 200, proxy.log())
                    down = self.instances[0]
                    down.process.kill()
                    down.process.wait(timeout=START_DEADLINE_SECONDS)
                    began = time.monotonic()
                    statuses = [request(f"http://127.0.0.1:{proxy.port}/house/porch?key={key}")[0]
                                for _ in range(20)]
                    failed = len(statuses) - statuses.count(200)
                    # nginx: one failed attempt takes the instance out for fail_timeout (5 s);
                    # HAProxy: a refused connection is tried on another instance, so none.
                    allowed = 0 if name == "HAProxy" else 1 + int((time.monotonic() - began) / 5)
                    self.assertLessEqual(failed, allowed, f"{statuses}\n{proxy.log()}")
                    if name == "HAProxy":
                        # And its check takes the instance out of the rotation.
                        self.await_log(proxy, "corvane_instances/a is DOWN")
                finally:
                    stop_proxy(proxy, graceful)

    def await_log(self, proxy, text):
        deadline = time.monotonic() + START_DEADLINE_SECONDS
        while text not in proxy.log():
            if time.monotonic() > deadline:
                self.fail(f"the proxy never logged {text!r}:\n{proxy.log()}")
            time.sleep(0.05)


class DropInTest(unittest.TestCase):
    def test_the_drop_in_on_the_packaged_unit_passes_check_unit(self):
        unit = Path(SOURCE_DIR) / "packaging" / "corvane-server.service"
        drop_in = block("ini", "WEBHOOK_STATE_ETCD=")
        with tempfile.TemporaryDirectory() as directory:
            merged = Path(directory) / "corvane-server.service"
            # Later lines of a unit override earlier ones as a drop-in's do.
            merged.write_text(unit.read_text() + "\n" + drop_in)
            result = subprocess.run([str(Path(SOURCE_DIR) / "scripts" / "check-unit"),
                                     str(merged)], capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class DocsCluster(unittest.TestCase):
    """A cluster started from the docs' /etc/default/etcd, for the tests of one class."""

    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory()
        cls.dir = Path(cls._dir.name)
        cls.cluster = EtcdCluster(block("sh", "ETCD_NAME=etcd1"), cls.dir / "etcd")
        cls.key = fresh_key()
        cls.instances = []
        cls.missing = None

    @classmethod
    def tearDownClass(cls):
        for instance in cls.instances:
            instance.__exit__()
        cls.cluster.stop()
        cls._dir.cleanup()


class EtcdCommandsTest(DocsCluster):
    """The docs' etcd settings and etcdctl commands."""

    def test_the_docs_etcdctl_commands(self):
        backup = self.dir / "corvane-etcd.db"
        for line in (console_lines("endpoint health") + console_lines(" defrag")
                     + console_lines("snapshot ")):
            command = shlex.split(self.cluster.localised(line).replace(
                "/var/backups/corvane-etcd.db", str(backup)))
            result = subprocess.run(command, capture_output=True, text=True, timeout=120)
            with self.subTest(command=line[:60]):
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # The snapshot holds a consistent copy: its status names its revision and keys.
        status = subprocess.run(["etcdctl", "snapshot", "status", str(backup), "-w", "json"],
                                capture_output=True, text=True, timeout=60)
        self.assertGreater(json.loads(status.stdout)["totalKey"], 0)

    def test_every_member_runs_with_every_docs_setting(self):
        for member in range(len(DOC_HOSTS)):
            log = self.cluster.log(member)
            for name in self.cluster.member_settings(member, "new"):
                with self.subTest(member=member, setting=name):
                    self.assertIn(f"recognized and used environment variable {name}=", log)
            self.assertNotIn("unrecognized environment variable", log)
        # The quota as etcd reports it, on its client port (which wants a client certificate).
        tls = self.cluster.tls
        metrics = subprocess.run(
            ["curl", "-sS", "--cacert", str(tls["ca"]), "--cert", str(tls["client.crt"]),
             "--key", str(tls["client.key"]),
             f"{self.cluster.endpoints([0])}/metrics"], capture_output=True, text=True,
            timeout=60)
        quota = self.cluster.member_settings(0, "new")["ETCD_QUOTA_BACKEND_BYTES"]
        self.assertIn(f"\netcd_server_quota_backend_bytes {float(quota):.9e}\n",
                      metrics.stdout)

    def test_a_state_directory_carried_into_etcd_once(self):
        carry_state_dir(self, self.cluster, self.dir / "carried", self.key, "carried/")
        self.assertEqual(stored_values(self.cluster, "carried/hooks/garage"), [6, -1, 2])
        self.assertEqual(stored_values(self.cluster, "carried/hooks/house/porch"), [8, 9])
        # No key of any hook reaches etcd.
        dump = self.cluster.etcdctl("get", "", "--from-key", "-w", "json").stdout
        for entry in json.loads(dump)["kvs"]:
            self.assertNotIn(self.key.encode(), base64.b64decode(entry["value"]))
            self.assertNotIn(self.key.encode(), base64.b64decode(entry["key"]))

    def test_a_client_without_a_certificate_of_the_ca_is_refused(self):
        result = subprocess.run(["etcdctl", f"--endpoints={self.cluster.endpoints([0])}",
                                 f"--cacert={self.cluster.tls['ca']}", "--command-timeout=3s",
                                 "--dial-timeout=3s", "endpoint", "health"],
                                capture_output=True, text=True, timeout=60)
        self.assertNotEqual(result.returncode, 0, result.stdout)


class EtcdInstancesTest(DocsCluster):
    """Instances with the drop-in's settings against the docs' cluster, behind each proxy."""

    @classmethod
    def drop_in_env(cls):
        env = {}
        for line in block("ini", "WEBHOOK_STATE_ETCD=").splitlines():
            if line.startswith("Environment="):
                name, value = line[len("Environment="):].split("=", 1)
                env[name] = cls.cluster.localised(value)
        env.pop("METRICS_PORT")  # each instance of the test has its own
        return env

    def start_instances(self):
        if self.instances or type(self).missing:
            return
        for _ in DOC_HOSTS:
            try:
                instance = RunningServer(SERVER, definitions(self.key), metrics=True,
                                         extra_env=self.drop_in_env())
            except AssertionError as failure:
                if etcd_mode_missing(str(failure)):
                    type(self).missing = etcd_mode_missing(str(failure))
                    return
                raise
            type(self).instances.append(instance)

    def instances_or_skip(self):
        self.start_instances()
        if type(self).missing:
            self.skipTest(type(self).missing)
        return self.instances

    def test_changes_and_reads_across_instances_through_each_proxy(self):
        instances = self.instances_or_skip()
        key = self.key
        for name, program, start, graceful in PROXIES:
            require(self, program)
            with self.subTest(proxy=name):
                proxy = start(instances)
                try:
                    base = f"http://127.0.0.1:{proxy.port}"
                    self.assertEqual(request(f"{base}/house/porch?key={key}", b"[3,4]")[0], 200)
                    # Every instance reads the change that one of them answered 200.
                    for instance in instances:
                        self.assertEqual(instance.get("house/porch", key), (200, b"[3,4]\n"))
                    # A momentary value set through one instance is reported once, by any.
                    self.assertEqual(instances[1].post("garage", key, b"[9]"), 200)
                    reads = [request(f"{base}/garage?key={key}")[2] for _ in range(6)]
                    self.assertEqual(reads.count(b"[9,0,0]\n"), 1, reads)
                    self.assertEqual(reads.count(b"[0,0,0]\n"), 5, reads)
                    # The same states have the same tag on every instance.
                    tags = {request(f"{i.base_url}/house/porch?key={key}")[1]["ETag"]
                            for i in instances}
                    self.assertEqual(len(tags), 1, tags)
                    # A long poll through the proxy wakes for a change made through another
                    # instance.
                    tag = tags.pop()
                    held = {}

                    def hold():
                        held["answer"] = request(f"{base}/house/porch?key={key}",
                                                 headers={"If-None-Match": tag,
                                                          "Prefer": "wait=60"})
                    waiter = threading.Thread(target=hold)
                    waiter.start()
                    holder = holding_instance(instances)
                    other = next(i for i in instances if i is not holder)
                    self.assertEqual(other.post("house/porch", key, b"[5]"), 200)
                    waiter.join(timeout=REQUEST_DEADLINE_SECONDS)
                    self.assertEqual(held["answer"][0], 200)
                    self.assertEqual(held["answer"][2], b"[5,4]\n")
                    self.assertEqual(request(f"{base}/house/porch?key={key}", b"[0,0]")[0], 200)
                finally:
                    stop_proxy(proxy, graceful)

    def test_healthz_is_200_while_etcd_has_a_majority(self):
        for instance in self.instances_or_skip():
            self.assertEqual(health(instance.metrics_port), 200)

    def test_carried_states_are_served(self):
        instances = self.instances_or_skip()
        key = self.key
        carry_state_dir(self, self.cluster, self.dir / "served", key, "served/")
        # An instance of that prefix serves the carried states; the momentary 6 once.
        served_env = dict(self.drop_in_env(), WEBHOOK_STATE_ETCD_PREFIX="served/")
        with RunningServer(SERVER, definitions(key), extra_env=served_env) as new:
            self.assertEqual(new.get("house/porch", key), (200, b"[8,9]\n"))
            self.assertEqual(new.get("garage", key), (200, b"[6,-1,2]\n"))
            self.assertEqual(new.get("garage", key), (200, b"[0,-1,2]\n"))
        self.assertTrue(instances)


def carry_state_dir(test, cluster, directory, key, prefix):
    """Makes a state directory with the garage at [6,-1,2] and the porch at [8,9], carries it
    into etcd under prefix with the docs' command, and checks that a second run refuses."""
    if not STATE_TO_ETCD:
        test.fail("no corvane-state-to-etcd binary was given")
    state_dir = directory / "states"
    state_dir.mkdir(parents=True)
    with RunningServer(SERVER, definitions(key),
                       extra_env={"WEBHOOK_STATE_DIR": str(state_dir)}) as old:
        test.assertEqual(old.post("garage", key, b"[6,-1,2]"), 200)
        test.assertEqual(old.post("house/porch", key, b"[8,9]"), 200)
        os.kill(old.process.pid, signal.SIGTERM)
        old.process.wait(timeout=START_DEADLINE_SECONDS)
    hooks = directory / "webhooks.yaml"
    hooks.write_text(definitions(key))
    line = console_lines("corvane-state-to-etcd")[-1]
    words = shlex.split(cluster.localised(line))
    test.assertEqual((words[0], words[-1]), ("env", "corvane-state-to-etcd"))
    env = dict(word.split("=", 1) for word in words[1:-1])
    env.update({"WEBHOOK_CONFIG_FILE": str(hooks), "WEBHOOK_STATE_DIR": str(state_dir),
                "WEBHOOK_STATE_ETCD_PREFIX": prefix, "PATH": os.environ.get("PATH", "")})
    # A sanitizer build's options (its leak suppressions among them) reach the tool as well.
    env.update({name: value for name, value in os.environ.items()
                if name.split("_", 1)[0] in ("ASAN", "LSAN", "UBSAN", "TSAN")})

    def carry():
        return subprocess.run([STATE_TO_ETCD], env=env, capture_output=True, text=True,
                              timeout=120)
    first = carry()
    test.assertEqual(first.returncode, 0, first.stderr)
    test.assertIn("wrote the states of 2 hooks", first.stderr)
    # A second run finds the hooks in etcd and writes nothing.
    second = carry()
    test.assertEqual(second.returncode, 1, second.stderr)
    test.assertIn("already holds", second.stderr)


def stored_values(cluster, key):
    """The switch values of one hook's etcd value (format 1: version byte, 16 bytes of writer,
    u32 count, the values as little-endian i64)."""
    answer = cluster.etcdctl("get", key, "-w", "json")
    kvs = json.loads(answer.stdout).get("kvs", [])
    if not kvs:
        return None
    value = base64.b64decode(kvs[0]["value"])
    if value[0] != 1:
        raise AssertionError(f"{key}: format {value[0]}")
    count = struct.unpack_from("<I", value, 17)[0]
    return list(struct.unpack_from(f"<{count}q", value, 21))


def main():
    # Exit 77 (skipped for ctest) when tests were skipped and none failed.
    program = unittest.main(argv=sys.argv[:1] + sys.argv[5:], exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if result.skipped else 0)


if __name__ == "__main__":
    main()
