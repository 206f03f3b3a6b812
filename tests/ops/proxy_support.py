"""Helpers for the proxy tests: nginx and HAProxy with the docs' configurations, and Chromium."""
import os
import re
import shutil
import signal
import ssl
import subprocess
import tempfile
from pathlib import Path

from ops_support import START_DEADLINE_SECONDS, end_group, spawn, wait_accepting

CHROMIUM = "/usr/bin/chromium"
NGINX = shutil.which("nginx", path="/usr/sbin:/usr/bin:" + os.environ.get("PATH", ""))
HAPROXY = shutil.which("haproxy", path="/usr/sbin:/usr/bin:" + os.environ.get("PATH", ""))
BROWSER_DEADLINE_SECONDS = 120


def require(test_case, *programs):
    """Fails (not skips) when a program the test needs is missing: CI installs them."""
    for program in programs:
        if not program or not os.access(program, os.X_OK):
            test_case.fail(f"missing {program}: run scripts/install-deps proxy")


def with_ports(text, ports):
    """The configuration text with each docs port (a number in ports) replaced by its value."""
    for doc_port, port in ports.items():
        text = re.sub(rf"(?<![0-9]){doc_port}(?![0-9])", str(port), text)
    return text


class RunningProxy:
    """A proxy in the foreground in a directory of its own, stopped on exit as its documentation
    says: stop_signal to its master, then a wait until it and its workers have ended.

    make_config(dir) gives the configuration text and the port to wait for; make_command(dir,
    config_path) the command line. Started again on new ports if a port was taken meanwhile.
    """

    def __init__(self, name, make_config, make_command, stop_signal):
        self._stop_signal = stop_signal
        self._dir = tempfile.TemporaryDirectory()
        self.dir = Path(self._dir.name)
        self.process = None
        self.log_path = self.dir / "stderr"
        self.out_path = self.dir / "stdout"
        for _ in range(3):
            text, self.port = make_config(self.dir)
            config = self.dir / f"{name}.conf"
            config.write_text(text)
            with open(self.log_path, "wb") as err, open(self.out_path, "wb") as out:
                self.process = spawn(make_command(self.dir, config), stdout=out, stderr=err)
            try:
                if wait_accepting(self.port, self.process):
                    return
            except AssertionError:
                self.__exit__()
                raise
            self.process.wait(timeout=START_DEADLINE_SECONDS)
        raise AssertionError(f"{name} did not start:\n{self.log()}")

    def log(self):
        text = self.log_path.read_text(errors="replace")
        error_log = self.dir / "error.log"
        if error_log.exists():
            text += error_log.read_text(errors="replace")
        return text

    def every_log(self):
        """The text of every log the proxy wrote: its output and each *.log file, by name."""
        logs = {"stdout": self.out_path, "stderr": self.log_path}
        logs.update({path.name: path for path in self.dir.rglob("*.log")})
        return {name: path.read_text(errors="replace") for name, path in logs.items()
                if path.exists()}

    def assert_logs_without(self, test_case, secrets):
        """Fails when any log of the proxy holds one of the texts (keys the test sent)."""
        for name, text in self.every_log().items():
            leaks = [line for line in text.splitlines() if any(s in line for s in secrets)]
            test_case.assertEqual(leaks[:1], [], f"the proxy's {name} holds a key")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            if self.process:
                end_group(self.process, self._stop_signal)
        finally:
            self._dir.cleanup()


def self_signed_certificate(directory, name="switches.example.org"):
    """A certificate and key for name in directory: (certificate, key, both in one PEM)."""
    cert, key, both = (directory / f"{name}.{kind}" for kind in ("crt", "key", "pem"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={name}", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    both.write_text(cert.read_text() + key.read_text())
    return cert, key, both


def unverified_tls():
    """A TLS context for the test's own self-signed certificates."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def nginx_main_config(directory, http_fragment):
    """A whole nginx.conf around an http-context fragment, with every file in directory."""
    user = "user root;\n" if os.geteuid() == 0 else ""
    temp = "".join(f"    {kind}_temp_path {directory}/{kind};\n"
                   for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return (f"{user}worker_processes 1;\npid {directory}/nginx.pid;\n"
            f"error_log {directory}/error.log;\nevents {{ worker_connections 512; }}\n"
            f"http {{\n    access_log {directory}/access.log;\n{temp}{http_fragment}\n}}\n")


def running_nginx(fragment_for):
    """nginx serving fragment_for(directory) -> (http fragment, port to wait for)."""
    def make_config(directory):
        fragment, port = fragment_for(directory)
        return nginx_main_config(directory, fragment), port

    def make_command(directory, config):
        return [NGINX, "-p", str(directory), "-c", str(config), "-e", str(directory / "error.log"),
                "-g", "daemon off;"]
    # nginx: TERM is the fast shutdown, its master ending once its workers have.
    return RunningProxy("nginx", make_config, make_command, signal.SIGTERM)


def running_haproxy(config_for):
    """HAProxy in the foreground with config_for(directory) -> (configuration, port)."""
    def make_command(directory, config):
        return [HAPROXY, "-db", "-f", str(config)]
    # HAProxy: TERM stops it at once.
    return RunningProxy("haproxy", config_for, make_command, signal.SIGTERM)


def browser_dom(url):
    """The page's DOM after headless Chromium loaded it and its scripts' requests ended."""
    with tempfile.TemporaryDirectory() as profile:
        command = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update",
                   "--disable-sync", f"--user-data-dir={profile}",
                   "--virtual-time-budget=10000", "--dump-dom", url]
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")
        browser = spawn(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = browser.communicate(timeout=BROWSER_DEADLINE_SECONDS)
        finally:
            # Its renderer and helper processes end with it; end_group fails if one is left.
            end_group(browser)
        result = subprocess.CompletedProcess(command, browser.returncode, out, err)
    if result.returncode != 0:
        raise AssertionError(f"chromium failed ({result.returncode}): {result.stderr[-2000:]}")
    return result.stdout


def element_text(dom, element_id):
    """The text of the element with that id in a dumped DOM (no nested elements)."""
    found = re.search(rf'id="{element_id}"[^>]*>([^<]*)<', dom)
    if not found:
        raise AssertionError(f"no element {element_id} in the page:\n{dom[:2000]}")
    return found.group(1)
