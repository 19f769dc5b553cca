#!/usr/bin/env python3
"""Hostile-user suite for prefixed-replace: another user acts on the file while the program is
paused at a chosen system call, and the program must never write a file it did not read nor
lose the other user's write.

    run_hostile.py --program build/release/prefixed-replace [--group NAME]

Groups:
  races  the program is paused by strace delay injection (the call found in a first traced run
         of the same case, on the program's own thread or, amid a large file, on the thread that
         reads it ahead) and another user, meanwhile, swaps the name for a link to a file of
         root's, retargets the link the path was given as, plants a FIFO and swaps it, saves
         over the file, appends to it or deletes it; two runs on one file at once
  acl    a folder's default ACL must not reach the rewritten file; a file's own ACL stays
  order  from strace -y: each temporary file is flushed before its rename, each folder after
         its renames and before any commit elsewhere and before the exit, also after a failure
  fifo   a FIFO nobody reads: SIGINT and SIGTERM still end the program; a FIFO whose name is
         swapped for a link while the program reads it
  folders  root runs the program on another user's link while that user exchanges the link's
         folder with a link to a folder of root's, 500 times (and slowed by strace): nothing is
         ever created there; a fake /proc bind-mounted in a private mount namespace (as root,
         and under unshare -Urm) is never trusted: no file of root's is read or linked
  journals  journals an interrupted run left, corrupted, cut off, given to another user, made
         writable by others, linked, or naming a file written since, and one planted in
         another user's state folder that HOME points at: left alone and reported, no file
         touched
A group whose tool or privilege is missing is skipped with the reason. Needs root for the
other user (nobody), owners and ACLs.
"""

import argparse
import errno
import os
import platform
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from case_support import (END_STATE, Failure, Skip, check, check_equal, is_emulated,  # noqa: E402
                          program_command, run_groups, skip_under_emulator, string)

# A failure report: the failure's line, then what the files hold.
REPORT = re.compile(r"^Unable to [^\n]*!: [^\n]+\n" + END_STATE + "$")
TAKEN = "another file has taken the name since the file was read"
OPEN_TAKEN = "Unable to open file for writing!: " + TAKEN
WRITE_TAKEN = "Unable to write result data!: " + TAKEN
CHANGED = "Unable to write result data!: another program changed the file since it was read"

SEARCH, REPLACEMENT = "abc", "XY"
ANSWERS = f"{SEARCH}\n{REPLACEMENT}\n".encode()
OLD = string("abc") + string("abc old") + string("keep")
OTHER = string("abc saved by the other program") + string("abc")
RECORD = string("abc appended")
VICTIM = string("abc") * 4 + string("root's own")
# A file the program reads ahead on a thread of its own, in more reads there than the program's
# own thread makes in all (24 MB: the run looks for journals to restore first, in reads of its own).
READ_AHEAD = string("abc") * (4800 * 1000)
PAUSE_MICROSECONDS = 60_000_000  # released long before: the tracer is told to let go
TEMPORARY = re.compile(r"^\..*\.[0-9a-z]{8}\.tmp$")


def rewritten(content, search=SEARCH, replacement=REPLACEMENT):
    """What the program makes of a file that is a plain sequence of length-prefixed strings."""
    out, at = [], 0
    while at < len(content):
        length = int.from_bytes(content[at:at + 2], "big")
        text = content[at + 2:at + 2 + length]
        check(len(text) == length, "fixture is not a sequence of strings")
        if text.startswith(search.encode()):
            text = replacement.encode() + text[len(search):]
        out.append(string(text))
        at += 2 + length
    return b"".join(out)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, content, mode=0o644):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(content)


def have(tool):
    return shutil.which(tool) is not None


def root():
    return os.geteuid() == 0


def count(tally, key):
    tally[key] = tally.get(key, 0) + 1


def run_cases(cases, run_case, label):
    """Runs every case, then fails with all the failures at once, one per line, each beginning
    with its case's `label`."""
    failures = []
    for case in cases:
        try:
            run_case(case)
        except Failure as failure:
            message = str(failure)
            failures.append(message if message.startswith(label(case)) else f"{label(case)}: {message}")
    if failures:
        raise Failure(f"{len(failures)} of {len(cases)} cases failed:\n    " + "\n    ".join(failures))


# ---- The other user ---------------------------------------------------------------------------

def other_user():
    """The user and group the hostile program runs as: nobody, where the suite is root."""
    if not root():
        return os.getuid(), os.getgid()
    nobody = pwd.getpwnam("nobody")
    return nobody.pw_uid, nobody.pw_gid


def as_other_user(action):
    """Runs `action` in a child process with the other user's identity (no privilege at all)."""
    _, status = os.waitpid(start_as_other_user(action), 0)
    check(os.waitstatus_to_exitcode(status) == 0, "the other program's action failed")


def start_as_other_user(action):
    """Starts `action` in a child process with the other user's identity; returns its pid."""
    uid, gid = other_user()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            if root():
                os.setgroups([])
                os.setgid(gid)
                os.setuid(uid)
            action()
            code = 0
        except BaseException as error:
            try:
                os.write(2, f"the other program failed: {error!r}\n".encode())
            except OSError:
                pass
        finally:
            os._exit(code)
    return pid


def wait_for_other_user(pid, timeout):
    """The exit status of the child `pid`, killed after `timeout` seconds (then None)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def give_to_other_user(*paths):
    uid, gid = other_user()
    for path in paths:
        os.lchown(path, uid, gid)


# ---- Traced runs ------------------------------------------------------------------------------

# x86-64 numbers, as /proc/PID/syscall shows them.
SYSCALL_NUMBERS = {"read": 0, "write": 1, "pwrite64": 18, "fsync": 74, "openat": 257,
                   "newfstatat": 262, "renameat": 264, "linkat": 265, "fallocate": 285}
FLAGS = {name: getattr(os, name) for name in dir(os) if name.startswith("O_")}
FLAGS.update(AT_SYMLINK_NOFOLLOW=0x100, AT_REMOVEDIR=0x200, AT_SYMLINK_FOLLOW=0x400, AT_EMPTY_PATH=0x1000,
             AT_FDCWD=-100)
LINE = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+|\?)(.*)$")
# With threads followed (-f), every line starts with the thread's id, and a call that another
# thread's call interrupts in the trace is split in two.
THREAD = re.compile(r"^(\d+)\s+(.*)$")
UNFINISHED = re.compile(r"^(\w+)\((.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")


def split_arguments(text):
    """Splits strace's argument list at the commas that separate arguments."""
    parts, depth, quoted, escaped, start = [], 0, False, False, 0
    for i, c in enumerate(text):
        if quoted:
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return parts


class Call:
    def __init__(self, name, arguments, result, rest, thread=None):
        self.name, self.arguments, self.result, self.rest = name, arguments, result, rest
        self.thread = thread

    def fd(self, index):
        """The descriptor number of argument `index` ("3</tmp/d>" or "3"), else None."""
        match = re.match(r"^(-?\d+)(<.*>(\(deleted\))?)?$", self.arguments[index]) if index < len(self.arguments) else None
        return int(match.group(1)) if match else None

    def fd_path(self, index):
        match = re.match(r"^-?\d+<(.*)>$", self.arguments[index])
        return match.group(1) if match else None

    def flags(self, index):
        """The numeric value of a flag set such as O_RDONLY|O_NOFOLLOW, else None."""
        if index >= len(self.arguments):
            return None
        names = self.arguments[index].split("|")
        if not all(name in FLAGS for name in names):
            return None
        value = 0
        for name in names:
            value |= FLAGS[name]
        return value

    def names(self, name):
        return f'"{name}"' in self.arguments

    def register_values(self):
        """The arguments /proc/PID/syscall will show for this call: descriptors and flag sets."""
        values = {}
        for index in range(len(self.arguments)):
            value = self.fd(index)
            if value is None:
                value = self.flags(index)
            if value is not None:
                values[index] = value & 0xFFFFFFFF
        return values

    def __str__(self):
        return f"{self.name}({', '.join(self.arguments)}) = {self.result}{self.rest}"


