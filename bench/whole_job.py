#!/usr/bin/env python3
"""Whole-job benchmark: prefixed-replace against safe_copy, a minimal program that does the same
safe write-back (stream into a temporary file, fsync, copy mode and owner, rename, one folder
flush) without any searching, timed side by side in one run. Prints each case's times, the ratio,
and both programs' peak resident memory.

As root, with mkfs.xfs installed, a second table runs on an XFS image with reflink (copy-on-write
clones): the program clones the file and writes only what changes, safe_copy streams it whole;
and a hard-linked file, which the program overwrites in place, under an address-space limit.
As root, a third table runs the small files on an ext4 image with its journal (as most Linux
disks are; the disk under the current folder may be mounted otherwise), where flushing many
files at once pays most.

The class-file case renames a package in a folder of real Java class files: the JDK's own
java.base module, taken out of its runtime image with `jimage extract`, or where there is no
jimage the classes of the jars in /usr/share/java. Each class is read twice (once whole for its
structure, then for the rewrite); the check after each round: every occurrence the program does
not report as left is gone, and two rounds give back the files as they were.

    whole_job.py --program build/bench/prefixed-replace --baseline build/bench/bench/safe_copy
"""

import argparse
import os
import random
import re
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
        while piece := f.read(1 << 20):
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
    count = int.from_bytes(tail[at - 2:at], "big")
    return 1 if size - len(tail) + at + count > size else 0


def check_swapped(path, answers, marked, cut_off):
    """After a round that replaced the first answer with the second: every marked string holds
    the second, but one cut off at the end, which still holds MARKER. A wrong count fails the run."""
    search, replacement = answers.split(b"\n")[:2]
    found = count_in_file(path, search), count_in_file(path, replacement)
    expected = (cut_off if search == MARKER else 0,
                marked - cut_off + (cut_off if replacement == MARKER else 0))
    if found != expected:
        sys.exit(f"{path}: {search!r} and {replacement!r} found {found} times after the rewrite, "
                 f"expected {expected}")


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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--baseline", required=True)
    parser.add_argument("--folder", default=None, help="where to write the data (default: a new "
                        "folder under the current one, on the disk being measured)")
    parser.add_argument("--large-mib", type=int, default=256)
    parser.add_argument("--dense-mib", type=int, default=64,
                        help="size of the file where half of the strings begin with the needle")
    parser.add_argument("--small-files", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--clone-mib", type=int, default=1024,
                        help="size of the copy-on-write cases' file (0: leave them out)")
    parser.add_argument("--classes", choices=("jdk", "jars", "none"), default="jdk",
                        help="the class files of the class-file case: the JDK's java.base module "
                        "(the default; the jars' where there is no jimage), the classes of the jars "
                        "in /usr/share/java, or none")
    options = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="whole-job-", dir=options.folder or os.getcwd())
    rng = random.Random(1)
    try:
        large = os.path.join(folder, "large.dat")
        write_prefixed_data(large, options.large_mib << 20, rng, 0.01)
        # Every other string rewritten: what costs per occurrence (the search resumed after
        # each, the pieces of output) outweighs what costs per byte. A generator of its own, so
        # that the other cases' data stay as they were.
        dense = os.path.join(folder, "dense.dat")
        write_prefixed_data(dense, options.dense_mib << 20, random.Random(2), 0.5)
        # The same file for a replacement one byte longer, where every count changes and the
        # output is new bytes, not the input patched where it changed.
        dense_longer = os.path.join(folder, "dense-longer.dat")
        shutil.copyfile(dense, dense_longer)
        small_folder = os.path.join(folder, "small")
        os.mkdir(small_folder)
        small = []
        for i in range(options.small_files):
            path = os.path.join(small_folder, f"{i:05d}.dat")
            write_prefixed_data(path, 4096, rng, 0.01)
            small.append(path)

        # Each round of the found case swaps melon and lemon, so every round has as many
        # occurrences to rewrite as the first; the large files are checked after each round.
        swapped = [b"melon\nlemon\n", b"lemon\nmelon\n"]
        cases = [
            (f"{options.large_mib} MiB, needle in 1% of strings", [large], swapped, True),
            (f"{options.large_mib} MiB, 3-byte needle never found", [large], [b"QZX\nabc\n"], False),
            (f"{options.dense_mib} MiB, needle in half of the strings", [dense], swapped, True),
            (f"{options.dense_mib} MiB, half, 1 byte longer", [dense_longer],
             [b"melon\nlemons\n", b"lemons\nmelon\n"], True),
            (f"{options.small_files} files of 4 KiB, needle in 1%", small, swapped, False),
        ]
        marked = {path: (count_in_file(path, MARKER), marker_cut_off(path))
                  for path in (large, dense, dense_longer)}
        size_mib = options.large_mib
        print(f"Whole job: best of {options.rounds} rounds, seconds; ratio = prefixed-replace / "
              "safe_copy (lower is better); peak resident memory in MiB.\n")
        print(f"{'case':44} {'safe_copy':>10} {'ours':>10} {'ratio':>7} {'rss base':>9} {'rss ours':>9}")
        for name, paths, answers, checked in cases:
            base_best = ours_best = float("inf")
            base_rss = ours_rss = 0
            for round_number in range(options.rounds):
                seconds, rss = run([options.baseline], paths, b"")
                base_best, base_rss = min(base_best, seconds), max(base_rss, rss)
                seconds, rss = run([options.program], paths, answers[round_number % len(answers)])
                ours_best, ours_rss = min(ours_best, seconds), max(ours_rss, rss)
                if checked:
                    check_swapped(paths[0], answers[round_number % len(answers)], *marked[paths[0]])
            print(f"{name:44} {base_best:10.3f} {ours_best:10.3f} {ours_best / base_best:7.2f} "
                  f"{base_rss / 1024:9.1f} {ours_rss / 1024:9.1f}")
        if options.classes != "none":
            class_files_case(options, folder)
        print(f"\nInput of the large case: {size_mib} MiB; memory limit to meet: input + 16 MiB.")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if options.clone_mib > 0:
        copy_on_write(options)
    if options.small_files > 0:
        journaled(options)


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


