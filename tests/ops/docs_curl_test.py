"""Runs the curl examples of the docs against the built server and compares what they print.

Usage: docs_curl_test.py SERVER_BINARY EXAMPLE_DEFINITIONS DOCS_DIR

Console blocks ("```console", commands after "$ ", their output below them) whose commands are
all curl run against a fresh server loaded with the example definitions; the shell polling loop
of clients.md runs too. Any other curl line against the local service in a code block fails the
test, so that no example can go stale unseen.
"""
import re
import subprocess
import sys
import unittest
from pathlib import Path

from ops_support import (DOC_BASE_URL, RESTART_SIGNALS, RunningServer, code_blocks,
                         console_commands, end_group, example_definitions, fresh_key, read_line,
                         spawn, substitute, unsubstitute, watch_across_restarts)

SERVER, EXAMPLE, DOCS = sys.argv[1:4]


def doc_files():
    return sorted(Path(DOCS).glob("*.md"))


def is_curl_console_block(block):
    commands = console_commands(block) if block.language == "console" else []
    return bool(commands) and all(c.command.startswith("curl ") for c in commands)


def is_polling_loop(block):
    return block.language == "sh" and "while :; do" in block.text and DOC_BASE_URL in block.text


def is_watch_loop(block):
    return block.language == "sh" and "Prefer: wait=" in block.text and DOC_BASE_URL in block.text


class CurlExamplesTest(unittest.TestCase):
    def test_every_local_curl_line_is_in_a_runnable_example(self):
        for doc in doc_files():
            for block in code_blocks(doc):
                if is_curl_console_block(block) or is_polling_loop(block) or is_watch_loop(block):
                    continue
                for offset, line in enumerate(block.lines, start=1):
                    if "curl" in line and DOC_BASE_URL in line:
                        self.fail(f"{doc.name}:{block.line + offset}: curl line that no test "
                                  f"runs; put it in a console block: {line}")

    def test_console_blocks_print_what_the_docs_show(self):
        blocks = [b for doc in doc_files() for b in code_blocks(doc) if is_curl_console_block(b)]
        self.assertTrue(blocks, "the docs hold no curl console block")
        for block in blocks:
            with self.subTest(block=block.where()):
                self.run_console_block(block)

    def run_console_block(self, block):
        key = fresh_key()
        with RunningServer(SERVER, example_definitions(EXAMPLE, key)) as server:
            for command in console_commands(block):
                line = substitute(command.command, server, key)
                for url in re.findall(r"https?://[^\s'\"]+", line):
                    self.assertTrue(url.startswith(server.base_url + "/") or url == server.base_url,
                                    f"{block.where()}: runnable example leaves this host: {url}")
                result = subprocess.run(["sh", "-c", line], capture_output=True, text=True,
                                        timeout=60)
                self.assertEqual(result.returncode, 0,
                                 f"{block.where()}: `{command.command}` failed: {result.stderr}")
                shown = "".join(out + "\n" for out in command.output)
                # Output that names the service, a redirect's target say, shows the docs' URL.
                printed = unsubstitute(result.stdout, server, key)
                self.assertEqual(printed, shown,
                                 f"{block.where()}: `{command.command}` printed otherwise")

    def test_polling_loop_acts_once_on_a_momentary_switch(self):
        loops = [b for doc in doc_files() for b in code_blocks(doc) if is_polling_loop(b)]
        self.assertEqual(len(loops), 1, "expected the one shell polling loop of clients.md")
        key = fresh_key()
        with RunningServer(SERVER, example_definitions(EXAMPLE, key)) as server:
            script = server.dir / "poll.sh"
            script.write_text(substitute(loops[0].text, server, key))
            loop = spawn(["sh", str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                self.assertEqual(server.post("garage", key, b"[4]"), 200)
                line = read_line(loop)
                self.assertEqual(line, "switch 0 was set to 4\n")
            finally:
                end_group(loop, whole_group=True)
                _, errors = loop.communicate(timeout=30)
            self.assertEqual(errors, b"", "the loop reported read failures")
            # The loop's read consumed the momentary value.
            self.assertEqual(server.get("garage", key), (200, b"[0,0,0]\n"))

    def test_watch_loop_is_held_and_acts_on_each_change_across_restarts(self):
        loops = [b for doc in doc_files() for b in code_blocks(doc) if is_watch_loop(b)]
        self.assertEqual(len(loops), 1, "expected the one shell watch loop of clients.md")
        key = fresh_key()
        with RunningServer(SERVER, example_definitions(EXAMPLE, key), metrics=True) as server:
            script = server.dir / "watch.sh"
            script.write_text(substitute(loops[0].text, server, key))
            # In a session of its own, so that its held curl is killed with it.
            loop = spawn(["sh", str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                changes = [(f"[{value}]".encode(), f"switch 0 was set to {value}\n")
                           for value in (4, 5, 6)]
                # After a restart switch 0 reads 0, so the loop prints nothing until the change.
                watch_across_restarts(self, server, key, loop, changes, after_restart=None)
            finally:
                end_group(loop, whole_group=True)
                _, errors = loop.communicate(timeout=30)
            # Each restart cut a held request short, which the loop reported and asked again.
            lines = errors.decode().splitlines()
            self.assertGreaterEqual(lines.count("read failed; retrying"), len(RESTART_SIGNALS))
            for line in lines:
                self.assertRegex(line, r"^(curl: \(\d+\) .*|read failed; retrying)$")
            self.assertEqual(server.get("garage", key), (200, b"[0,0,0]\n"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])
