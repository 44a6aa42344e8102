#!/usr/bin/env python3
"""Kill trials of the two-way sync: nimbulark-service and two
nimbulark-headless clients of its test user on 127.0.0.1, each with its own
folder mapped to one root. A workload generator creates, edits, renames and
deletes files (and makes folders) in both folders while, at random points,
one client is killed with SIGKILL and started again on the same data folder.
At the end the generator stops, the run waits until both folders are
identical and quiet, and checks that nothing written was lost: the last
content the generator wrote to every file it did not delete is in both
folders (at its name, or in a conflict copy), and the folders hold the same
names with the same bytes. Every client and the service must then stop on
SIGTERM with status 0.

Each file belongs to the side that created it: only that side edits, renames
and deletes it, so the expected result is exact. Now and then both sides edit
one file at once (a conflict); that file is left alone afterwards and both
edits must survive, one as a conflict copy. While a client is down the
generator writes only into the other folder, unless --offline-writes is
given (finding what changed while a client was stopped is the job of
reconciliation at its start).

Everything runs below a temporary folder, removed at the end unless --keep.
Exit status 0 when every check passed, 1 otherwise.
"""

import argparse
import datetime
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# What the engine may leave in a root besides the user's files.
ENGINE_FOLDERS = {"NimbularkTemp"}
READY_LIMIT = 60.0
STOP_LIMIT = 60.0


def log(message):
    print("engine-kill-trials: " + message, flush=True)


def stamp():
    """The wall-clock time as the programs' logs write it."""
    now = datetime.datetime.now()
    return now.strftime("%m/%d/%y %H:%M:%S:") + "%06d" % now.microsecond


def wait_for_line(path, prefix, process, limit):
    """The first line of the file that starts with prefix, or None when the
    process ended or the limit passed."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with open(path, encoding="utf-8", errors="replace") as out:
                for line in out:
                    if line.startswith(prefix):
                        return line.strip()
        except FileNotFoundError:
            pass
        if process.poll() is not None:
            return None
        time.sleep(0.05)
    return None


def ready_value(line, key):
    match = re.search(r"\b" + re.escape(key) + r"=(\S+)", line)
    return match.group(1) if match else ""


def snapshot(folder):
    """Every file below folder by relative path, with its bytes; folders as
    None. The engine's own folders at the top are left out."""
    tree = {}
    for here, dirs, files in os.walk(folder):
        rel_here = os.path.relpath(here, folder)
        if rel_here == ".":
            dirs[:] = [d for d in dirs if d not in ENGINE_FOLDERS]
        for name in dirs:
            tree[os.path.normpath(os.path.join(rel_here, name))] = None
        for name in files:
            path = os.path.join(here, name)
            try:
                with open(path, "rb") as f:
                    tree[os.path.normpath(os.path.join(rel_here, name))] = f.read()
            except OSError:
                tree[os.path.normpath(os.path.join(rel_here, name))] = b"<unreadable>"
    return tree


class Client:
    def __init__(self, name, binary, workdir, service_port, ca, password_file):
        self.name = name
        self.binary = binary
        self.dir = os.path.join(workdir, name)
        self.folder = os.path.join(self.dir, "Docs")
        self.data = os.path.join(self.dir, "data")
        self.port = service_port
        self.ca = ca
        self.password_file = password_file
        self.root = ""
        self.process = None
        self.starts = 0
        os.makedirs(self.folder, exist_ok=True)

    def start(self, join_root=""):
        self.starts += 1
        out = os.path.join(self.dir, "run%d.out" % self.starts)
        err = os.path.join(self.dir, "run%d.err" % self.starts)
        folder = self.folder + ("@" + join_root if join_root else "")
        args = [self.binary, "--data", self.data, "--port", str(self.port), "--ca", self.ca,
                "--user", "test@nimbulark.test", "--password-file", self.password_file,
                "--folder", folder, "--computer", self.name]
        with open(out, "w") as o, open(err, "w") as e:
            self.process = subprocess.Popen(args, stdout=o, stderr=e)
        line = wait_for_line(out, "nimbulark-headless ready", self.process, READY_LIMIT)
        if line is None:
            with open(err, encoding="utf-8", errors="replace") as e:
                raise RuntimeError("client %s did not start: %s" % (self.name, e.read()[-2000:]))
        self.root = ready_value(line, "roots")
        return line

    def running(self):
        return self.process is not None and self.process.poll() is None

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self):
        """SIGTERM; the exit status (None when it had to be killed)."""
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else 0
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None