def best_of(rounds, command, paths, answers, limit_kib=None):
    best, peak = float("inf"), 0
    for round_number in range(rounds):
        seconds, rss = run(command, paths, answers[round_number % len(answers)], limit_kib)
        best, peak = min(best, seconds), max(peak, rss)
    return best, peak


def copy_on_write(options):
    """The clone cases on an XFS image with reflink, and the in-place case under a memory limit."""
    if os.geteuid() != 0 or shutil.which("mkfs.xfs") is None:
        print("\nCopy-on-write cases skipped: they need root and mkfs.xfs to mount an XFS image.")
        return
    base = tempfile.mkdtemp(prefix="whole-job-xfs-", dir=options.folder or os.getcwd())
    image, mount_point = os.path.join(base, "xfs.img"), os.path.join(base, "xfs")
    os.mkdir(mount_point)
    with open(image, "wb") as f:
        f.truncate((3 * options.clone_mib + 512) << 20)
    subprocess.run(["mkfs.xfs", "-q", "-f", "-m", "reflink=1", image], check=True)
    subprocess.run(["mount", "-o", "loop", image, mount_point], check=True)
    try:
        path = os.path.join(mount_point, "large.dat")
        size = options.clone_mib << 20
        print(f"\nOn XFS with reflink, {options.clone_mib} MiB: best of {options.rounds}, seconds; ratio = "
              "prefixed-replace / safe_copy (which streams the whole file).\n")
        print(f"{'case':44} {'safe_copy':>10} {'ours':>10} {'ratio':>7} {'rss base':>9} {'rss ours':>9}")
        tenths = [i / 10 + 0.05 for i in range(10)]
        cases = [
            ("10 same-length replacements", tenths, [b"melon\nlemon\n", b"lemon\nmelon\n"]),
            ("no match", tenths, [b"QZX\nabc\n"]),
            ("one change of length at 89%", [0.89], [b"melon\nwatermelon\n", b"watermelon\nmelon\n"]),
        ]
        for name, marks, answers in cases:
            write_repeated_data(path, size, marks)
            os.sync()  # the data written, so that no round pays for its writeback
            base_best, base_rss = best_of(options.rounds, [options.baseline], [path], [b""])
            ours_best, ours_rss = best_of(options.rounds, [options.program], [path], answers)
            print(f"{name:44} {base_best:10.3f} {ours_best:10.3f} {ours_best / base_best:7.2f} "
                  f"{base_rss / 1024:9.1f} {ours_rss / 1024:9.1f}")
        # In place: a second hard link makes the program overwrite the file itself.
        write_repeated_data(path, size, tenths)
        os.link(path, path + ".link")
        os.sync()
        limit = 400000
        base_best, base_rss = best_of(options.rounds, [options.baseline], [path], [b""])
        ours_best, ours_rss = best_of(options.rounds, [options.program], [path],
                                      [b"melon\nwatermelon\n", b"watermelon\nmelon\n"], limit)
        name = f"hard-linked, in place, ulimit -v {limit}"
        print(f"{name:44} {base_best:10.3f} {ours_best:10.3f} {ours_best / base_best:7.2f} "
              f"{base_rss / 1024:9.1f} {ours_rss / 1024:9.1f}")
        print("\n(safe_copy replaces the hard-linked file by rename, breaking the link; the program keeps it.)")
    finally:
        subprocess.run(["umount", mount_point])
        shutil.rmtree(base, ignore_errors=True)


