#!/usr/bin/env python3
"""The two-way sync against Syncthing, side by side on 127.0.0.1: two
Syncthing instances sharing one folder, and nimbulark-service with two
nimbulark-headless clients of its test user mapping one root each. The same
workloads go into folder A of each, and the time is taken from the start of
the workload until folder B is identical (names, sizes and bytes):

  small   N files of 4 KiB created in A (default 10,000)
  large   one file of S MiB created in A (default 1,024)
  edit    4 KiB changed in the middle of that file
  rename  a folder of N files (synced before the clock starts) renamed in A

Then resident memory with M watched files (default 100,000 in folders of
1,000, made and synced outside the clock): the RSS of the process
(Syncthing: its processes) on side A, idle, against the same process idle
over an empty folder before the workloads. With the M files synced, the
start of client A is timed: it is stopped (SIGTERM) and started again on
the same data folder, and the time runs from its spawn to its ready line
and to its first status line that says connected with no metadata sync,
upload or download under way ("status connected, uploads 0, downloads 0");
then the same for a client with an empty replica (a fresh data folder and
an empty folder of a new root); the first start of A, over an empty
service, is timed the same way. The idle RSS of the restarted client and
of the service are taken apart. Results are printed as a Markdown table
(--output FILE writes it there too). Everything runs below a temporary folder, removed at the end;
nothing listens beyond the loopback address, and Syncthing's discovery,
relays, NAT traversal, usage reports and upgrades are off.

Every folder is made, and reaches B, before files are written into it: the
engine does not yet look into a folder that is new when its watch is added,
so files written into it before that are not seen until reconciliation.

With --small-rounds K, only the small-file workload runs, K times through
each system, each time on systems started afresh in a folder of their own,
the two taking turns in which goes first (Nimbulark in the first round,
Syncthing in the second, and so on); the table gives each round's times and
ratio and, last, the medians of the times and of the rounds' ratios. Runs
on this kind of machine vary by more than a change of the code does, so the
median ratio of alternated rounds is the figure to compare.

Syncthing's folder watcher waits fsWatcherDelayS before it scans what
changed (10 s by default); the bench sets it to 1 s, its smallest value, and
says so in the table.
"""

import argparse
import hashlib
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import xml.etree.ElementTree as ElementTree

# What either system keeps in a synced folder besides the user's files.
IGNORED_NAMES = {".stfolder", ".stversions", "NimbularkTemp"}
IGNORED_PREFIXES = (".syncthing.", "~syncthing~")
READY_LIMIT = 120.0
POLL = 0.05
SMALL_SIZE = 4096
EDIT_SIZE = 4096
# Outside the clock, both systems alike: the edit is made to a file that has
# been left alone that long since it arrived (as a user edits a file made a
# while ago, not one still being written), and memory is read once a system
# has been idle that long.
EDIT_QUIET_SECONDS = 10
IDLE_QUIET_SECONDS = 10


def log(message):
    print("syncthing-bench: " + message, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ignored(name):
    return name in IGNORED_NAMES or name.startswith(IGNORED_PREFIXES)


def listing(folder):
    """Every file below folder by relative path with its size, and every
    folder with None."""
    out = {}
    for here, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if not ignored(d)]
        rel = os.path.relpath(here, folder)
        for name in dirs:
            out[os.path.normpath(os.path.join(rel, name))] = None
        for name in files:
            if ignored(name):
                continue
            try:
                out[os.path.normpath(os.path.join(rel, name))] = os.lstat(os.path.join(here, name)).st_size
            except FileNotFoundError:
                pass
    return out


def digest(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 20)
            if not block:
                return h.hexdigest()
            h.update(block)


def same_bytes(a, b, names):
    for rel, size in names.items():
        if size is None:
            continue
        try:
            if digest(os.path.join(a, rel)) != digest(os.path.join(b, rel)):
                return False
        except OSError:
            return False
    return True


