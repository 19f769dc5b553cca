#!/usr/bin/env python3
"""Whole-job benchmark: prefixed-replace against safe_copy, a minimal program that does the same
safe write-back (stream into a temporary file, fsync, copy mode and owner, rename, one folder
flush) without any searching, timed in interleaved rounds in one run. With --previous, another
build of the program (the one before a change) runs in the same rounds.

Every input is in a stated condition when a run starts, whatever ran before it:
  written  the input was written just before the run (its pages in the cache, dirty);
  synced   the same, then flushed to disk (its pages in the cache, clean, its blocks allocated);
  left     the input is what the previous run left (another program's output, flushed), as the
           rounds of a benchmark that rewrites one file over and over find it.
Each round runs every program once, in an order that turns round by round. Each figure is given
as the min, median and max of its rounds; a ratio is taken within one round (this program's time
over safe_copy's in that round), so that the machine's drift touches both sides alike.

Places (--place NAME=FOLDER, as many as wanted; by default the folder given by --folder or the
current one) are named after their file system as /proc shows it: type, journal, discard. As
root, --journaled adds an ext4 image with its journal (a loop device on the first place's disk).

As root, with mkfs.xfs installed, the clone cases run on an XFS image with reflink, where the
program clones the file and writes only what changes while safe_copy streams it whole; each in
three states of the input beside a plain read of the same file in the same state (read_loop),
each run starting with the image flushed to the disk, so that no earlier run's writes still go out:
  cached    the file's pages in the cache;
  uncached  the file flushed, then its pages dropped (POSIX_FADV_DONTNEED): read through the
            loop device from the image's pages, which are still in the cache;
  cold      the image's pages dropped too: read from the disk.

    whole_job.py --program build/bench/prefixed-replace --baseline build/bench/bench/safe_copy
"""

import argparse
import ctypes
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MARKER = b"melon"
WINDOW = 1 << 20


# ---- Data ---------------------------------------------------------------------------------------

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


