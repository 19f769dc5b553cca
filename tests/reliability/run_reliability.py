#!/usr/bin/env python3
"""Reliability suite for prefixed-replace: proves that no file is ever lost or half written.

Each group runs the real program many times under a fault and checks, after every run, that
each file is wholly old or wholly new, that files after a failure are untouched, that no
temporary file is left (after SIGKILL, which no program can clean up after, only rarely: the
temporary file is unnamed until the commit), and that the exit status is 0 with every file new,
or 101 with a one-line report.

    run_reliability.py --program build/release/prefixed-replace [--group NAME] [--kills N]

Groups: faults (system calls failed by strace, with unnamed temporary files and with the named
ones used where the file system refuses unnamed files), limits (full tmpfs, immutable and
append-only files, read-only mount), kills (SIGKILL storms over one large file, over a run of many
small files and with named temporary files; SIGINT and SIGTERM at random moments), signals (every
catchable termination signal, and SIGXCPU from a CPU time limit, while a named temporary file
exists), races (another process changes the file while the program is paused), names (hostile
and long file names, planted links). A group whose tool or privilege is missing is skipped with
the reason.
"""

import argparse
import atexit
import concurrent.futures
import hashlib
import os
import platform
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unicodedata

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from case_support import (Failure, Skip, check, is_emulated, program_command, run_groups,  # noqa: E402
                          skip_under_emulator, string)

REPORT = re.compile(rb"^Unable to [^\n]*!: [^\n]+\n$")
CHANGED = b"another program changed the file since it was read"
TAKEN = b"another file has taken the name since the file was read"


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


def count(tally, key, runs=1):
    tally[key] = tally.get(key, 0) + runs


class Outcome:
    """Checks a run that may fail: exit 0 with every file new, or 101 with one report line and
    the files new up to the failing one, that one old or new, and every later one old."""

    def __init__(self, order, old, new):
        self.order, self.old, self.new = order, old, new

    def verify(self, folder, returncode, stderr, context, leftovers_allowed=False):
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
        check(leftovers_allowed or not leftovers, f"{context}: temporary files left: {leftovers}")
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


# ---- Tracing ---------------------------------------------------------------------------------

def strace(syscalls, injects=(), output="/dev/null", detach=False, hex_strings=False):
    """An strace command line to put in front of the program. `detach` (-D) keeps the program
    the direct child, so that a signal sent to the child reaches the program itself."""
    command = ["strace", "-qq", "-o", output]
    if detach:
        command.append("-D")
    if hex_strings:
        command.append("-xx")
    command += ["-e", "trace=" + ",".join(syscalls)]
    for inject in injects:
        command += ["-e", "inject=" + inject]
    return command


CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+)")
HEX_STRING = re.compile(r'"((?:\\x[0-9a-f]{2})*)"')


class Call:
    """One system call of a trace, numbered among the calls of its kind from the start of the
    process, as strace's `when=` counts them."""

    def __init__(self, name, number, args, result):
        self.name, self.number, self.args, self.result = name, number, args, result
        first = args.split(",", 1)[0]
        self.fd = int(first) if first.isdigit() else None

    def strings(self):
        """The string arguments of a call traced with `hex_strings`, as bytes."""
        return [bytes.fromhex(s.replace("\\x", "")) for s in HEX_STRING.findall(self.args)]


def trace_calls(program, folder, paths, answers, syscalls, injects=(), hex_strings=False, prefix=(), env=None):
    """Runs the program once under strace and returns its calls of the kinds `syscalls`."""
    handle, trace = tempfile.mkstemp(prefix="reliability-trace-")
    os.close(handle)
    try:
        subprocess.run(list(prefix) + strace(syscalls, injects, trace, hex_strings=hex_strings) + program + paths,
                       cwd=folder, input=answers, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=120, env=env)
        calls, numbers = [], {}
        with open(trace, encoding="utf-8", errors="replace") as f:
            for line in f:
                match = CALL.match(line)
                if match:
                    name = match.group(1)
                    numbers[name] = numbers.get(name, 0) + 1
                    calls.append(Call(name, numbers[name], match.group(2), int(match.group(3))))
        return calls
    finally:
        os.unlink(trace)


# A command prefix that runs the rest of its command line with every open of an unnamed file
# (openat with O_TMPFILE) refused with EOPNOTSUPP by a seccomp filter, as on a file system that has
# no unnamed files: the program falls back to named temporary files. The prefix execs the command,
# which keeps its process (its process id, and the CPU time spent so far). It is a small C
# program, built once a run, which starts in a millisecond (a signal sent soon after the start
# must find the program running); a Python one where there is no C compiler.
SECCOMP_ARCHES = {"x86_64": (0xC000003E, 257), "aarch64": (0xC00000B7, 56)}  # audit arch, openat
REFUSE_UNNAMED_C = r"""
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>
int main(int argc, char** argv) {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OPENAT, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),  /* flags */
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 020000000, 1, 0),                       /* __O_TMPFILE */
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
  };
  struct sock_fprog program = {sizeof code / sizeof code[0], code};
  if (argc < 2 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    perror("seccomp filter");
    return 125;
  }
  execvp(argv[1], argv + 1);
  perror(argv[1]);
  return 127;
}
"""
REFUSE_UNNAMED_PYTHON = r"""
import ctypes, os, struct, sys
arch, openat = int(sys.argv[1]), int(sys.argv[2])
code = [(0x20, 0, 0, 4), (0x15, 0, 4, arch), (0x20, 0, 0, 0), (0x15, 0, 2, openat),
        (0x20, 0, 0, 32), (0x45, 1, 0, 0o20000000), (0x06, 0, 0, 0x7FFF0000), (0x06, 0, 0, 0x00050000 | 95)]
program = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *step) for step in code))
class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
libc = ctypes.CDLL(None, use_errno=True)
filter_program = Program(len(code), ctypes.addressof(program))
if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(filter_program), 0, 0) != 0:
    sys.exit("seccomp filter: " + os.strerror(ctypes.get_errno()))
os.execvp(sys.argv[3], sys.argv[3:])
"""
_refuse_unnamed = []


