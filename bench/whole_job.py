#!/usr/bin/env python3
"""Whole-job benchmark: prefixed-replace against safe_copy, a minimal program that does the same
safe write-back (stream into a temporary file, fsync, copy mode and owner, rename) without any
searching, timed side by side in one run. Prints each case's times, the ratio, and both programs'
peak resident memory.

    whole_job.py --program build/bench/prefixed-replace --baseline build/bench/bench/safe_copy
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

MARKER = b"melon"


def write_prefixed_data(path, size, rng, marker_share):
    """Writes `size` bytes of length-prefixed identifier-like strings between small binary
    fields; `marker_share` of the strings begin with MARKER. Written in pieces, so that this
    process stays small (a child inherits its parent's peak memory figure)."""
    parts = [b"user", b"name", b"level", b"item", b"sword", b"menu", b"title", b"count", b"score",
             b"text", b"label", b"dialog", b"quest", b"map", b"tile", b"sound", b"shop", b"price"]
    written = 0
    with open(path, "wb") as f:
        while written < size:
            chunks = []
            for _ in range(4096):
                text = b"_".join(rng.choice(parts) for _ in range(rng.randint(1, 3)))
                if rng.random() < marker_share:
                    text = MARKER + b"_" + text
                chunks.append(len(text).to_bytes(2, "big") + text + bytes((0, 0, 0, rng.randrange(256))))
            piece = b"".join(chunks)[:size - written]
            f.write(piece)
            written += len(piece)


def run(command, paths, answers):
    """Runs `command` on `paths`; returns (seconds, peak resident KiB). The peak comes from
    /usr/bin/time where it is installed: a child's own figure would include this process's size
    at the fork."""
    report = None
    if os.path.exists("/usr/bin/time"):
        report = tempfile.NamedTemporaryFile(prefix="rss-", delete=False)
        report.close()
        command = ["/usr/bin/time", "-f", "%M", "-o", report.name] + command
    start = time.perf_counter()
    process = subprocess.Popen(command + paths, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    process.stdin.write(answers)
    process.stdin.close()
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    error = process.stderr.read()
    process.stderr.close()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"{command[0]} failed ({process.returncode}): {error.decode(errors='replace')}")
    if report is not None:
        with open(report.name) as f:
            peak = int(f.read().split()[-1])
        os.unlink(report.name)
        return seconds, peak
    return seconds, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--folder", default=None, help="where to write the data (default: a new "
                        "folder under the current one, on the disk being measured)")
    parser.add_argument("--large-mib", type=int, default=256)
    parser.add_argument("--small-files", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="whole-job-", dir=options.folder or os.getcwd())
    rng = random.Random(1)
    try:
        large = os.path.join(folder, "large.dat")
        write_prefixed_data(large, options.large_mib << 20, rng, 0.01)
        small_folder = os.path.join(folder, "small")
        os.mkdir(small_folder)
        small = []
        for i in range(options.small_files):
            path = os.path.join(small_folder, f"{i:05d}.dat")
            write_prefixed_data(path, 4096, rng, 0.01)
            small.append(path)

        # Each round of the found case swaps melon and lemon, so every round has as many
        # occurrences to rewrite as the first.
        cases = [
            (f"{options.large_mib} MiB, needle in 1% of strings", [large],
             [b"melon\nlemon\n", b"lemon\nmelon\n"]),
            (f"{options.large_mib} MiB, 3-byte needle never found", [large], [b"QZX\nabc\n"]),
            (f"{options.small_files} files of 4 KiB, needle in 1%", small,
             [b"melon\nlemon\n", b"lemon\nmelon\n"]),
        ]
        size_mib = options.large_mib
        print(f"Whole job: best of {options.rounds} rounds, seconds; ratio = prefixed-replace / "
              "safe_copy (lower is better); peak resident memory in MiB.\n")
        print(f"{'case':44} {'safe_copy':>10} {'ours':>10} {'ratio':>7} {'rss base':>9} {'rss ours':>9}")
        for name, paths, answers in cases:
            base_best = ours_best = float("inf")
            base_rss = ours_rss = 0
            for round_number in range(options.rounds):
                seconds, rss = run([options.baseline], paths, b"")
                base_best, base_rss = min(base_best, seconds), max(base_rss, rss)
                seconds, rss = run([options.program], paths, answers[round_number % len(answers)])
                ours_best, ours_rss = min(ours_best, seconds), max(ours_rss, rss)
            print(f"{name:44} {base_best:10.3f} {ours_best:10.3f} {ours_best / base_best:7.2f} "
                  f"{base_rss / 1024:9.1f} {ours_rss / 1024:9.1f}")
        print(f"\nInput of the large case: {size_mib} MiB; memory limit to meet: input + 16 MiB.")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
