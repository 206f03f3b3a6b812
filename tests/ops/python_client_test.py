"""Runs the Python client example of docs/clients.md against the built server.

Usage: python_client_test.py SERVER_BINARY EXAMPLE_DEFINITIONS CLIENTS_MD
"""
import asyncio
import http.client
import importlib.util
import json
import subprocess
import sys
import time
import unittest
import urllib.error

from ops_support import (RunningServer, code_blocks, console_commands, end_group,
                         example_definitions, fresh_key, read_line, spawn, substitute,
                         watch_across_restarts)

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


# The watchers of clients.md, told apart by the library each imports.
WATCHER_LIBRARIES = {"urllib": "import urllib.request\n", "requests": "import requests\n",
                     "aiohttp": "import aiohttp\n"}


def watch_examples():
    """The long-poll watchers' code, by library."""
    found = {}
    for block in code_blocks(CLIENTS):
        if block.language != "python" or "def watch(" not in block.text:
            continue
        libraries = [name for name, line in WATCHER_LIBRARIES.items() if line in block.text]
        if len(libraries) != 1 or libraries[0] in found:
            raise AssertionError(f"{block.where()}: a watcher of no library, or a second one")
        found[libraries[0]] = block.text
    if found.keys() != WATCHER_LIBRARIES.keys():
        raise AssertionError(f"clients.md: watchers of {sorted(found)}, "
                             f"expected {sorted(WATCHER_LIBRARIES)}")
    return found


def python_command(library, script):
    # -I leaves out the user's packages and PYTHON* variables; the standard library's watcher
    # runs without site-packages too (-S), the others need Debian's packages from there.
    flags = ["-I", "-S"] if library == "urllib" else ["-I"]
    return [sys.executable, *flags, str(script)]


class PythonWatchTest(unittest.TestCase):
    def test_each_watcher_prints_each_change_across_restarts_and_takes_nothing(self):
        for library, code in watch_examples().items():
            with self.subTest(library):
                self.watch_with(library, code)

    def watch_with(self, library, code):
        key = fresh_key()
        with RunningServer(SERVER, example_definitions(EXAMPLE, key), metrics=True) as server:
            script = server.dir / "corvane_watch.py"
            script.write_text(substitute(code, server, key))
            watcher = spawn(python_command(library, script), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
            try:
                self.assertEqual(read_line(watcher), "[0, 0, 0]\n")
                changes = [(f"[7,{n}]".encode(), f"[7, {n}, 0]\n") for n in (1, 2, 3)]
                # States live in memory here: a restart brings the hook back to zeros.
                watch_across_restarts(self, server, key, watcher, changes,
                                      after_restart="[0, 0, 0]\n")
            finally:
                end_group(watcher)
                _, errors = watcher.communicate(timeout=30)
            self.assertEqual(errors, b"", "the watcher wrote an error")
            # It watched with the peek key: the momentary 7 is still there for the secret key.
            self.assertEqual(server.get("garage", key), (200, b"[7,3,0]\n"))


def snippet_namespace(marker):
    """The names that the one python block holding marker defines."""
    found = [b for b in code_blocks(CLIENTS) if b.language == "python" and marker in b.text]
    if len(found) != 1:
        raise AssertionError(f"clients.md: expected one python block with {marker!r}")
    namespace = {}
    exec(compile(found[0].text, found[0].where(), "exec"), namespace)
    return namespace


class LibrarySnippetsTest(unittest.TestCase):
    """The requests and aiohttp reads of clients.md: states, and failures without the key."""

    def test_requests_read_reports_failures_without_the_url(self):
        import requests
        read_switches = snippet_namespace("def read_switches(session,")["read_switches"]
        key = fresh_key()
        server = RunningServer(SERVER, example_definitions(EXAMPLE, key))
        with server, requests.Session() as session:
            self.assertEqual(server.post("garage", key, b"[3,4]"), 200)
            self.assertEqual(read_switches(session, server.base_url, "garage", key), [3, 4, 0])
            with self.assertRaisesRegex(RuntimeError, "^GET /garage answered 404$"):
                read_switches(session, server.base_url, "garage", "wrong")
            server.stop()
            with self.assertRaises(RuntimeError) as raised:
                read_switches(session, server.base_url, "garage", key)
            self.assertEqual(str(raised.exception), "GET /garage failed: ConnectionError")
            self.assertIsNone(raised.exception.__cause__)
            self.assertTrue(raised.exception.__suppress_context__)

    def test_aiohttp_read_decodes_the_plain_text_answer(self):
        import aiohttp
        read_async = snippet_namespace("async def read_switches_async(")["read_switches_async"]
        key = fresh_key()

        async def reads(base_url):
            async with aiohttp.ClientSession() as session:
                states = await read_async(session, base_url, "garage", key)
                with self.assertRaisesRegex(RuntimeError, "^GET /garage answered 404$"):
                    await read_async(session, base_url, "garage", "wrong")
                return states

        with RunningServer(SERVER, example_definitions(EXAMPLE, key)) as server:
            self.assertEqual(server.post("garage", key, b"[5,null,-2]"), 200)
            self.assertEqual(asyncio.run(reads(server.base_url)), [5, 0, -2])
            # The read took the momentary 5.
            self.assertEqual(server.get("garage", key), (200, b"[0,0,-2]\n"))


class StalenessExampleTest(unittest.TestCase):
    def test_age_is_the_time_since_the_hook_last_changed(self):
        found = [b for b in code_blocks(CLIENTS)
                 if b.language == "python" and "def read_with_age(" in b.text]
        self.assertEqual(len(found), 1, "clients.md: expected one staleness example")
        key = fresh_key()
        with RunningServer(SERVER, example_definitions(EXAMPLE, key)) as server:
            script = server.dir / "corvane_age.py"
            script.write_text(substitute(found[0].text, server, key))
            result = subprocess.run([sys.executable, "-I", "-S", str(script)],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            self.assertEqual(result.stdout, "[0, 0] fresh\n")
            found_spec = importlib.util.spec_from_file_location("corvane_age", script)
            module = importlib.util.module_from_spec(found_spec)
            found_spec.loader.exec_module(module)
            posted = time.time()
            self.assertEqual(server.post("house/porch", key, b"[4,5]"), 200)
            states, age = module.read_with_age()
            self.assertEqual(states, [4, 5])
            # Whole seconds: the change is at most a second older than the moment before it.
            self.assertLessEqual(age, time.time() - posted + 1)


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
