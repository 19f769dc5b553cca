#!/usr/bin/env python3
"""Reliability suite for prefixed-replace: proves that no file is ever lost or half written.

Each group runs the real program many times under a fault and checks, after every run, that
each file is wholly old or wholly new, that files after a failure are untouched, that no
temporary file is left (after SIGKILL, which no program can clean up after, only rarely: the
temporary file is unnamed until the commit), and that the exit status is 0 with every file new,
or 101 with a one-line report.

    run_reliability.py --program build/release/prefixed-replace [--group NAME] [--kills N]

Groups: faults (system calls failed by strace, with unnamed temporary files and with the named
ones used where the file system refuses unnamed files; reads of a large file on the thread that
reads it ahead, a run where no thread can be started, and the write-back started as the new
content is written), limits (full tmpfs, immutable and
append-only files, read-only mount), kills (SIGKILL storms over one large file, over a run of many
small files and with named temporary files; SIGINT and SIGTERM at random moments), signals (every
catchable termination signal, and SIGXCPU from a CPU time limit, while a named temporary file
exists), races (another process changes the file while the program is paused), names (hostile
and long file names, planted links), batches (files flushed together and committed in order: the
read, write, flush, link or rename of a file at the start, middle or end of a batch, or at its
edge, fails; a path named twice, a symbolic link to a file of the batch, a hard-linked file amid
one; memory running out while files wait; SIGINT and SIGTERM during a batch's flush, during its commits and during an overwrite in
place that follows one, with named temporary files; SIGKILL storms over 200 small files; a low
descriptor limit), journal (SIGKILL at random moments of overwrites in place of a hard-linked
file, of the same length and growing and shrinking, each followed by a run that names no file
and restores it; a run paused mid-overwrite beside runs that must not touch its file), classes (a class file larger than the program's window, read twice: each
read and the seek back to its start fails in turn, and a file changed between the two readings).
A group whose tool or privilege is missing is skipped with the reason.
"""

import argparse
import atexit
import concurrent.futures
import errno
import fcntl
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
import threading
import time
import unicodedata

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from case_support import (END_STATE, UNDER_EMULATOR, Failure, Skip, check, class_file,  # noqa: E402
                          files_rewritten, is_emulated, program_command, run_groups, skip_under_emulator,
                          string)

# A failure report: the failure's line, then what the files hold.
REPORT = re.compile(rb"^Unable to [^\n]*!: [^\n]+\n" + END_STATE.encode() + rb"$")
CHANGED = b"another program changed the file since it was read"
TAKEN = b"another file has taken the name since the file was read"
CHANGED_DURING = (b"another program changed the file during the overwrite in place; its writes are kept, the rest is "
                  b"as it was")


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
        leading_new = next((i for i, state in enumerate(states) if state != "new"), len(states))
        check(files_rewritten(stderr) == leading_new,
              f"{context}: the report says {files_rewritten(stderr)} files rewritten, but files are {states}: {stderr!r}")
        failing = states.index("old") if "old" in states else len(states) - 1
        check(all(s == "new" for s in states[:failing]), f"{context}: files before the failure {states}")
        later = states[failing + 1:]
        check(all(s == "old" for s in later), f"{context}: files after the failure {states}")
        return "failure"


# ---- Tracing ---------------------------------------------------------------------------------

def strace(syscalls, injects=(), output="/dev/null", detach=False, hex_strings=False, releasable=False):
    """An strace command line to put in front of the program. `detach` (-D) keeps the program
    the direct child, so that a signal sent to the child reaches the program itself.
    `releasable` (-I1): SIGTERM makes strace let go of the program at once, even one it holds in
    an injected delay."""
    command = ["strace", "-qq", "-o", output]
    if detach:
        command.append("-D")
    if releasable:
        command.append("-I1")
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

    def __init__(self, name, number, args, result, thread=None):
        self.name, self.number, self.args, self.result = name, number, args, result
        self.thread = thread
        first = args.split(",", 1)[0].split("<", 1)[0]  # "3", or "3</path>" under strace -y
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


# A command prefix that runs the rest of its command line under a seccomp filter that fails chosen
# system calls with a chosen error: every open of an unnamed file (openat with O_TMPFILE) refused
# with EOPNOTSUPP, as on a file system that has no unnamed files (the program falls back to named
# temporary files), or the flush (fsync) of one descriptor failed. The prefix execs the command,
# which keeps its process (its process id, and the CPU time spent so far), and the filter holds
# for every thread of it. It is a small C program, built once a run, which starts in a
# millisecond (a signal sent soon after the start must find the program running); a Python one
# where there is no C compiler. The filter is its first argument: four numbers an instruction.
SECCOMP_ARCHES = {  # the audit arch, and the numbers of the calls filtered or looked for in /proc
    "x86_64": {"arch": 0xC000003E, "openat": 257, "fsync": 74, "write": 1, "pwrite64": 18, "clone3": 435},
    "aarch64": {"arch": 0xC00000B7, "openat": 56, "fsync": 82, "write": 64, "pwrite64": 67, "clone3": 435},
}
O_TMPFILE_BITS = 0o20000000  # __O_TMPFILE, without the O_DIRECTORY it comes with
SECCOMP_LAUNCHER_C = r"""
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>
int main(int argc, char** argv) {
  struct sock_filter code[256];
  unsigned short length = 0;
  char* at = argc > 2 ? argv[1] : "";
  while (*at != '\0' && length < 256) {
    unsigned long field[4];
    for (int i = 0; i < 4; ++i) {
      char* end;
      field[i] = strtoul(at, &end, 0);
      if (end == at) return fprintf(stderr, "seccomp filter: not a number at %s\n", at), 125;
      at = *end == ',' ? end + 1 : end;
    }
    code[length++] = (struct sock_filter){field[0], field[1], field[2], field[3]};
  }
  struct sock_fprog program = {length, code};
  if (length == 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    perror("seccomp filter");
    return 125;
  }
  execvp(argv[2], argv + 2);
  perror(argv[2]);
  return 127;
}
"""
SECCOMP_LAUNCHER_PYTHON = r"""
import ctypes, os, struct, sys
numbers = [int(n) for n in sys.argv[1].split(",")]
code = [tuple(numbers[i:i + 4]) for i in range(0, len(numbers), 4)]
program = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *step) for step in code))
class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
libc = ctypes.CDLL(None, use_errno=True)
filter_program = Program(len(code), ctypes.addressof(program))
if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(filter_program), 0, 0) != 0:
    sys.exit("seccomp filter: " + os.strerror(ctypes.get_errno()))
os.execvp(sys.argv[2], sys.argv[2:])
"""
_seccomp_launcher = []


def seccomp_filter(rules):
    """The filter's instructions (code, jt, jf, k) for `rules`: (system call, argument index,
    "has bits" or "equals", value, errno): the call fails with errno where its argument (its low
    32 bits) has any of the bits of `value`, or equals it. Every other call is allowed."""
    numbers = SECCOMP_ARCHES[platform.machine()]
    load, equal, has_bits, give = 0x20, 0x15, 0x45, 0x06  # BPF_LD|W|ABS, JMP|JEQ|K, JMP|JSET|K, RET|K
    allow, fail = 0x7FFF0000, 0x00050000  # SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO
    code = [(load, 0, 0, 4), (equal, 0, 5 * len(rules), numbers["arch"])]  # another arch: allowed
    for call, index, test, value, error in rules:
        code += [(load, 0, 0, 0), (equal, 0, 3, numbers[call]),  # seccomp_data.nr
                 (load, 0, 0, 16 + 8 * index),                   # args[index], little-endian
                 (has_bits if test == "has bits" else equal, 0, 1, value), (give, 0, 0, fail | error)]
    code.append((give, 0, 0, allow))
    return ",".join(str(number) for step in code for number in step)


