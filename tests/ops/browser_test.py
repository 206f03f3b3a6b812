"""Runs the browser examples of docs/clients.md in headless Chromium behind the docs' nginx site.

Usage: browser_test.py SERVER_BINARY EXAMPLE_DEFINITIONS CLIENTS_MD

The dashboard of the docs, served on the proxy's origin, reads a hook's states. A page of
another origin cannot read them, yet its GET consumes the momentary value and its POST is
stored; with the docs' CORS lines in the proxy it can read them.
"""
import sys
import unittest

from ops_support import RunningServer, code_blocks, example_definitions, free_port, fresh_key
from proxy_support import (CHROMIUM, NGINX, browser_dom, element_text, require, running_nginx,
                           with_ports)

SERVER, EXAMPLE, CLIENTS = sys.argv[1:4]
DOC_ALIAS = "/var/www/corvane-dashboard/"
DOC_NGINX_LOGS = "/var/log/nginx/"
DOC_OTHER_ORIGIN = "https://dashboard.example.org"

# A page of another origin that reads one hook and writes another, and shows what it saw.
OTHER_PAGE = """<!doctype html>
<p id="read">pending</p><p id="write">pending</p>
<script>
const base = "PROXY";
fetch(base + "/garage?key=KEY")
    .then(answer => answer.text())
    .then(text => { read.textContent = "read " + text.trim(); },
          error => { read.textContent = "blocked " + error.name; });
fetch(base + "/house/porch?key=KEY", { method: "POST", body: "[7]" })
    .then(answer => { write.textContent = "answered " + answer.status; },
          error => { write.textContent = "blocked " + error.name; });
</script>
"""


def docs_examples():
    """The dashboard's nginx site, its page, and the CORS lines, from clients.md."""
    blocks = code_blocks(CLIENTS)
    site = [b for b in blocks if b.language == "nginx" and "location /dashboard/" in b.text]
    page = [b for b in blocks if b.language == "html" and "fetch(" in b.text]
    cors = [b for b in blocks if b.language == "nginx" and "Access-Control-Allow-Origin" in b.text]
    if len(site) != 1 or len(page) != 1 or len(cors) != 1:
        raise AssertionError("clients.md: expected one dashboard site, page and CORS block")
    return site[0].text, page[0].text, cors[0].text


class BrowserTest(unittest.TestCase):
    def setUp(self):
        require(self, CHROMIUM, NGINX)
        self.site, self.page, self.cors = docs_examples()
        self.key = fresh_key()
        self.server = RunningServer(SERVER, example_definitions(EXAMPLE, self.key))
        self.addCleanup(self.server.__exit__)

    def start_proxy(self, with_cors):
        """nginx with the docs' site, plus a server of its own on another port: the other origin."""
        def fragment(directory):
            proxy_port, other_port = free_port(), free_port()
            other_origin = f"http://127.0.0.1:{other_port}"
            site = with_ports(self.site, {8080: proxy_port, 7200: self.server.port})
            site = site.replace(DOC_ALIAS, f"{directory}/dashboard/")
            if DOC_NGINX_LOGS not in site:
                raise AssertionError("clients.md: the dashboard site has no log of its own")
            site = site.replace(DOC_NGINX_LOGS, f"{directory}/")
            if with_cors:
                lines = self.cors.replace(DOC_OTHER_ORIGIN, other_origin)
                site = site.replace("        proxy_pass", lines + "        proxy_pass", 1)
            (directory / "dashboard").mkdir(exist_ok=True)
            (directory / "dashboard" / "index.html").write_text(self.page)
            (directory / "other").mkdir(exist_ok=True)
            other = OTHER_PAGE.replace("PROXY", f"http://127.0.0.1:{proxy_port}")
            (directory / "other" / "index.html").write_text(other.replace("KEY", self.key))
            self.proxy_port, self.other_port = proxy_port, other_port
            own = (f"server {{ listen 127.0.0.1:{other_port}; "
                   f"location / {{ root {directory}/other; }} }}\n")
            return site + own, proxy_port
        proxy = running_nginx(fragment)
        self.addCleanup(proxy.__exit__)
        return proxy

    def test_dashboard_on_the_proxys_origin_reads_the_states(self):
        proxy = self.start_proxy(with_cors=False)
        self.assertEqual(self.server.post("garage", self.key, b"[5,0,2]"), 200)
        dom = browser_dom(f"http://127.0.0.1:{self.proxy_port}/dashboard/#key={self.key}")
        self.assertEqual(element_text(dom, "states"), "5 0 2", proxy.log())
        # The page's read was a real one: it reported the momentary value.
        self.assertEqual(self.server.get("garage", self.key), (200, b"[0,0,2]\n"))
        # The site logged the page and its read, each without the key.
        logged = proxy.every_log().get("corvane-dashboard.access.log", "")
        self.assertRegex(logged, r'"GET /garage HTTP/1\.1" 200 ')
        self.assertRegex(logged, r'"GET /dashboard/(index\.html)? HTTP/1\.1" 200 ')
        proxy.assert_logs_without(self, [self.key])

    def test_other_origin(self):
        cases = [
            # name, CORS lines in the proxy, what the page shows for its read
            ("without CORS headers", False, "blocked TypeError"),
            ("with the docs' CORS lines", True, "read [6,0,0]"),
        ]
        for name, with_cors, shown in cases:
            with self.subTest(name):
                self.server.post("house/porch", self.key, b"[0]")
                proxy = self.start_proxy(with_cors)
                self.assertEqual(self.server.post("garage", self.key, b"[6]"), 200)
                dom = browser_dom(f"http://127.0.0.1:{self.other_port}/index.html")
                self.assertEqual(element_text(dom, "read"), shown, proxy.log())
                # Read or not, the GET reached the service and consumed the momentary value,
                # and the plain-text POST was stored.
                self.assertEqual(self.server.get("garage", self.key), (200, b"[0,0,0]\n"))
                self.assertEqual(self.server.get("house/porch", self.key), (200, b"[7,0]\n"))
                proxy.assert_logs_without(self, [self.key])
                proxy.__exit__()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])