def within(rel, prefixes):
    """Whether rel is one of prefixes (a set of relative paths) or lies
    below one. It looks up rel and each folder above it, so a look at a
    folder costs the same whatever the number of paths compared."""
    if prefixes is None:
        return True
    while rel and rel != ".":
        if rel in prefixes:
            return True
        rel = os.path.dirname(rel)
    return False


def path_set(only):
    return None if only is None else frozenset(os.path.normpath(p) for p in only)


def wait_identical(a, b, limit, quick=None, start=None, only=None):
    """Seconds from start (default: now) until b holds what a holds (names
    and sizes, then bytes), or None once limit seconds from start passed.
    only: the relative paths (files or folders) compared, each with what is
    below it; None compares everything. A workload compares what it
    touched, so a change an earlier one lost does not hide its time.
    quick(): an extra cheap test that must hold first."""
    start = time.monotonic() if start is None else start
    only = path_set(only)
    want = {rel: size for rel, size in listing(a).items() if within(rel, only)}
    while time.monotonic() - start < limit:
        looked = time.monotonic()
        if quick is None or quick():
            got = {rel: size for rel, size in listing(b).items() if within(rel, only)}
            if got == want:
                elapsed = time.monotonic() - start
                if same_bytes(a, b, want):
                    return elapsed
        # A look at a large folder takes a core for a while: the bench idles
        # at least as long as it looked, leaving the pinned cores mostly to
        # the systems measured.
        time.sleep(max(POLL, time.monotonic() - looked))
    return None


def missing(a, b, only=None):
    """How many entries of a (within only) b lacks or holds otherwise."""
    only = path_set(only)
    want = {rel: size for rel, size in listing(a).items() if within(rel, only)}
    got = listing(b)
    return sum(1 for rel, size in want.items() if got.get(rel, -1) != size)


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def tree_pids(pid):
    """pid and its descendants."""
    out = [pid]
    for child in os.listdir("/proc"):
        if not child.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % child) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out += tree_pids(int(child))
        except (FileNotFoundError, IndexError, ValueError):
            pass
    return out


def wait_for_line(path, prefix, process, limit):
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


def stop_process(process):
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class LineClock:
    """A child whose standard output is read as it comes: each line is kept
    with the time it arrived (also copied to a file), so a line's time is
    taken from the spawn without polling a file."""

    def __init__(self, args, out_path, err_path):
        self.lines = []
        self.changed = threading.Condition()
        self.out = open(out_path, "w")
        with open(err_path, "w") as err:
            self.spawned = time.monotonic()
            self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err, bufsize=0)
        self.pid = self.process.pid
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for raw in self.process.stdout:
            now = time.monotonic()
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.out.write("%.3f %s\n" % (now - self.spawned, line))
            self.out.flush()
            with self.changed:
                self.lines.append((now - self.spawned, line))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for(self, test, limit):
        """(seconds from the spawn, line) of the first line that passes test,
        or None once limit seconds passed or the child ended."""
        deadline = self.spawned + limit
        with self.changed:
            seen = 0
            while True:
                for at, line in self.lines[seen:]:
                    if test(line):
                        return at, line
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self.reader.is_alive()):
                    return None
                self.changed.wait(min(left, 0.5))

    def since(self, at):
        """The lines that arrived after at seconds from the spawn."""
        with self.changed:
            return [line for t, line in self.lines if t > at]

    def stop(self):
        stop_process(self.process)
        self.reader.join(timeout=10)
        self.out.close()


STATUS_PREFIX = "nimbulark-headless status "
READY_PREFIX = "nimbulark-headless ready"


def is_idle_status(line):
    """Connected, no metadata sync, no upload or download under way."""
    if not line.startswith(STATUS_PREFIX):
        return False
    text = line[len(STATUS_PREFIX):]
    return (text.startswith("connected,") and "syncing" not in text
            and re.search(r"\buploads 0\b", text) is not None and re.search(r"\bdownloads 0\b", text) is not None)