def seccomp_prefix(rules):
    """The prefix that runs its command with `rules` (see seccomp_filter) in force, or None
    where there is no filter for this machine."""
    if platform.machine() not in SECCOMP_ARCHES:
        return None
    if not _seccomp_launcher:
        launcher = [sys.executable, "-c", SECCOMP_LAUNCHER_PYTHON]
        compiler = shutil.which("cc") or shutil.which("gcc")
        if compiler:
            folder = tempfile.mkdtemp(prefix="reliability-launcher-")
            atexit.register(shutil.rmtree, folder, ignore_errors=True)
            source, binary = os.path.join(folder, "seccomp_launcher.c"), os.path.join(folder, "seccomp_launcher")
            write(source, SECCOMP_LAUNCHER_C.encode())
            built = subprocess.run([compiler, "-O", "-o", binary, source],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if built.returncode == 0:
                launcher = [binary]
        _seccomp_launcher.append(launcher)
    return _seccomp_launcher[0] + [seccomp_filter(rules)]


REFUSE_UNNAMED = ("openat", 2, "has bits", O_TMPFILE_BITS, errno.EOPNOTSUPP)


def refuse_unnamed():
    """The prefix that forces named temporary files, or None where it cannot be had."""
    return seccomp_prefix([REFUSE_UNNAMED])


def check_named(calls, context):
    """A trace shows the named fallback: no unnamed file was opened, a named one was created."""
    check(not [c for c in calls if "O_TMPFILE" in c.args and c.result >= 0] and
          [c for c in calls if c.name == "openat" and "O_EXCL" in c.args],
          f"{context}: the trace does not show named temporary files")


# ---- Injected faults ---------------------------------------------------------------------------

TRACED = ["openat", "read", "write", "close", "newfstatat", "flistxattr", "fremovexattr", "fchown",
          "fchmod", "fsync", "linkat", "renameat", "unlinkat", "fallocate", "pwrite64", "pwritev", "ftruncate"]
ERRORS = {"write": ["EIO", "ENOSPC"], "fsync": ["EIO", "ENOSPC"], "fallocate": ["ENOSPC"],
          "pwrite64": ["EIO", "ENOSPC"], "pwritev": ["EIO", "ENOSPC"],
          "openat": ["EIO", "ENOSPC", "EACCES", "EOPNOTSUPP"],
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
                    # The state folder's flushes are the undo journal's, not a rename's.
                    kinds[call.result] = ("temporary file" if temporary else
                                          "state folder" if '"journals"' in call.args else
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
    `folder`, and its undo journals to a state folder beside it (`journals_of`), where they can
    be counted."""
    os.makedirs(folder, exist_ok=True)
    os.makedirs(folder + "-home", mode=0o700, exist_ok=True)
    env = dict(os.environ, TMPDIR=folder, HOME=folder + "-home")
    env.pop("XDG_STATE_HOME", None)
    return env


def journals_of(staging):
    journals = os.path.join(staging + "-home", ".local", "state", "prefixed-replace", "journals")
    return sorted(os.listdir(journals)) if os.path.isdir(journals) else []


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
            elif call.name == "newfstatat" and '.journal"' in call.args:
                # The look that a journal's name still holds it, right before its removal.
                demand = "journal name checked"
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
    # A failed unlink leaves what it was to remove: the one failure nothing can clean up after;
    # nor can a failed look at the name before a journal's removal (it is not removed unseen).
    removal = syscall == "unlinkat" or demand == "journal name checked"
    restored_by_next_run = b"the next run restores it" in process.stderr
    if restored_by_next_run:
        # The overwrite in place could not be undone: the file may be a mix until the next run.
        after = subprocess.run(program, cwd=folder, input=b"x\ny\n", stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, timeout=60, env=staging_environment(staging))
        check(after.returncode == 0 and b"restored" in after.stderr,
              f"{context}: the next run did not restore the file: {after.stderr!r}")
    result = Outcome(order, old, new).verify(folder, process.returncode, process.stderr, context, removal)
    journals = journals_of(staging)
    check(removal or not journals, f"{context}: undo journals left: {journals}")
    left = temporaries(folder) + os.listdir(staging) + journals
    check(removal or not left, f"{context}: left in TMPDIR: {os.listdir(staging)}")
    check(len(left) <= 1, f"{context}: left {left}")
    check(read(os.path.join(folder, "2link.bin")) == read(os.path.join(folder, "2.bin")),
          f"{context}: the hard links differ")
    keys = [f"faults{' (named temporary files)' if prefix else ''}: {result}"]
    if restored_by_next_run:
        keys.append("faults: an overwrite in place left for the next run, restored by it")
    if removal and left:
        keys.append("faults: unlinkat fails, the file it was to remove stays" if syscall == "unlinkat" else
                    "faults: the look at a journal's name before its removal fails, the journal stays")
    if demand == "success":
        check(result == "success", f"{context}: expected exit 0 with every file new, got exit "
                                   f"{process.returncode}, {process.stderr!r}")
        if syscall == "close":
            keys.append(f"faults: close of the {closed} after its fsync fails, exit 0, files new")
        else:
            keys.append(f"faults: unnamed temporary file refused with {error}, exit 0, files new")
    elif demand == "folder flush reported":
        check(result == "failure" and process.stderr.startswith(b"Unable to flush a folder to disk!: ")
              and b'; folder: "."\n' in process.stderr and b'the renames in folder "." may not survive a power cut'
              in process.stderr,
              f"{context}: a failed folder flush must be reported as the folder's, got exit {process.returncode}, "
              f"{process.stderr!r}")
        keys.append("faults: folder fsync fails, reported as the folder's")
    return keys


# Files in two folders, each renamed over: the flush of folder a (before the first commit in b)
# and of folder b (at the end) fail in turn. The report is the folder's, never a file's: the
# files before hold their new contents, and the user must not apply the change to them again.
# the folder fsync failed (1st, 2nd), the report's end-state line, the files new
FOLDER_FLUSH_CASES = [
    (1, 'prefixed-replace: 2 of 4 files rewritten, but the renames in folder "a" may not survive a power cut; '
        'not rewritten: "b/3.bin" and the 1 named after it\n', 2),
    (2, 'prefixed-replace: 4 of 4 files rewritten, but the renames in folder "b" may not survive a power cut\n', 4),
]


def folder_flush_failures(program, base, tally):
    folder = os.path.join(base, "folders")
    names = ["a/1.bin", "a/2.bin", "b/3.bin", "b/4.bin"]
    old, new = string("abc") + string("keep"), string("XY") + string("keep")

    def lay_out():
        shutil.rmtree(folder, ignore_errors=True)
        for sub in ("a", "b"):
            os.makedirs(os.path.join(folder, sub))
        for name in names:
            write(os.path.join(folder, name), old)

    lay_out()
    roles = CallRoles(trace_calls(program, folder, names, b"abc\nXY\n", ["openat", "fsync", "close"]))
    folder_fsyncs = sorted(roles.folder_fsyncs)
    check(len(folder_fsyncs) == 2, f"folder flushes: {len(folder_fsyncs)} folder fsyncs traced, expected 2")
    for which, end_state, new_files in FOLDER_FLUSH_CASES:
        context = f"folder flushes: the flush of folder {'ab'[which - 1]} fails"
        lay_out()
        process = subprocess.run(strace(["fsync"], [f"fsync:error=EIO:when={folder_fsyncs[which - 1]}"]) + program + names,
                                 cwd=folder, input=b"abc\nXY\n", stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 timeout=60)
        stderr = process.stderr.decode()
        expected = (f'Unable to flush a folder to disk!: Input/output error (os error 5); folder: "{"ab"[which - 1]}"\n'
                    + end_state)
        check(process.returncode == 101 and stderr == expected,
              f"{context}: exit {process.returncode}, {stderr!r}, expected {expected!r}")
        states = [read(os.path.join(folder, name)) for name in names]
        check(states == [new] * new_files + [old] * (4 - new_files), f"{context}: files {states}")
        count(tally, f"faults: {context}, reported as the folder's")


# A file large enough that the program reads it ahead on a thread of its own, and starts the
# write-back of its new content as it goes (every few MiB): the faults of those calls, found in a
# trace that follows every thread (strace -f counts each thread's calls apart, and `when=` is
# each thread's count too).
STREAMED_SIZE = 24 << 20
STREAMED_ANSWERS = b"melon\nlemons\n"


def streamed_trace(program, folder):
    """The calls of a clean run over the streamed file: (calls, the main thread, the reads of the
    file by thread, the sync_file_range calls and the fsync of the same descriptor)."""
    handle, trace = tempfile.mkstemp(prefix="reliability-trace-")
    os.close(handle)
    try:
        process = subprocess.run(["strace", "-f", "-y", "-qq", "-o", trace, "-e",
                                  "trace=read,sync_file_range,fsync"] + program + ["big.bin"],
                                 cwd=folder, input=STREAMED_ANSWERS, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, timeout=120)
        check(process.returncode == 0, f"read ahead: a traced clean run failed: {process.stderr!r}")
        calls = thread_trace(trace)
    finally:
        os.unlink(trace)
    main = calls[0].thread
    reads = {}
    for call in calls:
        if call.name == "read" and "big.bin>" in call.args.split(",", 1)[0]:
            reads.setdefault(call.thread, []).append(call)
    started = [c for c in calls if c.name == "sync_file_range"]
    flushes = [c for c in calls if c.name == "fsync" and started and c.fd == started[0].fd]
    return calls, main, reads, started, flushes


def streamed_fault(program, folder, old, syscall, error, number, follow=True):
    """One run over the streamed file with the `number`-th `syscall` of each thread failing."""
    write(os.path.join(folder, "big.bin"), old)
    command = strace([syscall], [f"{syscall}:error={error}:when={number}"])
    if follow:
        command.insert(1, "-f")
    return subprocess.run(command + program + ["big.bin"], cwd=folder, input=STREAMED_ANSWERS,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)


def streamed_faults(program, base, tally):
    """Reads on the reader thread fail or are interrupted; the write-back started early fails."""
    folder = os.path.join(base, "streamed")
    os.makedirs(folder)
    path = os.path.join(folder, "big.bin")
    prefixed_file(path, STREAMED_SIZE, "melon")
    old = read(path)
    calls, main, reads, started, flushes = streamed_trace(program, folder)
    new = read(path)
    check(new != old, "read ahead: the clean run changed nothing")
    readers = [thread for thread in reads if thread != main]
    check(len(readers) == 1 and len(reads[readers[0]]) >= 10,
          f"read ahead: the file's reads by thread: { {t: len(r) for t, r in reads.items()} }, expected most "
          f"on one thread besides the program's own")
    main_reads = sum(1 for c in calls if c.name == "read" and c.thread == main)
    ahead = [c.number for c in reads[readers[0]] if c.number > main_reads]
    check(len(ahead) >= 3, f"read ahead: too few reads on the reader thread past the {main_reads} of the program's own")

    # The report of a read that fails on the program's own thread (its first read of the file),
    # which a read that fails on the reader thread must repeat to the letter.
    first = reads[main][0].number
    process = streamed_fault(program, folder, old, "read", "EIO", first, follow=False)
    expected = ('Unable to read all data in file!: Input/output error (os error 5); file: "big.bin", during: read\n'
                'prefixed-replace: no file was changed\n').encode()
    check(process.returncode == 101 and process.stderr == expected,
          f"read ahead: the first read fails: exit {process.returncode}, {process.stderr!r}, expected {expected!r}")
    failures = []
    for where, number in (("the first", ahead[0]), ("a middle", ahead[len(ahead) // 2]), ("the last", ahead[-1])):
        for error in ("EIO", "EINTR"):
            context = f"read ahead: {where} read on the reader thread (#{number}) fails with {error}"
            process = streamed_fault(program, folder, old, "read", error, number)
            try:
                if error == "EINTR":
                    # Repeated, as on the program's own thread.
                    check(process.returncode == 0 and read(path) == new,
                          f"{context}: exit {process.returncode}, {process.stderr!r}, the file "
                          f"{'new' if read(path) == new else 'not new'}")
                else:
                    check(process.returncode == 101 and process.stderr == expected,
                          f"{context}: exit {process.returncode}, {process.stderr!r}, expected the report of a "
                          f"read that fails on the program's own thread")
                    check(read(path) == old, f"{context}: the file is not old")
                check(not temporaries(folder), f"{context}: temporary files left: {temporaries(folder)}")
                count(tally, f"faults: a read on the reader thread fails with {error}: "
                             f"{'repeated, files new' if error == 'EINTR' else 'reported as on the program thread, file old'}")
            except Failure as failure:
                failures.append(str(failure))

    # No thread can be started (every clone3 refused, as where a limit on threads is reached:
    # the C library then gives up): the program's own thread reads it all, and the run is as
    # it would be.
    refused = seccomp_prefix([("clone3", 1, "has bits", 0xFFFFFFFF, errno.EAGAIN)])
    if refused is not None:
        context = "read ahead: no thread can be started"
        write(path, old)
        handle, trace = tempfile.mkstemp(prefix="reliability-trace-")
        os.close(handle)
        try:
            process = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=clone3,clone"] + refused +
                                     program + ["big.bin"], cwd=folder, input=STREAMED_ANSWERS,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
            calls = thread_trace(trace)
        finally:
            os.unlink(trace)
        threads = {c.thread for c in calls}
        try:
            check(any(c.name == "clone3" and c.result == -1 for c in calls) and len(threads) == 1,
                  f"{context}: the trace shows {len(threads)} threads and no refused clone3: "
                  f"{[str(c.name) + ' ' + str(c.result) for c in calls]}")
            check(process.returncode == 0 and read(path) == new,
                  f"{context}: exit {process.returncode}, {process.stderr!r}, the file "
                  f"{'new' if read(path) == new else 'not new'}")
            count(tally, "faults: no thread can be started: the program's own thread reads, file new")
        except Failure as failure:
            failures.append(str(failure))

    # The write-back started early is a hint: its failure is not the file's, the flush before
    # the commit says whether the content is on disk.
    check(len(started) >= 2 and flushes and all(c.thread == main for c in started + flushes),
          f"read ahead: {len(started)} write-backs started, {len(flushes)} flushes of their file, expected several, "
          f"all on the program's own thread")
    for number in (1, len(started)):
        context = f"write-back: sync_file_range #{number} fails with EIO"
        process = streamed_fault(program, folder, old, "sync_file_range", "EIO", number, follow=False)
        try:
            check(process.returncode == 0 and read(path) == new, f"{context}: exit {process.returncode}, "
                  f"{process.stderr!r}, expected exit 0 with the file new, as its flush succeeds")
            count(tally, "faults: a write-back started early fails, the flush succeeds: exit 0, file new")
        except Failure as failure:
            failures.append(str(failure))
    context = "write-back: sync_file_range #1 and the flush of the file fail with EIO"
    write(path, old)
    process = subprocess.run(strace(["sync_file_range", "fsync"], ["sync_file_range:error=EIO:when=1",
                                                                  f"fsync:error=EIO:when={flushes[0].number}"])
                             + program + ["big.bin"], cwd=folder, input=STREAMED_ANSWERS,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
    try:
        check(process.returncode == 101 and process.stderr.startswith(b"Unable to write result data!: Input/output "
                                                                     b"error (os error 5)") and read(path) == old,
              f"{context}: exit {process.returncode}, {process.stderr!r}, expected 101 with the file old")
        check(not temporaries(folder), f"{context}: temporary files left: {temporaries(folder)}")
        count(tally, "faults: a write-back started early and the flush fail: exit 101, file old")
    except Failure as failure:
        failures.append(str(failure))
    check(not failures, "; ".join(failures))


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
                # As deep as the runs' folders: the walk to the state folder beside it opens one
                # folder a level, and the calls are counted from the start.
                folder = os.path.join(base, f"trace-{len(jobs)}", "work")
                os.makedirs(folder)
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
        for more in (folder_flush_failures, streamed_faults):
            try:
                more(program, base, tally)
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
    """At most `share` of the kills may leave a temporary file, and one always may: only a kill
    in the moment between naming the unnamed file and renaming it over the original (two system
    calls) leaves one, and any kill can land there (the more likely on a loaded machine, where
    the program may be descheduled between the two). A temporary file named from its creation
    is left by nearly every kill mid-run, far more than either bound."""
    return left_behind <= max(1, killed * share)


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
# check: a change there falls in the moment the check cannot cover, and is overwritten; and once
# the overwrite is written, at its first look at what it wrote: a change there is found.
PAUSES = [
    ("rename path, before the fsync of the temporary file", False, b"abc\nX\n", "temporary fsync"),
    ("in place, before the check for changes", True, b"abc\nabcd\n", "check"),
    ("in place, at the overwrite (after the check)", True, b"abc\nabcd\n", "overwrite"),
    ("in place, after the overwrite, at its look at what it wrote", True, b"abc\nabcd\n", "written"),
]


def theirs_kept(theirs):
    """What the file holds after a change found once the overwrite is written: their bytes, but
    where one equals the program's own byte there, the old byte (it cannot be told from ours)."""
    return lambda new: bytes(o if t == n else t for t, n, o in zip(theirs, new + bytes(len(theirs)), RACE_OLD))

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
    # Found by the look at the windows written: what still holds the program's bytes is put back.
    ("written", "deleted"): (0, None, None, "new"),
    ("written", "truncated"): (101, CHANGED_DURING, b"", b""),
    ("written", "rewritten"): (101, CHANGED_DURING, theirs_kept(RACE_OTHER), theirs_kept(RACE_OTHER)),
    ("written", "rewritten at the same size"): (101, CHANGED_DURING, theirs_kept(RACE_SAME_SIZE),
                                                theirs_kept(RACE_SAME_SIZE)),
    ("written", "replaced by another file"): (0, None, RACE_OTHER, "new"),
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
                                                             "pwrite64", "pread64"])
    held = next(i for i, c in enumerate(calls) if c.name == "rt_sigprocmask" and "SIG_BLOCK" in c.args)
    if where == "overwrite":
        # The first write into the file itself (its descriptor open for writing by its name);
        # the new content may be staged in a temporary file first.
        target = next(c.result for c in calls if c.name == "openat" and '"a.bin"' in c.args and "O_RDWR" in c.args)
        write_into = next(c for c in calls[held:] if c.name == "pwrite64" and c.fd == target)
        return "pwrite64", f"pwrite64:delay_enter=400000:when={write_into.number}"
    if where == "written":
        # The first read of the file after its first write: the look at what was written.
        target = next(c.result for c in calls if c.name == "openat" and '"a.bin"' in c.args and "O_RDWR" in c.args)
        first = next(i for i, c in enumerate(calls) if c.name == "pwrite64" and c.fd == target)
        look = next(c for c in calls[first:] if c.name == "pread64" and c.fd == target)
        return "pread64", f"pread64:delay_enter=400000:when={look.number}"
    calls = [c for c in calls if c.name in ("newfstatat", "rt_sigprocmask", "fallocate")]
    reserve = next(i for i, c in enumerate(calls) if c.name == "fallocate")
    # The hold of the overwrite itself: the last before the reservation (the commit that runs
    # it holds signals too, around it).
    held = max(i for i, c in enumerate(calls[:reserve]) if c.name == "rt_sigprocmask" and "SIG_BLOCK" in c.args)
    check_start = calls[held + 1]
    check(check_start.name == "newfstatat" and '"a.bin"' in check_start.args and
          all(c.name == "newfstatat" for c in calls[held + 1:reserve]),
          f"the check before the overwrite is not where expected: {[c.name for c in calls[held:reserve + 1]]}")
    return "newfstatat", f"newfstatat:delay_enter=400000:when={check_start.number}"


# x86-64 numbers of the paused calls, as /proc/PID/syscall shows them (elsewhere not checked).
PAUSED_CALL_NUMBERS = {"fsync": 74, "pwrite64": 18, "pread64": 17, "newfstatat": 262, "lseek": 8}


def wait_until_paused(pid, syscall, timeout=20):
    """Waits until the traced process `pid` sits in one tracing stop for 50 ms, which only the
    injected pause does (strace's other stops last microseconds, but a loaded machine can
    stretch them: on x86-64 the call it sits in must be `syscall` too). False if it ends first."""
    number = PAUSED_CALL_NUMBERS.get(syscall) if platform.machine() == "x86_64" else None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if state == "t":
                with open(f"/proc/{pid}/syscall") as f:
                    before = f.read()
                if number is not None and before.split()[:1] != [str(number)]:
                    time.sleep(0.002)
                    continue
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
                paused = wait_until_paused(process.pid, syscall)
                change(path)
                process.wait(timeout=30)
                stderr = process.stderr.read()
                process.stderr.close()
                context = f"race, {mode}, file {what} meanwhile"
                status, message, a_after, b_after = RACE_EXPECTED[(where, what)]
                seen = {name: read(os.path.join(base, name)) if os.path.exists(os.path.join(base, name)) else None
                        for name in ("a.bin", "b.bin")}
                def resolve(after):
                    return new if after == "new" else after(new) if callable(after) else after
                expected = {"a.bin": resolve(a_after), "b.bin": resolve(b_after) if linked else None}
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
                # One line, or a report and its end-state line: the name never adds one.
                lines = 2 if status else 1
                check(text.endswith(b"\n") and text.count(b"\n") == lines, f"{name!r}: {lines} lines {text!r}")
                body = text[:-1].replace(b"\n", b" ")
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


# ---- Group commit ------------------------------------------------------------------------------
# The new contents of up to 64 files (a twelfth of the descriptor limit, when lower) are written,
# flushed together, then committed one by one in command-line order. Whatever stops a run, it
# must look as though the files were rewritten one after another: the new ones the first of the
# order, each committed file reported (its left occurrences) and no other, no temporary file of
# the files dropped left behind.

LEFT_LINE = re.compile(rb'^prefixed-replace: file "([^"]*)": left (\d+) occurrences? unchanged[^\n]* '
                       rb'byte offset (\d+)\n$')


def batch_size():
    """How many files a run started from here flushes together: 64, or a twelfth of the
    descriptor limit where that is fewer (the trace of a run tells whether it is so)."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    return 64 if soft == resource.RLIM_INFINITY else max(1, min(64, soft // 12))


class BatchFiles:
    """`count` small files f001.bin, f002.bin... in `folder`, each a string "melon N", rewritten
    to "figs N", and, for the numbers `left` takes, an occurrence of "melon" whose count (1) is
    too small to hold it: left unchanged, and reported on a line of its own at the commit."""

    ANSWERS = b"melon\nfigs\n"

    def __init__(self, folder, count, left=lambda number: True):
        self.folder = folder
        self.names = [f"f{number:03d}.bin" for number in range(1, count + 1)]
        self.old, self.new, self.left_at = {}, {}, {}
        for number, name in enumerate(self.names, 1):
            head = string(f"melon {number}")
            tail = b"\0\1melon" if left(number) else b""
            self.old[name], self.new[name] = head + tail, string(f"figs {number}") + tail
            if tail:
                self.left_at[name] = len(head) + 2
        self.create()

    def create(self):
        for name in self.names:
            write(os.path.join(self.folder, name), self.old[name])

    def committed(self, context):
        """How many files are new; they must be the first of the order, the others old."""
        states = []
        for name in self.names:
            content = read(os.path.join(self.folder, name))
            check(content in (self.old[name], self.new[name]), f"{context}: {name} is neither old nor new")
            states.append(content == self.new[name])
        done = states.count(True)
        check(states == [True] * done + [False] * (len(states) - done),
              f"{context}: the new files are not the first of the order: {''.join('N' if s else '.' for s in states)}")
        return done

    def reported(self, lines, context):
        """The files that `lines` (each a left-occurrence line) name, in order."""
        names = []
        for line in lines:
            match = LEFT_LINE.match(line)
            name = match.group(1).decode() if match else None
            check(match is not None and name in self.left_at and match.group(2) == b"1" and
                  int(match.group(3)) == self.left_at[name],
                  f"{context}: not the left-occurrence line of a file: {line!r}")
            names.append(name)
        return names

    def reporting(self, count):
        """The files among the first `count` that report a left occurrence."""
        return [name for name in self.names[:count] if name in self.left_at]


THREAD_CALL = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")
THREAD_UNFINISHED = re.compile(r"^(\d+)\s+(\w+)\((.*) <unfinished \.\.\.>$")
THREAD_RESUMED = re.compile(r"^(\d+)\s+<\.\.\. (\w+) resumed>.*\)\s+=\s+(-?\d+)")


def thread_trace(path):
    """The calls of a trace written by strace -f, in the order they began, each numbered among
    the calls of its kind of its own thread (strace's `when=` counts each thread apart)."""
    calls, numbers, unfinished = [], {}, {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            match = THREAD_UNFINISHED.match(line) or THREAD_CALL.match(line)
            if match:
                thread, name = int(match.group(1)), match.group(2)
                numbers[thread, name] = numbers.get((thread, name), 0) + 1
                result = int(match.group(4)) if match.re is THREAD_CALL else None
                calls.append(Call(name, numbers[thread, name], match.group(3), result, thread))
                if result is None:
                    unfinished[thread] = calls[-1]
                continue
            match = THREAD_RESUMED.match(line)
            if match and int(match.group(1)) in unfinished:
                unfinished.pop(int(match.group(1))).result = int(match.group(3))
    return calls


BATCH_TRACED = ["openat", "read", "pwrite64", "fsync", "linkat", "renameat"]


def learn_batches(program, files, prefix):
    """Runs the program once over `files` under strace -f and tells, for each file, the number of
    its first read, of its first write of new content, of its link and of its rename among the
    calls of the program's own thread (where these run); the descriptor of its temporary file,
    and whether a flush of that descriptor comes first for this file (the flushes run on worker
    threads, so a fault there goes by descriptor); and where batches end: after the files whose
    rename comes before the next file is opened. The files are made old again."""
    handle, trace = tempfile.mkstemp(prefix="reliability-trace-")
    os.close(handle)
    try:
        command = ["strace", "-f", "-y", "-qq", "-o", trace, "-e", "trace=" + ",".join(BATCH_TRACED)]
        process = subprocess.run(prefix + command + program + files.names, cwd=files.folder, input=files.ANSWERS,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        check(process.returncode == 0, f"a traced clean run failed with exit {process.returncode}")
        calls = thread_trace(trace)
    finally:
        os.unlink(trace)
    files.create()
    main = calls[0].thread
    learned = {name: {} for name in files.names}
    current = None
    for position, call in enumerate(calls):
        if call.thread != main:
            continue
        quoted = re.findall(r'"([^"]*)"', call.args)
        if call.name == "openat" and call.result is not None and call.result >= 0:
            if quoted and quoted[0] in learned and "O_RDONLY" in call.args:
                current = learned[quoted[0]]
                current.update(input_fd=call.result, opened=position)
            elif current is not None and "temporary_fd" not in current and ("O_TMPFILE" in call.args or
                                                                            "O_EXCL" in call.args):
                current.update(temporary_fd=call.result, temporary_at=position)
        elif current is not None and call.name == "read" and call.fd == current["input_fd"]:
            current.setdefault("read", call.number)
        elif current is not None and call.name == "pwrite64" and call.fd == current.get("temporary_fd"):
            current.setdefault("pwrite64", call.number)
        elif call.name == "linkat" and quoted and quoted[-1][1:].rsplit(".", 2)[0] in learned:
            learned[quoted[-1][1:].rsplit(".", 2)[0]]["linkat"] = call.number  # ".f001.bin.XXXXXXXX.tmp"
        elif call.name == "renameat" and quoted and quoted[-1] in learned:
            learned[quoted[-1]].update(renameat=call.number, renamed=position)
    flushes = [(position, call.fd) for position, call in enumerate(calls) if call.name == "fsync"]
    for name, seen in learned.items():
        check({"read", "pwrite64", "renameat", "temporary_fd"} <= set(seen), f"the trace lacks calls of {name}: {seen}")
        own = [position for position, fd in flushes if fd == seen["temporary_fd"]]
        seen["flushed first"] = bool(own) and own[0] > seen["temporary_at"]
    ends = [i + 1 for i in range(len(files.names) - 1)
            if learned[files.names[i]]["renamed"] < learned[files.names[i + 1]]["opened"]]
    return learned, ends


# Where a file fails: the call that fails, and the report: its first words and the operation.
BATCH_FAULTS = [
    ("read", "read", "Unable to read all data in file!", "read"),
    ("write of the new content", "pwrite64", "Unable to write result data!", "write"),
    ("flush", "fsync", "Unable to write result data!", "fsync"),
    ("link", "linkat", "Unable to write result data!", "link temporary file"),
    ("rename", "renameat", "Unable to write result data!", "rename"),
]


def batch_positions(size):
    """The files to fail (where, number), in a run of a batch and 6 more files."""
    positions = {}
    for where, number in [("the first of a batch", 1), ("amid a batch", max(1, size // 2 - 2)),
                          ("the last of a batch", size), ("the first of the next batch", size + 1),
                          ("the last of the run", size + 6)]:
        positions.setdefault(number, where)  # a small batch has fewer places
    return [(where, number) for number, where in positions.items()]


def run_batch_fault(program, folder, named, fault, where, number, learned):
    label, syscall, message, operation = fault
    mode = "named" if named else "unnamed"
    context = f"batches, {mode} temporary files: the {label} of file {number} ({where}) fails"
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    files = BatchFiles(folder, len(learned))
    name = files.names[number - 1]
    seen = learned[name]
    rules = [REFUSE_UNNAMED] if named else []
    if syscall == "fsync":
        check(seen["flushed first"], f"{context}: descriptor {seen['temporary_fd']} of its temporary file is flushed "
                                     f"earlier in the run, so its flush cannot be failed alone")
        command = seccomp_prefix(rules + [("fsync", 0, "equals", seen["temporary_fd"], errno.EIO)]) + program
    else:
        check(syscall in seen, f"{context}: the clean run has no such call")
        command = ((seccomp_prefix(rules) if named else []) +
                   strace([syscall], [f"{syscall}:error=EIO:when={seen[syscall]}"]) + program)
    process = subprocess.run(command + files.names, cwd=folder, input=files.ANSWERS, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, timeout=60)
    lines = process.stderr.splitlines(keepends=True)
    check(process.returncode == 101, f"{context}: exit {process.returncode}, {process.stderr[-300:]!r}")
    check(len(lines) >= 2 and REPORT.match(b"".join(lines[-2:])) is not None and lines[-2].startswith(message.encode())
          and lines[-2].endswith(f'; file: "{name}", during: {operation}\n'.encode()),
          f"{context}: the last lines are not the report of {name} at its {operation}: {lines[-2:]!r}")
    check(files_rewritten(process.stderr) == number - 1,
          f"{context}: the report says {files_rewritten(process.stderr)} files rewritten, expected {number - 1}")
    lines = lines[:-1]
    check(files.committed(context) == number - 1, f"{context}: {files.committed(context)} files new, "
                                                  f"expected the {number - 1} before it")
    reported = files.reported(lines[:-1], context)
    check(reported == files.reporting(number - 1),
          f"{context}: left occurrences reported for {reported[:3]}...{reported[-3:]} ({len(reported)} files), "
          f"expected the {number - 1} files before it")
    check(not temporaries(folder), f"{context}: temporary files left: {temporaries(folder)}")
    return f"batches: the {label} of a file fails ({mode} temporary files): files before it new, it and later ones old"


def batch_faults(program, base, tally):
    size = batch_size()
    total = size + 6
    named = refuse_unnamed()
    if named is None:
        print(f"  batches: faults with named temporary files skipped: no seccomp filter for {platform.machine()}")
    jobs = []
    for prefix in [[]] + ([named] if named else []):
        folder = os.path.join(base, f"learn-{len(jobs)}")
        os.mkdir(folder)
        learned, ends = learn_batches(program, BatchFiles(folder, total), prefix)
        check(ends == [size], f"batches over {total} files end after files {ends}, expected after file {size} alone")
        for fault in BATCH_FAULTS:
            if fault[1] == "linkat" and prefix:
                continue  # a named temporary file is renamed, never linked
            for where, number in batch_positions(size):
                jobs.append((bool(prefix), fault, where, number, learned))
    count(tally, f"batches: {total} files flushed as batches of {size} and 6 (traced)", 1 + bool(named))
    workers = max(1, min(8, len(os.sched_getaffinity(0))))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = [pool.submit(run_batch_fault, program, os.path.join(base, f"fault{i}"), *job)
                   for i, job in enumerate(jobs)]
        failures = []
        for future in futures:
            try:
                count(tally, future.result())
            except Failure as failure:
                failures.append(str(failure))
    check(not failures, f"{len(failures)} of {len(jobs)} cases failed:\n    " + "\n    ".join(failures))


# A file the batch already holds comes again (a path named twice, or a symbolic link to it), or a
# file goes in place (hard-linked): each rewrite must read what the one before wrote. Files
# p1.bin...p6.bin hold "a", and an "a" whose count (0) cannot hold it, left and reported; "a"
# becomes "ab". Rows: the case, the arguments, and how often each file is rewritten.
AGAIN_CASES = [
    ("a path named twice in one batch", ["p1", "p2", "p3", "p4", "p3", "p5"], {"p3": 2}),
    ("a path named three times", ["p1", "p1", "p2", "p1"], {"p1": 3}),
    ("a symbolic link to an earlier file of the batch", ["p1", "p2", "p3", "p4", "s3", "p5"], {"p3": 2}),
    ("a file, then a symbolic link to it, then the file", ["s3", "p1", "p3"], {"p3": 2}),
    ("a hard-linked file amid a batch", ["p1", "p2", "p3", "h", "p4", "p5"], {"h": 1}),
    ("both names of a hard-linked file amid a batch", ["p1", "h", "p2", "h2", "p3"], {"h": 2}),
]
AGAIN_FILES = ["p1", "p2", "p3", "p4", "p5", "p6", "h"]


def again_content(times):
    return string("a" + "b" * times) + b"\0\0a"


def run_again_case(program, base, case, tally):
    what, arguments, times = case
    context = f"batches: {what}"
    folder = os.path.join(base, "again")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    staging = folder + "-staging"
    shutil.rmtree(staging, ignore_errors=True)
    for name in AGAIN_FILES:
        write(os.path.join(folder, name + ".bin"), again_content(0))
    os.link(os.path.join(folder, "h.bin"), os.path.join(folder, "h2.bin"))
    os.symlink("p3.bin", os.path.join(folder, "s3.bin"))
    inode = os.stat(os.path.join(folder, "h.bin")).st_ino
    process = subprocess.run(program + [a + ".bin" for a in arguments], cwd=folder, input=b"a\nab\n",
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60,
                             env=staging_environment(staging))
    check(process.returncode == 0, f"{context}: exit {process.returncode}, {process.stderr!r}")
    # Each rewrite reports the left "a", at the offset it had in what that rewrite read: 4 + the
    # number of this rewrite of the file.
    rewrites, expected = {}, []
    for argument in arguments:
        file = {"s3": "p3", "h2": "h"}.get(argument, argument)
        rewrites[file] = rewrites.get(file, 0) + 1
        expected.append((f"{argument}.bin", 4 + rewrites[file]))
    lines = process.stderr.splitlines(keepends=True)
    matches = [LEFT_LINE.match(line) for line in lines]
    reported = [(m.group(1).decode(), int(m.group(3))) if m else line for m, line in zip(matches, lines)]
    check(reported == expected, f"{context}: reported (file, offset) {reported}, expected {expected}")
    for name in AGAIN_FILES:
        want = times.get(name, 1 if name in rewrites else 0)
        got = read(os.path.join(folder, name + ".bin"))
        check(got == again_content(want), f"{context}: {name}.bin holds {got!r}, expected {again_content(want)!r}")
    check(os.readlink(os.path.join(folder, "s3.bin")) == "p3.bin", f"{context}: the symbolic link was replaced")
    linked = [os.stat(os.path.join(folder, n)) for n in ("h.bin", "h2.bin")]
    check(all(st.st_ino == inode and st.st_nlink == 2 for st in linked),
          f"{context}: the hard-linked file is no longer one file with two names")
    check(read(os.path.join(folder, "h2.bin")) == read(os.path.join(folder, "h.bin")),
          f"{context}: the hard links differ")
    check(not temporaries(folder) and not os.listdir(staging),
          f"{context}: temporary files left: {temporaries(folder)}, in TMPDIR {os.listdir(staging)}")
    count(tally, f"batches: {what}: each rewrite reads the one before, reports in order")


def descriptor_limit(limit):
    def apply():
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    return apply


def batch_limits(program, base, tally):
    """A low descriptor limit: the batches shrink, the run still succeeds."""
    for limit in (20, 40):
        folder = os.path.join(base, f"limit-{limit}")
        os.mkdir(folder)
        files = BatchFiles(folder, 70)
        process = subprocess.run(program + files.names, cwd=folder, input=files.ANSWERS, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, timeout=60, preexec_fn=descriptor_limit(limit))
        context = f"batches: ulimit -n {limit}, 70 files"
        check(process.returncode == 0, f"{context}: exit {process.returncode}, {process.stderr[-300:]!r}")
        check(files.committed(context) == 70, f"{context}: not every file is new")
        check(files.reported(process.stderr.splitlines(keepends=True), context) == files.reporting(70),
              f"{context}: the left occurrences are not reported once each, in order")
        check(not temporaries(folder), f"{context}: temporary files left: {temporaries(folder)}")
        count(tally, f"batches: ulimit -n {limit}: every file new, reported in order")


def thread_states(pid):
    """(thread id, state, system call number or None) for each thread of process `pid`."""
    states = []
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return states
    for thread in threads:
        try:
            with open(f"/proc/{pid}/task/{thread}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{pid}/task/{thread}/syscall") as f:
                fields = f.read().split()
        except OSError:
            continue
        number = int(fields[0]) if fields and fields[0].isdigit() else None
        states.append((int(thread), state, number, fields[1:2]))
    return states


def tracer_of(pid, thread):
    try:
        with open(f"/proc/{pid}/task/{thread}/status") as f:
            return int(re.search(r"^TracerPid:\s+(\d+)$", f.read(), re.M).group(1))
    except OSError:
        return None


def wait_for(condition, process, what, timeout=30):
    """Waits until `condition()` holds twice 20 ms apart (a passing state lasts microseconds)."""
    deadline = time.monotonic() + timeout
    since = None
    while time.monotonic() < deadline:
        check(process.poll() is None, f"the program ended (exit {process.returncode}) before {what}")
        if condition():
            since = since or time.monotonic()
            if time.monotonic() - since >= 0.02:
                return
        else:
            since = None
        time.sleep(0.002)
    raise Failure(f"the program never reached {what}")


def small_pipe():
    """A pipe that holds one page (and its size): a write to it that does not fit in what is
    left of the page waits, whole, until the page is read."""
    reader, writer = os.pipe()
    return reader, writer, fcntl.fcntl(writer, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)


def drain(reader, into):
    """Reads the pipe in a thread until its end, into the list `into`."""
    def run():
        while True:
            chunk = os.read(reader, 65536)
            if not chunk:
                break
            into.append(chunk)
        os.close(reader)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def signal_in_batch(program, base, named, numbers, sig, where, tally):
    """`sig` while a batch of named temporary files waits: during the flush of the second batch,
    or during the commits of the first, between two of them. The program is stopped there by its
    standard error: a pipe that is full when it writes a left-occurrence line (the line of a file
    comes right after its commit). For the flush, strace is attached then to the worker threads
    only, and holds each one's next fsync: the program's own thread, which takes the signal, runs
    free."""
    name = signal.Signals(sig).name
    context = f"batches: {name} during {where}"
    size = batch_size()
    folder = tempfile.mkdtemp(prefix=f"signal-{name}-", dir=base)
    flush = where.startswith("the flush")
    reader, writer, capacity = small_pipe()
    if flush:
        # Two batches; only the last file of the first reports, into a full pipe.
        files = BatchFiles(folder, 2 * size, left=lambda number: number == size)
        before, prefill = 0, capacity
    else:
        # One batch, every file reporting: room for the lines of the first files (at most half
        # the batch) and half a line; the next file's line waits. The lines, from a clean run,
        # are all as long (names and offsets of as many digits).
        files = BatchFiles(folder, size)
        clean = run_program(named + program, folder, files.names, files.ANSWERS)
        lengths = {len(line) for line in clean.stderr.splitlines(keepends=True)}
        check(clean.returncode == 0 and len(lengths) == 1, f"{context}: a clean run: exit {clean.returncode}, "
                                                           f"lines of {lengths} bytes")
        files.create()
        line = lengths.pop()
        before = min(size // 2, capacity // line - 1)
        prefill = capacity - before * line - line // 2
    os.write(writer, b"x" * prefill)
    process = subprocess.Popen(named + program + files.names, cwd=folder, stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=writer, preexec_fn=no_core_dump)
    os.close(writer)
    tracer = drainer = None
    output = []
    try:
        process.stdin.write(files.ANSWERS)
        process.stdin.close()
        pid = process.pid
        writing = [(pid, "S", numbers["write"], ["0x2"])]
        wait_for(lambda: [s for s in thread_states(pid) if s[0] == pid] == writing, process,
                 "its write to a full standard error")
        if flush:
            check(files.committed(context) == size, f"{context}: the first batch is not committed before its last line")
            workers = [s[0] for s in thread_states(pid) if s[0] != pid]
            check(workers, f"{context}: no worker thread after a batch was flushed")
            tracer = subprocess.Popen(strace(["fsync"], ["fsync:delay_enter=60000000:when=1"], releasable=True) +
                                      [a for w in workers for a in ("-p", str(w))],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: all(tracer_of(pid, w) == tracer.pid for w in workers), process,
                     "strace holding its worker threads")
            drainer = drain(reader, output)
            wait_for(lambda: len(temporaries(folder)) == size and
                     any(s[1] == "t" and s[2] == numbers["fsync"] for s in thread_states(pid) if s[0] != pid),
                     process, f"the flush of the second batch ({size} named temporary files)")
        else:
            check(len(temporaries(folder)) == size - before - 1,
                  f"{context}: {len(temporaries(folder))} named temporary files wait, expected {size - before - 1}")
        process.send_signal(sig)
        if tracer is not None:
            # strace lets a held thread end only when its hold does: once the program's own
            # thread is gone (the handler done), it lets go of the others.
            deadline = time.monotonic() + 60
            while process.poll() is None and time.monotonic() < deadline:
                if [s[1] for s in thread_states(process.pid) if s[0] == process.pid] in ([], ["Z"]):
                    break
                time.sleep(0.002)
            tracer.terminate()
        process.wait(timeout=60)
    finally:
        if tracer is not None:
            tracer.terminate()  # first: strace holds a thread it delays even against SIGKILL
        if process.poll() is None:
            process.kill()
            process.wait()
        (drainer or drain(reader, output)).join(timeout=30)
        if tracer is not None:
            try:
                tracer.wait(timeout=30)
            except subprocess.TimeoutExpired:
                tracer.kill()
                tracer.wait()
    check(process.returncode == -sig, f"{context}: exit {process.returncode}, expected death by {name}")
    check(not temporaries(folder), f"{context}: temporary files left: {len(temporaries(folder))}")
    lines = b"".join(output)[prefill:].splitlines(keepends=True)
    done = files.committed(context)
    # The handler's last word: how many files it found committed, which must be so. Where the
    # program was stopped by a full standard error, the handler cannot add to it without waiting,
    # and the line is lost rather than the exit.
    said = bool(lines) and lines[-1].startswith(b"prefixed-replace: interrupted: ")
    check(said or not flush, f"{context}: no line from the interrupt: {lines[-1:]!r}")
    if said:
        check(files_rewritten(lines[-1]) == done, f"{context}: {done} files new, but the interrupt said {lines[-1]!r}")
        lines = lines[:-1]
    reported = files.reported(lines, context)
    if flush:
        check(done == size, f"{context}: {done} files new, expected the {size} of the first batch")
        check(reported == [files.names[size - 1]], f"{context}: reported {reported}")
    else:
        # The line that waited is that of a file committed already.
        check(reported == files.reporting(before) and done == before + 1,
              f"{context}: {done} files new, {len(reported)} reported; expected {before + 1} new, "
              f"the lines of the first {before}")
    count(tally, f"batches: {name} during {where}: temporary files removed, files committed before it new")


def signal_pending(pid, sig):
    """Whether `sig` waits in the queue of process `pid` for a thread that takes it."""
    try:
        with open(f"/proc/{pid}/status") as f:
            pending = int(re.search(r"^ShdPnd:\s+([0-9a-f]+)$", f.read(), re.M).group(1), 16)
    except OSError:
        return False
    return bool(pending & (1 << (sig - 1)))


def signal_in_overwrite(program, base, named, numbers, sig, tally):
    """`sig` while a hard-linked file is overwritten in place, after a batch was flushed (the
    worker threads exist): termination signals wait until the overwrite is done, in every
    thread, so that the file is wholly new then, and the run ends there. strace (-D) holds the
    program's own thread at its second write into the file (1 MiB at a time)."""
    name = signal.Signals(sig).name
    context = f"batches: {name} during an overwrite in place after a batch"
    folder = tempfile.mkdtemp(prefix=f"overwrite-{name}-", dir=base)
    staging = folder + "-staging"
    environment = staging_environment(staging)
    files = BatchFiles(folder, 6)
    large = os.path.join(folder, "h.bin")
    prefixed_file(large, 3 << 20, "melon")
    os.link(large, os.path.join(folder, "h2.bin"))
    old = read(large)
    arguments = files.names[:4] + ["h.bin"] + files.names[4:]
    calls = trace_calls(program, folder, arguments, files.ANSWERS, ["openat", "pwrite64"], prefix=named,
                        env=environment)
    opened = next(i for i, c in enumerate(calls) if c.name == "openat" and '"h.bin"' in c.args and "O_RDWR" in c.args)
    target = calls[opened].result
    into = [c for c in calls[opened:] if c.name == "pwrite64" and c.fd == target]
    new = read(large)
    check(len(into) >= 2 and new != old, f"{context}: {len(into)} writes into the file in a clean run")
    files.create()
    write(large, old)
    process = subprocess.Popen(named + strace(["pwrite64"], [f"pwrite64:delay_enter=60000000:when={into[1].number}"],
                                              detach=True, releasable=True) + program + arguments,
                               cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, preexec_fn=no_core_dump, env=environment)
    tracer = None
    try:
        process.stdin.write(files.ANSWERS)
        process.stdin.close()
        pid = process.pid
        # Held in a write into the file itself, not one of the many into its new content.
        held_there = [("t", numbers["pwrite64"], [hex(target)])]
        wait_for(lambda: [s[1:] for s in thread_states(pid) if s[0] == pid] == held_there, process,
                 "its second write into the file")
        tracer = tracer_of(pid, pid)
        check(any(s[0] != pid for s in thread_states(pid)), f"{context}: no worker thread after a batch was flushed")
        process.send_signal(sig)
        # Held, it waits in the process's queue; taken by another thread, it ends the process,
        # whose other threads go at once (the program's own thread, held by strace, last).
        deadline = time.monotonic() + 30
        while not signal_pending(pid, sig) and any(s[0] != pid for s in thread_states(pid)):
            check(time.monotonic() < deadline, f"{context}: {name} neither waits nor ends the program")
            time.sleep(0.002)
        held = signal_pending(pid, sig)
    finally:
        if process.poll() is None:
            if tracer:
                os.kill(tracer, signal.SIGTERM)  # strace lets go (it holds a delayed call even against SIGKILL)
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    check(process.returncode == -sig, f"{context}: exit {process.returncode}, expected death by {name}")
    content = read(large)
    check(content == new, f"{context}: the file is {'old' if content == old else 'neither old nor new'}")
    check(held, f"{context}: another thread took {name} at once, instead of it waiting for the end of the overwrite")
    check(read(os.path.join(folder, "h2.bin")) == new, f"{context}: its other name does not show the new content")
    check(files.committed(context) == 4, f"{context}: expected the 4 files before it new, the others old")
    check(not temporaries(folder) and not os.listdir(staging),
          f"{context}: temporary files left: {temporaries(folder)}, in TMPDIR {os.listdir(staging)}")
    count(tally, f"batches: {name} during an overwrite in place after a batch: held until it is done, file new")


SIGNAL_BATCH_CASES = [(sig, where) for where in ("the flush of a batch", "the commits of a batch",
                                                 "an overwrite in place after a batch")
                      for sig in (signal.SIGINT, signal.SIGTERM)]


def batch_signals(program, base, tally):
    named = refuse_unnamed()
    if named is None:
        print(f"  batches: signals skipped: no seccomp filter for {platform.machine()} to force named temporary files")
        return
    numbers = SECCOMP_ARCHES[platform.machine()]
    failures = []
    for sig, where in SIGNAL_BATCH_CASES:
        try:
            if where.startswith("an overwrite"):
                signal_in_overwrite(program, base, named, numbers, sig, tally)
            else:
                signal_in_batch(program, base, named, numbers, sig, where, tally)
        except Failure as failure:
            failures.append(str(failure))
    check(not failures, "; ".join(failures))


def batch_kills(program, base, kills, rng, tally):
    """SIGKILL at random moments of runs over 200 small files (unnamed temporary files): the new
    files the first of the order, reported and no others (a file's line comes after its commit,
    so the last one committed may lack its line), and at most one temporary file left: that of
    the file being committed, named and not yet renamed, holding its new content."""
    folder = os.path.join(base, "kills")
    os.mkdir(folder)
    files = BatchFiles(folder, 200)
    durations = []
    for _ in range(2):
        files.create()
        durations.append(timed_run(program, folder, files.names, files.ANSWERS))
    duration = max(durations)
    handle, errors = tempfile.mkstemp(prefix="reliability-stderr-")
    os.close(handle)
    try:
        for _ in range(kills):
            files.create()
            with open(errors, "wb") as stderr:
                process = subprocess.Popen(program + files.names, cwd=folder, stdin=subprocess.PIPE,
                                           stdout=subprocess.DEVNULL, stderr=stderr)
            process.stdin.write(files.ANSWERS)
            process.stdin.close()
            time.sleep(rng.uniform(0, duration))
            process.send_signal(signal.SIGKILL)
            process.wait()
            ended_by_signal = process.returncode == -signal.SIGKILL
            context = "batches: SIGKILL over 200 files"
            done = files.committed(context)
            reported = files.reported(read(errors).splitlines(keepends=True), context)
            check(reported in (files.reporting(done), files.reporting(max(done - 1, 0))),
                  f"{context}: {done} files new, {len(reported)} reported")
            left = temporaries(folder)
            check(not left or (len(left) == 1 and done < len(files.names) and
                               read(os.path.join(folder, left[0])) == files.new[files.names[done]]),
                  f"{context}: left {left}, with {done} files new")
            for leftover in left:
                os.unlink(os.path.join(folder, leftover))
            duration = next_duration(duration, ended_by_signal)
            count(tally, "batches: SIGKILL over 200 files " +
                  ("mid-run" if ended_by_signal and done < len(files.names) else "after the commits"))
            if left:
                count(tally, "batches: SIGKILL over 200 files between a file's link and its rename, "
                             "its temporary file left")
    finally:
        os.unlink(errors)


# A library preloaded into the program that fails one allocation of a window's size or more (the
# FAIL_LARGE_ALLOCATION-th): each file's rewrite takes one such window, so the N-th fails while
# the N-1 files before it wait in the batch for their commit.
FAIL_ALLOCATION_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
static long countdown = -1;
void* malloc(size_t size) {
  static void* (*real)(size_t);
  if (!real) {
    real = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
    const char* number = getenv("FAIL_LARGE_ALLOCATION");
    if (number) countdown = atol(number);
  }
  if (size >= (1 << 20) && countdown > 0 && --countdown == 0) {
    errno = ENOMEM;
    return NULL;
  }
  return real(size);
}
"""
ALLOCATION_FILES = 10


def allocation_failures(program, base, tally):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        print("  batches: failed allocations skipped: no C compiler to build the preloaded library")
        return
    folder = os.path.join(base, "allocation")
    os.makedirs(folder)
    source, library = os.path.join(folder, "fail_allocation.c"), os.path.join(folder, "fail_allocation.so")
    write(source, FAIL_ALLOCATION_C.encode())
    subprocess.run([compiler, "-O", "-shared", "-fPIC", "-o", library, source, "-ldl"], check=True)
    old, new = string("abc") + string("keep"), string("XY") + string("keep")
    names = [f"{i}.bin" for i in range(1, ALLOCATION_FILES + 1)]
    for failing in (1, 6, ALLOCATION_FILES):
        context = f"batches: memory runs out at file {failing} of {ALLOCATION_FILES}"
        for name in names:
            write(os.path.join(folder, name), old)
        process = subprocess.run(program + names, cwd=folder, input=b"abc\nXY\n", stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, timeout=60,
                                 env=dict(os.environ, LD_PRELOAD=library, FAIL_LARGE_ALLOCATION=str(failing)))
        stderr = process.stderr.decode()
        after = ALLOCATION_FILES - failing
        expected = (f'Unable to allocate memory!: out of memory; file: "{failing}.bin"\n' +
                    ("prefixed-replace: no file was changed\n" if failing == 1 else
                     f'prefixed-replace: {failing - 1} of {ALLOCATION_FILES} files rewritten; not rewritten: '
                     f'"{failing}.bin"' + (f" and the {after} named after it" if after else "") + "\n"))
        check(process.returncode == 101 and stderr == expected,
              f"{context}: exit {process.returncode}, {stderr!r}, expected {expected!r}")
        states = [read(os.path.join(folder, name)) for name in names]
        check(states == [new] * (failing - 1) + [old] * (after + 1),
              f"{context}: the files waiting must be committed, the rest old: {states}")
        check(not temporaries(folder), f"{context}: temporary files left: {temporaries(folder)}")
        count(tally, f"{context}: the files waiting committed, the report names it")


def group_batches(program, tally, kills, emulated):
    base = tempfile.mkdtemp(prefix="reliability-batches-")
    try:
        for case in AGAIN_CASES:
            run_again_case(program, base, case, tally)
        batch_kills(program, base, max(10, kills // 4), random.Random(13), tally)
        batch_limits(program, base, tally)
        if emulated:
            print(f"  batches: faults, failed allocations and signals skipped: {UNDER_EMULATOR}")
            return
        allocation_failures(program, base, tally)
        if not have("strace"):
            print("  batches: faults and signals skipped: strace is not installed")
            return
        batch_faults(program, base, tally)
        batch_signals(program, base, tally)
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- Class files read twice -----------------------------------------------------------------

def large_class_files(folder):
    """Two class files of about 1.9 MiB each (larger than the program's window of 1 MiB, so read
    twice), the search text in the middle of a string of each, and a small data file after
    them. Returns the order, the old and the new contents, and the answers."""
    def large(marker):
        return class_file([(b"entry_%d_" % i).ljust(30000, b"x") + marker + b"y" * 30000 for i in range(32)])
    old = {"1.class": large(b"melon"), "2.class": large(b"melon"), "3.bin": string("melon")}
    new = {"1.class": large(b"watermelon"), "2.class": large(b"watermelon"), "3.bin": string("watermelon")}
    for name, content in old.items():
        write(os.path.join(folder, name), content)
    return ["1.class", "2.class", "3.bin"], old, new, b"melon\nwatermelon\n"


def classes_read_ahead(program, base, tally):
    """The second reading of a class file goes on the thread that reads ahead: each of its reads
    there fails in turn. strace -f numbers each thread's calls apart and fails the `when=`-th of
    every thread, so a large data file goes first, read ahead in more reads than the program's
    own thread makes in the whole run: the reads of the classes on the reader are then numbered
    past every read of the program's own thread, and only they fail."""
    folder = os.path.join(base, "ahead")
    os.mkdir(folder)

    def lay_out():
        order, old, new, answers = large_class_files(folder)
        prefixed_file(os.path.join(folder, "0.bin"), STREAMED_SIZE, "melon")
        return ["0.bin"] + order, old, new, answers

    order, old, new, answers = lay_out()
    old["0.bin"] = read(os.path.join(folder, "0.bin"))
    handle, trace = tempfile.mkstemp(prefix="reliability-trace-")
    os.close(handle)
    try:
        process = subprocess.run(["strace", "-f", "-y", "-qq", "-o", trace, "-e", "trace=read"] + program + order,
                                 cwd=folder, input=answers, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 timeout=120)
        check(process.returncode == 0, f"classes read ahead: a traced clean run failed: {process.stderr!r}")
        calls = thread_trace(trace)
    finally:
        os.unlink(trace)
    new["0.bin"] = read(os.path.join(folder, "0.bin"))
    main = calls[0].thread
    own = sum(1 for c in calls if c.thread == main)
    ahead = [c for c in calls if c.thread != main and ".class>" in c.args.split(",", 1)[0]]
    check(ahead and all(c.number > own for c in ahead),
          f"classes read ahead: reads of the classes on the reader thread {[c.number for c in ahead]}, expected "
          f"some, each numbered past the {own} reads of the program's own thread")
    for call in ahead:
        shutil.rmtree(folder)
        os.mkdir(folder)
        lay_out()
        context = f"classes: read #{call.number} on the reader thread fails with EIO"
        process = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=read", "-e",
                                  f"inject=read:error=EIO:when={call.number}"] + program + order,
                                 cwd=folder, input=answers, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 timeout=120)
        result = Outcome(order, old, new).verify(folder, process.returncode, process.stderr, context)
        check(result == "failure" and process.stderr.startswith(
                  b'Unable to read all data in file!: Input/output error (os error 5); file: "' +
                  call.args.split("<", 1)[1].split(">", 1)[0].rsplit("/", 1)[-1].encode() + b'", during: read\n'),
              f"{context}: {result}, {process.stderr!r}, expected the report of the read of that class")
        count(tally, "classes: a read of the second reading fails on the reader thread, reported, files before new")


def group_classes(program, tally):
    if not have("strace"):
        raise Skip("strace is not installed")
    base = tempfile.mkdtemp(prefix="reliability-classes-")
    try:
        folder = os.path.join(base, "trace")
        os.mkdir(folder)
        order, old, new, answers = large_class_files(folder)
        calls = trace_calls(program, folder, order, answers, ["read", "lseek", "write"])
        prompt = next(i for i, c in enumerate(calls) if c.name == "write" and c.fd == 1)
        # The files' reads, not those of the answers on standard input.
        targets = [c for c in calls[prompt:] if c.name in ("read", "lseek") and c.fd is not None and c.fd > 2]
        seeks = [c for c in targets if c.name == "lseek"]
        # One seek back a class file: each is read whole, then again.
        check(len(seeks) == 2, f"seeks in the trace: {[c.args for c in seeks]}")
        for call in targets:
            shutil.rmtree(folder)
            os.mkdir(folder)
            large_class_files(folder)
            context = f"{call.name} #{call.number} fails with EIO"
            process = subprocess.run(strace([call.name], [f"{call.name}:error=EIO:when={call.number}"]) + program + order,
                                     cwd=folder, input=answers, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     timeout=60)
            result = Outcome(order, old, new).verify(folder, process.returncode, process.stderr, context)
            check(not temporaries(folder), f"{context}: left {temporaries(folder)}")
            if result == "failure":
                check(b"Unable to read all data in file!" in process.stderr, f"{context}: {process.stderr!r}")
            count(tally, f"classes: {call.name} fails, {result}")

        classes_read_ahead(program, base, tally)

        # Changed between the two readings: another string's length, while the program sits in
        # its seek back (held there by strace), so that the second reading finds another pool.
        shutil.rmtree(folder)
        os.mkdir(folder)
        large_class_files(folder)
        changed = class_file([b"changed"])
        process = subprocess.Popen(strace(["lseek"], [f"lseek:delay_enter=3000000:when={seeks[0].number}"], detach=True) + program + order,
                                   cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        process.stdin.write(answers)
        process.stdin.close()
        check(wait_until_paused(process.pid, "lseek"), "the program never sat in its seek back")
        with open(os.path.join(folder, "1.class"), "r+b") as f:
            f.write(changed)
            f.truncate()
        stderr = process.stderr.read()
        process.wait(60)
        check(process.returncode == 101 and b"the file changed while it was read" in stderr and b'"1.class"' in stderr,
              f"a class changed between its readings: status {process.returncode}, {stderr!r}")
        check(read(os.path.join(folder, "1.class")) == changed, "the changed class is as the other program left it")
        check(read(os.path.join(folder, "2.class")) == old["2.class"], "the class after it is untouched")
        check(not temporaries(folder), f"a class changed between its readings: left {temporaries(folder)}")
        count(tally, "classes: changed between the two readings, stopped")
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- The undo journal of an overwrite in place ------------------------------------------------

class JournaledFile:
    """A hard-linked file (so that it is overwritten in place), 96 MiB: two groups of windows,
    each made durable in the journal before any of its windows is written. Its two words
    alternate run after run; with `grow`, "melon" and "watermelon", so that every other run grows
    the file and the next shrinks it. Runs see a state folder, a $TMPDIR and a home of their own.
    With `as_user` (a uid and gid), the runs are that user's: the file is theirs, with one name,
    in a folder they may not write, so that it too is overwritten in place."""

    def __init__(self, program, base, label, grow, as_user=None):
        self.program = program
        self.folder = os.path.join(base, label)
        self.home = os.path.join(base, label + "-home")
        self.tmp = os.path.join(base, label + "-tmp")
        self.as_user = as_user
        for folder in (self.folder, self.home, self.tmp):
            os.mkdir(folder, 0o700)
        if as_user is not None:
            os.chmod(self.folder, 0o755)
            for folder in (self.home, self.tmp):
                os.chown(folder, *as_user)
        self.env = dict(os.environ, HOME=self.home, TMPDIR=self.tmp)
        self.env.pop("XDG_STATE_HOME", None)
        self.journals = os.path.join(self.home, ".local", "state", "prefixed-replace", "journals")
        self.path = os.path.join(self.folder, "large.bin")
        self.words = ("melon", "watermelon" if grow else "lemon")
        prefixed_file(self.path, 96 << 20, self.words[0])
        if as_user is None:
            os.link(self.path, os.path.join(self.folder, "link.bin"))
        else:
            os.chown(self.path, *as_user)
        self.states = {self.digest(): 0}
        self.run([self.path], self.answers())
        self.states[self.digest()] = 1
        check(len(self.states) == 2, f"{label}: the run changed nothing")

    def digest(self):
        return hashlib.sha256(read(self.path)).hexdigest()

    def state(self):
        return self.states.get(self.digest())

    def answers(self):
        current = self.state()
        return f"{self.words[current]}\n{self.words[1 - current]}\n".encode()

    def become_user(self):
        if self.as_user is not None:
            os.setgroups([])
            os.setgid(self.as_user[1])
            os.setuid(self.as_user[0])

    def run(self, paths, answers, status=0):
        process = subprocess.run(self.program + paths, cwd=self.folder, input=answers,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120, env=self.env,
                                 preexec_fn=self.become_user)
        check(process.returncode == status, f"status {process.returncode}, stderr {process.stderr!r}")
        return process.stderr

    def left_behind(self):
        left = [os.path.join(self.folder, name) for name in sorted(os.listdir(self.folder))
                if name not in ("large.bin", "link.bin")]
        left += [os.path.join(self.tmp, name) for name in sorted(os.listdir(self.tmp))]
        if os.path.isdir(self.journals):
            left += [os.path.join(self.journals, name) for name in sorted(os.listdir(self.journals))]
        return left

    def start(self, paths, answers):
        process = subprocess.Popen(self.program + paths, cwd=self.folder, stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env,
                                   preexec_fn=self.become_user)
        process.stdin.write(answers)
        process.stdin.close()
        return process


def journal_kills(program, base, label, grow, kills, rng, tally, as_user=None):
    """SIGKILL at random moments of overwrites in place, each followed by a run that names no
    file: after that run the file is wholly old or new and nothing is left anywhere."""
    one = JournaledFile(program, base, label, grow, as_user)
    start = time.perf_counter()
    one.run([one.path], one.answers())
    duration = time.perf_counter() - start
    killed = mixed_before = mixed_after = left = 0
    for _ in range(kills):
        process = one.start([one.path], one.answers())
        time.sleep(rng.uniform(0, duration))
        process.kill()
        process.wait()
        process.stderr.close()
        ended_by_signal = process.returncode == -signal.SIGKILL
        killed += ended_by_signal
        before = one.state()
        mixed_before += before is None
        stderr = one.run([], b"x\ny\n")
        after = one.state()
        mixed_after += after is None
        check(after is not None, f"{label}: a kill left the file mixed after the next run: {stderr!r}")
        check(before is not None or b"restored" in stderr,
              f"{label}: a mixed file was restored without a word: {stderr!r}")
        leftovers = one.left_behind()
        left += bool(leftovers)
        check(not leftovers, f"{label}: left behind after the next run: {leftovers}")
        duration *= 1.02 if ended_by_signal else 0.9
    count(tally, f"journal: {label}: kills mid-run", killed)
    count(tally, f"journal: {label}: mixed before the next run", mixed_before)
    count(tally, f"journal: {label}: mixed after it", mixed_after)
    count(tally, f"journal: {label}: left behind", left)
    print(f"  journal: {label}: {kills} kills sent, {killed} mid-run, {mixed_before} mixed before the next run, "
          f"{mixed_after} mixed after it, {left} left something behind")


def wait_for_overwrite(process, journals, timeout=60):
    """Until the run's journal holds a window record (the overwrite has begun); False when the run
    ended first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and process.poll() is None:
        names = os.listdir(journals) if os.path.isdir(journals) else []
        if names and os.path.getsize(os.path.join(journals, names[0])) > (1 << 20):
            return True
        time.sleep(0.002)
    return False


def journal_paused_run(program, base, tally):
    """A run stopped mid-overwrite: another run neither restores its file nor touches it, and one
    that names the file stops before reading it; resumed, the first run finishes."""
    one = JournaledFile(program, base, "paused", False)
    for attempt in range(10):
        answers = one.answers()
        process = one.start([one.path], answers)
        if not wait_for_overwrite(process, one.journals):
            process.wait()
            process.stderr.close()
            continue
        process.send_signal(signal.SIGSTOP)
        try:
            digest = one.digest()
            journal = os.listdir(one.journals)
            stderr = one.run([], b"x\ny\n")
            check(b"restored" not in stderr, f"a live run's file was restored: {stderr!r}")
            check(one.digest() == digest and os.listdir(one.journals) == journal,
                  "a run touched the file or the journal of a paused run")
            stderr = one.run([one.path], b"melon\nlemon\n", status=101)
            check(b"another run of the program is overwriting it in place" in stderr,
                  f"a run named the paused run's file: {stderr!r}")
            check(one.digest() == digest, "a run named the paused run's file and changed it")
        finally:
            process.send_signal(signal.SIGCONT)
        stderr = process.stderr.read()
        process.wait(timeout=120)
        process.stderr.close()
        check(process.returncode == 0, f"the resumed run: status {process.returncode}, {stderr!r}")
        check(one.state() is not None and not one.left_behind(), "the resumed run left a mix or a file")
        count(tally, "journal: a run paused mid-overwrite, another run beside it")
        return
    raise Failure("no run could be paused mid-overwrite in 10 attempts")


def group_journal(program, tally, kills, emulated):
    base = tempfile.mkdtemp(prefix="reliability-journal-")
    try:
        rng = random.Random(20)
        journal_kills(program, base, "same length", False, kills, rng, tally)
        journal_kills(program, base, "grows and shrinks", True, kills, rng, tally)
        if os.geteuid() == 0:
            import pwd
            nobody = pwd.getpwnam("nobody")
            os.chmod(base, 0o755)
            journal_kills(program, base, "as nobody, in a folder nobody may not write", False, max(10, kills // 2),
                          rng, tally, (nobody.pw_uid, nobody.pw_gid))
        else:
            print("  journal: the run as another user skipped: the suite is not root")
        if not emulated:  # the emulator's own writes would stretch the moment out of reach
            journal_paused_run(program, base, tally)
    finally:
        shutil.rmtree(base, ignore_errors=True)


# The groups that work through strace (faults injected, calls delayed) or /proc/PID/syscall.
TRACED_GROUPS = ("faults", "races", "classes")

GROUPS = {"faults": group_faults, "limits": group_limits, "kills": None, "signals": group_signals,
          "races": group_races, "names": group_names, "batches": None, "classes": group_classes,
          "journal": None}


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
                             "small files, a quarter as many with named temporary files, and a quarter as "
                             "many over 200 small files in batches")
    options = parser.parse_args()
    program = program_command(options.program)
    groups = {name: (lambda tally, run=run: run(program, tally)) for name, run in GROUPS.items() if run}
    emulated = is_emulated(program, options.emulated)
    groups["kills"] = lambda tally: group_kills(program, tally, options.kills)
    groups["batches"] = lambda tally: group_batches(program, tally, options.kills, emulated)
    groups["journal"] = lambda tally: group_journal(program, tally, max(10, options.kills // 5), emulated)
    groups = skip_under_emulator(groups, TRACED_GROUPS, emulated)
    return run_groups({name: groups[name] for name in GROUPS}, options.group)


if __name__ == "__main__":
    sys.exit(main())
