"""Runs the key-guessing limits of docs/reverse-proxy.md (nginx and HAProxy) before the server.

Usage: proxy_limits_test.py SERVER_BINARY EXAMPLE_DEFINITIONS REVERSE_PROXY_MD

Each proxy runs the docs' configuration as written, over TLS with a certificate of the test's
own; only ports and file locations change. One client sends wrong keys in a tight loop through
the proxy: past the limit the proxy answers 429, and every answer that was a 404 is one failed
check in the service's log, so the limited requests never reached it. nginx logs each refusal
in its refusals log, HAProxy's stats socket answers the docs' command, and no log of either
proxy holds a key that the test sent.
"""
import re
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

from ops_support import RunningServer, code_blocks, example_definitions, free_port, fresh_key
from proxy_support import (HAPROXY, NGINX, require, running_haproxy, running_nginx,
                           self_signed_certificate, unverified_tls, with_ports)

SERVER, EXAMPLE, REVERSE_PROXY = sys.argv[1:4]
HOOK = "garage door"
FAILED_CHECK = f"Failed to authenticate request for webhook: {HOOK}"
# Far more than any configured burst, and than a slow machine can send within the rate.
GUESSES = 300
DOC_CERTIFICATE = "/etc/letsencrypt/live/switches.example.org/fullchain.pem"
DOC_CERTIFICATE_KEY = "/etc/letsencrypt/live/switches.example.org/privkey.pem"
DOC_HAPROXY_PEM = "/etc/haproxy/certs/switches.example.org.pem"
DOC_NGINX_LOGS = "/var/log/nginx/"
DOC_STATS_SOCKET = "/run/haproxy/admin.sock"


def one_block(language, marker):
    found = [b for b in code_blocks(REVERSE_PROXY) if b.language == language and marker in b.text]
    if len(found) != 1:
        raise AssertionError(f"reverse-proxy.md: expected one {language} block with {marker}")
    return found[0].text


def replaced(text, old, new):
    if old not in text:
        raise AssertionError(f"reverse-proxy.md: the block no longer holds {old!r}")
    return text.replace(old, new)


def status_of(url):
    try:
        with urllib.request.urlopen(url, timeout=10, context=unverified_tls()) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


class ProxyLimitsTest(unittest.TestCase):
    def setUp(self):
        self.key = fresh_key()
        self.server = RunningServer(SERVER, example_definitions(EXAMPLE, self.key))
        self.addCleanup(self.server.__exit__)

    def nginx(self):
        """The TLS site, the limit's http-context block at its top and its server lines."""
        site = one_block("nginx", "upstream corvane_server")
        zone = one_block("nginx", "limit_req_zone")
        limit = one_block("nginx", "limit_req zone=")
        access = re.search(r"(?m)^    access_log .*\n", site)
        self.assertIsNotNone(access, "the site block has no access_log line")
        site = site.replace(access.group(0),
                            access.group(0) + "".join(f"    {line}\n"
                                                      for line in limit.splitlines()))

        def fragment(directory):
            port = free_port()
            cert, key, _ = self_signed_certificate(directory)
            text = zone + site
            text = replaced(text, "    listen 443 ssl http2;\n",
                            f"    listen 127.0.0.1:{port} ssl http2;\n")
            text = replaced(text, "    listen [::]:443 ssl http2;\n", "")
            text = replaced(text, DOC_CERTIFICATE, str(cert))
            text = replaced(text, DOC_CERTIFICATE_KEY, str(key))
            text = replaced(text, DOC_NGINX_LOGS, f"{directory}/")
            return with_ports(text, {7200: self.server.port}), port
        return running_nginx(fragment)

    def haproxy(self):
        config = one_block("haproxy", "stick-table")

        def make(directory):
            port = free_port()
            _, _, pem = self_signed_certificate(directory)
            text = with_ports(config, {7200: self.server.port})
            text = re.sub(r"(?m)^    bind :443 ", f"    bind 127.0.0.1:{port} ", text)
            text = replaced(text, DOC_HAPROXY_PEM, str(pem))
            # The log goes to standard output here instead of the system's log socket.
            text = replaced(text, "log /dev/log local0", "log stdout format raw local0")
            text = replaced(text, DOC_STATS_SOCKET, f"{directory}/admin.sock")
            return text, port
        return running_haproxy(make)

    def check_nginx_refusals(self, proxy, refused):
        refusals = proxy.every_log().get("corvane-server.refused.log", "").splitlines()
        self.assertEqual(len(refusals), refused, proxy.every_log())
        line = re.compile(r'^127\.0\.0\.1 \[[^]]+\] "GET /garage HTTP/1\.1" 429 \d+ [0-9.]+$')
        for refusal in refusals:
            self.assertRegex(refusal, line)
        own = [line for line in proxy.log().splitlines() if "limiting requests" in line]
        self.assertEqual(own[:1], [], "the error log got nginx's own line, key included")

    def check_haproxy_socket(self, proxy):
        command = replaced(one_block("sh", "show table"), DOC_STATS_SOCKET,
                           f"{proxy.dir}/admin.sock")
        shown = subprocess.run(["sh", "-c", command], capture_output=True, text=True,
                               timeout=30)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn("# table: corvane", shown.stdout)
        self.assertRegex(shown.stdout, r"key=(::ffff:)?127\.0\.0\.1 .*http_err_rate\(60000\)=\d+")
        logged = proxy.every_log()["stdout"]
        self.assertRegex(logged, r"(?m)^127\.0\.0\.1 \[[^]]+\] corvane~? 429 GET /garage ")

    def test_guessing_client_is_turned_away_before_the_service(self):
        cases = [("nginx limit_req", NGINX, self.nginx, self.check_nginx_refusals),
                 ("HAProxy stick table", HAPROXY, self.haproxy,
                  lambda proxy, refused: self.check_haproxy_socket(proxy))]
        for name, program, start, check in cases:
            with self.subTest(name):
                require(self, program)
                before = self.server.settled_log("garage", HOOK).count(FAILED_CHECK)
                with start() as proxy:
                    base = f"https://127.0.0.1:{proxy.port}"
                    # Within the limit, the right key works through the proxy.
                    self.assertEqual(status_of(f"{base}/garage?key={self.key}"), 200, proxy.log())
                    guesses = [f"wrong{n}x{fresh_key()[:8]}" for n in range(GUESSES)]
                    answers = [status_of(f"{base}/garage?key={guess}") for guess in guesses]
                    self.assertEqual(set(answers) - {404, 429}, set(), answers)
                    self.assertIn(429, answers, "the proxy never limited the guessing client")
                    self.assertIn(404, answers[:10], "the proxy limited from the first request")
                    settled = self.server.settled_log("garage", HOOK)
                    reached = settled.count(FAILED_CHECK) - before
                    self.assertEqual(reached, answers.count(404),
                                     "a limited request reached the service")
                    check(proxy, answers.count(429))
                    proxy.assert_logs_without(self, [self.key] + guesses)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])
