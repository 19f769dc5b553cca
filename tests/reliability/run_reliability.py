#!/usr/bin/env python3
"""Reliability suite for prefixed-replace: proves that no file is ever lost or half written.

Each group runs the real program many times under a fault and checks, after every run, that
each file is wholly old or wholly new, that files after a failure are untouched, that no
temporary file is left (except after SIGKILL, which no program can clean up after), and that
the exit status is 0 with every file new, or 101 with a one-line report.

    run_reliability.py --program build/release/prefixed-replace [--group NAME] [--kills N]

Groups: faults (system calls failed by strace), limits (full tmpfs, immutable and append-only
files, read-only mount), kills (SIGKILL, SIGINT and SIGTERM at random moments), races (another
process changes the file while the program is paused), names (hostile file names, planted
links). A group whose tool or privilege is missing is skipped with the reason.
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from case_support import Failure, Skip, check, string  # noqa: E402

REPORT = re.compile(rb"^Unable to [^\n]*!: [^\n]+\n$")


def temporaries(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith(".") and name.endswith(".tmp"))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, content):
    with open(path, "wb") as f:
        f.write(content)


def have(tool):
    return shutil.which(tool) is not None


def root():
    return os.geteuid() == 0


class Outcome:
    """Checks a run that may fail: exit 0 with every file new, or 101 with one report line and
    the files new up to the failing one, that one old or new, and every later one old."""

    def __init__(self, order, old, new):
        self.order, self.old, self.new = order, old, new

    def verify(self, folder, returncode, stderr, context):
        states = []
        for name in self.order:
            content = read(os.path.join(folder, name))
            if content == self.new[name]:
                states.append("new")
            elif content == self.old[name]:
                states.append("old")
            else:
                raise Failure(f"{context}: {name} is neither old nor new")
        leftovers = temporaries(folder)
        check(not leftovers, f"{context}: temporary files left: {leftovers}")
        if returncode == 0:
            check(all(s == "new" for s in states), f"{context}: status 0 but files {states}")
            return "success"
        check(returncode == 101, f"{context}: exit status {returncode}, stderr {stderr!r}")
        check(REPORT.match(stderr) is not None, f"{context}: report {stderr!r}")
        failing = states.index("old") if "old" in states else len(states) - 1
        check(all(s == "new" for s in states[:failing]), f"{context}: files before the failure {states}")
        later = states[failing + 1:]
        check(all(s == "old" for s in later), f"{context}: files after the failure {states}")
        return "failure"


# ---- Injected faults ---------------------------------------------------------------------------

TRACED = ["openat", "read", "write", "close", "newfstatat", "flistxattr", "fchown", "fchmod",
          "fsync", "rename", "unlink", "fallocate", "pwrite64", "ftruncate"]
ERRORS = {"write": ["EIO", "ENOSPC"], "fsync": ["EIO", "ENOSPC"], "fallocate": ["ENOSPC"],
          "pwrite64": ["EIO", "ENOSPC"], "openat": ["EIO", "ENOSPC", "EACCES"]}


def fault_files(folder, grow):
    """Three files: one replaced by rename, one with a second hard link (in place), one more
    replaced by rename. Returns the order, old and new contents."""
    old = {"1.bin": string("abc") * 3, "2.bin": string("abcdef") + string("abc"), "3.bin": string("abc")}
    replacement = "abcd" if grow else "x"
    new = {name: fix_counts(content, "abc", replacement) for name, content in old.items()}
    for name, content in old.items():
        write(os.path.join(folder, name), content)
    os.link(os.path.join(folder, "2.bin"), os.path.join(folder, "2link.bin"))
    return ["1.bin", "2.bin", "3.bin"], old, new, f"abc\n{replacement}\n".encode()


def fix_counts(content, search, replacement):
    out = b""
    at = 0
    while at < len(content):
        count = int.from_bytes(content[at:at + 2], "big")
        text = content[at + 2:at + 2 + count]
        if text.startswith(search.encode()):
            text = replacement.encode() + text[len(search):]
        out += string(text)
        at += 2 + count
    return out


def calls_after_start(program, folder, order, answers):
    """How many calls of each traced kind the program makes, and how many of them come before
    its first prompt (start-up of the runtime, which is not the program's to handle)."""
    trace = os.path.join(folder, "..", "trace.txt")
    subprocess.run(["strace", "-qq", "-o", trace, "-e", "trace=" + ",".join(TRACED)] + program + order,
                   cwd=folder, input=answers, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    total = {name: 0 for name in TRACED}
    before = {}
    for line in open(trace, encoding="utf-8", errors="replace"):
        match = re.match(r"(\w+)\(", line)
        if not match or match.group(1) not in total:
            continue
        if not before and line.startswith("write(1,"):
            before = dict(total)
        total[match.group(1)] += 1
    os.unlink(trace)
    return total, before


def group_faults(program, tally):
    if not have("strace"):
        raise Skip("strace is not installed")
    for grow in (True, False):
        base = tempfile.mkdtemp(prefix="reliability-faults-")
        try:
            folder = os.path.join(base, "work")
            os.mkdir(folder)
            order, old, new, answers = fault_files(folder, grow)
            total, before = calls_after_start(program, folder, order, answers)
            for syscall in TRACED:
                for error in ERRORS.get(syscall, ["EIO"]):
                    for k in range(before.get(syscall, 0) + 1, total[syscall] + 1):
                        shutil.rmtree(folder)
                        os.mkdir(folder)
                        fault_files(folder, grow)
                        process = subprocess.run(
                            ["strace", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall,
                             "-e", f"inject={syscall}:error={error}:when={k}"] + program + order,
                            cwd=folder, input=answers, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                        context = f"{'growing' if grow else 'shrinking'}, {syscall} #{k} fails with {error}"
                        result = Outcome(order, old, new).verify(folder, process.returncode, process.stderr, context)
                        check(read(os.path.join(folder, "2link.bin")) == read(os.path.join(folder, "2.bin")),
                              f"{context}: the hard links differ")
                        tally[f"faults: {result}"] = tally.get(f"faults: {result}", 0) + 1
        finally:
            shutil.rmtree(base, ignore_errors=True)


# ---- Real limits -------------------------------------------------------------------------------

def run_program(program, folder, paths, answers, **kwargs):
    return subprocess.run(program + paths, cwd=folder, input=answers, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=60, **kwargs)


def expect(process, status, pattern, context):
    check(process.returncode == status, f"{context}: status {process.returncode}, stderr {process.stderr!r}")
    check(re.search(pattern.encode(), process.stderr) is not None, f"{context}: stderr {process.stderr!r}")


def group_limits(program, tally):
    ran = False
    base = tempfile.mkdtemp(prefix="reliability-limits-")
    try:
        # A full disk, for real: a small tmpfs.
        mount_point = os.path.join(base, "small")
        os.mkdir(mount_point)
        if root() and subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount_point],
                                     stderr=subprocess.DEVNULL).returncode == 0:
            ran = True
            try:
                old = string("abc" + "z" * 500) * 600  # 301 KiB
                cases = [
                    ("atomic, growing", "a.bin", False, b"abc\nabcdefgh\n", 101, "os error 28"),
                    ("atomic, shrinking: the temporary file needs room too", "a.bin", False, b"abc\nx\n",
                     101, "os error 28"),
                    ("in place, growing", "h.bin", True, b"abc\n" + b"y" * 600 + b"\n", 101, "os error 28"),
                    ("in place, shrinking needs no room", "h.bin", True, b"abc\nx\n", 0, "^$"),
                ]
                for name, path, linked, answers, status, pattern in cases:
                    for entry in os.listdir(mount_point):
                        os.unlink(os.path.join(mount_point, entry))
                    write(os.path.join(mount_point, path), old)
                    if linked:
                        os.link(os.path.join(mount_point, path), os.path.join(mount_point, "link.bin"))
                    # Fill what is left, so that less than the file's size is free.
                    filler = os.path.join(mount_point, "filler")
                    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
                    try:
                        while True:
                            os.write(fd, b"\0" * 4096)
                    except OSError:
                        pass
                    finally:
                        os.close(fd)
                    os.truncate(filler, max(0, os.path.getsize(filler) - 250 * 1024))
                    process = run_program(program, mount_point, [path], answers)
                    expect(process, status, pattern, f"full tmpfs, {name}")
                    content = read(os.path.join(mount_point, path))
                    check(content == old if status == 101 else content != old, f"full tmpfs, {name}: content")
                    check(not temporaries(mount_point), f"full tmpfs, {name}: temporary left")
                    tally["limits: full disk"] = tally.get("limits: full disk", 0) + 1
            finally:
                subprocess.run(["umount", mount_point])
        else:
            print("  limits: full disk skipped: mounting a tmpfs needs root")

        # Immutable and append-only files (ext4 and most local file systems).
        plain = os.path.join(base, "plain")
        os.mkdir(plain)
        for flag in ("+i", "+a"):
            path = os.path.join(plain, "locked.bin")
            write(path, string("abc"))
            if not have("chattr") or subprocess.run(["chattr", flag, path], stderr=subprocess.DEVNULL).returncode != 0:
                print(f"  limits: chattr {flag} skipped: not supported here")
                os.unlink(path)
                continue
            ran = True
            try:
                process = run_program(program, plain, ["locked.bin"], b"abc\nX\n")
                expect(process, 101, r"^Unable to open file for writing!: .*\(os error 1\)", f"chattr {flag}")
                check(read(path) == string("abc") and not temporaries(plain), f"chattr {flag}: file or temporary")
                tally["limits: immutable or append-only"] = tally.get("limits: immutable or append-only", 0) + 1
            finally:
                subprocess.run(["chattr", "-" + flag[1], path])
                os.unlink(path)

        # A read-only bind mount.
        source, view = os.path.join(base, "source"), os.path.join(base, "view")
        os.mkdir(source)
        os.mkdir(view)
        write(os.path.join(source, "ro.bin"), string("abc"))
        if root() and subprocess.run(["mount", "--bind", source, view], stderr=subprocess.DEVNULL).returncode == 0:
            ran = True
            try:
                subprocess.run(["mount", "-o", "remount,bind,ro", view], check=True)
                process = run_program(program, view, ["ro.bin"], b"abc\nX\n")
                expect(process, 101, r"^Unable to open file for writing!: .*\(os error 30\)", "read-only mount")
                check(read(os.path.join(source, "ro.bin")) == string("abc"), "read-only mount: content")
                tally["limits: read-only mount"] = tally.get("limits: read-only mount", 0) + 1
            finally:
                subprocess.run(["umount", view])
        else:
            print("  limits: read-only mount skipped: bind mounts need root")
    finally:
        shutil.rmtree(base, ignore_errors=True)
    if not ran:
        raise Skip("no limit could be set up here")


# ---- Kills -------------------------------------------------------------------------------------

def prefixed_file(path, size, word):
    rng = random.Random(5)
    parts = []
    total = 0
    while total < size:
        text = (word + "_" if rng.random() < 0.05 else "") + "item_%d" % rng.randrange(10 ** 6)
        piece = string(text) + b"\0\0\0\1"
        parts.append(piece)
        total += len(piece)
    write(path, b"".join(parts))


def group_kills(program, tally, kills):
    base = tempfile.mkdtemp(prefix="reliability-kills-")
    try:
        path = os.path.join(base, "large.bin")
        prefixed_file(path, 16 << 20, "melon")
        digest = lambda: hashlib.sha256(read(path)).hexdigest()
        states = {digest(): "melon"}
        # Learn the other state, and how long a run takes.
        start = time.perf_counter()
        run_program(program, base, [path], b"melon\nfigs\n", check=True)
        duration = time.perf_counter() - start
        states[digest()] = "figs"
        check(len(states) == 2, "the run changed the file")
        rng = random.Random(9)
        for sig, runs in ((signal.SIGKILL, kills), (signal.SIGINT, 20), (signal.SIGTERM, 20)):
            name = signal.Signals(sig).name
            for _ in range(runs):
                current = states[digest()]
                other = "melon" if current == "figs" else "figs"
                process = subprocess.Popen(program + [path], cwd=base, stdin=subprocess.PIPE,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                process.stdin.write(f"{current}\n{other}\n".encode())
                process.stdin.close()
                time.sleep(rng.uniform(0, duration * 1.2))
                process.send_signal(sig)
                process.wait()
                process.stderr.close()
                state = states.get(digest())
                check(state is not None, f"{name}: the file is neither old nor new")
                left = temporaries(base)
                if sig != signal.SIGKILL:
                    check(not left, f"{name}: temporary files left: {left}")
                for leftover in left:
                    os.unlink(os.path.join(base, leftover))
                killed = process.returncode == -sig
                key = f"kills: {name} " + ("mid-run, file " + ("new" if state == other else "old")
                                           if killed else "after the run ended")
                tally[key] = tally.get(key, 0) + 1
                if left:
                    tally[f"kills: {name} left a temporary file"] = tally.get(f"kills: {name} left a temporary file", 0) + 1
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- Races -------------------------------------------------------------------------------------

def group_races(program, tally):
    if not have("strace"):
        raise Skip("strace is not installed")
    base = tempfile.mkdtemp(prefix="reliability-races-")
    try:
        old = string("abc") * 1000
        new = string("X") * 1000
        others = {
            "deleted": lambda path: os.unlink(path),
            "truncated": lambda path: os.truncate(path, 0),
            "rewritten": lambda path: write(path, string("other") * 10),
        }
        # Paused before the temporary file is flushed (atomic) or before the overwrite (in place).
        for mode, pause, linked in (("atomic", "fsync", False), ("in place", "pwrite64", True)):
            for what, change in others.items():
                for entry in os.listdir(base):
                    os.unlink(os.path.join(base, entry))
                path = os.path.join(base, "a.bin")
                write(path, old)
                if linked:
                    os.link(path, os.path.join(base, "b.bin"))
                process = subprocess.Popen(
                    ["strace", "-qq", "-o", "/dev/null", "-e", "trace=" + pause,
                     "-e", f"inject={pause}:delay_enter=400000:when=1"] + program + ["a.bin"],
                    cwd=base, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                process.stdin.write(b"abc\nX\n")
                process.stdin.close()
                time.sleep(0.2)
                change(path)
                process.wait(timeout=30)
                stderr = process.stderr.read()
                process.stderr.close()
                context = f"race, {mode}, file {what} meanwhile"
                check(process.returncode in (0, 101), f"{context}: status {process.returncode}, {stderr!r}")
                check(not temporaries(base), f"{context}: temporary left")
                if process.returncode == 0 and linked and what == "deleted":
                    # Written in place into the open file, which lives on under its other name.
                    check(not os.path.exists(path), f"{context}: the deleted name is back")
                    check(read(os.path.join(base, "b.bin")) == new, f"{context}: content of the other link")
                elif process.returncode == 0:
                    # The program's content wins, as the later writer.
                    check(read(path) == new, f"{context}: content {read(path)[:20]!r}")
                else:
                    check(REPORT.match(stderr) is not None, f"{context}: report {stderr!r}")
                tally[f"races: {mode}, exit {process.returncode}"] = tally.get(f"races: {mode}, exit {process.returncode}", 0) + 1
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- Hostile names and planted links -------------------------------------------------------------

def group_names(program, tally):
    base = tempfile.mkdtemp(prefix="reliability-names-")
    try:
        hostile = [b"title\x1b]0;owned\x07.bin", b"bad\xff\xfe.bin", b"two\nlines.bin", b"c1\xc2\x9b31m.bin",
                   b"bidi\xe2\x80\xaetxt.bin", b"del\x7f.bin"]
        for name in hostile:
            # An occurrence at offset 0 is left and reported by name; a missing one fails by name.
            write(os.path.join(base.encode(), name), b"abc" + string("abc"))
            valid = True
            try:
                name.decode("utf-8")
            except UnicodeDecodeError:
                valid = False  # refused as an argument, and shown escaped
            for paths, status in (([name], 0 if valid else 101), ([name + b".missing"], 101)):
                process = subprocess.run([p.encode() for p in program] + paths, cwd=base, input=b"abc\nX\n",
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
                check(process.returncode == status, f"{name!r}: status {process.returncode}")
                text = process.stderr
                check(text.endswith(b"\n") and text.count(b"\n") == 1, f"{name!r}: one line {text!r}")
                body = text[:-1]
                check(all(0x20 <= b != 0x7F for b in body), f"{name!r}: a raw control byte in {text!r}")
                decoded = body.decode("utf-8")  # raises on invalid bytes
                check(not any(0x80 <= ord(c) <= 0x9F or 0x202A <= ord(c) <= 0x202E for c in decoded),
                      f"{name!r}: a raw C1 or bidi control in {text!r}")
                tally["names: hostile name reported escaped"] = tally.get("names: hostile name reported escaped", 0) + 1

        if have("strace"):
            # The temporary file gets its random name only at the commit (linkat): a link
            # planted at the last run's name is not used, and a link that meets an existing name
            # takes another.
            victim = os.path.join(base, "victim")
            write(victim, b"precious")
            write(os.path.join(base, "a.bin"), string("abc"))
            trace = os.path.join(base, "..", "names-trace.txt")
            subprocess.run(["strace", "-qq", "-o", trace, "-e", "trace=linkat"] + program + ["a.bin"],
                           cwd=base, input=b"abc\nabc\n", stdout=subprocess.DEVNULL, check=True)
            links = [line for line in open(trace) if line.startswith("linkat(")]
            os.unlink(trace)
            names = [re.findall(r'"([^"]*)"', line)[-1] for line in links]
            check(len(names) == 1 and names[0].startswith(".a.bin.") and names[0].endswith(".tmp"),
                  f"temporary names seen: {names}")
            os.symlink(victim, os.path.join(base, names[0]))
            for when in ("1", "1..3"):
                # The link meets an existing name (once, three times): another is taken.
                process = subprocess.run(
                    ["strace", "-qq", "-o", "/dev/null", "-e", "trace=linkat",
                     "-e", f"inject=linkat:error=EEXIST:when={when}"] + program + ["a.bin"],
                    cwd=base, input=b"abc\nabc\n", stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                check(process.returncode == 0, f"EEXIST at link {when}: {process.returncode} {process.stderr!r}")
                check(len(temporaries(base)) == 1, f"EEXIST at link {when}: temporaries {temporaries(base)}")
                tally["names: a link that met an existing name took another"] = tally.get("names: a link that met an existing name took another", 0) + 1
            process = run_program(program, base, ["a.bin"], b"abc\nabc\n")
            check(process.returncode == 0, f"run beside a planted link: {process.stderr!r}")
            check(read(victim) == b"precious", "the planted link was followed")
            check(os.path.islink(os.path.join(base, names[0])), "the planted link was removed")
            tally["names: planted link not followed"] = tally.get("names: planted link not followed", 0) + 1
    finally:
        shutil.rmtree(base, ignore_errors=True)


GROUPS = {"faults": group_faults, "limits": group_limits, "kills": None, "races": group_races,
          "names": group_names}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--group", action="append", choices=sorted(GROUPS))
    parser.add_argument("--kills", type=int, default=200, help="SIGKILL runs (default 200)")
    options = parser.parse_args()
    program = [os.path.abspath(options.program)]
    failed = passed = skipped = 0
    for name in options.group or list(GROUPS):
        tally = {}
        start = time.perf_counter()
        try:
            if name == "kills":
                group_kills(program, tally, options.kills)
            else:
                GROUPS[name](program, tally)
            print(f"PASS {name} ({time.perf_counter() - start:.1f} s)")
            passed += 1
        except Skip as reason:
            print(f"SKIP {name}: {reason}")
            skipped += 1
        except Failure as failure:
            print(f"FAIL {name}: {failure}")
            failed += 1
        for key, count in sorted(tally.items()):
            print(f"  {key}: {count} runs")
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
