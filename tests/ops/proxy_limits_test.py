"""Runs the key-guessing limits of docs/reverse-proxy.md (nginx and HAProxy) before the server.

Usage: proxy_limits_test.py SERVER_BINARY EXAMPLE_DEFINITIONS REVERSE_PROXY_MD

One client sends wrong keys in a tight loop through the proxy: past the limit the proxy
answers 429, and every answer that was a 404 is one failed check in the service's log, so the
limited requests never reached it.
"""
import re
import sys
import unittest
import urllib.error
import urllib.request

from ops_support import RunningServer, code_blocks, example_definitions, free_port, fresh_key
from proxy_support import HAPROXY, NGINX, require, running_haproxy, running_nginx, with_ports

SERVER, EXAMPLE, REVERSE_PROXY = sys.argv[1:4]
HOOK = "garage door"
FAILED_CHECK = f"Failed to authenticate request for webhook: {HOOK}"
# Far more than any configured burst, and than a slow machine can send within the rate.
GUESSES = 300


def one_block(language, marker):
    found = [b for b in code_blocks(REVERSE_PROXY) if b.language == language and marker in b.text]
    if len(found) != 1:
        raise AssertionError(f"reverse-proxy.md: expected one {language} block with {marker}")
    return found[0].text


def status_of(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


class ProxyLimitsTest(unittest.TestCase):
    def setUp(self):
        self.key = fresh_key()
        self.server = RunningServer(SERVER, example_definitions(EXAMPLE, self.key))
        self.addCleanup(self.server.__exit__)

    def nginx(self):
        zone = one_block("nginx", "limit_req_zone")
        limit = one_block("nginx", "limit_req zone=")

        def fragment(directory):
            port = free_port()
            site = (f"server {{\n    listen 127.0.0.1:{port};\n    location / {{\n"
                    f"        {limit}        proxy_pass http://127.0.0.1:{self.server.port};\n"
                    f"    }}\n}}\n")
            return zone + site, port
        return running_nginx(fragment)

    def haproxy(self):
        config = one_block("haproxy", "stick-table")

        def make(directory):
            port = free_port()
            text = with_ports(config, {7200: self.server.port})
            text = re.sub(r"(?m)^    bind .*$", f"    bind 127.0.0.1:{port}", text)
            return text, port
        return running_haproxy(make)

    def test_guessing_client_is_turned_away_before_the_service(self):
        cases = [("nginx limit_req", NGINX, self.nginx),
                 ("HAProxy stick table", HAPROXY, self.haproxy)]
        for name, program, start in cases:
            with self.subTest(name):
                require(self, program)
                before = self.server.settled_log("garage", HOOK).count(FAILED_CHECK)
                with start() as proxy:
                    base = f"http://127.0.0.1:{proxy.port}"
                    # Within the limit, the right key works through the proxy.
                    self.assertEqual(status_of(f"{base}/garage?key={self.key}"), 200, proxy.log())
                    answers = [status_of(f"{base}/garage?key=wrong{n}") for n in range(GUESSES)]
                    self.assertEqual(set(answers) - {404, 429}, set(), answers)
                    self.assertIn(429, answers, "the proxy never limited the guessing client")
                    self.assertIn(404, answers[:10], "the proxy limited from the first request")
                    settled = self.server.settled_log("garage", HOOK)
                    reached = settled.count(FAILED_CHECK) - before
                    self.assertEqual(reached, answers.count(404),
                                     "a limited request reached the service")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])
