"""Runs the Python client example of docs/clients.md against the built server.

Usage: python_client_test.py SERVER_BINARY EXAMPLE_DEFINITIONS CLIENTS_MD
"""
import http.client
import importlib.util
import json
import subprocess
import sys
import unittest
import urllib.error

from ops_support import (RunningServer, code_blocks, console_commands, example_definitions,
                         fresh_key, substitute)

SERVER, EXAMPLE, CLIENTS = sys.argv[1:4]
# A key with the characters that a query gives a meaning of their own.
AWKWARD_KEY = "a+b&c;d%e=f g"
AWKWARD_HOOK = f"""
- name: awkward key
  path: awkward
  secret_key: "{AWKWARD_KEY}"
  num_switches: 1
"""


def client_example():
    """The example's code and the console block that shows what it prints."""
    blocks = code_blocks(CLIENTS)
    for number, block in enumerate(blocks):
        if block.language == "python" and "def read_switches" in block.text:
            shown = next(b for b in blocks[number + 1:] if b.language == "console")
            commands = console_commands(shown)
            if len(commands) != 1 or commands[0].command != "python3 corvane_client.py":
                raise AssertionError(f"{shown.where()}: expected the run of corvane_client.py")
            return block.text, commands[0].output
    raise AssertionError("clients.md holds no Python client example")


def watch_example():
    """The long-poll watcher's code."""
    found = [b for b in code_blocks(CLIENTS) if b.language == "python" and "def watch(" in b.text]
    if len(found) != 1:
        raise AssertionError("clients.md: expected one Python watch example")
    return found[0].text


class PythonWatchTest(unittest.TestCase):
    def test_watcher_prints_each_change_and_takes_nothing(self):
        key = fresh_key()
        with RunningServer(SERVER, example_definitions(EXAMPLE, key), metrics=True) as server:
            script = server.dir / "corvane_watch.py"
            script.write_text(substitute(watch_example(), server, key))
            watcher = subprocess.Popen([sys.executable, "-I", "-S", str(script)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                self.assertEqual(watcher.stdout.readline(), "[0, 0, 0]\n")
                for states in ([7, 1], [7, 2]):
                    self.assertTrue(server.waiting(1), "the watcher's request was never held")
                    self.assertEqual(server.post("garage", key, json.dumps(states).encode()), 200)
                    self.assertEqual(watcher.stdout.readline(), f"[{states[0]}, {states[1]}, 0]\n")
            finally:
                watcher.kill()
                _, errors = watcher.communicate(timeout=30)
            self.assertEqual(errors, "")
            # It watched with the peek key: the momentary 7 is still there for the secret key.
            self.assertEqual(server.get("garage", key), (200, b"[7,2,0]\n"))


class PythonClientTest(unittest.TestCase):
    def setUp(self):
        self.code, self.shown = client_example()
        self.key = fresh_key()
        definitions = example_definitions(EXAMPLE, self.key) + AWKWARD_HOOK
        self.server = RunningServer(SERVER, definitions)
        self.addCleanup(self.server.__exit__)
        self.script = self.server.dir / "corvane_client.py"
        self.script.write_text(substitute(self.code, self.server, self.key))

    def test_example_prints_what_the_docs_show_and_leaves_the_last_state(self):
        # -S leaves out site-packages: the example must run on the standard library alone.
        result = subprocess.run([sys.executable, "-I", "-S", self.script.name], cwd=self.server.dir,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "".join(line + "\n" for line in self.shown))
        # Checked without the example's code: the states are what its last read showed.
        status, body = self.server.get("garage", self.key)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), json.loads(self.shown[-1]))

    def test_functions_report_failures_as_the_docs_say(self):
        client = self.load_client()
        cases = [
            ("wrong key", lambda: client.read_switches(key="wrong"), 404),
            ("unknown path", lambda: client.read_switches(path="no/such/hook"), 404),
            ("fraction", lambda: client.write_switches([1.5]), 400),
            ("text", lambda: client.write_switches(["1"]), 400),
        ]
        for name, call, code in cases:
            with self.subTest(name):
                with self.assertRaises(urllib.error.HTTPError) as raised:
                    call()
                self.assertEqual(raised.exception.code, code)

    def test_redirected_write_is_refused_by_urllib_and_stores_nothing(self):
        # urllib follows a 308 only for GET and HEAD: the POST fails with the redirect's code.
        client = self.load_client()
        for path in ["house//porch", "./house/porch", "house/./porch"]:
            with self.subTest(path):
                with self.assertRaises(urllib.error.HTTPError) as raised:
                    client.write_switches([5], path=path)
                self.assertEqual(raised.exception.code, 308)
                self.assertEqual(raised.exception.headers["Location"],
                                 f"/house/porch?key={self.key}")
                self.assertEqual(client.read_switches(path="house/porch"), [0, 0])

    def test_redirected_read_is_a_301_that_urllib_follows(self):
        client = self.load_client()
        client.write_switches([3, 4], path="house/porch")
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        self.addCleanup(connection.close)
        for method in ["GET", "HEAD"]:
            with self.subTest(method):
                connection.request(method, f"/house//porch?key={self.key}")
                answer = connection.getresponse()
                answer.read()
                self.assertEqual(answer.status, 301)
                self.assertEqual(answer.getheader("Location"), f"/house/porch?key={self.key}")
        self.assertEqual(client.read_switches(path="house//porch"), [3, 4])

    def test_keys_with_query_characters_work(self):
        client = self.load_client()
        client.write_switches([-9], path="awkward", key=AWKWARD_KEY)
        self.assertEqual(client.read_switches(path="awkward", key=AWKWARD_KEY), [-9])

    def load_client(self):
        found = importlib.util.spec_from_file_location("corvane_client", self.script)
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        return module


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])
