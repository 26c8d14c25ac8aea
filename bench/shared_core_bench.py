#!/usr/bin/env python3
"""What a small or busy machine costs: one core shared by the host, vmrsim and three busy
programs, every one of them pinned to it (taskset), measured side by side in one run:

  - the floor: two processes bouncing a byte through a pair of pipes (pipe_pair);
  - get_real_52 round trips from Python against `vmrsim run`, held to 0.5 of the floor;
  - a 30 KB download through loader at vmrsim's default rate (10,000 bytes a second),
    held to 3.3 s, with vmrsim and loader together at most 20 % of the core meanwhile.

    shared_core_bench.py --build DIR [--core N] [--busy 3] [--seconds S]

DIR is a build tree (build/bench after ./run-benchmarks): its sim/vmrsim, tools/loader,
bench/pipe_pair and python/ module are the ones run. Exits 1 when a goal is missed."""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

ROUND_TRIPS = """
import sys, time
from vmrkq500.cmdlib import get_real_52
seconds = float(sys.argv[1])
get_real_52(0, 1)
start = time.monotonic()
end = start + seconds
trips = 0
while time.monotonic() < end:
    for _ in range(64):
        get_real_52(0, 1)
    trips += 64
print(trips / (time.monotonic() - start))
"""

DOWNLOAD_BYTES = 30_000
DEFAULT_RATE = 10_000  # vmrsim's bytes a second, unless told otherwise


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def pinned(core, argv):
    return ["taskset", "-c", str(core)] + argv


def load_file(directory):
    """A plot of short lines, DOWNLOAD_BYTES long, as a plotter's job looks."""
    path = os.path.join(directory, "job.hpgl")
    text = "IN;SP1;"
    step = 0
    while len(text) < DOWNLOAD_BYTES - 16:
        text += f"PA{step % 9000},{(step * 7) % 9000};"
        step += 1
    text = text.ljust(DOWNLOAD_BYTES - 1, ";") + "\n"
    with open(path, "w") as job:
        job.write(text)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--core", type=int, default=max(os.sched_getaffinity(0)))
    parser.add_argument("--busy", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--python", default="/usr/bin/python3", help="the interpreter the module was built for")
    args = parser.parse_args()
    vmrsim = os.path.join(args.build, "sim", "vmrsim")
    loader = os.path.join(args.build, "tools", "loader")
    pipe_pair = os.path.join(args.build, "bench", "pipe_pair")
    module = os.path.join(args.build, "python")
    for path in (vmrsim, loader, pipe_pair):
        if not os.access(path, os.X_OK):
            sys.exit(f"shared_core_bench: no {path}: build the benchmarks first")

    busy = [subprocess.Popen(pinned(args.core, ["/bin/sh", "-c", "while :; do :; done"])) for _ in range(args.busy)]
    failed = []
    try:
        time.sleep(0.5)  # the busy programs have their share of the core
        floor = float(subprocess.run(pinned(args.core, [pipe_pair, str(args.seconds)]), check=True,
                                     capture_output=True, text=True).stdout)

        env = dict(os.environ, PYTHONPATH=module)
        trips = float(subprocess.run(
            pinned(args.core, [vmrsim, "run", "--", args.python, "-c", ROUND_TRIPS, str(args.seconds)]),
            check=True, capture_output=True, text=True, env=env).stdout)

        with tempfile.TemporaryDirectory() as directory:
            job = load_file(directory)
            cpu_before = children_cpu()
            start = time.monotonic()
            subprocess.run(pinned(args.core, [vmrsim, "run", "--", loader, "/Cdownload", job]), check=True,
                           capture_output=True)
            taken = time.monotonic() - start
            cpu = children_cpu() - cpu_before
    finally:
        for program in busy:
            program.kill()
            program.wait()

    ratio = trips / floor
    share = cpu / taken
    print(f"one core ({args.core}) shared with {args.busy} busy programs:")
    print(f"  pipe pair round trips      {floor:12,.0f} /s   (the floor)")
    print(f"  get_real_52 from Python    {trips:12,.0f} /s   {ratio:.3f} of the floor (goal: 0.5 at least)")
    print(f"  30 KB download at {DEFAULT_RATE} B/s {taken:9.2f} s    (goal: 3.3 s at most; {DOWNLOAD_BYTES / DEFAULT_RATE:.1f} s at the rate)")
    print(f"  vmrsim and loader meanwhile {share * 100:10.1f} % of the core (goal: 20 % at most)")
    if ratio < 0.5:
        failed.append("round trips")
    if taken > 3.3:
        failed.append("download time")
    if share > 0.2:
        failed.append("download CPU")
    if failed:
        print("shared_core_bench: missed: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
