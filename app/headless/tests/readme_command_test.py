#!/usr/bin/env python3
"""The README's first command, twice: scripts/run.sh with one folder starts
the test service and a headless client; run again with a second folder it
uses the running service and is a second computer of the same user joining
the first one's root (its folder given relative to where it is started). A
file saved in either folder must appear, whole, in the other; SIGTERM then
stops both runs cleanly (exit 0), the service's ready file goes with it.

Runs the programs already built (SERVICE_BIN and HEADLESS_BIN), in a home
folder of its own, with the service on a free port."""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

READY_LIMIT = 120
ARRIVAL_LIMIT = 60
STOP_LIMIT = 60


class Run:
    """One scripts/run.sh process and the lines it printed."""

    def __init__(self, script, folder, env, cwd=None):
        self.lines = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen(["bash", script, folder], env=env, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_for(self, prefix, limit):
        deadline = time.monotonic() + limit
        with self.cond:
            while True:
                for line in self.lines:
                    if line.startswith(prefix):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self.cond.wait(min(left, 0.5))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(STOP_LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            return None


def root_of(ready_line):
    """The root ids of a client's ready line."""
    for field in ready_line.split():
        if field.startswith("roots="):
            return field[len("roots="):]
    return None


def wait_for_file(path, content, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                if f.read() == content:
                    return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--headless", required=True)
    args = parser.parse_args()

    failures = []
    with tempfile.TemporaryDirectory(prefix="nimbulark-readme-") as home:
        env = dict(os.environ)
        env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
                    "XDG_CONFIG_HOME": os.path.join(home, "config"), "SERVICE_BIN": args.service,
                    "HEADLESS_BIN": args.headless, "SERVICE_PORT": "0"})
        first_folder = os.path.join(home, "first")
        second_folder = os.path.join(home, "second")
        first = Run(args.script, first_folder, env)
        second = None
        try:
            first_ready = first.wait_for("nimbulark-headless ready", READY_LIMIT)
            if first_ready is None:
                print("the first run never got ready:\n" + "\n".join(first.lines))
                return 1
            # The second names its folder as a shell user would, relative to
            # where the command is started (the home folder), not to the
            # script's source tree.
            second = Run(args.script, os.path.relpath(second_folder, home), env, cwd=home)
            ready = second.wait_for("nimbulark-headless ready", READY_LIMIT)
            if ready is None:
                print("the second run never got ready:\n" + "\n".join(second.lines))
                return 1
            if any(line.startswith("nimbulark-service ready") for line in second.lines):
                failures.append("the second run started a service of its own")
            if root_of(ready) != root_of(first_ready):
                failures.append(f"the second run did not join the first one's root: {root_of(ready)} "
                                f"against {root_of(first_ready)}")
            # A file saved in either folder arrives whole in the other.
            cases = [(first_folder, second_folder, "from-first.txt", b"written on the first computer\n"),
                     (second_folder, first_folder, "from-second.bin", os.urandom(200000))]
            for source, target, name, content in cases:
                with open(os.path.join(source, name), "wb") as f:
                    f.write(content)
                if not wait_for_file(os.path.join(target, name), content, ARRIVAL_LIMIT):
                    failures.append(f"{name} saved in {source} did not reach {target}")
        finally:
            codes = [run.stop() for run in (second, first) if run is not None]
        if any(code != 0 for code in codes):
            failures.append(f"the runs did not stop cleanly: exit statuses {codes}")
        if os.path.exists(os.path.join(home, "data", "nimbulark-service", "nimbulark-service.ready")):
            failures.append("the service's ready file outlived the service")
    for failure in failures:
        print("FAILED: " + failure)
    if not failures:
        print("both folders kept identical by two runs of the command; both stopped cleanly")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