class Syncthing:
    """Two Syncthing instances on 127.0.0.1 sharing the folder "bench"."""

    name = "Syncthing"

    def __init__(self, workdir, binary):
        self.workdir = os.path.join(workdir, "syncthing")
        self.binary = binary
        self.folders = [os.path.join(self.workdir, side, "folder") for side in ("a", "b")]
        self.homes = [os.path.join(self.workdir, side, "home") for side in ("a", "b")]
        self.processes = []
        self.api_key = secrets.token_hex(16)
        self.gui_ports = []

    def start(self):
        ids = []
        listen_ports = []
        for home, folder in zip(self.homes, self.folders):
            os.makedirs(folder, exist_ok=True)
            subprocess.run([self.binary, "generate", "--home", home, "--no-default-folder", "--skip-port-probing"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ids.append(subprocess.run([self.binary, "serve", "--home", home, "--device-id"], check=True,
                                      capture_output=True, text=True).stdout.strip())
            listen_ports.append(free_port())
            self.gui_ports.append(free_port())
        for i, home in enumerate(self.homes):
            self.write_config(home, i, ids, listen_ports)
        env = dict(os.environ, STNODEFAULTFOLDER="1", STNOUPGRADE="1", STNORESTART="1")
        for i, home in enumerate(self.homes):
            out = open(os.path.join(self.workdir, "syncthing-%d.log" % i), "w")
            self.processes.append(subprocess.Popen(
                [self.binary, "serve", "--home", home, "--no-browser", "--no-restart", "--no-upgrade"],
                stdout=out, stderr=subprocess.STDOUT, env=env))
        deadline = time.monotonic() + READY_LIMIT
        while time.monotonic() < deadline:
            if all(self.connected(i) for i in range(2)):
                return
            time.sleep(0.2)
        raise RuntimeError("the Syncthing instances did not connect")

    def write_config(self, home, index, ids, listen_ports):
        path = os.path.join(home, "config.xml")
        tree = ElementTree.parse(path)
        root = tree.getroot()
        for element in root.findall("device") + root.findall("folder"):
            root.remove(element)
        gui = root.find("gui")
        gui.set("enabled", "true")
        gui.set("tls", "false")
        gui.find("address").text = "127.0.0.1:%d" % self.gui_ports[index]
        key = gui.find("apikey")
        if key is None:
            key = ElementTree.SubElement(gui, "apikey")
        key.text = self.api_key
        options = root.find("options")
        settings = {
            "listenAddress": "tcp://127.0.0.1:%d" % listen_ports[index],
            "globalAnnounceEnabled": "false", "localAnnounceEnabled": "false", "relaysEnabled": "false",
            "natEnabled": "false", "urAccepted": "-1", "autoUpgradeIntervalH": "0",
            "crashReportingEnabled": "false", "startBrowser": "false",
        }
        for tag, value in settings.items():
            for element in options.findall(tag):
                options.remove(element)
            ElementTree.SubElement(options, tag).text = value
        folder = ElementTree.SubElement(root, "folder", {
            "id": "bench", "label": "bench", "path": self.folders[index], "type": "sendreceive",
            "rescanIntervalS": "3600", "fsWatcherEnabled": "true", "fsWatcherDelayS": "1",
            "ignorePerms": "false", "autoNormalize": "true"})
        for device_id in ids:
            ElementTree.SubElement(folder, "device", {"id": device_id})
        for i, device_id in enumerate(ids):
            device = ElementTree.SubElement(root, "device", {
                "id": device_id, "name": "ab"[i], "compression": "metadata", "introducer": "false"})
            ElementTree.SubElement(device, "address").text = "tcp://127.0.0.1:%d" % listen_ports[i]
        tree.write(path)

    def api(self, index, path):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.gui_ports[index], path),
                                         headers={"X-API-Key": self.api_key})
        with urllib.request.urlopen(request, timeout=5) as answer:
            return answer.read().decode()

    def connected(self, index):
        try:
            return '"connected": true' in self.api(index, "/rest/system/connections").replace('":true', '": true')
        except OSError:
            return False

    def rss_kib(self):
        return rss_kib(tree_pids(self.processes[0].pid))

    def stop(self):
        for process in self.processes:
            stop_process(process)


