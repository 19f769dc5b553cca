#!/usr/bin/env python3
"""The cost of an overwrite in place: a hard-linked file (so that the program overwrites it
itself) rewritten by this build and by another (--previous, the build before a change), in
interleaved rounds in one run. Each round rewrites the file once with each program, in an order
that turns round by round, the file's pages in the cache and flushed before each run; the ratio
is taken within a round (this build's time over the previous one's). Every run is checked: the
file must hold the expected content afterwards, both names the same file, and nothing may be
left in the folder, in $TMPDIR or in the state folder.

Each program rewrites the file twice a round, there and back (the first word into the second,
then back), so that with words of two lengths each does the growing and the shrinking rewrite.

    in_place.py --program build/release/prefixed-replace --previous OLD/prefixed-replace \\
                [--mib 1024] [--rounds 5] [--folder DIR] [--words melon,lemon]
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

WORDS = ("melon", "lemon")  # the same length: every window changes, none moves


def prefixed_file(path, size, words=WORDS):
    """Length-prefixed strings, one in eight holding the first word, written a MiB at a time."""
    with open(path, "wb") as out:
        number = 0
        written = 0
        while written < size:
            chunk = bytearray()
            while len(chunk) < (1 << 20):
                text = ((words[0] + "_") if number % 8 == 0 else "") + f"item_{number}"
                data = text.encode()
                chunk += len(data).to_bytes(2, "big") + data
                number += 1
            out.write(chunk)
            written += len(chunk)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 22), b""):
            h.update(block)
    return h.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--previous", required=True)
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--folder", default=None, help="where the file is made (default: a temporary folder)")
    parser.add_argument("--words", default=",".join(WORDS),
                        help="the two words turned into each other (default melon,lemon: the same length)")
    options = parser.parse_args()
    words = tuple(options.words.split(","))
    if len(words) != 2 or not all(words):
        sys.exit("--words takes two words separated by a comma")
    base = tempfile.mkdtemp(prefix="in-place-bench-", dir=options.folder)
    try:
        home, tmp = os.path.join(base, "home"), os.path.join(base, "tmp")
        os.mkdir(home, 0o700)
        os.mkdir(tmp)
        env = dict(os.environ, HOME=home, TMPDIR=tmp)
        env.pop("XDG_STATE_HOME", None)
        path = os.path.join(base, "large.bin")
        prefixed_file(path, options.mib << 20, words)
        os.link(path, path + ".link")
        states = [digest(path)]
        state = 0
        contestants = {"this build": options.program, "previous": options.previous}
        times = {name: [] for name in contestants}
        ratios = []

        def run(program):
            nonlocal state
            os.sync()
            answers = f"{words[state]}\n{words[1 - state]}\n".encode()
            start = time.perf_counter()
            process = subprocess.run([program, path], input=answers, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env, timeout=600)
            elapsed = time.perf_counter() - start
            if process.returncode != 0:
                sys.exit(f"{program}: exit {process.returncode}: {process.stderr!r}")
            state = 1 - state
            now = digest(path)
            if len(states) == 1:
                states.append(now)
            if now != states[state] or os.stat(path).st_nlink != 2:
                sys.exit(f"{program}: the file is not what it should be")
            left = [n for n in os.listdir(base) if n not in ("home", "tmp", "large.bin", "large.bin.link")]
            left += os.listdir(tmp)
            journals = os.path.join(home, ".local", "state", "prefixed-replace", "journals")
            left += os.listdir(journals) if os.path.isdir(journals) else []
            if left:
                sys.exit(f"{program}: left {left}")
            return elapsed

        run(options.program)  # the file's pages in the cache, and its second state known
        run(options.program)
        for round_number in range(options.rounds):
            order = list(contestants) if round_number % 2 == 0 else list(reversed(contestants))
            this_round = {name: run(contestants[name]) + run(contestants[name]) for name in order}
            for name, elapsed in this_round.items():
                times[name].append(elapsed)
            ratios.append(this_round["this build"] / this_round["previous"])
        same = len(words[0]) == len(words[1])
        print(f"Overwrite in place of a hard-linked {options.mib} MiB file, every window changed, "
              f"{words[0]} <-> {words[1]} ({'the same length' if same else 'grown and shrunk'}; "
              f"{options.rounds} rounds of two runs each, {os.uname().sysname}, folder {base}):")
        for name, values in times.items():
            print(f"  {name:11} min {min(values):6.2f} s  median {statistics.median(values):6.2f} s  "
                  f"max {max(values):6.2f} s")
        print(f"  ratio this build / previous: min {min(ratios):.2f}  median {statistics.median(ratios):.2f}  "
              f"max {max(ratios):.2f}")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
