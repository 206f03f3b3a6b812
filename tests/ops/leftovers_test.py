"""The suite's first and last test: no process that the suite started outlives it.

Usage: leftovers_test.py --start STARTED_GROUPS
       leftovers_test.py BUILD_DIR STARTED_GROUPS

The first form, run before every other test, empties the list in which the ops tests note each
process group they start (STARTED_GROUPS). The second, run after every other test, fails naming
each process still running that is a program of the build directory (the server, a test
program) or belongs to a group that an ops test started (a proxy and its workers, a browser, a
shell loop and its commands, Prometheus).
"""
import os
import sys
import time
from pathlib import Path

from ops_support import process_facts, running_pids

# A process killed just before its test ended may still be on its way out.
EXIT_GRACE_SECONDS = 5


def leftovers(build_dir, groups):
    found = {}
    for pid in running_pids():
        if pid == os.getpid():
            continue
        facts = process_facts(pid)
        if facts is None or facts[0] == "Z":
            continue
        try:
            program = Path(os.readlink(f"/proc/{pid}/exe"))
        except OSError:
            program = None
        _, session, group, command = facts
        if program and build_dir in program.parents:
            found[pid] = f"{command} (a program of {build_dir})"
        elif session in groups or group in groups:
            found[pid] = f"{command} (of the group of {session if session in groups else group})"
    return found


def main():
    if sys.argv[1] == "--start":
        Path(sys.argv[2]).write_text("")
        return 0
    build_dir = Path(sys.argv[1]).resolve()
    noted = Path(sys.argv[2])
    groups = {int(line) for line in noted.read_text().split()} if noted.exists() else set()
    deadline = time.monotonic() + EXIT_GRACE_SECONDS
    found = leftovers(build_dir, groups)
    while found and time.monotonic() < deadline:
        time.sleep(0.1)
        found = leftovers(build_dir, groups)
    for pid, what in sorted(found.items()):
        print(f"still running: pid {pid}: {what}", file=sys.stderr)
    if found:
        print(f"{len(found)} processes started by the suite outlived it", file=sys.stderr)
        return 1
    print(f"nothing left running of {len(groups)} process groups started by the ops tests "
          f"and the programs of {build_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