class Nimbulark:
    """nimbulark-service and two nimbulark-headless clients of its test user,
    each mapping its folder to one root."""

    name = "Nimbulark"

    def __init__(self, workdir, service_binary, headless_binary):
        self.workdir = os.path.join(workdir, "nimbulark")
        self.service_binary = service_binary
        self.headless_binary = headless_binary
        self.folders = [os.path.join(self.workdir, side, "folder") for side in ("a", "b")]
        self.service = None
        self.ready = None
        self.password_file = None
        self.clients = []
        self.client_args = []
        self.starts = {}

    def start(self):
        os.makedirs(self.workdir, exist_ok=True)
        out = os.path.join(self.workdir, "service.out")
        with open(out, "w") as o, open(os.path.join(self.workdir, "service.err"), "w") as e:
            self.service = subprocess.Popen([self.service_binary, "--data", os.path.join(self.workdir, "service"),
                                             "--port", "0"], stdout=o, stderr=e)
        self.ready = wait_for_line(out, "nimbulark-service ready", self.service, READY_LIMIT)
        if self.ready is None:
            raise RuntimeError("nimbulark-service did not start")
        with open(out) as o:
            password = re.search(r"password: (\S+)", o.read()).group(1)
        self.password_file = os.path.join(self.workdir, "password")
        fd = os.open(self.password_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(password + "\n")
        root = ""
        for i, folder in enumerate(self.folders):
            side = os.path.dirname(folder)
            os.makedirs(folder, exist_ok=True)
            self.client_args.append(self.headless_args(side, folder + ("@" + root if root else ""), "ab"[i]))
            self.clients.append(self.spawn(self.client_args[-1], side, "client"))
            line = self.clients[-1].wait_for(lambda text: text.startswith(READY_PREFIX), READY_LIMIT)
            if line is None:
                raise RuntimeError("nimbulark-headless %s did not start" % "ab"[i])
            root = ready_value(line[1], "roots")
        # The first start of A, over an empty service and an empty replica.
        self.starts["first"] = self.start_times(self.clients[0], READY_LIMIT)

    def headless_args(self, side, folder, computer):
        return [self.headless_binary, "--data", os.path.join(side, "data"), "--port",
                ready_value(self.ready, "tls_port"), "--ca", ready_value(self.ready, "ca"), "--user",
                "test@nimbulark.test", "--password-file", self.password_file, "--folder", folder,
                "--computer", computer]

    def spawn(self, args, side, stem):
        return LineClock(args, os.path.join(side, stem + ".out"), os.path.join(side, stem + ".err"))

    def start_times(self, client, limit):
        """Seconds from the spawn to the ready line and to the first idle
        status line, and the status lines seen until then."""
        ready = client.wait_for(lambda text: text.startswith(READY_PREFIX), limit)
        idle = client.wait_for(is_idle_status, limit)
        return {
            "ready": ready[0] if ready else None,
            "idle": idle[0] if idle else None,
            "statuses": [line[len(STATUS_PREFIX):] for at, line in client.lines
                         if line.startswith(STATUS_PREFIX) and (idle is None or at <= idle[0])],
        }

    def restart_times(self, limit):
        """Client A stopped and started again on its data folder, then a
        client with an empty replica over an empty folder of a new root (a
        third computer, stopped after)."""
        results = {}
        side = os.path.dirname(self.folders[0])
        began = time.monotonic()
        self.clients[0].stop()
        results["stop"] = time.monotonic() - began
        self.clients[0] = self.spawn(self.client_args[0], side, "client-restart")
        results["records"] = self.start_times(self.clients[0], limit)
        # What the status lines say in the seconds after the first idle one
        # (a later sync would show there).
        time.sleep(IDLE_QUIET_SECONDS)
        idle = results["records"]["idle"]
        results["records"]["after"] = [line[len(STATUS_PREFIX):] for line in self.clients[0].since(idle or 0)
                                       if line.startswith(STATUS_PREFIX)]
        results["rss"] = self.rss_kib()
        results["service_rss"] = self.service_rss_kib()

        fresh_side = os.path.join(self.workdir, "c")
        fresh_folder = os.path.join(fresh_side, "folder")
        os.makedirs(fresh_folder)
        fresh = self.spawn(self.headless_args(fresh_side, fresh_folder, "c"), fresh_side, "client")
        try:
            results["empty"] = self.start_times(fresh, limit)
        finally:
            fresh.stop()
        return results

    def rss_kib(self):
        return rss_kib([self.clients[0].pid])

    def service_rss_kib(self):
        return rss_kib([self.service.pid])

    def stop(self):
        for client in self.clients:
            client.stop()
        stop_process(self.service)


def write_file(path, size, seed):
    block = hashlib.sha256(seed.encode()).digest() * (1 << 15)  # 1 MiB
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def write_small_files(folder, count, tag):
    """Their names."""
    names = []
    for i in range(count):
        names.append("%s-%05d.bin" % (tag, i))
        with open(os.path.join(folder, names[-1]), "wb") as f:
            f.write(os.urandom(SMALL_SIZE))
    return names


def settle(system, limit, only=None):
    """Waits until B is identical to A (within only; outside any clock);
    false after limit."""
    return wait_identical(system.folders[0], system.folders[1], limit, only=only) is not None


def time_small_files(system, args):
    """Writes the small files into A; the time until B holds them (None
    after the limit) and their names."""
    a, b = system.folders
    log("%s: %d files of 4 KiB" % (system.name, args.files))
    start = time.monotonic()
    names = write_small_files(a, args.files, "s")
    return wait_identical(a, b, args.limit, start=start, only=names), names


def run_workloads(system, args):
    a, b = system.folders
    results = {}
    log("%s: idle over an empty folder" % system.name)
    time.sleep(IDLE_QUIET_SECONDS)
    results["rss_empty"] = system.rss_kib()

    results["small"], names = time_small_files(system, args)
    if results["small"] is None:
        results["small_missing"] = missing(a, b, names)

    big = os.path.join(a, "large.bin")
    log("%s: one file of %d MiB" % (system.name, args.large_mib))
    start = time.monotonic()
    write_file(big, args.large_mib << 20, "large")
    results["large"] = wait_identical(a, b, args.limit, start=start, only=["large.bin"])

    log("%s: 4 KiB changed in the middle" % system.name)
    middle = (args.large_mib << 20) // 2
    patch = os.urandom(EDIT_SIZE)
    b_big = os.path.join(b, "large.bin")

    def middle_arrived():
        try:
            with open(b_big, "rb") as f:
                f.seek(middle)
                return f.read(EDIT_SIZE) == patch
        except OSError:
            return False

    time.sleep(EDIT_QUIET_SECONDS)
    start = time.monotonic()
    with open(big, "r+b") as f:
        f.seek(middle)
        f.write(patch)
    results["edit"] = wait_identical(a, b, args.limit, quick=middle_arrived, start=start, only=["large.bin"])

    log("%s: a folder of %d files renamed" % (system.name, args.files))
    # The folder reaches B before its files are written (outside the clock).
    os.mkdir(os.path.join(a, "tree"))
    if settle(system, args.limit, ["tree"]):
        write_small_files(os.path.join(a, "tree"), args.files, "r")
    # What reached B is renamed: the time is that of the rename alone.
    if not settle(system, args.limit, ["tree"]):
        log("%s: %d of the folder's files did not reach B" % (system.name, missing(a, b, ["tree"])))
    start = time.monotonic()
    os.rename(os.path.join(a, "tree"), os.path.join(a, "tree-renamed"))
    b_old = os.path.join(b, "tree")
    results["rename"] = wait_identical(a, b, args.limit, start=start, only=["tree-renamed"],
                                       quick=lambda: not os.path.exists(b_old))
    if results["rename"] is None:
        results["rename_missing"] = missing(a, b, ["tree-renamed"])

    # Memory with what the workloads left watched.
    time.sleep(IDLE_QUIET_SECONDS)
    results["rss_end"] = system.rss_kib()
    results["watched_end"] = sum(1 for size in listing(a).values() if size is not None)

    if args.memory_files > 0:
        log("%s: %d watched files" % (system.name, args.memory_files))
        per_folder = 1000
        folders = [os.path.join(a, "watched", "%04d" % i) for i in range((args.memory_files + per_folder - 1) // per_folder)]
        # One level at a time, each reaching B before the next is made in it.
        os.mkdir(os.path.join(a, "watched"))
        settled = settle(system, args.limit, ["watched"])
        for folder in folders:
            os.mkdir(folder)
        settled = settled and settle(system, args.limit, ["watched"])
        for i, folder in enumerate(folders):
            write_small_files(folder, min(per_folder, args.memory_files - i * per_folder), "w")
        settled = settled and settle(system, args.memory_limit, ["watched"])
        time.sleep(IDLE_QUIET_SECONDS)
        results["rss_watched"] = system.rss_kib()
        results["watched_settled"] = settled
        results["watched_files"] = sum(1 for size in listing(a).values() if size is not None)
        if isinstance(system, Nimbulark):
            results["service_rss_watched"] = system.service_rss_kib()
            if args.start_times:
                log("%s: client A started again with %d files synced" % (system.name, args.memory_files))
                results["restart"] = system.restart_times(args.limit)
                results["rss_restarted"] = results["restart"]["rss"]
                results["service_rss_restarted"] = results["restart"]["service_rss"]
    if isinstance(system, Nimbulark):
        results["first_start"] = system.starts.get("first")
    return results


def run_small_round(system, args):
    """The small-file workload alone, on a system just started; its time,
    or None when B was not identical within the limit."""
    log("%s: idle over an empty folder" % system.name)
    time.sleep(IDLE_QUIET_SECONDS)
    return time_small_files(system, args)[0]


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2.0


def rounds_table(times, args):
    """times: one {system name: seconds or None} per round."""
    names = ["Nimbulark", "Syncthing"]
    lines = ["| %d files of 4 KiB created in A, round | Nimbulark | Syncthing | ratio |" % args.files,
             "| --- | --- | --- | --- |"]
    ratios = []
    for number, row in enumerate(times, 1):
        mine, other = row.get(names[0]), row.get(names[1])
        if mine is not None and other:
            ratios.append(mine / other)
        cells = [("%.2f s" % row[name]) if row.get(name) is not None else
                 ("not run" if name not in row else "did not finish") for name in names]
        lines.append("| %d | %s | %s | %s |" % (number, cells[0], cells[1], ratio_text(mine, other)))
    medians = []
    for name in names:
        done = [row[name] for row in times if row.get(name) is not None]
        medians.append("%.2f s" % median(done) if done else "-")
    lines.append("| median | %s | %s | %s |" % (medians[0], medians[1], "%.2f" % median(ratios) if ratios else "-"))
    lines.append("")
    lines.append("Syncthing %s with fsWatcherDelayS=1; both on 127.0.0.1, folders on the same disk; "
                 "the two take turns going first." % args.syncthing_version)
    return "\n".join(lines)


def run_rounds(args, workdir):
    """--small-rounds: the small-file workload alone, round after round."""
    times = []
    status = 0
    for number in range(args.small_rounds):
        row = {}
        systems = make_systems(os.path.join(workdir, "round-%d" % (number + 1)), args)
        if number % 2:
            systems.reverse()
        for system in systems:
            if args.only and system.name != args.only:
                continue
            log("round %d: %s" % (number + 1, system.name))
            try:
                system.start()
                row[system.name] = run_small_round(system, args)
            except Exception as error:  # noqa: BLE001 - reported, the rounds go on
                log("%s failed: %s" % (system.name, error))
                row[system.name] = None
                status = 1
            finally:
                system.stop()
            if not args.keep:
                shutil.rmtree(system.workdir, ignore_errors=True)
        log("round %d: %s" % (number + 1, row))
        times.append(row)
    return rounds_table(times, args), status


def print_table(text, args):
    print(text)
    if args.output:
        with open(args.output, "w") as f:
            f.write(text + "\n")


def make_systems(workdir, args):
    return [
        Nimbulark(workdir, os.path.join(args.build, "app/service/nimbulark-service"),
                  os.path.join(args.build, "app/headless/nimbulark-headless")),
        Syncthing(workdir, args.syncthing),
    ]


def seconds(side, key):
    if not side:
        return "not run"
    value = side.get(key)
    if value is None:
        lost = side.get(key + "_missing")
        return "did not finish" + (" (%d never arrived)" % lost if lost else "")
    return "%.2f s" % value


def ratio_text(mine, other):
    if mine is None or not other:
        return "-"
    ratio = mine / other
    return "%.2f" % ratio if ratio >= 0.1 else "%.4f" % ratio


def table(results, args):
    ours = results.get("Nimbulark", {})
    theirs = results.get("Syncthing", {})
    rows = [
        ("%d files of 4 KiB created in A" % args.files, "small"),
        ("one %d MiB file created in A" % args.large_mib, "large"),
        ("4 KiB changed in the middle of it", "edit"),
        ("a folder of %d files renamed in A" % args.files, "rename"),
    ]
    lines = ["| workload (time until folder B is identical) | Nimbulark | Syncthing | ratio |",
             "| --- | --- | --- | --- |"]
    for label, key in rows:
        mine, other = ours.get(key), theirs.get(key)
        ratio = ratio_text(mine, other)
        lines.append("| %s | %s | %s | %s |" % (label, seconds(ours, key), seconds(theirs, key), ratio))
    def per_100k(side):
        if "rss_end" not in side or not side.get("watched_end"):
            return None
        return side["rss_empty"] + (side["rss_end"] - side["rss_empty"]) * 100000.0 / side["watched_end"]

    def end_memory(side):
        if "rss_end" not in side:
            return "-"
        return "%.0f MiB with %d files (empty folder: %.0f MiB; %.0f MiB at 100,000 by line)" % (
            side["rss_end"] / 1024, side["watched_end"], side["rss_empty"] / 1024, per_100k(side) / 1024)

    mine, other = per_100k(ours), per_100k(theirs)
    ratio = ratio_text(mine, other)
    lines.append("| resident memory of side A after the workloads | %s | %s | %s |"
                 % (end_memory(ours), end_memory(theirs), ratio))
    if args.memory_files > 0:
        def memory(side):
            if "rss_watched" not in side:
                return "-"
            note = "" if side.get("watched_settled") else " (not synced in time)"
            return "%.0f MiB (empty folder: %.0f MiB)%s" % (side["rss_watched"] / 1024, side["rss_empty"] / 1024, note)
        mine, other = ours.get("rss_watched"), theirs.get("rss_watched")
        ratio = "%.2f" % (mine / other) if mine and other else "-"
        watched = ours.get("watched_files") or theirs.get("watched_files") or args.memory_files
        lines.append("| resident memory of side A with %d watched files (%d of the memory pass) | %s | %s | %s |"
                     % (watched, args.memory_files, memory(ours), memory(theirs), ratio))
        if "service_rss_watched" in ours:
            lines.append("| the same, nimbulark-service (holds the records of both sides) | %.0f MiB | - | - |"
                         % (ours["service_rss_watched"] / 1024))
        if "rss_restarted" in ours:
            mine = ours["rss_restarted"]
            ratio = "%.2f" % (mine / other) if mine and other else "-"
            lines.append("| the same, client A idle after its start again (service: %.0f MiB) | %.0f MiB | %s | %s |"
                         % (ours["service_rss_restarted"] / 1024, mine / 1024, memory(theirs), ratio))
    starts = start_rows(ours, args)
    if starts:
        lines.append("")
        lines.append("| start of client A (from its spawn) | to its ready line | to its first idle status line |"
                     " status lines until then | goal |")
        lines.append("| --- | --- | --- | --- | --- |")
        lines += starts
    lines.append("")
    lines.append("Syncthing %s with fsWatcherDelayS=1; both on 127.0.0.1, folders on the same disk." %
                 args.syncthing_version)
    return "\n".join(lines)


def start_rows(ours, args):
    def at(value):
        return "%.2f s" % value if value is not None else "none within %.0f s" % args.limit

    def row(label, times, goal):
        statuses = "; ".join(times["statuses"]) or "-"
        after = times.get("after")
        if after:
            statuses += " (after it: %s)" % "; ".join(after)
        return "| %s | %s | %s | %s | %s |" % (label, at(times["ready"]), at(times["idle"]), statuses, goal)

    rows = []
    if ours.get("first_start"):
        rows.append(row("first start, empty service and replica", ours["first_start"], "-"))
    restart = ours.get("restart")
    if restart:
        records = ours.get("watched_files", args.memory_files)
        rows.append(row("empty replica (fresh data folder, new empty folder) with %d files' records on the service"
                        % records, restart["empty"], "<= 1 s"))
        rows.append(row("its own replica with %d files' records (stopped by SIGTERM in %.2f s)"
                        % (records, restart["stop"]), restart["records"], "<= 3 s"))
    return rows


def stop_on_signal(number, frame):
    raise KeyboardInterrupt("signal %d" % number)


def main():
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGINT, stop_on_signal)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--syncthing", default=shutil.which("syncthing") or "syncthing")
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--large-mib", type=int, default=1024)
    parser.add_argument("--memory-files", type=int, default=100000)
    parser.add_argument("--limit", type=float, default=900.0, help="seconds a timed workload may take")
    parser.add_argument("--memory-limit", type=float, default=3600.0,
                        help="seconds the watched files may take to sync")
    parser.add_argument("--no-start-times", dest="start_times", action="store_false",
                        help="skip timing client A's start again after the memory pass")
    parser.add_argument("--only", choices=["Nimbulark", "Syncthing"], help="run one system only")
    parser.add_argument("--output", help="also write the table to this file")
    parser.add_argument("--small-rounds", type=int, default=0, metavar="K",
                        help="only the small-file workload, K alternated rounds through each system")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    args.syncthing_version = subprocess.run([args.syncthing, "--version"], capture_output=True,
                                            text=True).stdout.split(" ")[1] if shutil.which(args.syncthing) else "?"

    workdir = tempfile.mkdtemp(prefix="syncthing-bench.")
    log("folder %s" % workdir)
    if args.small_rounds > 0:
        try:
            text, status = run_rounds(args, workdir)
        finally:
            if not args.keep:
                shutil.rmtree(workdir, ignore_errors=True)
        print_table(text, args)
        return status
    results = {}
    systems = make_systems(workdir, args)
    status = 0
    for system in systems:
        if args.only and system.name != args.only:
            continue
        try:
            system.start()
            results[system.name] = run_workloads(system, args)
            log("%s: %s" % (system.name, results[system.name]))
        except Exception as error:  # noqa: BLE001 - reported, the other system still runs
            log("%s failed: %s" % (system.name, error))
            status = 1
        except KeyboardInterrupt:
            system.stop()
            shutil.rmtree(workdir, ignore_errors=True)
            raise
        finally:
            system.stop()
        # Each system's folders go before the next starts (disk room).
        if not args.keep:
            shutil.rmtree(system.workdir, ignore_errors=True)
    print_table(table(results, args), args)
    if not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
