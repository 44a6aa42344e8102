#!/usr/bin/env python3
"""Runs the seeded two-computer workload over many seeds, several at once.

Each run is one seed of the service tests' DISABLED_SweepFromEnvironment,
its settings drawn from the seed: apart or connected, no engine stopped or
one or both stopped half way, 40 or 60 steps, the small start tree or not,
the rarer kinds of change on or off ("mixed"); "long" runs 80 steps on the
small tree with the rarer kinds; "saves" is the mix with the ways programs
save and people tidy turned on too. A failed run keeps its output and the
engines' lines beside the results file, whose lines read

    pass|fail SEED APART STOPS STEPS SMALL MORE SAVES SECONDS

and the settings replay one run:

    ZR_SWEEP="SEED APART STOPS STEPS SMALL MORE SAVES" ZR_SWEEP_LOG=lines.txt \\
      build/app/service/zr_service_tests --gtest_also_run_disabled_tests \\
      --gtest_filter=ZrServiceEngineSeededTest.DISABLED_SweepFromEnvironment

Usage: scripts/seeded-sweep.py BINARY FIRST COUNT OUT_PREFIX
           [--kind mixed|long|saves] [--jobs N] [--cores LIST]
Stops early when the file OUT_PREFIX.stop appears.
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import threading
import time


def settings(seed, kind):
    draw = random.Random(seed)
    if kind == "long":
        return (seed, draw.randrange(2), draw.randrange(4), 80, 1, 1, 0)
    apart = draw.randrange(2)
    stops = draw.randrange(4)
    steps = draw.choice((40, 60))
    small = draw.randrange(2)
    more = draw.randrange(2)
    return (seed, apart, stops, steps, small, more, 1 if kind == "saves" else 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("first", type=int)
    parser.add_argument("count", type=int)
    parser.add_argument("out")
    parser.add_argument("--kind", choices=("mixed", "long", "saves"), default="mixed")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--cores", default="")
    args = parser.parse_args()

    binary = os.path.abspath(args.binary)
    seeds = list(range(args.first, args.first + args.count))
    lock = threading.Lock()
    results = open(args.out + ".txt", "a")
    stop_file = args.out + ".stop"

    def run_one(seed):
        fields = settings(seed, args.kind)
        text = " ".join(str(f) for f in fields)
        work = tempfile.mkdtemp(prefix="sweep.")
        env = dict(os.environ)
        env.update({
            "ZR_SWEEP": text,
            "ZR_SWEEP_LOG": "%s-log-%d.txt" % (args.out, seed),
            "XDG_RUNTIME_DIR": work,
            "QT_QPA_PLATFORM": "offscreen",
        })
        command = [binary, "--gtest_also_run_disabled_tests",
                   "--gtest_filter=ZrServiceEngineSeededTest.DISABLED_SweepFromEnvironment"]
        if args.cores:
            command = ["taskset", "-c", args.cores] + command
        start = time.time()
        done = subprocess.run(command, cwd=work, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        seconds = int(time.time() - start)
        passed = done.returncode == 0
        if not passed:
            with open("%s-out-%d.txt" % (args.out, seed), "wb") as out:
                out.write(done.stdout)
        subprocess.run(["rm", "-rf", work])
        with lock:
            results.write("%s %s %d\n" % ("pass" if passed else "fail", text, seconds))
            results.flush()

    def worker():
        while not os.path.exists(stop_file):
            with lock:
                if not seeds:
                    return
                seed = seeds.pop(0)
            run_one(seed)

    threads = [threading.Thread(target=worker) for _ in range(args.jobs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