def parse_trace(path):
    """The calls of a trace, in the order they returned (a call split by another thread's sits
    where it ended), and the end of the process."""
    calls = []
    unfinished = {}  # thread -> (name, start of the arguments)
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            thread = None
            threaded = THREAD.match(line)
            if threaded:
                thread, line = int(threaded.group(1)), threaded.group(2)
            started = UNFINISHED.match(line)
            if started:
                unfinished[thread] = (started.group(1), started.group(2))
                continue
            resumed = RESUMED.match(line)
            if resumed and thread in unfinished:
                name, head = unfinished.pop(thread)
                line = f"{name}({head}{resumed.group(2)}"
            match = LINE.match(line)
            if match:
                result = int(match.group(3)) if match.group(3) != "?" else None
                calls.append(Call(match.group(1), split_arguments(match.group(2)), result, match.group(4), thread))
            elif line.startswith("+++ exited with") or line.startswith("+++ killed by"):
                calls.append(Call("+++", [], None, line.strip(), thread))
    return calls


def traced_run(program, folder, paths, syscalls, trace):
    """Starts the program under strace -y, with the same -D set-up as the paused runs, so that
    the calls are counted alike, and following its threads (the flushes of many files run on
    threads of their own); the trace goes to `trace`."""
    process = subprocess.Popen(["strace", "-f", "-D", "-q", "-y", "-o", trace, "-e", "trace=" + ",".join(syscalls)]
                               + program + paths, cwd=folder, stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return process


def finish(process, answers=None, timeout=30):
    try:
        _, stderr = process.communicate(answers, timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise Failure(f"the program did not end within {timeout} s")
    return process.returncode, stderr.decode("utf-8", "replace")


class Pause:
    """Where to stop the program: the `number`-th call of `syscall` (counted from the start, as
    strace counts for `when=`), before it runs ("enter") or after it returned ("exit"), and the
    call as the first traced run saw it."""

    def __init__(self, syscall, number, when, call, follow=False):
        self.syscall, self.number, self.when, self.call = syscall, number, when, call
        self.follow = follow  # the call is another thread's than the program's own

    def strace_options(self):
        return (["strace", "-D", "-I1", "-qq"] + (["-f"] if self.follow else []) +
                ["-o", "/dev/null", "-e", "trace=" + self.syscall,
                 "-e", f"inject={self.syscall}:delay_{self.when}={PAUSE_MICROSECONDS}:when={self.number}"])

    def __str__(self):
        return f"{self.syscall} #{self.number} ({self.when}): {self.call}"


def pause_at(calls, chosen, when):
    """The Pause for `chosen`, one of `calls`."""
    # strace counts the calls of each thread apart.
    number = sum(1 for call in calls[:calls.index(chosen) + 1]
                 if call.name == chosen.name and call.thread == chosen.thread)
    return Pause(chosen.name, number, when, chosen, follow=chosen.thread != calls[0].thread)


def process_state(pid, task=None):
    """The state, the call it sits in (/proc/PID/syscall) and the tracer of the process `pid`, or
    of its thread `task`."""
    where = f"/proc/{pid}" if task is None else f"/proc/{pid}/task/{task}"
    try:
        with open(f"{where}/status") as f:
            status = f.read()
        with open(f"{where}/syscall") as f:
            syscall = f.read().strip()
    except OSError:
        return None, None, None
    state = re.search(r"^State:\s+(.*)$", status, re.M).group(1)
    tracer = int(re.search(r"^TracerPid:\s+(\d+)$", status, re.M).group(1))
    return state, syscall, tracer


def tasks_of(pid):
    try:
        return sorted(int(task) for task in os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return []


def syscall_matches(line, number, values, masks):
    fields = line.split()
    if not fields or fields[0] != str(number):
        return False
    registers = [int(field, 16) for field in fields[1:7]]
    return all((registers[index] & masks.get(index, 0xFFFFFFFF)) == value for index, value in values.items())


def wait_until_stopped(process, number, values, state_prefix, what, masks=None, timeout=20.0):
    """Waits until a thread of the process (the program's own, or the one that reads ahead)
    sits in the system call `number`, its arguments `values` (the bits in `masks` only, where
    given), in the state `state_prefix`, the same for 20 ms (a passing stop at another call lasts
    microseconds). Returns the tracer's pid (0 if none)."""
    deadline = time.monotonic() + timeout
    seen, since = {}, {}
    while time.monotonic() < deadline:
        if process.poll() is not None:
            _, stderr = process.communicate()
            raise Failure(f"the program ended (status {process.returncode}, {stderr!r}) before {what}")
        for task in tasks_of(process.pid):
            state, line, tracer = process_state(process.pid, task)
            if state is not None and state.startswith(state_prefix) and syscall_matches(line, number, values, masks or {}):
                now = time.monotonic()
                if line != seen.get(task):
                    seen[task], since[task] = line, now
                elif now - since[task] >= 0.02:
                    return tracer
            else:
                seen.pop(task, None)
        time.sleep(0.001)
    raise Failure(f"the program never reached {what} (last: {[process_state(process.pid, t) for t in tasks_of(process.pid)]})")


class PausedRun:
    """The program started under strace with a delay at `pause`; `wait` returns once it is
    really stopped there, `release` lets it go on (the tracer detaches)."""

    def __init__(self, program, folder, paths, answers, pause):
        self.pause = pause
        self.process = subprocess.Popen(pause.strace_options() + program + paths, cwd=folder,
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        self.process.stdin.write(answers)
        self.process.stdin.close()
        self.process.stdin = None
        self.tracer = None

    def wait(self):
        self.tracer = wait_until_stopped(self.process, SYSCALL_NUMBERS[self.pause.syscall],
                                         self.pause.call.register_values(), "t", f"the pause at {self.pause}")

    def release(self):
        if self.tracer:
            os.kill(self.tracer, signal.SIGTERM)
            self.tracer = None

    def finish(self):
        self.release()
        return finish(self.process)

    def abandon(self):
        """After a failed check: the program must not stay paused, nor run on unseen."""
        if self.process.poll() is None:
            self.release()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# ---- The fixture: the other user's folder, root's file elsewhere ----------------------------------

class Fixture:
    """`base/work`: the other user's folder, with the file the program is given (a plain file,
    one with a second hard link, a link to one of those, or a FIFO). `base/root-only/victim`:
    a file of root's, which nothing may ever change."""

    def __init__(self, base, kind, linked, content=OLD):
        self.base, self.kind, self.linked, self.content = base, kind, linked, content
        self.work = os.path.join(base, "work")
        self.victim_folder = os.path.join(base, "root-only")
        self.victim = os.path.join(self.victim_folder, "victim.dat")
        # The file that is read and written, and the path the program is given.
        self.name = "real.bin" if kind == "link" else "target.bin"
        self.target = os.path.join(self.work, self.name)
        self.argument = "link.bin" if kind == "link" else "target.bin"
        self.link = os.path.join(self.work, "link.bin")
        self.second = os.path.join(self.work, "second.bin")

    def create(self, content=None):
        content = self.content if content is None else content
        for folder in (self.work, self.victim_folder):
            shutil.rmtree(folder, ignore_errors=True)
        os.mkdir(self.victim_folder, 0o700)
        write(self.victim, VICTIM, 0o600)
        os.mkdir(self.work, 0o755)
        give_to_other_user(self.work)
        if self.kind == "fifo":
            os.mkfifo(self.target, 0o644)
        else:
            write(self.target, content)
        give_to_other_user(self.target)
        if self.linked:
            os.link(self.target, self.second)
        if self.kind == "link":
            os.symlink(self.name, self.link)
            give_to_other_user(self.link)
        self.victim_before = self.victim_state()

    def victim_state(self):
        st = os.lstat(self.victim)
        return (read(self.victim), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, st.st_ino,
                sorted(os.listdir(self.victim_folder)))

    def holds(self, path):
        """What `path` holds: ("absent",), ("symlink", target), ("fifo", inode) or ("file", bytes)."""
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            return ("absent",)
        if stat.S_ISLNK(st.st_mode):
            return ("symlink", os.readlink(path))
        if stat.S_ISFIFO(st.st_mode):
            return ("fifo", st.st_ino)
        return ("file", read(path))

    def check_untouched_victim(self, context):
        check(self.victim_state() == self.victim_before, f"{context}: root's file was changed")


# ---- What the other program does ------------------------------------------------------------------

def swap_for_link(fixture):
    """Renames a link to root's file over the name (one rename: the name is never missing)."""
    def act():
        planted = os.path.join(fixture.work, ".planted")
        os.symlink(fixture.victim, planted)
        os.rename(planted, fixture.target)
    as_other_user(act)


def retarget_link(fixture):
    def act():
        planted = os.path.join(fixture.work, ".retargeted")
        os.symlink(fixture.victim, planted)
        os.rename(planted, fixture.link)
    as_other_user(act)


def save_over(fixture):
    """Another editor's save: a complete new file renamed over the name."""
    def act():
        saved = os.path.join(fixture.work, ".saved")
        write(saved, OTHER)
        os.rename(saved, fixture.target)
    as_other_user(act)


def append_record(fixture):
    def act():
        with open(fixture.target, "ab") as f:
            f.write(RECORD)
    as_other_user(act)


def delete_name(fixture):
    as_other_user(lambda: os.unlink(fixture.target))


SCENARIOS = {"swap by rename": swap_for_link, "link retarget": retarget_link, "FIFO plant": swap_for_link,
             "save-over by rename": save_over, "append": append_record, "delete": delete_name}

# ---- Where the program is paused ------------------------------------------------------------------


def find_pause(calls, fixture, point):
    """The call of the first traced run at which `point` lies."""
    def first(predicate, what):
        for call in calls:
            if predicate(call):
                return call
        raise Failure(f"the traced run has no {what}: " + "; ".join(map(str, calls[-12:])))

    def access(call, mode):
        flags = call.flags(2)
        return flags is not None and flags & os.O_ACCMODE == mode and not flags & os.O_DIRECTORY

    read_open = first(lambda c: c.name == "openat" and c.names(fixture.argument) and access(c, os.O_RDONLY)
                      and c.result is not None and c.result >= 0, "open for reading")
    if point == "read-open":
        return pause_at(calls, read_open, "exit")
    if point == "read ahead":
        # A read of the file on the reader thread, amid its reads, numbered past every read of
        # the program's own thread (strace -f pauses each thread's `when=`-th call).
        main = calls[0].thread
        reads = [c for c in calls if c.name == "read" and c.fd(0) == read_open.result]
        own = sum(1 for c in calls if c.name == "read" and c.thread == main)
        ahead = [c for c in reads if c.thread != main]
        ahead = [c for c in ahead if pause_at(calls, c, "enter").number > own]
        check(len(ahead) >= 2, f"the traced run has no reads of the file on a reader thread past the {own} of "
                               f"the program's own thread")
        return pause_at(calls, ahead[len(ahead) // 2], "enter")
    if point == "first-stat":
        # After the open: before it, the same descriptor number may have been the state folder's.
        opened_at = calls.index(read_open)
        return pause_at(calls, first(lambda c: calls.index(c) > opened_at and c.name == "newfstatat"
                                     and c.fd(0) == read_open.result and c.arguments[1] == '""',
                                     "stat of the open file"), "exit")
    after_read = calls[calls.index(read_open) + 1:]
    name_checks = [c for c in after_read if c.name == "newfstatat" and c.names(fixture.name)
                   and (c.flags(3) or 0) & FLAGS["AT_SYMLINK_NOFOLLOW"]]
    if point == "write-open":
        mode = os.O_WRONLY if fixture.kind == "fifo" else os.O_RDWR
        return pause_at(calls, first(lambda c: c in after_read and c.name == "openat" and c.names(fixture.name)
                                     and access(c, mode), "open for writing"), "enter")
    if point == "name-check":
        check(name_checks, "the traced run has no check of the name")
        return pause_at(calls, name_checks[0], "enter")
    if point == "commit":
        # The last look at the name: right before the link and rename, or the overwrite.
        check(name_checks, "the traced run has no check of the name before the commit")
        chosen = name_checks[-1]
        following = [c.name for c in calls[calls.index(chosen) + 1:] if c.name in ("linkat", "pwrite64", "fallocate")]
        expected = "linkat" if not fixture.linked else "pwrite64"
        check(following[:1] == [expected] or (fixture.linked and following[:1] == ["fallocate"]),
              f"the check of the name is followed by {following[:2]}, not {expected}: the file took another path")
        return pause_at(calls, chosen, "enter")
    if point == "final step":
        # Past the last check: the link of the temporary file, or the first write in place.
        check(name_checks, "the traced run has no check of the name before the commit")
        return pause_at(calls, first(lambda c: calls.index(c) > calls.index(name_checks[-1])
                                     and c.name in ("linkat", "pwrite64", "fallocate"), "commit"), "enter")
    raise ValueError(point)


LEARNED = ["openat", "newfstatat", "linkat", "renameat", "fallocate", "pwrite64", "read"]


def feed_fifo(path, content, reader_after=False, close=True, deadline=20.0):
    """Opens the FIFO for writing as soon as the program has it open for reading, writes
    `content`, and (unless told not to) closes it. With `reader_after`, also holds a read end
    open, so that the program's open for writing finds a reader. Returns (writer, reader)."""
    end = time.monotonic() + deadline
    while True:
        try:
            writer = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as error:
            if error.errno != errno.ENXIO or time.monotonic() > end:  # ENXIO: no reader yet
                raise
            time.sleep(0.001)
    os.set_blocking(writer, True)
    written = 0
    while written < len(content):
        written += os.write(writer, content[written:])
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK) if reader_after else None
    if close:
        os.close(writer)
        writer = None
    return writer, reader


class Feeder(threading.Thread):
    def __init__(self, path, content, reader_after=False):
        super().__init__(daemon=True)
        self.path, self.content, self.reader_after = path, content, reader_after
        self.reader, self.error = None, None

    def run(self):
        try:
            _, self.reader = feed_fifo(self.path, self.content, self.reader_after)
        except OSError as error:
            self.error = error

    def result(self):
        self.join(20)
        check(not self.is_alive() and self.error is None, f"feeding the FIFO failed: {self.error!r}")
        return self.reader


def learn(program, fixture, answers, point, trace):
    """The first traced run of the case, undisturbed: where the pause goes. It must succeed."""
    fixture.create()
    feeder = Feeder(fixture.target, OLD, reader_after=True) if fixture.kind == "fifo" else None
    process = traced_run(program, fixture.work, [fixture.argument], LEARNED, trace)
    if feeder:
        feeder.start()
    status, stderr = finish(process, answers)
    if feeder:
        reader = feeder.result()
        output = os.read(reader, 1 << 20)
        os.close(reader)
        check_equal(output, rewritten(OLD), "the FIFO's rewrite in the traced run")
    check(status == 0, f"the undisturbed traced run failed: {status} {stderr!r}")
    calls = parse_trace(trace)
    os.unlink(trace)
    return find_pause(calls, fixture, point)


# ---- Group: races ---------------------------------------------------------------------------------

# What is at a path at the end: the old content, the new (rewritten old), the other program's
# content, the rewrite of the appended file, a link to root's file, nothing.
NEW, NEW_APPENDED = rewritten(OLD), rewritten(OLD + RECORD)
READ_AHEAD_NEW = string("XY") * (len(READ_AHEAD) // len(string("abc")))

# scenario, write path, pause, status, report, the name holds, the second hard link holds.
# "rename": a plain file (temporary file renamed over it); "in place": a file with a second hard
# link (overwritten in place). "commit" is the last check of the name: before the link and rename
# of the temporary file, or before the first write in place.
RACE_CASES = [
    ("swap by rename", "rename", "read-open", 101, OPEN_TAKEN, "link to root's file", None),
    ("swap by rename", "rename", "first-stat", 101, OPEN_TAKEN, "link to root's file", None),
    ("swap by rename", "rename", "write-open", 101, OPEN_TAKEN, "link to root's file", None),
    ("swap by rename", "rename", "commit", 101, WRITE_TAKEN, "link to root's file", None),
    ("swap by rename", "in place", "read-open", 101, OPEN_TAKEN, "link to root's file", OLD),
    ("swap by rename", "in place", "first-stat", 101, OPEN_TAKEN, "link to root's file", OLD),
    ("swap by rename", "in place", "write-open", 101, OPEN_TAKEN, "link to root's file", OLD),
    ("swap by rename", "in place", "commit", 101, WRITE_TAKEN, "link to root's file", OLD),
    # The path is a link L -> real.bin; L is retargeted to root's file: real.bin, which was read,
    # is the one written, and L stays a link.
    ("link retarget", "rename", "read-open", 0, None, NEW, None),
    ("link retarget", "rename", "first-stat", 0, None, NEW, None),
    ("link retarget", "rename", "write-open", 0, None, NEW, None),
    ("link retarget", "rename", "commit", 0, None, NEW, None),
    ("link retarget", "in place", "read-open", 0, None, NEW, NEW),
    ("link retarget", "in place", "first-stat", 0, None, NEW, NEW),
    ("link retarget", "in place", "write-open", 0, None, NEW, NEW),
    ("link retarget", "in place", "commit", 0, None, NEW, NEW),
    # The name is a FIFO the other user feeds; its name is swapped for a link to root's file.
    ("FIFO plant", "write through", "read-open", 101, OPEN_TAKEN, "link to root's file", None),
    ("FIFO plant", "write through", "first-stat", 101, OPEN_TAKEN, "link to root's file", None),
    ("FIFO plant", "write through", "name-check", 101, OPEN_TAKEN, "link to root's file", None),
    ("FIFO plant", "write through", "write-open", 101, OPEN_TAKEN, "link to root's file", None),
    ("save-over by rename", "rename", "read-open", 101, OPEN_TAKEN, OTHER, None),
    ("save-over by rename", "rename", "first-stat", 101, OPEN_TAKEN, OTHER, None),
    ("save-over by rename", "rename", "write-open", 101, OPEN_TAKEN, OTHER, None),
    ("save-over by rename", "rename", "commit", 101, WRITE_TAKEN, OTHER, None),
    ("save-over by rename", "in place", "read-open", 101, OPEN_TAKEN, OTHER, OLD),
    ("save-over by rename", "in place", "first-stat", 101, OPEN_TAKEN, OTHER, OLD),
    ("save-over by rename", "in place", "write-open", 101, OPEN_TAKEN, OTHER, OLD),
    ("save-over by rename", "in place", "commit", 101, WRITE_TAKEN, OTHER, OLD),
    # Appended before the first stat: the program's view of the file includes the record.
    ("append", "rename", "read-open", 0, None, NEW_APPENDED, None),
    ("append", "rename", "first-stat", 101, CHANGED, OLD + RECORD, None),
    ("append", "rename", "write-open", 101, CHANGED, OLD + RECORD, None),
    ("append", "rename", "commit", 101, CHANGED, OLD + RECORD, None),
    ("append", "in place", "read-open", 0, None, NEW_APPENDED, NEW_APPENDED),
    ("append", "in place", "first-stat", 101, CHANGED, OLD + RECORD, OLD + RECORD),
    ("append", "in place", "write-open", 101, CHANGED, OLD + RECORD, OLD + RECORD),
    ("append", "in place", "commit", 101, CHANGED, OLD + RECORD, OLD + RECORD),
    # Deleted: the name is created again with the new content. A file with another hard link
    # that is already being overwritten in place is written through its open descriptor: the
    # other name sees the new content; deleted before the open for writing, the name is created
    # anew and the other link, now another file, keeps its old content.
    ("delete", "rename", "read-open", 0, None, NEW, None),
    ("delete", "rename", "first-stat", 0, None, NEW, None),
    ("delete", "rename", "write-open", 0, None, NEW, None),
    ("delete", "rename", "commit", 0, None, NEW, None),
    ("delete", "in place", "read-open", 0, None, NEW, OLD),
    ("delete", "in place", "first-stat", 0, None, NEW, OLD),
    ("delete", "in place", "write-open", 0, None, NEW, OLD),
    # Deleted while being overwritten in place: the file is still open, and still the one read;
    # it is written (through the descriptor, or under the name created again), not refused.
    ("delete", "in place", "commit", 0, None, None, None),
    # Past the last check (the moment the README leaves open): a deleted name is created by the
    # rename; a link planted there is replaced by the new file, or bypassed by the write into the
    # open file, and never followed.
    ("delete", "rename", "final step", 0, None, NEW, None),
    ("delete", "in place", "final step", 0, None, "absent", NEW),
    ("swap by rename", "rename", "final step", 0, None, NEW, None),
    ("swap by rename", "in place", "final step", 0, None, "link to root's file", NEW),
    # Amid the reads of a large file, which a thread of the program's reads ahead: what the other
    # user does is seen at the commit, as at the first look at the name. (An overwrite in place
    # reads the file whole first, on the program's own thread.)
    ("swap by rename", "rename", "read ahead", 101, WRITE_TAKEN, "link to root's file", None),
    ("link retarget", "rename", "read ahead", 0, None, READ_AHEAD_NEW, None),
    ("save-over by rename", "rename", "read ahead", 101, WRITE_TAKEN, OTHER, None),
    ("append", "rename", "read ahead", 101, CHANGED, READ_AHEAD + RECORD, None),
    ("delete", "rename", "read ahead", 0, None, READ_AHEAD_NEW, None),
]


def expected_holding(fixture, wanted):
    if wanted == "absent":
        return ("absent",)
    if wanted == "link to root's file":
        return ("symlink", fixture.victim)
    return ("file", wanted)


def check_race_outcome(fixture, scenario, point, after, status, stderr, context):
    """What holds whatever the exact outcome: root's file untouched, nothing left behind, and the
    other program's write kept: its content untouched with 101 and one report line, or the rewrite
    of exactly what the name held after it acted, with 0."""
    fixture.check_untouched_victim(context)
    expected_entries = {fixture.name, fixture.argument} | ({"second.bin"} if fixture.linked else set())
    entries = set(os.listdir(fixture.work))
    left = sorted(e for e in entries if TEMPORARY.match(e) or e.startswith(".planted") or e.startswith(".saved"))
    check(not left, f"{context}: left in the folder: {left}")
    check(entries <= expected_entries, f"{context}: the folder holds {sorted(entries)}")
    if fixture.kind == "link":
        check(os.path.islink(fixture.link), f"{context}: the link the path was given as is no longer a link")
    now = fixture.holds(fixture.target)
    if status == 101:
        check(REPORT.match(stderr) is not None, f"{context}: report {stderr!r}")
        check_equal(now, after, f"{context}: failed, but the name does not hold what the other program left")
    else:
        check(status == 0, f"{context}: exit status {status}, {stderr!r}")
        check_equal(stderr, "", f"{context}: standard error")
        if after == ("absent",):
            # Created again, or (in place) written into the file still open under another name.
            new = rewritten(fixture.content)
            if now == ("absent",):
                check(fixture.linked and read(fixture.second) == new, f"{context}: the new content went nowhere")
            else:
                check_equal(now, ("file", new), f"{context}: the name created again")
        elif after[0] == "file":
            check_equal(now, ("file", rewritten(after[1])), f"{context}: the rewrite of what the name held")
        else:
            # A link planted at the name: only the link the path was given as may be retargeted
            # with success, or a link planted past the last check (see the cases).
            check(scenario == "link retarget" or point == "final step", f"{context}: status 0, but the name holds {now}")
    if now[0] == "file" and status == 0 and not fixture.linked:
        st = os.stat(fixture.target)
        check_equal((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), other_user() + (0o644,),
                    f"{context}: owner and mode of the rewritten file")


def race_fixture(base, scenario, path, point):
    kind = {"link retarget": "link", "FIFO plant": "fifo"}.get(scenario, "file")
    return Fixture(base, kind, linked=path == "in place", content=READ_AHEAD if point == "read ahead" else OLD)


def race_context(case):
    return f"{case[0]}, {case[1]}, paused at {case[2]}"


def run_race_case(program, base, case, tally):
    scenario, path, point, status, report, name_holds, second_holds = case
    context = race_context(case)
    fixture = race_fixture(base, scenario, path, point)
    pause = learn(program, fixture, ANSWERS, point, os.path.join(base, "trace"))
    fixture.create()
    run = PausedRun(program, fixture.work, [fixture.argument], ANSWERS, pause)
    feeder = None
    try:
        if fixture.kind == "fifo":
            feeder = Feeder(fixture.target, OLD)
            feeder.start()
        run.wait()
        if feeder:
            feeder.result()
        SCENARIOS[scenario](fixture)
        after = fixture.holds(fixture.target)
        actual_status, stderr = run.finish()
    finally:
        run.abandon()
    check_race_outcome(fixture, scenario, point, after, actual_status, stderr, context)
    # The outcome the moment determines, exactly.
    check(actual_status == status, f"{context}: exit status {actual_status}, expected {status}; {stderr!r}")
    if report is not None:
        check(re.match(re.escape(report) + r"; file: [^\n]*\n" + END_STATE + "$", stderr),
              f"{context}: report {stderr!r}, expected {report!r}")
    if name_holds is not None:
        check_equal(fixture.holds(fixture.target), expected_holding(fixture, name_holds), f"{context}: the name")
    if second_holds is not None:
        check_equal(read(fixture.second), second_holds, f"{context}: the second hard link")
    count(tally, f"races: {scenario}, {path}: exit {actual_status}")


# Two runs on one file at once: the first paused before its commit, the second at `second_at`;
# the first commits, then the second goes on. The second fails, and the first one's result stays.
CONCURRENT_CASES = [
    ("rename", "commit", WRITE_TAKEN),
    ("rename", "first-stat", OPEN_TAKEN),
    ("in place", "commit", CHANGED),
    ("in place", "first-stat", CHANGED),
]


def concurrent_context(case):
    return f"two runs at once, {case[0]}, the second paused at {case[1]}"


def run_concurrent_case(program, base, case, tally):
    path, second_at, report = case
    context = concurrent_context(case)
    fixture = Fixture(base, "file", linked=path == "in place")
    first_answers, second_answers = ANSWERS, b"abc\nQ\n"
    first_pause = learn(program, fixture, first_answers, "commit", os.path.join(base, "trace"))
    second_pause = learn(program, fixture, second_answers, second_at, os.path.join(base, "trace"))
    fixture.create()
    first = PausedRun(program, fixture.work, [fixture.argument], first_answers, first_pause)
    second = None
    try:
        first.wait()
        second = PausedRun(program, fixture.work, [fixture.argument], second_answers, second_pause)
        second.wait()
        first_status, first_stderr = first.finish()
        check(first_status == 0, f"{context}: the first run: {first_status} {first_stderr!r}")
        check_equal(read(fixture.target), NEW, f"{context}: the first run's result")
        second_status, second_stderr = second.finish()
    finally:
        first.abandon()
        if second:
            second.abandon()
    check(second_status == 101, f"{context}: the second run: status {second_status}, {second_stderr!r}")
    check(re.match(re.escape(report) + r"; file: [^\n]*\n" + END_STATE + "$", second_stderr), f"{context}: report {second_stderr!r}")
    check_equal(read(fixture.target), NEW, f"{context}: the first run's result after the second")
    if fixture.linked:
        check_equal(read(fixture.second), NEW, f"{context}: the second hard link")
    check(not [e for e in os.listdir(fixture.work) if TEMPORARY.match(e)], f"{context}: temporary left")
    fixture.check_untouched_victim(context)
    count(tally, f"races: two runs at once, {path}: the second failed")


def x86_64_only():
    if platform.machine() != "x86_64":
        raise Skip("the system call numbers looked for in /proc/PID/syscall are x86-64's")


def group_races(program, tally):
    if not have("strace"):
        raise Skip("strace is not installed")
    x86_64_only()
    base = tempfile.mkdtemp(prefix="hostile-races-")
    os.chmod(base, 0o755)
    try:
        run_cases(RACE_CASES + CONCURRENT_CASES,
                  lambda case: (run_race_case if len(case) == 7 else run_concurrent_case)(program, base, case, tally),
                  lambda case: race_context(case) if len(case) == 7 else concurrent_context(case))
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- Group: ACLs ----------------------------------------------------------------------------------

def acl_entries(path):
    """The file's ACL as getfacl shows it, without the comments."""
    output = subprocess.run(["getfacl", "--omit-header", "--absolute-names", path], capture_output=True,
                            text=True, check=True).stdout
    return [line for line in output.splitlines() if line and not line.startswith("#")]


BASE_ENTRIES = re.compile(r"^(user|group|other)::")


def may_open_as_nobody(path, flags):
    """Whether nobody (no groups) may open `path`: "opened" or "denied"."""
    probe = ("import os, sys\ntry:\n    os.close(os.open(sys.argv[1], int(sys.argv[2])))\n    print('opened')\n"
             "except PermissionError:\n    print('denied')\n")
    result = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable,
                             "-c", probe, path, str(flags)], capture_output=True, text=True)
    check(result.returncode == 0, f"probe as nobody failed: {result.stderr!r}")
    return result.stdout.strip()


# name, the folder's default ACL, the file's own ACL ("inherited": as the folder's default gives it,
# None: none at all), same inode afterwards (an ACL that can be copied is: the file is renamed
# over), nobody may read, nobody may write.
ACL_CASES = [
    ("a default ACL of the folder does not reach the new file", "u:nobody:rw", None, False, "denied", "denied"),
    ("a file's own ACL stays, copied to the file renamed over", None, "u:nobody:r", False, "opened", "denied"),
    ("an inherited ACL the file holds stays, copied to the file renamed over", "u:nobody:rw", "inherited", False,
     "opened", "denied"),
]


def group_acl(program, tally):
    if not root() or not have("setpriv"):
        raise Skip("needs root and setpriv to look at the file as nobody")
    if not have("setfacl") or not have("getfacl"):
        raise Skip("setfacl/getfacl are not installed (package acl)")
    base = tempfile.mkdtemp(prefix="hostile-acl-")
    os.chmod(base, 0o755)
    try:
        probe_folder = os.path.join(base, "probe")
        os.mkdir(probe_folder, 0o755)
        probe = subprocess.run(["setfacl", "-d", "-m", "u:nobody:rw", probe_folder], capture_output=True, text=True)
        if probe.returncode != 0:
            raise Skip(f"the file system refuses ACLs here: {probe.stderr.strip()}")

        def run_case(case):
            name, default_acl, own_acl, in_place, nobody_reads, nobody_writes = case
            folder = os.path.join(base, "folder")
            shutil.rmtree(folder, ignore_errors=True)
            os.mkdir(folder, 0o755)
            if default_acl:
                subprocess.run(["setfacl", "-d", "-m", default_acl, folder], check=True)
            path = os.path.join(folder, "data.bin")
            write(path, OLD, 0o640)
            if own_acl is None:
                subprocess.run(["setfacl", "-b", path], check=True)
                os.chmod(path, 0o640)
            elif own_acl != "inherited":
                subprocess.run(["setfacl", "-m", own_acl, path], check=True)
            before = acl_entries(path)
            has_own = any(not BASE_ENTRIES.match(entry) for entry in before)
            check(has_own == (own_acl is not None), f"{name}: fixture ACL {before}")
            inode = os.stat(path).st_ino
            process = subprocess.run(program + [path], input=ANSWERS, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, timeout=60)
            check(process.returncode == 0, f"{name}: status {process.returncode}, {process.stderr!r}")
            check_equal(read(path), NEW, f"{name}: content")
            st = os.stat(path)
            check_equal((st.st_ino == inode), in_place, f"{name}: rewritten in place")
            check_equal((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid), (0o640, 0, 0), f"{name}: mode and owner")
            after = acl_entries(path)
            if own_acl is None:
                extra = [entry for entry in after if not BASE_ENTRIES.match(entry)]
                check(not extra, f"{name}: the new file has ACL entries {extra}")
            else:
                check_equal(after, before, f"{name}: the file's ACL")
            check_equal(may_open_as_nobody(path, os.O_RDONLY), nobody_reads, f"{name}: nobody opens it for reading")
            check_equal(may_open_as_nobody(path, os.O_WRONLY), nobody_writes, f"{name}: nobody opens it for writing")
            check(not [e for e in os.listdir(folder) if TEMPORARY.match(e)], f"{name}: temporary left")
            count(tally, f"acl: {name}")

        run_cases(ACL_CASES, run_case, lambda case: case[0])
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- Group: order of flushes ----------------------------------------------------------------------

ORDER_TRACED = ["openat", "write", "fsync", "linkat", "renameat", "renameat2", "rename", "pwrite64", "pwritev",
                "fallocate", "ftruncate"]

# name, files as (folder, name) in command-line order ("h" files have a second hard link and are
# written in place; "missing" ones do not exist), the exit status.
ORDER_CASES = [
    ("three files in one folder, two in another",
     [("d1", "a"), ("d1", "b"), ("d1", "c"), ("d2", "d"), ("d2", "e")], 0),
    ("folders alternating", [("d1", "a"), ("d2", "b"), ("d1", "c")], 0),
    ("an in-place file between renames", [("d1", "a"), ("d1", "h"), ("d2", "c")], 0),
    ("the run fails at file 4", [("d1", "a"), ("d1", "b"), ("d1", "c"), ("d1", "missing")], 101),
]


def check_flush_order(calls, folders, files, context):
    """Each temporary file is flushed after its last write and before its link and rename; each
    file overwritten in place is flushed; each folder that received a rename is flushed after it
    and before the next commit anywhere else (or in place) and before the exit."""
    main_thread = calls[0].thread if calls else None
    exit_index = next((i for i, c in enumerate(calls) if c.name == "+++" and c.thread == main_thread), None)
    check(exit_index is not None, f"{context}: the trace has no end")
    commits = []  # (index, folder path, kind)
    for folder, name in files:
        folder_path = folders[folder]
        if name == "missing":
            continue
        if name.startswith("h"):
            target = os.path.join(folder_path, name)
            writes = [i for i, c in enumerate(calls) if c.name in ("pwrite64", "fallocate", "ftruncate")
                      and c.fd_path(0) == target]
            check(writes, f"{context}: {name} was not overwritten in place")
            flushes = [i for i, c in enumerate(calls) if c.name == "fsync" and c.fd_path(0) == target]
            check(flushes and flushes[-1] > writes[-1], f"{context}: {name} is not flushed after its overwrite")
            commits.append((writes[0], None, "in place"))
            continue
        renames = [i for i, c in enumerate(calls) if c.name in ("renameat", "renameat2")
                   and c.fd_path(2) == folder_path and c.arguments[3] == f'"{name}"']
        check(len(renames) == 1, f"{context}: renames onto {folder}/{name}: {len(renames)}")
        rename = calls[renames[0]]
        temporary_name = rename.arguments[1]
        links = [i for i, c in enumerate(calls) if c.name == "linkat" and c.arguments[3] == temporary_name]
        check(len(links) == 1 and links[0] < renames[0], f"{context}: {name}: the link of the temporary file")
        # Linked from the descriptor's entry in /proc/self/fd, relative to that folder held open.
        link = calls[links[0]]
        source = re.match(r'^"(\d+)"$', link.arguments[1])
        check(source and re.match(r"^/proc/\d+/fd$", link.fd_path(0) or ""),
              f"{context}: {name}: linked from {link.arguments[0]}, {link.arguments[1]}")
        descriptor = int(source.group(1))
        created = [i for i, c in enumerate(calls[:links[0]]) if c.name == "openat" and c.result == descriptor
                   and c.fd_path(0) == folder_path and (c.flags(2) or 0) & os.O_TMPFILE == os.O_TMPFILE]
        check(created, f"{context}: {name}: no unnamed temporary file created as {descriptor}")
        start = created[-1]
        writes = [i for i in range(start, links[0])
                  if calls[i].name in ("write", "pwrite64", "pwritev") and calls[i].fd(0) == descriptor]
        flushes = [i for i in range(start, links[0]) if calls[i].name == "fsync" and calls[i].fd(0) == descriptor]
        check(writes, f"{context}: {name}: nothing written to the temporary file")
        check(flushes and flushes[-1] > writes[-1],
              f"{context}: {name}: the temporary file is not flushed after its last write and before its link")
        commits.append((renames[0], folder_path, "rename"))
    commits.sort()
    for position, (index, folder_path, kind) in enumerate(commits):
        if kind != "rename":
            continue
        later = [c for c in commits[position + 1:] if c[1] != folder_path]
        next_elsewhere = later[0][0] if later else exit_index
        # Renames in the same folder before the next commit elsewhere share one flush.
        flushed = [i for i in range(index + 1, next_elsewhere)
                   if calls[i].name == "fsync" and calls[i].fd_path(0) == folder_path]
        what = f"the commit at {calls[next_elsewhere]}" if later else "the exit"
        check(flushed, f"{context}: the folder {folder_path} is not flushed after {calls[index]} and before {what}")


def group_order(program, tally):
    if not have("strace"):
        raise Skip("strace is not installed")
    base = tempfile.mkdtemp(prefix="hostile-order-")
    try:
        def run_case(case):
            name, files, status = case
            run_folder = os.path.realpath(os.path.join(base, "run"))
            shutil.rmtree(run_folder, ignore_errors=True)
            folders = {}
            for folder, file_name in files:
                folders.setdefault(folder, os.path.join(run_folder, folder))
                os.makedirs(folders[folder], exist_ok=True)
                if file_name != "missing":
                    write(os.path.join(folders[folder], file_name), OLD)
                if file_name.startswith("h"):
                    os.link(os.path.join(folders[folder], file_name), os.path.join(folders[folder], file_name + ".link"))
            trace = os.path.join(base, "trace")
            paths = [os.path.join(folder, file_name) for folder, file_name in files]
            process = traced_run(program, run_folder, paths, ORDER_TRACED, trace)
            actual, stderr = finish(process, ANSWERS)
            check(actual == status, f"{name}: status {actual}, {stderr!r}")
            check(REPORT.match(stderr) if status else stderr == "", f"{name}: standard error {stderr!r}")
            for folder, file_name in files:
                if file_name != "missing":
                    check_equal(read(os.path.join(folders[folder], file_name)), NEW, f"{name}: {folder}/{file_name}")
            check_flush_order(parse_trace(trace), folders, files, name)
            count(tally, f"order: {name}")

        run_cases(ORDER_CASES, run_case, lambda case: case[0])
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- Group: FIFOs ---------------------------------------------------------------------------------

# where the program waits once it has read the FIFO, the signal. "open": nobody opens the FIFO for
# reading, so the open for writing waits; "write": a reader holds it open and never reads, and the
# new content is larger than the pipe holds, so the write waits.
FIFO_SIGNAL_CASES = [
    ("open", signal.SIGINT),
    ("open", signal.SIGTERM),
    ("write", signal.SIGINT),
    ("write", signal.SIGTERM),
]
LARGE = string("abc" + "z" * 250) * 1000  # 255 KB: more than a pipe holds


def fifo_signal_context(case):
    return f"FIFO nobody reads, waiting in {case[0]}, {signal.Signals(case[1]).name}"


def run_fifo_signal_case(program, base, case, tally):
    waits_in, sig = case
    context = fifo_signal_context(case)
    folder = os.path.join(base, "fifo")
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)
    path = os.path.join(folder, "pipe.bin")
    os.mkfifo(path, 0o644)
    inode = os.stat(path).st_ino
    idle_reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK) if waits_in == "write" else None
    process = subprocess.Popen(program + ["pipe.bin"], cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    process.stdin.write(ANSWERS)
    process.stdin.close()
    process.stdin = None
    try:
        content = LARGE if waits_in == "write" else OLD
        feeder = Feeder(path, content)
        feeder.start()
        feeder.result()
        if waits_in == "open":
            wait_until_stopped(process, SYSCALL_NUMBERS["openat"], {2: os.O_WRONLY}, "S", "the open for writing",
                               masks={2: os.O_ACCMODE})
        else:
            wait_until_stopped(process, SYSCALL_NUMBERS["write"], {}, "S", "the write")
        os.kill(process.pid, sig)
        status, stderr = finish(process, timeout=10)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        if idle_reader is not None:
            os.close(idle_reader)
    check(status in (-sig, 101), f"{context}: status {status}, {stderr!r}")
    if status == 101:
        check(REPORT.match(stderr) is not None, f"{context}: report {stderr!r}")
    st = os.lstat(path)
    check(stat.S_ISFIFO(st.st_mode) and st.st_ino == inode, f"{context}: the FIFO was replaced")
    check_equal(os.listdir(folder), ["pipe.bin"], f"{context}: the folder")
    count(tally, f"fifo: {waits_in}, {signal.Signals(sig).name}: status {status}")


FIFO_PLANT = "FIFO plant, swapped while the program reads"


def run_fifo_plant(program, base, tally):
    """The other user feeds the FIFO and decides when the read ends: before closing its end, it
    renames a link to root's file over the FIFO's name."""
    context = FIFO_PLANT
    fixture = Fixture(base, "fifo", linked=False)
    fixture.create()
    process = subprocess.Popen(program + [fixture.argument], cwd=fixture.work, stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    process.stdin.write(ANSWERS)
    process.stdin.close()
    process.stdin = None
    writer = None
    try:
        writer, _ = feed_fifo(fixture.target, OLD, close=False)
        swap_for_link(fixture)
        os.close(writer)
        writer = None
        status, stderr = finish(process)
    finally:
        if writer is not None:
            os.close(writer)
        if process.poll() is None:
            process.kill()
            process.wait()
    fixture.check_untouched_victim(context)
    check(status == 101, f"{context}: status {status}, {stderr!r}")
    check(re.match(re.escape(OPEN_TAKEN) + r"; file: [^\n]*\n" + END_STATE + "$", stderr), f"{context}: report {stderr!r}")
    check_equal(fixture.holds(fixture.target), ("symlink", fixture.victim), f"{context}: the name")
    check_equal(os.listdir(fixture.work), [fixture.name], f"{context}: the folder")
    count(tally, "fifo: plant without strace: refused")


def group_fifo(program, tally):
    x86_64_only()
    base = tempfile.mkdtemp(prefix="hostile-fifo-")
    os.chmod(base, 0o755)
    try:
        run_cases(FIFO_SIGNAL_CASES + ["plant"],
                  lambda case: run_fifo_plant(program, base, tally) if case == "plant"
                  else run_fifo_signal_case(program, base, case, tally),
                  lambda case: FIFO_PLANT if case == "plant" else fifo_signal_context(case))
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- Group: folders -------------------------------------------------------------------------------

# The other user owns `shared/`, with `link -> sub/f`: `f` their own set-user-ID file in their
# own folder `sub`. Root runs the program on `shared/link` while the other user exchanges `sub`
# with a link to a folder of root's (renameat2 RENAME_EXCHANGE, in a loop): the folder the
# program writes into must be the one that held the file it read, never the root-only one.
FOLDER_RUNS, FOLDER_TRACED_RUNS = 500, 40
GONE = "the file's name is gone since the file was read"
RENAME_EXCHANGE = 2


def exchange_loop(first, second, stop_file):
    """The other user's loop: exchanges the two names until `stop_file` appears. The C library
    is loaded here, before the identity changes (the other user may not read Python's own
    modules)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    a, b = first.encode(), second.encode()

    def loop():
        while not os.path.exists(stop_file):
            for _ in range(200):
                if libc.renameat2(-100, a, -100, b, RENAME_EXCHANGE) != 0:
                    raise OSError(ctypes.get_errno(), "renameat2")
    return loop


class FolderSwap:
    def __init__(self, base):
        self.base = base
        self.shared = os.path.join(base, "shared")
        self.sub = os.path.join(self.shared, "sub")
        self.decoy = os.path.join(self.shared, "decoy")
        self.root_only = os.path.join(base, "root-only")
        self.stop = os.path.join(base, "stop")

    def create(self):
        for path in (self.shared, self.root_only):
            shutil.rmtree(path, ignore_errors=True)
        for path in (self.stop,):
            if os.path.exists(path):
                os.unlink(path)
        os.mkdir(self.root_only, 0o700)
        os.mkdir(self.shared, 0o755)
        os.mkdir(self.sub, 0o755)
        write(os.path.join(self.sub, "f"), OLD, 0o4755)
        os.symlink("sub/f", os.path.join(self.shared, "link"))
        os.symlink(self.root_only, self.decoy)
        give_to_other_user(self.shared, self.sub, os.path.join(self.sub, "f"), os.path.join(self.shared, "link"),
                           self.decoy)
        os.chmod(os.path.join(self.sub, "f"), 0o4755)  # chown cleared the set-user-ID bit

    def read_f(self, folder_fd):
        """`f` in the other user's folder, open as `folder_fd` whatever its name is now."""
        fd = os.open("f", os.O_RDONLY, dir_fd=folder_fd)
        with os.fdopen(fd, "rb") as f:
            return f.read()


def run_folder_swaps(program, swap, runs, prefix, tally, label):
    """`runs` runs on `shared/link` while the loop exchanges the folders; returns how many
    created a file in the root-only folder."""
    swap.create()
    sub_fd = os.open(swap.sub, os.O_RDONLY | os.O_DIRECTORY)
    # Forked here, on the main thread and before any run, so that it holds no pipe of a run.
    swapper = start_as_other_user(exchange_loop(swap.sub, swap.decoy, swap.stop))
    planted = 0
    try:
        for run in range(runs):
            before = swap.read_f(sub_fd)
            result = subprocess.run(prefix + program + ["shared/link"], cwd=swap.base, input=ANSWERS,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
            stderr = result.stderr.decode("utf-8", "replace")
            created = os.listdir(swap.root_only)
            if created:
                planted += 1
                for name in created:
                    os.unlink(os.path.join(swap.root_only, name))
                count(tally, f"{label}: a file created in the root-only folder")
                continue
            after = swap.read_f(sub_fd)
            if result.returncode == 0:
                check_equal(after, rewritten(before), f"{label}, run {run}: exit 0, the file")
                count(tally, f"{label}: rewritten in its own folder")
            else:
                check(result.returncode == 101, f"{label}, run {run}: status {result.returncode}, {stderr!r}")
                check(stderr.startswith("Unable to "), f"{label}, run {run}: report {stderr!r}")
                check_equal(after, before, f"{label}, run {run}: failed, but the file changed")
                reason = ("name gone" if GONE in stderr else "name taken" if TAKEN in stderr
                          else "open refused" if "Unable to open file for reading" in stderr else stderr.strip())
                count(tally, f"{label}: refused ({reason})")
            check(not [e for e in os.listdir(sub_fd) if TEMPORARY.match(e)],
                  f"{label}, run {run}: a temporary file left")
    finally:
        with open(swap.stop, "w"):
            pass
        status = wait_for_other_user(swapper, 30)
        os.close(sub_fd)
    check(status == 0, f"{label}: the exchange loop failed or did not stop")
    return planted


# A fake /proc: an ordinary folder bind-mounted over /proc in a private mount namespace, whose
# `self/fd/N` entries all lead to a file of root's. Nothing may ever be read from there or
# linked from there.
def fake_proc(base, victim):
    folder = os.path.join(base, "fake-proc")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "self", "fd"))
    for number in range(256):
        os.symlink(victim, os.path.join(folder, "self", "fd", str(number)))
    return folder


# where the program is given the file, whether its name is deleted before the commit
FAKE_PROC_CASES = [("plain file", "target.bin"), ("through a link", "link.bin")]


def run_fake_proc_case(program, base, case, unprivileged, tally):
    label, argument = case
    context = f"fake /proc ({'unshare -Urm' if unprivileged else 'root, unshare -m'}), {label}"
    work = os.path.join(base, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.mkdir(work, 0o755)
    victim = os.path.join(work, "victim.dat")  # same file system, so that a link could be made
    write(victim, VICTIM, 0o600)
    write(os.path.join(work, "target.bin"), OLD)
    os.symlink("target.bin", os.path.join(work, "link.bin"))
    proc = fake_proc(base, victim)
    victim_inode = os.lstat(victim).st_ino
    script = 'mount --bind "$1" /proc && shift && exec "$@"'
    if unprivileged:
        for path in (base, work, os.path.join(work, "target.bin"), os.path.join(work, "link.bin")):
            give_to_other_user(path)
        command = ["unshare", "-Urm", "sh", "-c", script, "sh", proc] + program + [argument]
        uid, gid = other_user()

        def demote():
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
        preexec = demote if root() else None
    else:
        command = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", proc] + program + [argument]
        preexec = None
    result = subprocess.run(command, cwd=work, input=ANSWERS, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            timeout=60, preexec_fn=preexec)
    stderr = result.stderr.decode("utf-8", "replace")
    if result.returncode != 0 and ("mount" in stderr or "unshare" in stderr) and "Unable to" not in stderr:
        raise Skip(f"no private mount namespace here: {stderr.strip()}")
    check_equal(read(victim), VICTIM, f"{context}: root's file")
    check_equal(os.lstat(victim).st_nlink, 1, f"{context}: links to root's file")
    for entry in os.listdir(work):
        st = os.lstat(os.path.join(work, entry))
        check(entry == "victim.dat" or st.st_ino != victim_inode, f"{context}: root's file linked as {entry}")
    check(result.returncode == 0, f"{context}: status {result.returncode}, {stderr!r}")
    check_equal(read(os.path.join(work, "target.bin")), NEW, f"{context}: the file")
    check(os.path.islink(os.path.join(work, "link.bin")), f"{context}: the link is no longer a link")
    check_equal(sorted(os.listdir(work)), ["link.bin", "target.bin", "victim.dat"], f"{context}: the folder")
    count(tally, f"{context}: rewritten, root's file untouched")


def group_folders(program, tally):
    if not root():
        raise Skip("needs root: the run must be root's, the folders another user's")
    base = tempfile.mkdtemp(prefix="hostile-folders-")
    os.chmod(base, 0o755)
    try:
        failures = []
        swap = FolderSwap(base)
        planted = run_folder_swaps(program, swap, FOLDER_RUNS, [], tally, "folder exchange")
        if planted:
            failures.append(f"folder exchange: {planted} of {FOLDER_RUNS} runs created a file in the root-only folder")
        if have("strace") and platform.machine() == "x86_64":
            # Every call held back a little, so that the exchange falls between any two of them.
            slow = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=all:delay_enter=300"]
            planted = run_folder_swaps(program, swap, FOLDER_TRACED_RUNS, slow, tally, "folder exchange, slowed")
            if planted:
                failures.append(f"folder exchange, slowed: {planted} of {FOLDER_TRACED_RUNS} runs created a file "
                                "in the root-only folder")
        for unprivileged in (False, True):
            for case in FAKE_PROC_CASES:
                try:
                    run_fake_proc_case(program, base, case, unprivileged, tally)
                except Failure as failure:
                    failures.append(str(failure))
        if failures:
            raise Failure("\n    ".join(failures))
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- Journals left by interrupted runs ---------------------------------------------------------

JOURNAL_WORDS = ("melon", "lemon")
LEFT_ALONE = re.compile(r"^prefixed-replace: left the undo journal \"[^\n]*\" alone[^\n]*; no file was touched$", re.M)


def journal_file(path, size):
    """A file of `size` bytes of length-prefixed strings, one in twenty holding the first word."""
    parts, total, number = [], 0, 0
    while total < size:
        text = (JOURNAL_WORDS[0] + "_" if number % 20 == 0 else "") + f"item_{number}"
        piece = string(text) + b"\0\0\0\1"
        parts.append(piece)
        total += len(piece)
        number += 1
    write(path, b"".join(parts))


class Interrupted:
    """A hard-linked 8 MiB file whose overwrite in place was killed once its journal held a
    window or two (a window's record is its changes alone, some 13 KiB: the words are as long),
    the journal left in a state folder of the case's own."""

    def __init__(self, program, base, name):
        self.program = program
        self.folder = os.path.join(base, name)
        self.home = os.path.join(base, name + "-home")
        os.mkdir(self.folder)
        os.mkdir(self.home, 0o700)
        self.env = dict(os.environ, HOME=self.home)
        self.env.pop("XDG_STATE_HOME", None)
        self.journals = os.path.join(self.home, ".local", "state", "prefixed-replace", "journals")
        self.path = os.path.join(self.folder, "large.bin")
        journal_file(self.path, 8 << 20)
        os.link(self.path, os.path.join(self.folder, "link.bin"))
        for _ in range(20):
            process = subprocess.Popen(program + [self.path], cwd=self.folder, stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
            process.stdin.write(f"{JOURNAL_WORDS[0]}\n{JOURNAL_WORDS[1]}\n".encode())
            process.stdin.close()
            deadline = time.monotonic() + 30
            while process.poll() is None and time.monotonic() < deadline and not self.journal_holds(24 << 10):
                time.sleep(0.0005)
            process.kill()
            process.wait()
            if self.journal():
                return
        raise Failure("no run could be killed mid-overwrite in 20 attempts")

    def journal(self):
        names = os.listdir(self.journals) if os.path.isdir(self.journals) else []
        return os.path.join(self.journals, names[0]) if names else None

    def journal_holds(self, size):
        journal = self.journal()
        try:
            return journal is not None and os.path.getsize(journal) > size
        except FileNotFoundError:
            return False

    def run_naming_nothing(self, env=None):
        process = subprocess.run(self.program, cwd=self.folder, input=b"x\ny\n", stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, timeout=60, env=env or self.env)
        check(process.returncode == 0, f"status {process.returncode}, stderr {process.stderr!r}")
        return process.stderr.decode("utf-8", "replace")


def flip_byte(path, offset):
    with open(path, "r+b") as journal:
        journal.seek(offset)
        byte = journal.read(1)
        journal.seek(offset)
        journal.write(bytes([byte[0] ^ 0xFF]))


def link_elsewhere(one, journal, symbolic):
    kept = os.path.join(one.folder, "kept.journal")
    if symbolic:
        os.rename(journal, kept)
        os.symlink(kept, journal)
    else:
        os.link(journal, kept)


def overwrite_file_start(one, journal):
    with open(one.path, "r+b") as file:
        file.write(b"\xee" * 4096)


# Each: a name, what is done to the journal (or the file) the kill left, and the words the run
# that follows must say of it; None: nothing to say (the journal never reached its first
# record, so it is removed without touching the file).
JOURNAL_CASES = [
    ("a corrupted begin record", lambda one, journal: flip_byte(journal, 45), "the journal is damaged"),
    ("a journal cut off inside its begin record", lambda one, journal: os.truncate(journal, 20), None),
    ("a journal of another user's", lambda one, journal: give_to_other_user(journal), "owned by another user"),
    ("a journal writable by others", lambda one, journal: os.chmod(journal, 0o666), "writable by group or others"),
    ("a symbolic link for a journal", lambda one, journal: link_elsewhere(one, journal, True), "a link"),
    ("a journal with a second link", lambda one, journal: link_elsewhere(one, journal, False), "with 2 links"),
    ("a file another program wrote since", overwrite_file_start, "neither the old nor the new"),
]


def group_journals(program, tally):
    if not root():
        raise Skip("needs root to give a journal to another user")
    base = tempfile.mkdtemp(prefix="hostile-journals-")
    os.chmod(base, 0o755)
    try:
        def run_case(case):
            name, act, words = case
            one = Interrupted(program, base, name.replace(" ", "-").replace("'", ""))
            journal = one.journal()
            act(one, journal)
            before = read(one.path)
            stderr = one.run_naming_nothing()
            check(read(one.path) == before, f"the file was written: {stderr!r}")
            check("restored" not in stderr, f"the journal was applied: {stderr!r}")
            if words is None:
                check(not os.path.lexists(journal), f"the journal is left: {stderr!r}")
            else:
                check(LEFT_ALONE.search(stderr) is not None and words in stderr, f"not reported as left alone: {stderr!r}")
                check(os.path.lexists(journal), "the journal left alone is gone")
                check(one.run_naming_nothing() == stderr, "a second run says something else")
            count(tally, f"journals: {name}: " + ("removed, the file untouched" if words is None else "left alone"))

        def run_planted(case):
            # Root's run with HOME at another user's folder, where that user planted a journal
            # naming root's file: the folder does not serve, and nothing is written.
            one = Interrupted(program, base, "planted")
            journal = one.journal()
            planted_home = os.path.join(base, "nobodys-home")
            planted = os.path.join(planted_home, ".local", "state", "prefixed-replace", "journals")
            os.makedirs(planted, 0o700)
            shutil.copy(journal, planted)
            for root_folder, folders, files in os.walk(planted_home):
                for entry in folders + files:
                    give_to_other_user(os.path.join(root_folder, entry))
            give_to_other_user(planted_home)
            os.unlink(journal)
            before = read(one.path)
            env = dict(one.env, HOME=planted_home, XDG_STATE_HOME=os.path.join(planted_home, ".local", "state"))
            stderr = one.run_naming_nothing(env)
            check(read(one.path) == before, f"root wrote the file a planted journal names: {stderr!r}")
            check("restored" not in stderr and os.listdir(planted), f"the planted journal was used: {stderr!r}")
            count(tally, "journals: planted in another user's state folder (HOME there): not used")

        run_cases(JOURNAL_CASES, run_case, lambda case: case[0])
        run_cases([None], run_planted, lambda case: "planted in another user's state folder")
    finally:
        shutil.rmtree(base, ignore_errors=True)


# The groups that work through strace (calls delayed, traced) or /proc/PID/syscall.
TRACED_GROUPS = ("races", "order", "fifo", "folders")

GROUPS = {"races": group_races, "acl": group_acl, "order": group_order, "fifo": group_fifo,
          "folders": group_folders, "journals": group_journals}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True,
                        help="the command that runs the program, an emulator in front of it if need be")
    parser.add_argument("--emulated", action="store_true",
                        help="the program runs under a user-mode emulator (implied by a qemu-* command): "
                             "the groups that pause or trace its system calls are skipped")
    parser.add_argument("--group", action="append", choices=sorted(GROUPS))
    options = parser.parse_args()
    program = program_command(options.program)
    groups = {name: (lambda tally, run=run: run(program, tally)) for name, run in GROUPS.items()}
    return run_groups(skip_under_emulator(groups, TRACED_GROUPS, is_emulated(program, options.emulated)),
                      options.group)


if __name__ == "__main__":
    sys.exit(main())