class Workload:
    """Random operations on the two folders, and what must be there at the
    end: the last content of every live file, and the two contents of
    every conflicting edit."""

    def __init__(self, clients, rng, max_size):
        self.clients = clients
        self.rng = rng
        self.max_size = max_size
        # Live files: relative path -> (owner index, content).
        self.files = {}
        # Contents that must survive somewhere in both folders.
        self.required = []
        self.frozen = set()
        self.folders = {0: [""], 1: [""]}
        self.counter = 0
        self.ops = {"create": 0, "edit": 0, "rename": 0, "delete": 0, "mkdir": 0, "conflict": 0}
        # What was done when, for the post-mortem of a failed run:
        # (time, what, paths touched).
        self.journal = []

    def note(self, what, *paths):
        self.journal.append((stamp(), what, paths))

    def history(self, rel):
        """The journal's lines that touch rel."""
        return ["[%s] %s" % (when, what) for when, what, paths in self.journal if rel in paths]

    def content(self, side):
        self.counter += 1
        head = ("%s-%06d-%016x\n" % ("AB"[side], self.counter, self.rng.getrandbits(64))).encode()
        size = self.rng.randint(0, self.max_size)
        return head + self.rng.randbytes(size)

    def write(self, side, rel, data):
        path = os.path.join(self.clients[side].folder, rel)
        with open(path, "wb") as f:
            f.write(data)

    def step(self, allowed_sides):
        side = self.rng.choice(allowed_sides)
        owned = [p for p, (owner, _) in self.files.items() if owner == side and p not in self.frozen]
        choice = self.rng.random()
        if choice < 0.35 or not owned:
            folder = self.rng.choice(self.folders[side])
            self.counter += 1
            rel = os.path.join(folder, "%s-%05d.txt" % ("AB"[side], self.counter))
            data = self.content(side)
            self.write(side, rel, data)
            self.files[rel] = (side, data)
            self.ops["create"] += 1
            self.note("%s: create %s" % ("AB"[side], rel), rel)
        elif choice < 0.65:
            rel = self.rng.choice(owned)
            data = self.content(side)
            self.write(side, rel, data)
            self.files[rel] = (side, data)
            self.ops["edit"] += 1
            self.note("%s: edit %s" % ("AB"[side], rel), rel)
        elif choice < 0.80:
            rel = self.rng.choice(owned)
            folder = self.rng.choice(self.folders[side])
            self.counter += 1
            target = os.path.join(folder, "%s-%05d-renamed.txt" % ("AB"[side], self.counter))
            os.rename(os.path.join(self.clients[side].folder, rel),
                      os.path.join(self.clients[side].folder, target))
            self.files[target] = self.files.pop(rel)
            self.ops["rename"] += 1
            self.note("%s: rename %s to %s" % ("AB"[side], rel, target), rel, target)
        elif choice < 0.92:
            rel = self.rng.choice(owned)
            os.remove(os.path.join(self.clients[side].folder, rel))
            del self.files[rel]
            self.ops["delete"] += 1
            self.note("%s: delete %s" % ("AB"[side], rel), rel)
        elif choice < 0.96 or len(allowed_sides) < 2:
            self.counter += 1
            rel = "%s-dir%05d" % ("AB"[side], self.counter)
            os.mkdir(os.path.join(self.clients[side].folder, rel))
            self.folders[side].append(rel)
            self.ops["mkdir"] += 1
            self.note("%s: mkdir %s" % ("AB"[side], rel), rel)
        else:
            self.conflict(side)

    def conflict(self, side):
        """Both sides edit one file of this side that the other has."""
        other = 1 - side
        candidates = [p for p, (owner, _) in self.files.items()
                      if owner == side and p not in self.frozen
                      and os.path.isfile(os.path.join(self.clients[other].folder, p))]
        if not candidates:
            return
        rel = self.rng.choice(candidates)
        mine = self.content(side)
        theirs = self.content(other)
        self.write(side, rel, mine)
        self.write(other, rel, theirs)
        self.frozen.add(rel)
        del self.files[rel]
        self.required += [("conflict " + rel, mine), ("conflict " + rel, theirs)]
        self.ops["conflict"] += 1
        self.note("both: conflicting edits of %s" % rel, rel)

    def expected(self):
        return [(rel, data) for rel, (_, data) in self.files.items()] + self.required