def refuse_unnamed():
    """The prefix that forces named temporary files, or None where it cannot be had."""
    if platform.machine() not in SECCOMP_ARCHES:
        return None
    arch, openat = SECCOMP_ARCHES[platform.machine()]
    if not _refuse_unnamed:
        prefix = [sys.executable, "-c", REFUSE_UNNAMED_PYTHON, str(arch), str(openat)]
        compiler = shutil.which("cc") or shutil.which("gcc")
        if compiler:
            folder = tempfile.mkdtemp(prefix="reliability-launcher-")
            atexit.register(shutil.rmtree, folder, ignore_errors=True)
            source, binary = os.path.join(folder, "refuse_unnamed.c"), os.path.join(folder, "refuse_unnamed")
            write(source, REFUSE_UNNAMED_C.encode())
            built = subprocess.run([compiler, "-O", f"-DARCH={arch:#x}u", f"-DOPENAT={openat}", "-o", binary, source],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if built.returncode == 0:
                prefix = [binary]
        _refuse_unnamed.append(prefix)
    return list(_refuse_unnamed[0])


def check_named(calls, context):
    """A trace shows the named fallback: no unnamed file was opened, a named one was created."""
    check(not [c for c in calls if "O_TMPFILE" in c.args and c.result >= 0] and
          [c for c in calls if c.name == "openat" and "O_EXCL" in c.args],
          f"{context}: the trace does not show named temporary files")


# ---- Injected faults ---------------------------------------------------------------------------

TRACED = ["openat", "read", "write", "close", "newfstatat", "flistxattr", "fremovexattr", "fchown",
          "fchmod", "fsync", "linkat", "renameat", "unlinkat", "fallocate", "pwrite64", "ftruncate"]
ERRORS = {"write": ["EIO", "ENOSPC"], "fsync": ["EIO", "ENOSPC"], "fallocate": ["ENOSPC"],
          "pwrite64": ["EIO", "ENOSPC"], "openat": ["EIO", "ENOSPC", "EACCES", "EOPNOTSUPP"],
          "linkat": ["EIO", "ENOSPC"], "renameat": ["EIO", "ENOSPC"]}
# How the system refuses an unnamed temporary file where it has none (an old kernel: EISDIR or
# EINVAL; a file system: EOPNOTSUPP): the program takes a named one, and the run succeeds. A
# file whose folder refuses new files (EACCES) is written in place, and the run succeeds too.
FALLBACK_ERRORS = ["EOPNOTSUPP", "EISDIR", "EINVAL"]
IN_PLACE_ERRORS = ["EACCES"]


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


class CallRoles:
    """What a trace of a clean run says about particular calls: which opens create an unnamed
    temporary file, which fsyncs flush a folder, and which closes follow a successful fsync of
    the same descriptor (the data is on disk: a failing close there is no failure)."""

    def __init__(self, calls):
        self.unnamed_opens, self.folder_fsyncs, self.closes_after_fsync = set(), set(), {}
        self.beside_file = set()  # unnamed opens in the file's own folder
        kinds, last, file_folders = {}, {}, set()
        for call in calls:
            if call.name == "openat":
                if "O_TMPFILE" in call.args:
                    self.unnamed_opens.add(call.number)
                    if call.fd in file_folders:
                        self.beside_file.add(call.number)
                elif call.fd is not None and not call.args.split(",", 2)[1].strip() == '"."':
                    file_folders.add(call.fd)
                if call.result >= 0:
                    temporary = "O_TMPFILE" in call.args or "O_EXCL" in call.args
                    kinds[call.result] = ("temporary file" if temporary else
                                          "folder" if "O_DIRECTORY" in call.args else "file")
                    last[call.result] = "openat"
                continue
            fd = call.fd
            if fd is None:
                continue
            if call.name == "pwrite64" and kinds.get(fd) == "file":
                kinds[fd] = "file written in place"
            if call.name == "fsync" and kinds.get(fd) == "folder":
                self.folder_fsyncs.add(call.number)
            if call.name == "close":
                if last.get(fd) == "fsync":
                    self.closes_after_fsync[call.number] = kinds.get(fd, "file")
                kinds.pop(fd, None)
                last.pop(fd, None)
                file_folders.discard(fd)
                continue
            last[fd] = call.name


def staging_environment(folder):
    """The environment for a run whose temporary files outside the file's folder (TMPDIR) go to
    `folder`, where they can be counted."""
    os.makedirs(folder, exist_ok=True)
    return dict(os.environ, TMPDIR=folder)


def fault_runs(program, folder, grow, prefix):
    """Every (syscall, error, call number, demand, kind of descriptor closed) to fail in turn:
    each traced call after the first prompt (before it, the runtime starts up, which is not the
    program's to handle). `demand` is None where the general rule of Outcome is all there is to
    check. `prefix` forces named temporary files, or is empty."""
    order, _, _, answers = fault_files(folder, grow)
    mode = "named" if prefix else "unnamed"
    calls = trace_calls(program, folder, order, answers, TRACED, prefix=prefix,
                        env=staging_environment(folder + "-staging"))
    prompt = next(i for i, c in enumerate(calls) if c.name == "write" and c.fd == 1)
    roles = CallRoles(calls)
    # Each special rule must have something to apply to, or it would pass without a look.
    check(roles.folder_fsyncs, f"no folder fsync in the trace ({mode})")
    kinds = set(roles.closes_after_fsync.values())
    check({"temporary file", "file written in place"} <= kinds, f"closes after an fsync ({mode}): {kinds}")
    if prefix:
        check_named(calls, "faults")
    else:
        check(roles.unnamed_opens, "no unnamed temporary file in the trace")
    runs = []
    for call in calls[prompt:]:
        errors = list(ERRORS.get(call.name, ["EIO"]))
        unnamed_open = not prefix and call.name == "openat" and call.number in roles.unnamed_opens
        if unnamed_open:
            errors += [e for e in FALLBACK_ERRORS if e not in errors]
        for error in errors:
            demand = None
            if unnamed_open and (error in FALLBACK_ERRORS or
                                 error in IN_PLACE_ERRORS and call.number in roles.beside_file):
                demand = "success"
            elif call.name == "close" and call.number in roles.closes_after_fsync:
                demand = "success"
            elif call.name == "fsync" and call.number in roles.folder_fsyncs:
                demand = "folder flush reported"
            runs.append((call.name, error, call.number, demand, roles.closes_after_fsync.get(call.number)))
    return runs


def run_fault(program, folder, grow, prefix, syscall, error, number, demand, closed):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    staging = folder + "-staging"
    order, old, new, answers = fault_files(folder, grow)
    process = subprocess.run(prefix + strace([syscall], [f"{syscall}:error={error}:when={number}"]) + program + order,
                             cwd=folder, input=answers, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             timeout=60, env=staging_environment(staging))
    mode = "named temporary files, " if prefix else ""
    context = f"{mode}{'growing' if grow else 'shrinking'}, {syscall} #{number} fails with {error}"
    # A failed unlink leaves what it was to remove: the one failure nothing can clean up after.
    removal = syscall == "unlinkat"
    result = Outcome(order, old, new).verify(folder, process.returncode, process.stderr, context, removal)
    left = temporaries(folder) + os.listdir(staging)
    check(removal or not left, f"{context}: left in TMPDIR: {os.listdir(staging)}")
    check(len(left) <= 1, f"{context}: left {left}")
    check(read(os.path.join(folder, "2link.bin")) == read(os.path.join(folder, "2.bin")),
          f"{context}: the hard links differ")
    keys = [f"faults{' (named temporary files)' if prefix else ''}: {result}"]
    if removal and left:
        keys.append("faults: unlinkat fails, the file it was to remove stays")
    if demand == "success":
        check(result == "success", f"{context}: expected exit 0 with every file new, got exit "
                                   f"{process.returncode}, {process.stderr!r}")
        if syscall == "close":
            keys.append(f"faults: close of the {closed} after its fsync fails, exit 0, files new")
        else:
            keys.append(f"faults: unnamed temporary file refused with {error}, exit 0, files new")
    elif demand == "folder flush reported":
        check(result == "failure" and b"during: fsync folder" in process.stderr,
              f"{context}: a failed folder flush must be reported, got exit {process.returncode}, "
              f"{process.stderr!r}")
        keys.append("faults: folder fsync fails, reported")
    return keys


def group_faults(program, tally):
    if not have("strace"):
        raise Skip("strace is not installed")
    base = tempfile.mkdtemp(prefix="reliability-faults-")
    try:
        jobs = []
        named = refuse_unnamed()
        if named is None:
            print(f"  faults: named temporary files skipped: no seccomp filter for {platform.machine()}")
        for grow in (True, False):
            for prefix in [[]] + ([named] if named else []):
                folder = os.path.join(base, f"trace-{len(jobs)}")
                os.mkdir(folder)
                jobs += [(grow, prefix) + run for run in fault_runs(program, folder, grow, prefix)]
        # The runs are independent (each in a folder of its own, failing one fixed call), so
        # they run side by side.
        workers = max(1, min(8, len(os.sched_getaffinity(0))))
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            futures = [pool.submit(run_fault, program, os.path.join(base, f"run{i}", "work"), *job)
                       for i, job in enumerate(jobs)]
            failures = []
            for future in futures:
                try:
                    for key in future.result():
                        count(tally, key)
                except Failure as failure:
                    failures.append(failure)
        if failures:
            raise Failure("; ".join(str(f) for f in failures[:5]) +
                          (f"; and {len(failures) - 5} more" if len(failures) > 5 else ""))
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

def prefixed_file(path, size, word, seed=5):
    rng = random.Random(seed)
    parts = []
    total = 0
    while total < size:
        text = (word + "_" if rng.random() < 0.05 else "") + "item_%d" % rng.randrange(10 ** 6)
        piece = string(text) + b"\0\0\0\1"
        parts.append(piece)
        total += len(piece)
    write(path, b"".join(parts))


def start_program(command, folder, paths, answers, preexec=None):
    process = subprocess.Popen(command + paths, cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, preexec_fn=preexec)
    process.stdin.write(answers)
    process.stdin.close()
    return process


def timed_run(command, folder, paths, answers):
    """How long a run lasts, timed as signal_after counts its delay: from the started program
    having its answers to its end."""
    process = start_program(command, folder, paths, answers)
    start = time.perf_counter()
    check(process.wait(timeout=120) == 0, f"a clean run failed with exit {process.returncode}")
    return time.perf_counter() - start


def signal_after(command, folder, paths, answers, sig, delay):
    """Starts the program, sends `sig` after `delay` seconds; True when the signal ended it."""
    process = start_program(command, folder, paths, answers)
    time.sleep(delay)
    process.send_signal(sig)
    process.wait()
    return process.returncode == -sig


class OneFile:
    """A 16 MiB file that alternates between two states, "melon" and "figs", run after run."""

    def __init__(self, program, folder):
        self.path = os.path.join(folder, "large.bin")
        self.folder = folder
        prefixed_file(self.path, 16 << 20, "melon")
        self.states = {self.digest(): "melon"}
        run_program(program, folder, [self.path], b"melon\nfigs\n", check=True)
        self.states[self.digest()] = "figs"
        check(len(self.states) == 2, "the run changed the file")

    def digest(self):
        return hashlib.sha256(read(self.path)).hexdigest()

    def state(self, context):
        state = self.states.get(self.digest())
        check(state is not None, f"{context}: the file is neither old nor new")
        return state

    def answers(self):
        current = self.state("before the run")
        other = "melon" if current == "figs" else "figs"
        return f"{current}\n{other}\n".encode(), other

    def time_run(self, command):
        answers, _ = self.answers()
        return timed_run(command, self.folder, [self.path], answers)


def next_duration(duration, ended_by_signal):
    """The span the next signal is sent in. Runs vary in length (a flush may wait for other
    writes), so the span follows them: shorter after a signal that came too late, a little longer
    after one that came in time; about one signal in six then comes after the end."""
    return duration * (1.02 if ended_by_signal else 0.9)


def storm(command, one, sig, runs, rng, tally, label, leftovers_allowed, group="kills"):
    """Sends `sig` at random moments of `runs` runs; returns (runs ended by the signal, runs that
    left a temporary file). The file must be old or new after each."""
    name = signal.Signals(sig).name
    duration = max(one.time_run(command) for _ in range(2))
    killed = left_behind = 0
    for _ in range(runs):
        answers, other = one.answers()
        ended_by_signal = signal_after(command, one.folder, [one.path], answers, sig, rng.uniform(0, duration))
        state = one.state(f"{name}{label}")
        left = temporaries(one.folder)
        check(leftovers_allowed or not left, f"{name}{label}: temporary files left: {left}")
        for leftover in left:
            os.unlink(os.path.join(one.folder, leftover))
        killed += ended_by_signal
        left_behind += bool(left)
        duration = next_duration(duration, ended_by_signal)
        count(tally, f"{group}: {name}{label} " + ("mid-run, file " + ("new" if state == other else "old")
                                                   if ended_by_signal else "after the run ended"))
    if leftovers_allowed:
        count(tally, f"{group}: {name}{label} left a temporary file", left_behind)
    return killed, left_behind


def rare(left_behind, killed, share):
    """At most `share` of the kills may leave a temporary file: only a kill in the moment
    between naming the unnamed file and renaming it over the original (two system calls) leaves
    one. (A temporary file named from its creation is left by nearly every kill mid-run.)"""
    return left_behind <= killed * share


def many_files_storm(program, base, kills, rng, tally):
    """SIGKILL during a run of 300 small files in one folder: each file old or new, the new ones
    a prefix of the command-line order, and a leftover temporary file rare."""
    folder = os.path.join(base, "many")
    os.mkdir(folder)
    names = [f"{i:03d}.bin" for i in range(300)]
    old = {}
    for i, name in enumerate(names):
        prefixed_file(os.path.join(folder, name), 4096, "melon", seed=100 + i)
        old[name] = read(os.path.join(folder, name))
    answers = b"melon\nfigs\n"

    # A clean run: the new contents, and the folder flushed once, after the last rename.
    if have("strace"):
        calls = trace_calls(program, folder, names, answers, ["openat", "fsync", "renameat"])
        roles = CallRoles(calls)
        renames = [i for i, c in enumerate(calls) if c.name == "renameat"]
        folder_fsyncs = [i for i, c in enumerate(calls) if c.name == "fsync" and c.number in roles.folder_fsyncs]
        check(len(renames) == len(names), f"{len(renames)} renames for {len(names)} files")
        check(len(folder_fsyncs) == 1 and folder_fsyncs[0] > renames[-1],
              f"300 renames in one folder: {len(folder_fsyncs)} folder fsyncs, expected one after the last rename")
        count(tally, "kills: 300 renames in one folder, folder flushed once after the last")
    else:
        run_program(program, folder, names, answers, check=True)
        print("  kills: the count of folder flushes skipped: strace is not installed")
    new = {name: read(os.path.join(folder, name)) for name in names}
    check(all(new[name] != old[name] for name in names), "a small file has no occurrence")

    def restore():
        for name in names:
            if read(os.path.join(folder, name)) != old[name]:
                write(os.path.join(folder, name), old[name])

    durations = []
    for _ in range(2):
        restore()
        durations.append(timed_run(program, folder, names, answers))
    duration = max(durations)
    killed = left_behind = 0
    for _ in range(kills):
        restore()
        ended_by_signal = signal_after(program, folder, names, answers, signal.SIGKILL,
                                       rng.uniform(0, duration))
        states = []
        for name in names:
            content = read(os.path.join(folder, name))
            check(content in (old[name], new[name]), f"SIGKILL over 300 files: {name} is neither old nor new")
            states.append("new" if content == new[name] else "old")
        done = states.count("new")
        check(states == ["new"] * done + ["old"] * (len(names) - done),
              f"SIGKILL over 300 files: the new files are not a prefix of the order: "
              f"{''.join('N' if s == 'new' else '.' for s in states)}")
        left = temporaries(folder)
        for leftover in left:
            os.unlink(os.path.join(folder, leftover))
        killed += ended_by_signal
        left_behind += bool(left)
        duration = next_duration(duration, ended_by_signal)
        count(tally, "kills: SIGKILL over 300 files " + ("mid-run" if ended_by_signal else "after the run ended"))
    count(tally, "kills: SIGKILL over 300 files left a temporary file", left_behind)
    # Each of the 300 commits opens the moment that leaves a file, so a kill meets one far more
    # often than in a run over one large file: one kill in five at most.
    check(rare(left_behind, killed, 0.2),
          f"SIGKILL over 300 files: {left_behind} of {killed} kills mid-run left a temporary file")


def group_kills(program, tally, kills):
    base = tempfile.mkdtemp(prefix="reliability-kills-")
    try:
        one = OneFile(program, base)
        rng = random.Random(9)
        killed, left_behind = storm(program, one, signal.SIGKILL, kills, rng, tally, "", True)
        check(rare(left_behind, killed, 0.02),
              f"SIGKILL: {left_behind} of {killed} kills mid-run left a temporary file")
        for sig in (signal.SIGINT, signal.SIGTERM):
            storm(program, one, sig, 20, rng, tally, "", False)
        many_files_storm(program, base, max(10, kills // 5), rng, tally)
        named = refuse_unnamed()
        if named is not None:
            # Where unnamed files are refused, the temporary file has a name from its creation to
            # the commit, and SIGKILL leaves it: counted, for comparison, not held against the run.
            storm(named + program, one, signal.SIGKILL, max(10, kills // 4), rng, tally,
                  " (named temporary file)", True)
        else:
            print(f"  kills: the storm with named temporary files skipped: no seccomp filter for {platform.machine()}")
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- Termination signals with a named temporary file -----------------------------------------

TERMINATION_SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGALRM,
                       signal.SIGUSR1, signal.SIGUSR2]


def no_core_dump():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def wait_for_temporary(process, folder, timeout=20):
    """Polls until a temporary file appears in `folder`; False when the program ends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if temporaries(folder):
            return True
        if process.poll() is not None:
            return False
        time.sleep(0.001)
    return False


def group_signals(program, tally):
    """Where the file system refuses unnamed files, the temporary file has a name from its
    creation on; every termination signal the program can catch must remove it."""
    named = refuse_unnamed()
    if named is None:
        raise Skip(f"no seccomp filter for {platform.machine()} to force named temporary files")
    if not have("strace"):
        raise Skip("strace is not installed")
    base = tempfile.mkdtemp(prefix="reliability-signals-")
    try:
        one = OneFile(program, base)

        # Paused right after the temporary file is created (its inherited ACL is being removed):
        # the signal certainly finds it there.
        paused = named + strace(["fremovexattr"], ["fremovexattr:delay_enter=300000:when=1"], detach=True) + program
        for sig in TERMINATION_SIGNALS:
            name = signal.Signals(sig).name
            answers, other = one.answers()
            process = start_program(paused, base, [one.path], answers, preexec=no_core_dump)
            present = wait_for_temporary(process, base)
            process.send_signal(sig)
            process.wait(timeout=60)
            check(present, f"{name}: no named temporary file appeared (exit {process.returncode})")
            check(process.returncode == -sig, f"{name}: exit {process.returncode}, expected death by {name}")
            check(not temporaries(base), f"{name}: temporary file left: {temporaries(base)}")
            check(one.state(name) != other, f"{name}: the file is new, though the signal came before the commit")
            count(tally, f"signals: {name} while the named temporary file exists: removed, file old")

        # At random moments of whole runs.
        rng = random.Random(11)
        command = named + program
        for sig in TERMINATION_SIGNALS:
            storm(command, one, sig, 3, rng, tally, " (named temporary file)", False, "signals")

        # SIGXCPU from a CPU time limit of one second (ulimit -St 1) over a CPU-heavy run: every
        # string of a large file is an occurrence. The file grows until a run needs at least two
        # seconds of CPU time, so that the limit falls in the middle of the run even when the
        # measured run was slowed by a busy machine and the limited one was not.
        dense = os.path.join(base, "dense.bin")
        strings = (32 << 20) // 3
        while True:
            old = string("a") * strings
            write(dense, old)
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            run_program(program, base, ["dense.bin"], b"a\nbb\n", check=True)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
            if cpu >= 2.0 or strings >= (1 << 30) // 3:
                break
            strings = int(strings * min(8.0, max(2.0, 2.5 / max(cpu, 0.01))))
        new = read(dense)
        check(cpu >= 2.0, f"SIGXCPU: a run over {len(old) >> 20} MiB took only {cpu:.2f} s of CPU time")

        def limited():
            no_core_dump()
            resource.setrlimit(resource.RLIMIT_CPU, (1, 10))

        for attempt in range(2):
            write(dense, old)
            process = start_program(command, base, ["dense.bin"], b"a\nbb\n", preexec=limited)
            present = wait_for_temporary(process, base)
            process.wait(timeout=60)
            context = f"SIGXCPU (a run of {cpu:.2f} s of CPU time over {len(old) >> 20} MiB)"
            check(present, f"{context}: no named temporary file appeared (exit {process.returncode})")
            check(process.returncode == -signal.SIGXCPU,
                  f"{context}: exit {process.returncode}, expected death by SIGXCPU")
            check(not temporaries(base), f"{context}: temporary file left: {temporaries(base)}")
            check(read(dense) in (old, new), f"{context}: the file is neither old nor new")
            count(tally, "signals: SIGXCPU from a CPU time limit mid-run, no temporary file left")
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- Races -------------------------------------------------------------------------------------

RACE_OLD = string("abc") * 1000
RACE_OTHER = string("other") * 10
RACE_SAME_SIZE = string("abz") * 1000

# What another program does to a.bin while the program is paused.
CHANGES = {
    "deleted": lambda path: os.unlink(path),
    "truncated": lambda path: os.truncate(path, 0),
    "rewritten": lambda path: write(path, RACE_OTHER),
    "rewritten at the same size": lambda path: write(path, RACE_SAME_SIZE),
    "replaced by another file": lambda path: (write(path + ".new", RACE_OTHER), os.rename(path + ".new", path)),
}

# Where the program is paused: (mode, hard-linked (written in place), answers, how the pause is
# found). Rename path: before the temporary file is flushed, long before the commit's check. In
# place: at the start of the check for changes (the name's fstatat, once termination signals are
# held, right before the room is reserved), and at the overwrite itself, which comes after that
# check: a change there falls in the moment the check cannot cover, and is overwritten.
PAUSES = [
    ("rename path, before the fsync of the temporary file", False, b"abc\nX\n", "temporary fsync"),
    ("in place, before the check for changes", True, b"abc\nabcd\n", "check"),
    ("in place, at the overwrite (after the check)", True, b"abc\nabcd\n", "overwrite"),
]

# The expected end, by pause and change: exit status, what the report says, and what a.bin and
# its other link b.bin hold afterwards (None: no such name). "new" is the program's content.
RACE_EXPECTED = {
    ("temporary fsync", "deleted"): (0, None, "new", None),  # the name is created again
    ("temporary fsync", "truncated"): (101, CHANGED, b"", None),
    ("temporary fsync", "rewritten"): (101, CHANGED, RACE_OTHER, None),
    ("temporary fsync", "rewritten at the same size"): (101, CHANGED, RACE_SAME_SIZE, None),
    ("temporary fsync", "replaced by another file"): (101, TAKEN, RACE_OTHER, None),
    # Written into the open file, which lives on under its other name.
    ("check", "deleted"): (0, None, None, "new"),
    ("check", "truncated"): (101, CHANGED, b"", b""),
    ("check", "rewritten"): (101, CHANGED, RACE_OTHER, RACE_OTHER),
    ("check", "rewritten at the same size"): (101, CHANGED, RACE_SAME_SIZE, RACE_SAME_SIZE),
    ("check", "replaced by another file"): (101, TAKEN, RACE_OTHER, RACE_OLD),
    ("overwrite", "deleted"): (0, None, None, "new"),
    ("overwrite", "truncated"): (0, None, "new", "new"),
    ("overwrite", "rewritten"): (0, None, "new", "new"),
    ("overwrite", "rewritten at the same size"): (0, None, "new", "new"),
    ("overwrite", "replaced by another file"): (0, None, RACE_OTHER, "new"),
}


def race_folder(base, linked):
    for entry in os.listdir(base):
        os.unlink(os.path.join(base, entry))
    path = os.path.join(base, "a.bin")
    write(path, RACE_OLD)
    if linked:
        os.link(path, os.path.join(base, "b.bin"))
    return path


def pause_injection(program, base, linked, answers, where):
    """The strace rule that pauses the program for 400 ms at the call `where` names."""
    if where == "temporary fsync":
        return "fsync", "fsync:delay_enter=400000:when=1"
    race_folder(base, linked)
    calls = trace_calls(program, base, ["a.bin"], answers, ["openat", "newfstatat", "rt_sigprocmask", "fallocate",
                                                             "pwrite64"])
    held = next(i for i, c in enumerate(calls) if c.name == "rt_sigprocmask" and "SIG_BLOCK" in c.args)
    if where == "overwrite":
        # The first write into the file itself (its descriptor open for writing by its name);
        # the new content may be staged in a temporary file first.
        target = next(c.result for c in calls if c.name == "openat" and '"a.bin"' in c.args and "O_RDWR" in c.args)
        write_into = next(c for c in calls[held:] if c.name == "pwrite64" and c.fd == target)
        return "pwrite64", f"pwrite64:delay_enter=400000:when={write_into.number}"
    calls = [c for c in calls if c.name in ("newfstatat", "rt_sigprocmask", "fallocate")]
    held = next(i for i, c in enumerate(calls) if c.name == "rt_sigprocmask" and "SIG_BLOCK" in c.args)
    check_start = calls[held + 1]
    reserve = next(i for i, c in enumerate(calls) if c.name == "fallocate")
    check(check_start.name == "newfstatat" and '"a.bin"' in check_start.args and
          all(c.name == "newfstatat" for c in calls[held + 1:reserve]),
          f"the check before the overwrite is not where expected: {[c.name for c in calls[held:reserve + 1]]}")
    return "newfstatat", f"newfstatat:delay_enter=400000:when={check_start.number}"


def wait_until_paused(pid, timeout=20):
    """Waits until the traced process `pid` sits in one tracing stop for 50 ms, which only the
    injected pause does (strace's other stops last microseconds). False if it ends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if state == "t":
                with open(f"/proc/{pid}/syscall") as f:
                    before = f.read()
                time.sleep(0.05)
                with open(f"/proc/{pid}/stat") as f:
                    still = f.read().rsplit(")", 1)[1].split()[0] == "t"
                with open(f"/proc/{pid}/syscall") as f:
                    if still and f.read() == before:
                        return True
        except OSError:
            return False
        time.sleep(0.002)
    return False


def group_races(program, tally):
    if not have("strace"):
        raise Skip("strace is not installed")
    base = tempfile.mkdtemp(prefix="reliability-races-")
    try:
        failures = []
        for mode, linked, answers, where in PAUSES:
            syscall, inject = pause_injection(program, base, linked, answers, where)
            # The program's own content, from an undisturbed run.
            race_folder(base, linked)
            run_program(program, base, ["a.bin"], answers, check=True)
            new = read(os.path.join(base, "a.bin"))
            for what, change in CHANGES.items():
                path = race_folder(base, linked)
                process = subprocess.Popen(strace([syscall], [inject], detach=True) + program + ["a.bin"],
                                           cwd=base, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.PIPE)
                process.stdin.write(answers)
                process.stdin.close()
                paused = wait_until_paused(process.pid)
                change(path)
                process.wait(timeout=30)
                stderr = process.stderr.read()
                process.stderr.close()
                context = f"race, {mode}, file {what} meanwhile"
                status, message, a_after, b_after = RACE_EXPECTED[(where, what)]
                seen = {name: read(os.path.join(base, name)) if os.path.exists(os.path.join(base, name)) else None
                        for name in ("a.bin", "b.bin")}
                expected = {"a.bin": new if a_after == "new" else a_after,
                            "b.bin": (new if b_after == "new" else b_after) if linked else None}
                try:
                    check(paused, f"{context}: the program ended before its pause, exit {process.returncode}, "
                                  f"{stderr!r}")
                    check(not temporaries(base), f"{context}: temporary left: {temporaries(base)}")
                    check(process.returncode == status and (message is None or message in stderr),
                          f"{context}: expected exit {status}" + (f" with {message.decode()!r}" if message else "") +
                          f", got exit {process.returncode}, {stderr!r}")
                    check(REPORT.match(stderr) is not None if status else stderr == b"", f"{context}: stderr {stderr!r}")
                    for name in ("a.bin", "b.bin"):
                        got, want = seen[name], expected[name]
                        check(got == want, f"{context}: {name} holds "
                              f"{'nothing' if got is None else 'the new content' if got == new else repr(got[:20])}, "
                              f"expected {'nothing' if want is None else 'the new content' if want == new else repr(want[:20])}")
                except Failure as failure:
                    failures.append(str(failure))
                    count(tally, f"races: {mode}: FAILED")
                    continue
                count(tally, f"races: {mode}: exit {status} as expected")
        check(not failures, "; ".join(failures))
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- Hostile names and planted links -------------------------------------------------------------

def group_names(program, tally):
    base = tempfile.mkdtemp(prefix="reliability-names-")
    try:
        hostile = [b"title\x1b]0;owned\x07.bin", b"bad\xff\xfe.bin", b"two\nlines.bin", b"c1\xc2\x9b31m.bin",
                   b"bidi\xe2\x80\xaetxt.bin", b"del\x7f.bin"]
        # Invisible code points make two different names look alike: each is shown as \u{XXXX}.
        invisible = [0x200B, 0x2060, 0xFEFF, 0x00AD, 0x2028, 0x2029, 0x00A0, 0x3000, 0x202F, 0x180E]
        hostile += [f"look{chr(c)}alike.bin".encode() for c in invisible]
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
                # C1 controls (Cc), bidi and other format characters (Cf), line and paragraph
                # separators, and every space but the ASCII one.
                raw = [c for c in decoded if unicodedata.category(c) in ("Cc", "Cf", "Zl", "Zp") or
                       (unicodedata.category(c) == "Zs" and c != " ")]
                check(not raw, f"{name!r}: raw invisible or control characters {raw!r} in {text!r}")
                for c in name.decode("utf-8", errors="ignore"):
                    if ord(c) in invisible:
                        check(f"\\u{{{ord(c):X}}}" in decoded, f"{name!r}: not shown as \\u{{{ord(c):X}}}: {text!r}")
                count(tally, "names: hostile name reported escaped")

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

            # Long names: the temporary name keeps at most 200 bytes of the file's name, cut
            # before a character, never inside one, so that it stays valid UTF-8 and within the
            # 255 bytes a name may have. Rows: the name, and how many of its bytes are kept.
            long_names = [
                ("\u00e9" * 125, 200),           # 250 bytes; byte 200 begins a character
                ("a" + "\u00e9" * 125, 199),     # 251 bytes; byte 200 is inside one
                ("\u4e2d" * 85, 198),            # 255 bytes, the longest name there is
                ("a" + "\U0001F600" * 63, 197),  # 253 bytes of four-byte characters
            ]
            pattern = re.compile(rb"^\.(.*)\.[0-9a-z]{8}\.tmp$", re.S)
            for text, kept in long_names:
                name = text.encode()
                for mode in ("unnamed", "named"):
                    context = f"a {len(name)}-byte name ({text[:3]}...), {mode} temporary file"
                    for entry in os.listdir(base):
                        if not os.path.isdir(os.path.join(base, entry)):
                            os.unlink(os.path.join(base, entry))
                    write(os.path.join(base.encode(), name), string("abc"))

                    named = refuse_unnamed() if mode == "named" else []
                    if named is None:
                        continue
                    calls = trace_calls(program, base, [text], b"abc\nX\n", ["openat", "linkat", "renameat"],
                                        hex_strings=True, prefix=named)
                    if mode == "unnamed":
                        given = [c.strings()[-1] for c in calls if c.name == "linkat"]
                    else:
                        given = [c.strings()[-1] for c in calls if c.name == "openat" and "O_EXCL" in c.args]
                    renamed = [c.strings()[0] for c in calls if c.name == "renameat"]
                    check(len(given) == 1 and renamed == given, f"{context}: temporary names {given}, renamed {renamed}")
                    temporary = given[0]
                    match = pattern.match(temporary)
                    check(match is not None and match.group(1) == name[:kept],
                          f"{context}: temporary name {temporary!r} keeps "
                          f"{len(match.group(1)) if match else '?'} bytes of the name, expected {kept}")
                    try:
                        temporary.decode("utf-8")
                    except UnicodeDecodeError:
                        raise Failure(f"{context}: temporary name {temporary!r} is not valid UTF-8")
                    check(len(temporary) <= 255, f"{context}: temporary name of {len(temporary)} bytes")
                    check(read(os.path.join(base.encode(), name)) == string("X") and not temporaries(base),
                          f"{context}: not rewritten, or a temporary file left: {temporaries(base)}")
                    count(tally, "names: long UTF-8 name rewritten, temporary name cut before a character")
    finally:
        shutil.rmtree(base, ignore_errors=True)


# The groups that work through strace (faults injected, calls delayed) or /proc/PID/syscall.
TRACED_GROUPS = ("faults", "races")

GROUPS = {"faults": group_faults, "limits": group_limits, "kills": None, "signals": group_signals,
          "races": group_races, "names": group_names}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True,
                        help="the command that runs the program, an emulator in front of it if need be")
    parser.add_argument("--emulated", action="store_true",
                        help="the program runs under a user-mode emulator (implied by a qemu-* command): "
                             "the groups that fail, delay or pause its system calls are skipped")
    parser.add_argument("--group", action="append", choices=sorted(GROUPS))
    parser.add_argument("--kills", type=int, default=150,
                        help="SIGKILL runs over one large file (default 150); a fifth as many over 300 "
                             "small files, a quarter as many with named temporary files")
    options = parser.parse_args()
    program = program_command(options.program)
    groups = {name: (lambda tally, run=run: run(program, tally)) for name, run in GROUPS.items() if run}
    groups["kills"] = lambda tally: group_kills(program, tally, options.kills)
    groups = skip_under_emulator(groups, TRACED_GROUPS, is_emulated(program, options.emulated))
    return run_groups({name: groups[name] for name in GROUPS}, options.group)


if __name__ == "__main__":
    sys.exit(main())