def write_repeated_data(path, size, marked_at, marker=MARKER):
    """`size` bytes of length-prefixed strings made of one block repeated (quick for large
    files), with a string that begins with `marker` at each fraction `marked_at` of the size."""
    rng = random.Random(3)
    block = b"".join(len(t).to_bytes(2, "big") + t + b"\0\0\0\1"
                     for t in (b"item_%06d" % rng.randrange(10 ** 6) for _ in range(4096)))
    marks = sorted(int(size * f) // len(block) for f in marked_at)
    with open(path, "wb") as f:
        for index in range(size // len(block)):
            while marks and marks[0] <= index:
                text = marker + b"_item_%d" % index
                f.write(len(text).to_bytes(2, "big") + text + b"\0\0\0\1")
                marks.pop(0)
            f.write(block)


def count_in_file(path, needle):
    """Occurrences of `needle` in the file at `path`, read in pieces."""
    count, carry = 0, b""
    with open(path, "rb") as f:
        while piece := f.read(WINDOW):
            data = carry + piece
            count += data.count(needle)
            carry = data[1 - len(needle):]
    return count


def marker_cut_off(path):
    """1 when the file's last string that begins with MARKER runs past the end of the file (the
    data is cut at its size), which every rewrite must leave as it is; else 0."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        f.seek(max(0, size - (1 << 17)))
        tail = f.read()
    at = tail.rfind(MARKER)
    if at < 2:
        return 0
    count = int.from_bytes(tail[at - 2:at], "big")
    return 1 if size - len(tail) + at + count > size else 0


def check_replaced(paths, answers, marked, cut_off):
    """After a run that replaced the first answer with the second, in files that held `marked`
    strings beginning with MARKER, `cut_off` of them at an end that cuts them (those stay as they
    are): every other string that began with the first answer begins with the second. A wrong
    count fails the benchmark."""
    search, replacement = answers.split(b"\n")[:2]
    rewritten = marked - cut_off
    left = cut_off if search == MARKER else 0
    found = sum(count_in_file(p, search) for p in paths), sum(count_in_file(p, replacement) for p in paths)
    # A replacement that holds the search text (melon, watermelon) counts in both.
    expected = (left + rewritten * replacement.count(search),
                rewritten + (cut_off if replacement == MARKER else 0) + left * search.count(replacement))
    if found != expected:
        sys.exit(f"{paths[0]}: {search!r} and {replacement!r} found {found} times after the rewrite, "
                 f"expected {expected}")


def copy_file(source, target):
    """Writes `target` anew with the bytes of `source`, through a read and write loop: never a
    clone (copy_file_range may make one), so that the input's blocks are its own. A new file,
    not the old one truncated: ext4 starts the write-back of a file truncated and written again
    when it is closed (auto_da_alloc), and the run would then share the disk with it."""
    buffer = bytearray(WINDOW)
    view = memoryview(buffer)
    if os.path.exists(target):
        os.unlink(target)
    with open(source, "rb", buffering=0) as f, open(target, "xb", buffering=0) as g:
        while got := f.readinto(buffer):
            g.write(view[:got])


_libc = ctypes.CDLL(None, use_errno=True)


def sync_file_system(folder):
    """Flushes the whole file system that holds `folder` (syncfs), and waits for it."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if _libc.syncfs(fd) != 0:
            os.sync()
    finally:
        os.close(fd)


def flush_file(path):
    """Flushes the file at `path` to its disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def drop_pages(path, flush=True):
    """Flushes the file at `path`, then drops its pages from the cache."""
    fd = os.open(path, os.O_RDONLY)
    try:
        if flush:
            os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def read_whole(path):
    with open(path, "rb", buffering=0) as f:
        buffer = bytearray(WINDOW)
        while f.readinto(buffer):
            pass


# ---- Places -----------------------------------------------------------------------------------

def mount_of(folder):
    """(mount point, device, type, options) of the file system that holds `folder`."""
    best = None
    real = os.path.realpath(folder)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            dash = fields.index("-")
            point = fields[4].replace("\\040", " ")
            if (real == point or real.startswith(point.rstrip("/") + "/")) and (best is None or len(point) >= len(best[0])):
                best = (point, fields[dash + 2], fields[dash + 1], fields[5] + "," + fields[dash + 3])
    return best


def describe_place(folder):
    """The file system of `folder` as this benchmark names it: its type, whether an ext4 one has a
    journal, whether it discards freed blocks, and the device."""
    point, device, kind, options = mount_of(folder)
    words = [kind]
    name = os.path.basename(device)
    if kind == "ext4":
        journaled = any(entry.startswith(name + "-") for entry in os.listdir("/proc/fs/jbd2")) \
            if os.path.isdir("/proc/fs/jbd2") else None
        words.append({True: "with a journal", False: "without a journal", None: "journal unknown"}[journaled])
    if "discard" in options.split(","):
        words.append("mounted with discard")
    if name.startswith("loop"):
        words.append("on a loop image")
    elif device.startswith("/dev/"):
        words.append(f"on {name}")
    return ", ".join(words)


def mount_image(base, kind, mib):
    """Makes and mounts an image of `mib` MiB (ext4 with its journal, or XFS with reflink) under
    `base`; returns the mount point and what unmounts it."""
    image, mount_point = os.path.join(base, f"{kind}.img"), os.path.join(base, kind)
    os.makedirs(mount_point, exist_ok=True)
    with open(image, "wb") as f:
        f.truncate(mib << 20)
    make = ["mkfs.ext4", "-q", "-F", image] if kind == "ext4" else ["mkfs.xfs", "-q", "-f", "-m", "reflink=1", image]
    subprocess.run(make, check=True)
    subprocess.run(["mount", "-o", "loop", image, mount_point], check=True)

    def unmount():
        subprocess.run(["umount", mount_point])
        os.unlink(image)
    return mount_point, image, unmount


# ---- Timing -----------------------------------------------------------------------------------

def run(command, paths, answers, limit_kib=None, errors=None):
    """Runs `command` on `paths`; returns (seconds, peak resident KiB). The peak comes from
    /usr/bin/time where it is installed: a child's own figure would include this process's size
    at the fork. `limit_kib` limits the address space (ulimit -v). What the command writes to
    standard error is appended to `errors` when given."""
    if limit_kib is not None:
        command = ["sh", "-c", f'ulimit -v {limit_kib} && exec "$@"', "sh"] + command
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
    if errors is not None:
        errors.append(error)
    if report is not None:
        with open(report.name) as f:
            peak = int(f.read().split()[-1])
        os.unlink(report.name)
        return seconds, peak
    return seconds, usage.ru_maxrss


class Contestant:
    """A program timed in the rounds: `rewrites` when it takes the two answers (safe_copy and
    read_loop take none)."""

    def __init__(self, label, command, rewrites):
        self.label, self.command, self.rewrites = label, command, rewrites


class Timings:
    def __init__(self):
        self.seconds, self.peak = [], 0

    def add(self, seconds, peak):
        self.seconds.append(seconds)
        self.peak = max(self.peak, peak)


def interleaved(contestants, rounds, prepare, answers_for, after=None, limit_kib=None):
    """Times each contestant once a round, the order turning by one each round; `prepare(c)`
    sets the input up right before each run and returns the paths, `answers_for(c, round)` gives
    what it is told, `after(c, answers)` checks a run. Returns one Timings each."""
    timings = [Timings() for _ in contestants]
    for round_number in range(rounds):
        for k in range(len(contestants)):
            index = (round_number + k) % len(contestants)
            contestant = contestants[index]
            paths = prepare(contestant)
            answers = answers_for(contestant, round_number) if contestant.rewrites else b""
            timings[index].add(*run(contestant.command, paths, answers, limit_kib if contestant.rewrites else None))
            if after is not None:
                after(contestant, answers)
    return timings


def spread(values):
    return f"{min(values):.3f} {statistics.median(values):.3f} {max(values):.3f}"


def ratio_text(values, base):
    ratios = [v / b for v, b in zip(values, base)]
    return f"{statistics.median(ratios):5.2f} ({min(ratios):.2f}-{max(ratios):.2f})"


def header(contestants):
    columns = [f"{c.label} s min med max" for c in contestants]
    ratios = [f"{c.label}/{contestants[0].label}" for c in contestants[1:]]
    return (f"{'case':38} " + " ".join(f"{c:>20}" for c in columns) + " " +
            " ".join(f"{r:>22}" for r in ratios) + "  rss MiB " + "/".join(c.label for c in contestants))


def row(name, contestants, timings):
    base = timings[0].seconds
    return (f"{name:38} " + " ".join(f"{spread(t.seconds):>20}" for t in timings) + " " +
            " ".join(f"{ratio_text(t.seconds, base):>22}" for t in timings[1:]) + "  " +
            "/".join(f"{t.peak / 1024:.1f}" for t in timings))


# ---- The cases on each place ------------------------------------------------------------------------

class Data:
    """The inputs of the cases, made once (in `folder`) and copied into each place as a case needs
    them: the large file, the dense one and the small files."""

    def __init__(self, folder, large_mib, dense_mib, small_files):
        self.folder = folder
        self.large = os.path.join(folder, f"large-{large_mib}.dat")
        self.dense = os.path.join(folder, f"dense-{dense_mib}.dat")
        self.small_folder = os.path.join(folder, f"small-{small_files}")
        self.small = [os.path.join(self.small_folder, f"{i:05d}.dat") for i in range(small_files)]
        # Each made once, so that an earlier run's data serves again (--data).
        if not os.path.exists(self.large):
            write_prefixed_data(self.large + ".part", large_mib << 20, random.Random(1), 0.01)
            os.rename(self.large + ".part", self.large)
        if not os.path.exists(self.dense):
            # Every other string rewritten: what costs per occurrence (the search resumed after
            # each, the pieces of output) outweighs what costs per byte.
            write_prefixed_data(self.dense + ".part", dense_mib << 20, random.Random(2), 0.5)
            os.rename(self.dense + ".part", self.dense)
        if small_files and not os.path.exists(os.path.join(self.small_folder, "done")):
            os.makedirs(self.small_folder, exist_ok=True)
            rng = random.Random(1)
            for path in self.small:
                write_prefixed_data(path, 4096, rng, 0.01)
            open(os.path.join(self.small_folder, "done"), "w").close()
        self.marked = {}

    def marks(self, masters):
        key = tuple(masters)
        if key not in self.marked:
            self.marked[key] = (sum(count_in_file(p, MARKER) for p in masters), sum(marker_cut_off(p) for p in masters))
        return self.marked[key]


def case_list(options, data):
    """(key, name, masters, answers a round, checked)."""
    large, dense = options.large_mib, options.dense_mib
    # A fresh copy before each run (or the previous run's output, in the "left" mode, where the
    # answers swap back and forth so that each round finds as many occurrences as the first).
    return [
        ("longer", f"{large} MiB, 1% of strings, 2 bytes longer", [data.large],
         [b"melon\npumpkin\n", b"pumpkin\nmelon\n"], True),
        ("same", f"{large} MiB, 1% of strings, same length", [data.large],
         [b"melon\nlemon\n", b"lemon\nmelon\n"], True),
        ("never", f"{large} MiB, 3-byte needle never found", [data.large], [b"QZX\nabc\n"], False),
        ("dense", f"{dense} MiB, half of the strings, same length", [data.dense],
         [b"melon\nlemon\n", b"lemon\nmelon\n"], True),
        ("dense-longer", f"{dense} MiB, half, 1 byte longer", [data.dense],
         [b"melon\nlemons\n", b"lemons\nmelon\n"], True),
        ("small", f"{len(data.small)} files of 4 KiB, needle in 1%", data.small,
         [b"melon\nlemon\n", b"lemon\nmelon\n"], True),
    ]


def place_cases(options, data, contestants, place_name, folder):
    work = tempfile.mkdtemp(prefix="whole-job-", dir=folder)
    try:
        for mode in options.modes:
            print(f"\n{place_name} ({folder}): inputs {MODE_TEXT[mode]}; {options.rounds} rounds, interleaved; "
                  f"seconds min, median, max; ratio per round: median (min-max).\n")
            print(header(contestants))
            for key, name, masters, answers, checked in case_list(options, data):
                if key not in options.cases or (key == "small" and not data.small):
                    continue
                paths = [os.path.join(work, os.path.relpath(m, data.folder)) for m in masters]
                for p in paths:
                    os.makedirs(os.path.dirname(p), exist_ok=True)
                marked, cut_off = data.marks(masters)
                state = {"answers": 0}  # "left": which answers the file is ready for

                def copy_in():
                    for master, path in zip(masters, paths):
                        copy_file(master, path)
                    if mode == "synced":
                        if len(paths) == 1:
                            drop = os.open(paths[0], os.O_RDONLY)
                            os.fsync(drop)
                            os.close(drop)
                        sync_file_system(work)

                def prepare(contestant):
                    if mode != "left":
                        copy_in()
                    return paths

                def answers_for(contestant, round_number):
                    return answers[state["answers"] % len(answers)] if mode == "left" else answers[0]

                def after(contestant, given):
                    if contestant.rewrites:
                        if checked:
                            check_replaced(paths, given, marked, cut_off)
                        state["answers"] += 1

                if mode == "left":
                    copy_in()
                    sync_file_system(work)
                timings = interleaved(contestants, options.rounds, prepare, answers_for, after)
                print(row(name, contestants, timings), flush=True)
                for p in paths:
                    os.unlink(p)
    finally:
        shutil.rmtree(work, ignore_errors=True)


MODE_TEXT = {
    "written": "written just before each run",
    "synced": "written and flushed to disk just before each run",
    "left": "as the previous run left them",
}


# ---- Clones --------------------------------------------------------------------------------------

CLONE_STATE_TEXT = {
    "cached": "the file's pages in the cache",
    "uncached": "the file flushed, its pages dropped, the image's in the cache",
    "cold": "the file's and the image's pages dropped: read from the disk",
}


def copy_on_write(options, contestants, reader):
    """The clone cases on an XFS image with reflink, in each state of the input beside a plain read,
    and the in-place case under a memory limit."""
    if os.geteuid() != 0 or shutil.which("mkfs.xfs") is None:
        print("\nCopy-on-write cases skipped: they need root and mkfs.xfs to mount an XFS image.")
        return
    base = tempfile.mkdtemp(prefix="whole-job-xfs-", dir=options.places[0][1])
    mount_point, image, unmount = mount_image(base, "xfs", 3 * options.clone_mib + 512)
    try:
        path = os.path.join(mount_point, "large.dat")
        size = options.clone_mib << 20
        # Each time as a multiple of the plain read's in the same round.
        everyone = [reader] + contestants
        tenths = [i / 10 + 0.05 for i in range(10)]
        cases = [
            ("no match", tenths, [b"QZX\nabc\n"], None),
            ("10 same-length replacements", tenths, [b"melon\nlemon\n", b"lemon\nmelon\n"], 10),
            ("one change of length at 89%", [0.89], [b"melon\nwatermelon\n", b"watermelon\nmelon\n"], 1),
        ]
        for state in options.clone_states:
            print(f"\nXFS with reflink ({describe_place(mount_point)}), {options.clone_mib} MiB, "
                  f"{CLONE_STATE_TEXT[state]}; {options.rounds} rounds, interleaved; seconds min, median, max; "
                  f"ratio per round to read_loop's time: median (min-max). safe_copy streams the whole file; read_loop "
                  f"reads it.\n")
            print(header(everyone))
            for name, marks, answers, marked in cases:
                write_repeated_data(path, size, marks)
                progress = {"answers": 0}

                def prepare(contestant):
                    # What the run before wrote reaches the disk first, or its write-back would
                    # take the disk and processors from this run.
                    sync_file_system(mount_point)
                    flush_file(image)
                    if state == "cached":
                        read_whole(path)
                    else:
                        drop_pages(path)
                        if state == "cold":
                            drop_pages(image)
                    return [path]

                def answers_for(contestant, round_number):
                    return answers[progress["answers"] % len(answers)]

                def after(contestant, given):
                    if contestant.rewrites:
                        if marked is not None:
                            check_replaced([path], given, marked, 0)
                        progress["answers"] += 1

                timings = interleaved(everyone, options.rounds, prepare, answers_for, after)
                print(row(name, everyone, timings), flush=True)
        # In place: a second hard link makes the program overwrite the file itself.
        write_repeated_data(path, size, tenths)
        os.link(path, path + ".link")
        sync_file_system(mount_point)
        limit = 400000
        print(f"\nThe same image, the file hard-linked (the program overwrites it in place, safe_copy renames "
              f"over it and breaks the link), its pages in the cache, ulimit -v {limit} for the program.\n")
        print(header(contestants))
        progress = {"answers": 0}

        def after_in_place(contestant, given):
            if contestant.rewrites:
                progress["answers"] += 1

        swapped = [b"melon\nwatermelon\n", b"watermelon\nmelon\n"]
        def linked(contestant):
            # safe_copy's rename leaves the name with one link: the second is made again.
            if os.stat(path).st_nlink == 1:
                os.unlink(path + ".link")
                os.link(path, path + ".link")
            return [path]

        timings = interleaved(contestants, options.rounds, linked,
                              lambda c, r: swapped[progress["answers"] % 2], after_in_place, limit)
        print(row("hard-linked, in place", contestants, timings))
    finally:
        unmount()
        shutil.rmtree(base, ignore_errors=True)


# ---- Main ----------------------------------------------------------------------------------------

def extract_classes(options, folder):
    """Fills `folder` with class files; returns a phrase that says which."""
    jimage = shutil.which("jimage")
    java = shutil.which("java")
    if options.classes == "jdk" and jimage and java:
        home = os.path.dirname(os.path.dirname(os.path.realpath(java)))
        image = os.path.join(home, "lib", "modules")
        if os.path.exists(image):
            subprocess.run([jimage, "extract", "--dir", folder, "--include", r"regex:/java\.base/.*", image],
                           check=True)
            return "java.base of " + os.path.basename(home)
    import zipfile
    jars = sorted(os.path.join("/usr/share/java", name) for name in os.listdir("/usr/share/java")
                  if name.endswith(".jar") and not os.path.islink(os.path.join("/usr/share/java", name)))
    for number, jar in enumerate(jars):
        with zipfile.ZipFile(jar) as archive:
            archive.extractall(os.path.join(folder, str(number)),
                               [n for n in archive.namelist() if n.endswith(".class")])
    return f"the jars in /usr/share/java ({len(jars)})"


LEFT_IN_CLASS = re.compile(rb'class file: left (\d+) occurrences? outside its strings, (\d+) in structure names')


def class_files_case(options, folder):
    """A package renamed in a folder of real class files, and back, against safe_copy."""
    classes = os.path.join(folder, "classes")
    os.mkdir(classes)
    origin = extract_classes(options, classes)
    paths = sorted(os.path.join(root, name) for root, _, names in os.walk(classes)
                   for name in names if name.endswith(".class"))
    if not paths:
        print("class files: none found, case skipped")
        return
    total = sum(os.path.getsize(path) for path in paths)

    def contents():
        result = []
        for path in paths:
            with open(path, "rb") as f:
                result.append(f.read())
        return result

    original = contents()
    # The replacement as long as the search text (every length stays) and a byte longer (every
    # length changes), each swapped back in the next round.
    for name, there, back in ((f"{len(paths)} class files, java/util/ renamed", b"java/util/", b"java/utiL/"),
                              (f"{len(paths)} class files, one byte longer", b"java/util/", b"java/utils/")):
        found = sum(content.count(there) for content in original)
        if found == 0 or any(back in content for content in original):
            sys.exit(f"class files: {there!r} found {found} times, {back!r} already there")
        base_best = ours_best = float("inf")
        base_rss = ours_rss = 0
        for round_number in range(options.rounds * 2):
            search, replacement = (there, back) if round_number % 2 == 0 else (back, there)
            seconds, rss = run([options.baseline], paths, b"")
            base_best, base_rss = min(base_best, seconds), max(base_rss, rss)
            errors = []
            seconds, rss = run([options.program], paths, search + b"\n" + replacement + b"\n", errors=errors)
            ours_best, ours_rss = min(ours_best, seconds), max(ours_rss, rss)
            left = sum(int(a) + int(b) for a, b in LEFT_IN_CLASS.findall(errors[0]))
            if b"damaged" in errors[0] or b"data file" in errors[0]:
                sys.exit(f"class files: a class not rewritten as one: {errors[0][:300]!r}")
            now = contents()
            if round_number % 2 == 0:
                counts = sum(c.count(search) for c in now), sum(c.count(replacement) for c in now)
                if counts != (left, found - left):
                    sys.exit(f"class files: after {search!r} -> {replacement!r}, found {counts}, expected "
                             f"{(left, found - left)} ({left} reported left)")
            elif now != original:
                sys.exit("class files: renamed and back, they are not as they were")
        print(f"{name:44} {base_best:10.3f} {ours_best:10.3f} {ours_best / base_best:7.2f} "
              f"{base_rss / 1024:9.1f} {ours_rss / 1024:9.1f}")
    print(f"(class files: {origin}, {total / (1 << 20):.1f} MiB, {found} occurrences of java/util/)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--baseline", required=True, help="safe_copy")
    parser.add_argument("--previous", help="another build of the program, timed in the same rounds")
    parser.add_argument("--reader", help="read_loop (default: beside the baseline)")
    parser.add_argument("--folder", default=None, help="the place measured when no --place is given (default: "
                        "the current folder)")
    parser.add_argument("--place", action="append", default=[], metavar="NAME=FOLDER",
                        help="a place to measure; NAME may be empty (the file system names it)")
    parser.add_argument("--journaled", action="store_true",
                        help="as root: an ext4 image with its journal too, on the first place's disk")
    parser.add_argument("--data", help="where the inputs are made, and kept for the next run (default: a "
                        "folder in the first place, removed at the end)")
    parser.add_argument("--modes", default="written,synced", help="written, synced, left (comma-separated)")
    parser.add_argument("--cases", default="longer,same,never,dense,dense-longer,small")
    parser.add_argument("--large-mib", type=int, default=256)
    parser.add_argument("--dense-mib", type=int, default=64,
                        help="size of the file where half of the strings begin with the needle")
    parser.add_argument("--small-files", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--clone-mib", type=int, default=1024,
                        help="size of the copy-on-write cases' file (0: leave them out)")
    parser.add_argument("--clone-states", default="cached,uncached,cold")
    parser.add_argument("--classes", choices=("jdk", "jars", "none"), default="jdk",
                        help="the class files of the class-file case: the JDK's java.base module "
                        "(the default; the jars' where there is no jimage), the classes of the jars "
                        "in /usr/share/java, or none")
    options = parser.parse_args()
    options.modes = options.modes.split(",")
    options.cases = options.cases.split(",")
    options.clone_states = options.clone_states.split(",")
    places = []
    for place in options.place or [f"={options.folder or os.getcwd()}"]:
        name, _, folder = place.rpartition("=")
        places.append((name or describe_place(folder), os.path.abspath(folder)))
    options.places = places

    contestants = [Contestant("safe_copy", [options.baseline], False)]
    if options.previous:
        contestants.append(Contestant("previous", [options.previous], True))
    contestants.append(Contestant("ours", [options.program], True))
    reader = Contestant("read_loop", [options.reader or os.path.join(os.path.dirname(options.baseline), "read_loop")],
                        False)

    kept = options.data is not None
    data_folder = options.data or tempfile.mkdtemp(prefix="whole-job-data-", dir=places[0][1])
    os.makedirs(data_folder, exist_ok=True)
    unmount = None
    try:
        if [c for c in options.cases if c]:
            data = Data(data_folder, options.large_mib, options.dense_mib,
                        options.small_files if "small" in options.cases else 0)
            if options.journaled and os.geteuid() == 0 and shutil.which("mkfs.ext4"):
                image_base = tempfile.mkdtemp(prefix="whole-job-ext4-", dir=places[0][1])
                needed = 3 * options.large_mib + 2 * options.dense_mib + options.small_files * 24 // 1024 + 256
                mount_point, _, unmount_image = mount_image(image_base, "ext4", needed)

                def unmount():
                    unmount_image()
                    shutil.rmtree(image_base, ignore_errors=True)
                places.append((describe_place(mount_point), mount_point))
            elif options.journaled:
                print("The journaled ext4 image skipped: it needs root and mkfs.ext4.")
            print("Whole job: prefixed-replace against safe_copy (and plain reads for the clones); peak resident "
                  f"memory in MiB; the large case's input is {options.large_mib} MiB, the memory limit to meet "
                  "16 MiB.")
            for name, folder in places:
                place_cases(options, data, contestants, name, folder)
        if options.classes != "none":
            print(f"\nClass files, best of {options.rounds} rounds each way, seconds; ratio = prefixed-replace / "
                  "safe_copy; peak resident memory in MiB.")
            print(f"{'case':44} {'safe_copy':>10} {'ours':>10} {'ratio':>7} {'rss base':>9} {'rss ours':>9}")
            class_files_case(options, data_folder)
    finally:
        if unmount is not None:
            unmount()
        if not kept:
            shutil.rmtree(data_folder, ignore_errors=True)
    if options.clone_mib > 0:
        copy_on_write(options, contestants, reader)


if __name__ == "__main__":
    main()