def stop_on_signal(number, frame):
    raise KeyboardInterrupt("signal %d" % number)


def main():
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGINT, stop_on_signal)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="the build tree holding both programs")
    parser.add_argument("--service", help="nimbulark-service (default: in the build tree)")
    parser.add_argument("--headless", help="nimbulark-headless (default: in the build tree)")
    parser.add_argument("--kills", type=int, default=20, help="how many SIGKILLs (default 20)")
    parser.add_argument("--ops-per-second", type=float, default=40.0)
    parser.add_argument("--max-size", type=int, default=64 * 1024, help="largest file content in bytes")
    parser.add_argument("--kill-gap", type=float, nargs=2, default=[0.5, 3.0],
                        help="seconds between a restart and the next kill (range)")
    parser.add_argument("--down", type=float, nargs=2, default=[0.0, 1.5],
                        help="seconds a killed client stays down (range)")
    parser.add_argument("--quiet-limit", type=float, default=180.0,
                        help="seconds the end waits for identical folders")
    parser.add_argument("--offline-writes", action="store_true",
                        help="keep writing into the folder of a client that is down")
    parser.add_argument("--min-seconds", type=float, default=0.0,
                        help="run the workload at least this long (with --kills 0: a trial without kills)")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()

    seed = args.seed if args.seed is not None else random.randrange(1 << 31)
    rng = random.Random(seed)
    service_binary = args.service or os.path.join(args.build, "app/service/nimbulark-service")
    headless_binary = args.headless or os.path.join(args.build, "app/headless/nimbulark-headless")
    for binary in (service_binary, headless_binary):
        if not os.access(binary, os.X_OK):
            log("no program at %s (build it first)" % binary)
            return 1
    workdir = tempfile.mkdtemp(prefix="engine-kill-trials.")
    log("seed %d, kills %d, folder %s" % (seed, args.kills, workdir))

    service = None
    clients = []
    failures = []
    workload = None
    try:
        service_out = os.path.join(workdir, "service.out")
        with open(service_out, "w") as o, open(os.path.join(workdir, "service.err"), "w") as e:
            service = subprocess.Popen([service_binary, "--data", os.path.join(workdir, "service"),
                                        "--port", "0"], stdout=o, stderr=e)
        ready = wait_for_line(service_out, "nimbulark-service ready", service, READY_LIMIT)
        if ready is None:
            log("the service did not start")
            return 1
        with open(service_out) as o:
            password = re.search(r"password: (\S+)", o.read()).group(1)
        password_file = os.path.join(workdir, "password")
        fd = os.open(password_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(password + "\n")
        port = int(ready_value(ready, "tls_port"))
        ca = ready_value(ready, "ca")

        clients = [Client(name, headless_binary, workdir, port, ca, password_file) for name in ("A", "B")]
        clients[0].start()
        root = clients[0].root
        clients[1].start(join_root=root)
        log("both clients ready (root %s)" % root)

        workload = Workload(clients, rng, args.max_size)
        kills = 0
        next_kill = time.monotonic() + rng.uniform(*args.kill_gap)
        down = None  # (index, restart time)
        period = 1.0 / args.ops_per_second
        busy_until = time.monotonic() + args.min_seconds
        while kills < args.kills or down is not None or time.monotonic() < busy_until:
            now = time.monotonic()
            if down is None and kills < args.kills and now >= next_kill:
                index = rng.randrange(2)
                clients[index].kill()
                workload.note("%s: killed" % clients[index].name)
                kills += 1
                down = (index, now + rng.uniform(*args.down))
            elif down is not None and now >= down[1]:
                workload.note("%s: starting" % clients[down[0]].name)
                clients[down[0]].start(join_root=root)
                workload.note("%s: ready" % clients[down[0]].name)
                down = None
                next_kill = time.monotonic() + rng.uniform(*args.kill_gap)
            sides = [0, 1] if (down is None or args.offline_writes) else [1 - down[0]]
            workload.step(sides)
            time.sleep(period)
        log("workload done: %s; %d kills" % (workload.ops, kills))

        # Quiet: both folders identical and unchanged for a while.
        deadline = time.monotonic() + args.quiet_limit
        last = None
        stable_since = None
        settled = False
        while time.monotonic() < deadline:
            a = snapshot(clients[0].folder)
            b = snapshot(clients[1].folder)
            if a == b and a == last:
                if stable_since is None:
                    stable_since = time.monotonic()
                if time.monotonic() - stable_since >= 3.0:
                    settled = True
                    break
            else:
                stable_since = None
            last = a if a == b else None
            time.sleep(0.5)
        a = snapshot(clients[0].folder)
        b = snapshot(clients[1].folder)
        if not settled:
            only_a = sorted(set(a) - set(b))
            only_b = sorted(set(b) - set(a))
            differ = sorted(p for p in set(a) & set(b) if a[p] != b[p])
            failures.append("the folders are not identical after %.0f s: only in A %s, only in B %s, differing %s"
                            % (args.quiet_limit, only_a[:10], only_b[:10], differ[:10]))
            # What the workload did to each of them, beside the kills and
            # starts, to match against the clients' logs (kept below).
            for rel in (only_a + only_b + differ)[:10]:
                log("history of %s: %s" % (rel, workload.history(rel) or ["none"]))
            log("kills and starts: %s" % ["[%s] %s" % (when, what) for when, what, paths in workload.journal
                                          if not paths])
        for name, tree in (("A", a), ("B", b)):
            contents = {}
            for rel, data in tree.items():
                if data is not None:
                    contents.setdefault(data, []).append(rel)
            lost = [rel for rel, data in workload.expected() if data not in contents]
            if lost:
                failures.append("%d written content(s) missing in %s, e.g. %s" % (len(lost), name, lost[:10]))
            misplaced = [rel for rel, (_, data) in workload.files.items()
                         if data in contents and rel not in contents[data]]
            if misplaced:
                log("note: %d file(s) in %s hold their content under another name (conflict copies), e.g. %s"
                    % (len(misplaced), name, misplaced[:5]))
        log("%d files expected, %d in A, %d in B" % (len(workload.expected()),
                                                       sum(1 for v in a.values() if v is not None),
                                                       sum(1 for v in b.values() if v is not None)))
    except (Exception, KeyboardInterrupt) as error:  # noqa: BLE001 - every failure is reported the same way
        failures.append("stopped: " + str(error) if isinstance(error, KeyboardInterrupt) else str(error))
    finally:
        for client in clients:
            status = client.stop()
            if status != 0:
                failures.append("client %s ended with %s on SIGTERM" % (client.name, status))
        if service is not None and service.poll() is None:
            service.send_signal(signal.SIGTERM)
            try:
                if service.wait(timeout=STOP_LIMIT) != 0:
                    failures.append("the service ended with %s" % service.returncode)
            except subprocess.TimeoutExpired:
                service.kill()
                failures.append("the service did not stop")
    for failure in failures:
        log("FAILED: " + failure)
    if failures or args.keep:
        if workload is not None:
            with open(os.path.join(workdir, "ops.log"), "w") as journal:
                for when, what, _ in workload.journal:
                    journal.write("[%s] %s\n" % (when, what))
        log("kept %s" % workdir)
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    if not failures:
        log("passed (seed %d)" % seed)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
