"""Runs docs/scaling.md: two instances with the docs' definitions and its nginx and HAProxy routing.

Usage: scaling_test.py SERVER_BINARY SCALING_MD

Both instances and the proxy listen on free loopback ports. Through the proxy: reads, writes
and a momentary switch for the hooks of both instances, each kept by its own instance only,
and the service's 404 for a path that no instance has.
"""
import re
import sys
import unittest
import urllib.error
import urllib.request

from ops_support import RunningServer, code_blocks, free_port, fresh_key
from proxy_support import HAPROXY, NGINX, require, running_haproxy, running_nginx

SERVER, SCALING = sys.argv[1:3]
DOC_INSTANCES = ("10.0.0.11:7200", "10.0.0.12:7200")


def blocks(language, marker):
    found = [b.text for b in code_blocks(SCALING) if b.language == language and marker in b.text]
    if not found:
        raise AssertionError(f"scaling.md: no {language} block with {marker}")
    return found


def request(url, body=None):
    """(status, body) of a GET, or of a POST when body is given; redirects are not followed,
    and for them the body is the Location header."""
    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args):
            return None
    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(urllib.request.Request(url, data=body), timeout=10) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        if 300 <= error.code < 400:
            return error.code, error.headers.get("Location", "").encode()
        return error.code, error.read()


class ScalingTest(unittest.TestCase):
    def setUp(self):
        self.key = fresh_key()
        definitions = blocks("yaml", "instance ")
        self.assertEqual(len(definitions), 2, "expected the definitions of instances a and b")
        self.instances = []
        for text in definitions:
            instance = RunningServer(SERVER, text.replace('"replace-me"', f'"{self.key}"'))
            self.addCleanup(instance.__exit__)
            self.instances.append(instance)

    def routed(self, config):
        for doc_address, instance in zip(DOC_INSTANCES, self.instances):
            config = config.replace(doc_address, f"127.0.0.1:{instance.port}")
        return config

    def nginx(self):
        def fragment(directory):
            port = free_port()
            text = self.routed(blocks("nginx", "upstream corvane_a")[0])
            return text.replace("listen 8080;", f"listen 127.0.0.1:{port};"), port
        return running_nginx(fragment)

    def haproxy(self):
        def config(directory):
            port = free_port()
            text = self.routed(blocks("haproxy", "use_backend")[0])
            return re.sub(r"(?m)^    bind .*$", f"    bind 127.0.0.1:{port}", text), port
        return running_haproxy(config)

    def test_hooks_on_both_instances_through_the_proxy(self):
        garage, porch = self.instances
        cases = [("nginx", NGINX, self.nginx), ("HAProxy", HAPROXY, self.haproxy)]
        for name, program, start in cases:
            with self.subTest(name):
                require(self, program)
                with start() as proxy:
                    self.check_routing(f"http://127.0.0.1:{proxy.port}", proxy)
                # Each hook was kept by its own instance only.
                self.assertEqual(porch.get("garage", self.key)[0], 404)
                self.assertEqual(garage.get("house/porch", self.key)[0], 404)

    def check_routing(self, base, proxy):
        key = self.key
        cases = [
            # what, request (path and query, POST body or None), expected status and body
            ("garage starts at 0", f"/garage?key={key}", None, 200, b"[0,0,0]\n"),
            ("porch starts at 0", f"/house/porch?key={key}", None, 200, b"[0,0]\n"),
            ("write garage", f"/garage?key={key}", b"[4,1,-2]", 200, b""),
            ("write porch", f"/house/porch?key={key}", b"[null,9]", 200, b""),
            ("momentary value reported once", f"/garage?key={key}", None, 200, b"[4,1,-2]\n"),
            ("then back at 0", f"/garage?key={key}", None, 200, b"[0,1,-2]\n"),
            ("porch kept its write", f"/house/porch?key={key}", None, 200, b"[0,9]\n"),
            ("a path that is not clean is redirected by its instance",
             f"/house//porch?key={key}", None, 301, f"/house/porch?key={key}".encode()),
            ("wrong key", "/house/porch?key=wrong", None, 404, b"404 page not found\n"),
            ("no instance has it", f"/cellar?key={key}", None, 404, b"404 page not found\n"),
        ]
        for what, target, body, status, answer in cases:
            self.assertEqual(request(base + target, body), (status, answer),
                             f"{what}\n{proxy.log()}")
        # The momentary reset happened on instance a itself, not in the proxy.
        self.assertEqual(self.instances[0].get("garage", key), (200, b"[0,1,-2]\n"))
        # Leave both hooks at 0 for the next proxy.
        for path, zeros in (("garage", b"[0,0,0]"), ("house/porch", b"[0,0]")):
            self.assertEqual(request(f"{base}/{path}?key={key}", zeros)[0], 200)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])