def journaled(options):
    """The small files on a journaled ext4 image."""
    if os.geteuid() != 0 or shutil.which("mkfs.ext4") is None:
        print("\nJournaled ext4 case skipped: it needs root and mkfs.ext4 to mount an ext4 image.")
        return
    base = tempfile.mkdtemp(prefix="whole-job-ext4-", dir=options.folder or os.getcwd())
    image, mount_point = os.path.join(base, "ext4.img"), os.path.join(base, "ext4")
    os.mkdir(mount_point)
    with open(image, "wb") as f:
        f.truncate(max(256, options.small_files * 16 // 1024 + 128) << 20)
    subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
    subprocess.run(["mount", "-o", "loop", image, mount_point], check=True)
    try:
        rng = random.Random(1)
        small = []
        for i in range(options.small_files):
            path = os.path.join(mount_point, f"{i:05d}.dat")
            write_prefixed_data(path, 4096, rng, 0.01)
            small.append(path)
        os.sync()
        print(f"\nOn a journaled ext4 image: best of {options.rounds}, seconds; ratio = prefixed-replace / "
              "safe_copy (which flushes each file before its rename).\n")
        print(f"{'case':44} {'safe_copy':>10} {'ours':>10} {'ratio':>7} {'rss base':>9} {'rss ours':>9}")
        base_best = ours_best = float("inf")
        base_rss = ours_rss = 0
        for round_number in range(options.rounds):  # taken in turns, as the disk's speed drifts
            seconds, rss = run([options.baseline], small, b"")
            base_best, base_rss = min(base_best, seconds), max(base_rss, rss)
            seconds, rss = run([options.program], small, [b"melon\nlemon\n", b"lemon\nmelon\n"][round_number % 2])
            ours_best, ours_rss = min(ours_best, seconds), max(ours_rss, rss)
        name = f"{options.small_files} files of 4 KiB, needle in 1%"
        print(f"{name:44} {base_best:10.3f} {ours_best:10.3f} {ours_best / base_best:7.2f} "
              f"{base_rss / 1024:9.1f} {ours_rss / 1024:9.1f}")
    finally:
        subprocess.run(["umount", mount_point])
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
