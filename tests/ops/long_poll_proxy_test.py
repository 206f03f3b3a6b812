"""Runs the long-poll location of docs/reverse-proxy.md in nginx before the server.

Usage: long_poll_proxy_test.py SERVER_BINARY EXAMPLE_DEFINITIONS REVERSE_PROXY_MD

A request held by the service through nginx is answered by the next change, and one whose
wait ends unanswered gets its 304; both say which preference was applied.
"""
import http.client
import sys
import threading
import unittest

from ops_support import (RunningServer, code_blocks, example_definitions, free_port, fresh_key,
                         peek_key_for)
from proxy_support import NGINX, require, running_nginx, with_ports

SERVER, EXAMPLE, REVERSE_PROXY = sys.argv[1:4]


def long_poll_location():
    found = [b for b in code_blocks(REVERSE_PROXY)
             if b.language == "nginx" and b.text.lstrip().startswith("# A location for hooks that")]
    if len(found) != 1:
        raise AssertionError("reverse-proxy.md: expected one long-poll location block")
    return found[0].text


def get(port, target, headers=None, timeout=60):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", target, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        connection.close()


class LongPollProxyTest(unittest.TestCase):
    def setUp(self):
        require(self, NGINX)
        self.key = fresh_key()
        self.server = RunningServer(SERVER, example_definitions(EXAMPLE, self.key), metrics=True)
        self.addCleanup(self.server.__exit__)
        location = long_poll_location()

        def fragment(directory):
            port = free_port()
            site = (f"server {{\n    listen 127.0.0.1:{port};\n"
                    f"{with_ports(location, {7200: self.server.port})}}}\n")
            return site, port
        self.proxy = running_nginx(fragment)
        self.addCleanup(self.proxy.__exit__)
        self.target = f"/garage?key={peek_key_for(self.key)}"

    def test_a_held_request_is_answered_by_the_next_change(self):
        status, headers, body = get(self.proxy.port, self.target)
        self.assertEqual((status, body), (200, b"[0,0,0]\n"), self.proxy.log())
        tag = headers["ETag"]
        outcome = {}

        def wait():
            outcome["answer"] = get(self.proxy.port, self.target,
                                    {"If-None-Match": tag, "Prefer": "wait=120"}, timeout=150)
        waiter = threading.Thread(target=wait)
        waiter.start()
        try:
            self.assertTrue(self.server.waiting(1), "the request never reached the service")
            self.assertEqual(self.server.post("garage", self.key, b"[4,5]"), 200)
        finally:
            waiter.join(timeout=150)
        status, headers, body = outcome["answer"]
        self.assertEqual((status, body), (200, b"[4,5,0]\n"), self.proxy.log())
        self.assertEqual(headers.get("Preference-Applied"), "wait=120")
        self.assertNotEqual(headers.get("ETag"), tag)

    def test_a_wait_that_ends_unanswered_gets_304(self):
        _, headers, _ = get(self.proxy.port, self.target)
        status, answered, body = get(self.proxy.port, self.target,
                                     {"If-None-Match": headers["ETag"], "Prefer": "wait=2"})
        self.assertEqual((status, body), (304, b""), self.proxy.log())
        self.assertEqual(answered.get("ETag"), headers["ETag"])
        self.assertEqual(answered.get("Preference-Applied"), "wait=2")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])
