#!/usr/bin/env python3
"""Storage suite for prefixed-replace: clones on copy-on-write file systems, sparse files, and
files overwritten in place in a bounded amount of memory.

    run_storage.py --program build/release/prefixed-replace [--group NAME] [--sparse-gib N]

Groups:
  clones   XFS (reflink) and btrfs loop images: the temporary file starts as a clone of the
           original and only what changes is written; the bytes always equal those of the
           streaming path (the same case run in a folder of the build machine, where no clone is
           made), a refused clone streams instead.
  sparse   a sparse file with a string at its start and one past 4 GiB (by default) stays sparse,
           replaced by rename and overwritten in place.
  inplace  a hard-linked file larger than the address-space limit the program runs under is
           rewritten in place; faults injected into the overwrite and into its undo leave both
           names wholly old or wholly new.
  undo     an overwrite in place whose putting back fails too, on a nearly full btrfs (copy-on-write:
           each block overwritten takes a new one; the state folder on it or elsewhere) and on a
           disk whose every write to the file fails from the third on: the file is reported
           left part old, part new, its journal kept, and the next run puts it back; otherwise
           old with no journal, or new.
  attributes  a file's extended attributes and ACL are copied to the new file and it is renamed
           over (new inode, readers see old or new), or it stays in place where one cannot be
           copied (security.* unprivileged, a list that fails: EIO, E2BIG past 64 KiB on XFS); an
           attribute changed before the rename stops the run.
  staging  a full $TMPDIR (a small tmpfs) is reported as its own; one known too small for the
           file stages its new content beside the file instead.
The loop images need root and the mkfs tools; a group that cannot run says why and is skipped.
"""

import argparse
import contextlib
import hashlib
import os
import random
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from case_support import END_STATE, Skip, check, check_equal, class_file, program_command, run_groups, string  # noqa: E402

# A failure report: the failure's line, then what the files hold.
REPORT = re.compile(rb"^Unable to [^\n]*!: [^\n]+\n" + END_STATE.encode() + rb"$")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(program, folder, paths, answers, preexec=None, wrap=None, timeout=600):
    command = program + paths
    if wrap is not None:
        command = wrap + command
    return subprocess.run(command, cwd=folder, input=answers, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=timeout, preexec_fn=preexec)


def prefixed_data(size, marked_at, marker=b"melon"):
    """About `size` bytes of length-prefixed strings between small binary fields; a string that
    begins with `marker` stands at each fraction `marked_at` of the size. Built from one block of
    strings repeated, so that large files are quick to make."""
    rng = random.Random(7)
    block = b"".join(string(b"item_%06d" % rng.randrange(10 ** 6)) + b"\0\0\0\1" for _ in range(4096))
    marks = sorted(int(size * f) // len(block) for f in marked_at)
    parts = []
    for index in range(max(1, size // len(block))):
        while marks and marks[0] <= index:
            parts.append(string(marker + b"_item_%d" % len(parts)) + b"\0\0\0\1")
            marks.pop(0)
        parts.append(block)
    for _ in marks:  # at the very end
        parts.append(string(marker + b"_item_%d" % len(parts)) + b"\0\0\0\1")
    return b"".join(parts)


def written_bytes(trace):
    """Bytes the program wrote with write, pwrite64 and pwritev to files other than its standard
    streams."""
    total = 0
    for line in open(trace, encoding="utf-8", errors="replace"):
        match = re.match(r"(?:\d+ +)?(write|pwrite64|pwritev)\((\d+)<([^>]*)>.* = (\d+)$", line.strip())
        if match and int(match.group(2)) > 2:
            total += int(match.group(4))
    return total


def traced(program, folder, paths, answers, trace, inject=None):
    wrap = ["strace", "-qq", "-y", "-o", trace, "-e", "trace=ioctl,write,pwrite64,pwritev"]
    if inject is not None:
        wrap += ["-e", inject]
    return run(program, folder, paths, answers, wrap=wrap)


def clone_calls(trace):
    return [line for line in open(trace, encoding="utf-8", errors="replace") if "FICLONE" in line]


# ---- Clones ------------------------------------------------------------------------------------

class LoopImage:
    """A file system of `kind` in a loop image, mounted under `base` for the life of the block."""

    def __init__(self, base, kind, size=1 << 30):
        self.image = os.path.join(base, kind + ".img")
        self.mount_point = os.path.join(base, kind)
        self.kind = kind
        self.size = size

    def __enter__(self):
        os.mkdir(self.mount_point)
        with open(self.image, "wb") as f:
            f.truncate(self.size)
        make = {"xfs": ["mkfs.xfs", "-q", "-f", "-m", "reflink=1"], "btrfs": ["mkfs.btrfs", "-q", "-f"],
                "ext4": ["mkfs.ext4", "-q", "-F"]}[self.kind]
        if shutil.which(make[0]) is None:
            raise Skip(f"{make[0]} is not installed")
        made = subprocess.run(make + [self.image], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if made.returncode != 0:
            raise Skip(f"{make[0]} failed: {made.stderr.decode(errors='replace').strip()}")
        mounted = subprocess.run(["mount", "-o", "loop", self.image, self.mount_point], stderr=subprocess.PIPE)
        if mounted.returncode != 0:
            raise Skip(f"mounting a {self.kind} image failed: {mounted.stderr.decode(errors='replace').strip()}")
        return self.mount_point

    def __exit__(self, *_):
        subprocess.run(["umount", self.mount_point], stderr=subprocess.DEVNULL)


def large_class(marked_at, marker=b"melon"):
    """A Java class of about 16 MiB: strings of 60,000 bytes, and `marker` in the middle of the one
    at each fraction `marked_at` of the file. Read twice by the program: once whole for its
    structure, then for the rewrite, over the clone as any file."""
    count = (16 << 20) // 60003
    marks = {int(count * f) for f in marked_at}
    return class_file([(b"item_%d_" % i).ljust(30000, b"x") + (marker if i in marks else b"") + b"y" * 30000
                       for i in range(count)])


# Each row: name, the file's content, the answers, the most the program may write to the file's
# temporary file over a clone (None: no bound, the content is written anyway), and for a class
# file the content it must get (a data file's is the streaming path's).
SIZE = 16 << 20
CLONE_CASES = [
    ("same length, a few strings", lambda: prefixed_data(SIZE, [0.1, 0.5, 0.9]), b"melon\nlemon\n", 64 << 10, None),
    ("no occurrence", lambda: prefixed_data(SIZE, []), b"melon\nlemon\n", 0, None),
    ("change of length early", lambda: prefixed_data(SIZE, [0.0, 0.5]), b"melon\nfig\n", None, None),
    ("change of length late", lambda: prefixed_data(SIZE, [0.9]), b"melon\nwatermelon\n", SIZE // 5, None),
    ("shrinking to the end", lambda: prefixed_data(SIZE, [0.999]), b"melon\n\n", 64 << 10, None),
    ("a class file, same length, a few strings", lambda: large_class([0.1, 0.5, 0.9]), b"melon\nlemon\n", 64 << 10,
     lambda: large_class([0.1, 0.5, 0.9], b"lemon")),
    ("a class file, no occurrence", lambda: large_class([]), b"melon\nlemon\n", 0, lambda: large_class([])),
    ("a class file, change of length late", lambda: large_class([0.9]), b"melon\nwatermelon\n", SIZE // 5,
     lambda: large_class([0.9], b"watermelon")),
]


def group_clones(program, tally):
    if os.geteuid() != 0:
        raise Skip("mounting loop images needs root")
    base = tempfile.mkdtemp(prefix="storage-clones-")
    reference = os.path.join(base, "reference")
    os.mkdir(reference)
    ran = []
    try:
        for kind in ("xfs", "btrfs"):
            try:
                with LoopImage(base, kind) as folder:
                    for name, content, answers, bound, rewritten in CLONE_CASES:
                        context = f"{kind}, {name}"
                        original = content()
                        # The streaming path: the same case in a folder of the build machine.
                        with open(os.path.join(reference, "a.bin"), "wb") as f:
                            f.write(original)
                        streamed = run(program, reference, ["a.bin"], answers)
                        check(streamed.returncode == 0, f"{context}, streamed: {streamed.stderr!r}")
                        expected = read(os.path.join(reference, "a.bin"))
                        check((expected != original) == (bound != 0), f"{context}: the reference did not change")
                        check(rewritten is None or expected == rewritten(), f"{context}: not the class rewritten")

                        clone_call = None  # which ioctl is the clone, from the run that made one
                        for refused in (False, True):
                            with open(os.path.join(folder, "a.bin"), "wb") as f:
                                f.write(original)
                            trace = os.path.join(base, "trace.txt")
                            # A clone refused as across file systems: EXDEV.
                            inject = f"inject=ioctl:error=EXDEV:when={clone_call}" if refused else None
                            process = traced(program, folder, ["a.bin"], answers, trace, inject)
                            if not refused:
                                ioctls = [line for line in open(trace) if line.startswith("ioctl(")]
                                clone_call = next((k for k, line in enumerate(ioctls, 1) if "FICLONE" in line), None)
                            label = f"{context}, clone {'refused' if refused else 'made'}"
                            check(process.returncode == 0, f"{label}: status {process.returncode} {process.stderr!r}")
                            check(read(os.path.join(folder, "a.bin")) == expected, f"{label}: bytes differ from the streaming path's")
                            clones = clone_calls(trace)
                            written = written_bytes(trace)
                            os.unlink(trace)
                            check(len(clones) == 1, f"{label}: clone calls {clones}")
                            if refused:
                                check("EXDEV" in clones[0], f"{label}: {clones}")
                                check(written >= len(expected), f"{label}: streamed only {written} bytes")
                            else:
                                check(clones[0].rstrip().endswith("= 0"), f"{label}: {clones}")
                                if bound is not None:
                                    check(written <= bound, f"{label}: wrote {written} bytes, bound {bound}")
                            tally[f"clones: {label.split(', ', 1)[1]}"] = tally.get(f"clones: {label.split(', ', 1)[1]}", 0) + 1
                    ran.append(kind)
            except Skip as reason:
                print(f"  clones: {kind} skipped: {reason}")
        # The build machine's own folder: a clone is refused there (ext4, tmpfs), or made.
        with open(os.path.join(reference, "b.bin"), "wb") as f:
            f.write(prefixed_data(SIZE, [0.5]))
        trace = os.path.join(base, "trace.txt")
        process = traced(program, reference, ["b.bin"], b"melon\nlemon\n", trace)
        check(process.returncode == 0, f"build machine's folder: {process.stderr!r}")
        tally["clones: build machine's folder, " + ("clone made" if any(line.rstrip().endswith("= 0") for line in clone_calls(trace)) else "clone refused, streamed")] = 1
    finally:
        shutil.rmtree(base, ignore_errors=True)
    if not ran:
        raise Skip("neither XFS nor btrfs could be set up here")


# ---- Sparse files ------------------------------------------------------------------------------

def allocated(path):
    return os.stat(path).st_blocks * 512


def group_sparse(program, tally, size_gib):
    base = tempfile.mkdtemp(prefix="storage-sparse-", dir=os.environ.get("STORAGE_FOLDER"))
    try:
        size = size_gib << 30
        late = size - (1 << 30) + 12345 if size_gib > 1 else size // 2
        for name, linked, answers in (("replaced by rename, same length", False, b"abc\nxyz\n"),
                                      ("replaced by rename, shrinking", False, b"abc\nx\n"),
                                      ("in place, growing", True, b"abc\nabcdef\n")):
            path = os.path.join(base, "sparse.bin")
            for entry in os.listdir(base):
                os.unlink(os.path.join(base, entry))
            with open(path, "wb") as f:
                f.write(string("abc_first"))
                f.seek(late)
                f.write(string("abc_second"))
                f.truncate(size)
            if linked:
                os.link(path, os.path.join(base, "link.bin"))
            before = allocated(path)
            process = run(program, base, ["sparse.bin"], answers)
            check(process.returncode == 0, f"sparse, {name}: {process.stderr!r}")
            replacement = answers.split(b"\n")[1]
            delta = len(replacement) - 3
            with open(path, "rb") as f:
                check(f.read(11 + delta) == string(replacement + b"_first"), f"sparse, {name}: first string")
                f.seek(late + delta)
                check(f.read(12 + delta) == string(replacement + b"_second"), f"sparse, {name}: second string")
            check(os.path.getsize(path) == size + 2 * delta, f"sparse, {name}: size {os.path.getsize(path)}")
            after = allocated(path)
            check(after < 64 << 20, f"sparse, {name}: {after} bytes allocated (before: {before})")
            if linked:
                check(os.path.samefile(path, os.path.join(base, "link.bin")), f"sparse, {name}: the link")
                # Only the blocks that change are written in place: not the 1 MiB windows they lie
                # in, whose other blocks are holes.
                check(after - before < 256 << 10, f"sparse, {name}: {after - before} bytes more allocated")
            tally[f"sparse: {name}, {size_gib} GiB, {after >> 10} KiB allocated"] = 1
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- In place, in a bounded address space ----------------------------------------------------

def address_space_limit(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return apply


def group_inplace(program, tally):
    base = tempfile.mkdtemp(prefix="storage-inplace-")
    try:
        # Larger than the limit the program runs under: holding it in memory cannot work.
        size, limit = 256 << 20, 128 << 20
        path, link = os.path.join(base, "a.bin"), os.path.join(base, "b.bin")
        original = prefixed_data(size, [0.0, 0.3, 0.99])
        for answers in (b"melon\nfig\n", b"melon\nwatermelon\n"):
            with open(path, "wb") as f:
                f.write(original)
            os.link(path, link)
            process = run(program, base, ["a.bin"], answers, preexec=address_space_limit(limit))
            check(process.returncode == 0, f"in place under a {limit >> 20} MiB limit: {process.stderr!r}")
            content = read(path)
            check(content == read(link) and content != original, "in place: the links")
            replacement = answers.split(b"\n")[1]
            check(content.count(replacement + b"_item_") == 3, "in place: three strings rewritten")
            os.unlink(link)
            tally["inplace: rewritten under an address-space limit half the file's size"] = \
                tally.get("inplace: rewritten under an address-space limit half the file's size", 0) + 1

        if shutil.which("strace") is None:
            print("  inplace: faults skipped: strace is not installed")
            return
        # Faults in a file of several windows: while the new content is written aside, during
        # the overwrite and its undo, at the cut, the reservation and the flush. The calls to
        # fail are found from a traced run: the writes to the file itself and to the undo.
        small = prefixed_data(5 << 20, [0.0, 0.45, 0.9])
        # Shorter, longer, and as long: a window of the last is journaled as its changes alone.
        for answers in (b"melon\nfig\n", b"melon\nwatermelon\n", b"melon\nlemon\n"):
            replacement = answers.split(b"\n")[1]

            def prepare():
                with open(path, "wb") as f:
                    f.write(small)
                if os.path.exists(link):
                    os.unlink(link)
                os.link(path, link)

            prepare()
            trace = os.path.join(base, "..", "storage-inplace-trace.txt")
            first = run(program, base, ["a.bin"], answers,
                        wrap=["strace", "-qq", "-y", "-o", trace, "-e", "trace=pwrite64,pwritev"])
            check(first.returncode == 0, f"in place, traced: {first.stderr!r}")
            expected = read(path)
            writes = [line for line in open(trace) if line.startswith("pwrite64(")]
            gathered = [line for line in open(trace) if line.startswith("pwritev(")]
            os.unlink(trace)
            overwrite = [k for k, line in enumerate(writes, 1) if "/a.bin>" in line]
            check(len(overwrite) >= 3, f"in place: {len(overwrite)} windows overwritten")
            # The undo's write comes right before each window's overwrite. The new content
            # written aside goes partly in gathered writes: the first and the last of them fail too.
            chosen = sorted({1, overwrite[0] - 1} | set(overwrite) | {k - 1 for k in overwrite})
            faults = [("pwrite64", k) for k in chosen]
            if gathered:
                faults += [("pwritev", k) for k in sorted({1, len(gathered)})]
            faults += [("ftruncate", 1), ("fsync", 1), ("fallocate", 1)]
            for call, when in faults:
                prepare()
                process = run(program, base, ["a.bin"], answers, preexec=address_space_limit(limit),
                              wrap=["strace", "-qq", "-o", "/dev/null", "-e", f"trace={call}",
                                    "-e", f"inject={call}:error=EIO:when={when}"])
                content = read(path)
                context = f"in place, {replacement.decode()}, {call} #{when} fails"
                check(content == read(link), f"{context}: the links differ")
                if process.returncode == 0:
                    check(content == expected, f"{context}: status 0, but not the new content")
                    result = "new (the call was not made)"
                else:
                    check(process.returncode == 101 and REPORT.match(process.stderr), f"{context}: {process.returncode} {process.stderr!r}")
                    check(content == small, f"{context}: failed, but the file is not the old one")
                    result = "old"
                key = f"inplace: fault injected, file {result}"
                tally[key] = tally.get(key, 0) + 1
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- Overwrites in place whose undo runs out of room or fails ------------------------------------

# The last line of a run that left its file for the next run to put back.
LEFT_FOR_NEXT_RUN = b' is left part old, part new: the next run restores it as it was\n'


def restored_line(path):
    return f'prefixed-replace: restored "{path}" as it was before an interrupted run\n'.encode()


def item_strings(size, prefix=b"item_"):
    """About `size` bytes of strings "item_" and six digits between small binary fields, every
    window's worth of them alike; `prefix` in place of "item_": the content the program makes
    of it."""
    rng = random.Random(11)
    numbers = [rng.randrange(10 ** 6) for _ in range(4096)]
    block = b"".join(string(prefix + b"%06d" % number) + b"\0\0\0\1" for number in numbers)
    return block * max(1, size // (len(numbers) * 17))


class UndoCase:
    """A hard-linked file of several windows in `folder`, its undo journals in the state folder
    `state` (made mode 0700, as the program wants it); what a run leaves is checked against
    the old content and the new."""

    def __init__(self, program, folder, state, size, replacement):
        self.program, self.folder, self.state = program, folder, state
        self.old, self.new = item_strings(size), item_strings(size, replacement)
        self.answers = b"item_\n" + replacement + b"\n"
        self.path, self.link = os.path.join(folder, "a.bin"), os.path.join(folder, "b.bin")
        self.journals = os.path.join(state, "prefixed-replace", "journals")
        # A home of the case's own too: were the state folder refused, the journal would
        # go there, not among the user's own (and the checks of this one would fail).
        home = state + "-home"
        self.env = dict(os.environ, XDG_STATE_HOME=state, HOME=home)
        os.makedirs(folder, exist_ok=True)
        for made in (state, home):
            os.makedirs(made, 0o700, exist_ok=True)
            os.chmod(made, 0o700)
        with open(self.path, "wb") as f:
            f.write(self.old)
            os.fsync(f.fileno())
        os.link(self.path, self.link)

    def run(self, wrap=None):
        return subprocess.run((wrap or []) + self.program + ["a.bin"], cwd=self.folder, input=self.answers,
                              env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)

    def left_journals(self):
        return sorted(os.listdir(self.journals)) if os.path.isdir(self.journals) else []

    def content(self, context):
        content = read(self.path)
        check(os.path.samefile(self.path, self.link) and read(self.link) == content, f"{context}: the links differ")
        return content

    def run_naming_nothing(self, context):
        """The next run, naming no file and given no answers: it puts back first whatever a
        journal holds. Returns its standard error."""
        process = subprocess.run(self.program, cwd=self.folder, stdin=subprocess.DEVNULL, env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
        check(process.returncode in (0, 101), f"{context}, the next run: {process.returncode} {process.stderr!r}")
        check(self.left_journals() == [], f"{context}, the next run left {self.left_journals()}")
        return process.stderr

    def check_outcome(self, process, context):
        """The run's outcome, checked: new content with status 0; the old with a plain report;
        or the report that the next run restores the file, its journal left, and the next run
        (checked here too) putting the old content back. Returns the outcome's name."""
        content = self.content(context)
        window = 1 << 20
        self.windows_new = sum(content[at:at + window] == self.new[at:at + window] != self.old[at:at + window]
                               for at in range(0, len(content), window))
        stderr = process.stderr
        if process.returncode == 0:
            check(content == self.new, f"{context}: status 0, but not the new content")
            check(self.left_journals() == [], f"{context}: status 0, journal left {self.left_journals()}")
            outcome = "new"
        else:
            check(process.returncode == 101 and REPORT.match(stderr), f"{context}: {process.returncode} {stderr!r}")
            if stderr.endswith(LEFT_FOR_NEXT_RUN):
                # (It may read wholly old: a restore whose flush alone failed says this too.)
                check(len(self.left_journals()) == 1,
                      f"{context}: left for the next run, journals {self.left_journals()}")
                outcome = "left part old, part new, restored by the next run"
            else:
                # A report without that clause says the file is as it was.
                check(content == self.old, f"{context}: the report says the file is old, but it is not")
                check(self.left_journals() == [], f"{context}: reported old, journal left {self.left_journals()}")
                outcome = "old"
        following = self.run_naming_nothing(context)
        restoring = following.startswith(restored_line(self.path))
        check(restoring == outcome.startswith("left part old"), f"{context}, the next run: {following!r}")
        after = self.content(context + ", after the next run")
        check(after == (self.new if outcome == "new" else self.old),
              f"{context}: not wholly old or new after the next run")
        return outcome


def ran_out_of_room_in_the_overwrite(stderr):
    # The journal's reservation comes before any write to the file: running out there is not it.
    return b"(os error 28)" in stderr and b"during: reserve space for journal" not in stderr


def sync_file_system(folder):
    """Flushes the file system of `folder` alone (not every one of the machine, as sync does)."""
    subprocess.run(["sync", "--file-system", folder], check=True)


def fill_leaving(folder, room):
    """Fills the file system of `folder` with a file, then frees `room` bytes of it. In 1 MiB
    extents, as a truncation frees only whole extents; then written, for what the reservations
    cannot take."""
    filler = os.path.join(folder, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        size = 0
        with contextlib.suppress(OSError):
            while True:
                os.posix_fallocate(fd, size, 1 << 20)
                size += 1 << 20
        block = os.urandom(64 << 10)
        with contextlib.suppress(OSError):
            while True:
                size += os.pwrite(fd, block, size)
        os.fsync(fd)
        os.ftruncate(fd, max(0, size - room))
        os.fsync(fd)
    finally:
        os.close(fd)
    sync_file_system(folder)  # btrfs counts the freed extents as room once its transaction commits
    return filler


def free_room(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize


# A file of 80 windows (two groups), every window changed: the journal reserves room for about
# the file's size, and on btrfs each window overwritten takes new blocks, the old ones coming
# free only as whole extents of them are overwritten.
FULL_SIZE = 80 << 20
CHANGES = {"same length": b"item-", "growing": b"item_x", "shrinking": b"item"}
# Each row: the state folder on the nearly full file system or elsewhere, the room left in
# files' sizes (too little for the journal, room for it and part of the overwrite, room for
# both), and the change. Growing, the growth is reserved before the first window.
FULL_CASES = [(on_it, room, "same length") for on_it, rooms in ((True, (0.5, 1.25, 1.5, 1.75, 3.0)),
                                                               (False, (0.25, 0.5, 0.75, 2.0)))
              for room in rooms] + [(True, 1.25, "growing"), (False, 0.5, "shrinking")]


def check_nearly_full_btrfs(program, base, tally):
    reached = {True: 0, False: 0}
    for number, (on_it, room, change) in enumerate(FULL_CASES):
        where = "state folder on it" if on_it else "state folder elsewhere"
        context = f"nearly full btrfs, {where}, {room} file sizes left, {change}"
        level = os.path.join(base, f"level-{number}")
        os.mkdir(level)
        # A fresh image each: the free space of one left whole, not in a previous case's pieces.
        with LoopImage(level, "btrfs", 512 << 20) as mount:
            state = os.path.join(mount if on_it else level, "state")
            case = UndoCase(program, os.path.join(mount, "files"), state, FULL_SIZE, CHANGES[change])
            filler = fill_leaving(mount, int(room * FULL_SIZE))
            left = free_room(mount)
            process = case.run()
            os.unlink(filler)  # the room the next run may need to put the old bytes back
            sync_file_system(mount)
            outcome = case.check_outcome(process, context)
            if ran_out_of_room_in_the_overwrite(process.stderr):
                reached[on_it] += 1
                outcome += ", out of room during the overwrite"
            elif b"(os error 28)" in process.stderr:
                outcome += ", no room for the journal"
            during = re.search(rb", during: ([^\n]*)", process.stderr)
            print(f"  undo: {context} ({left >> 20} MiB free): status {process.returncode}, {outcome}, "
                  f"{case.windows_new} windows new after the run"
                  + (f" (failed during: {during.group(1).decode(errors='replace')})" if during else ""))
            key = f"undo: nearly full btrfs, {where}: {outcome}"
            tally[key] = tally.get(key, 0) + 1
        os.unlink(os.path.join(level, "btrfs.img"))
    for on_it, count in reached.items():
        check(count > 0, f"nearly full btrfs, {'state folder on it' if on_it else 'state folder elsewhere'}: "
                         "no run ran out of room during the overwrite")


def check_failing_disk(program, base, tally):
    """Every write to the file from its third on fails, the restore's too: the file is left part
    old, part new, its journal kept, and the next run, on a sound disk, puts it back."""
    for number, (name, replacement) in enumerate(CHANGES.items()):
        context = f"failing disk, {name}"
        folder = os.path.join(base, f"disk-{number}")
        case = UndoCase(program, folder, os.path.join(base, f"disk-{number}-state"), 8 << 20, replacement)
        trace = os.path.join(base, "trace.txt")
        # -P: only the calls on the file itself are traced, and counted for the fault.
        process = case.run(wrap=["strace", "-qq", "-o", trace, "-P", case.path, "-e", "trace=pwrite64",
                                 "-e", "inject=pwrite64:error=EIO:when=3+"])
        with open(trace, encoding="utf-8", errors="replace") as lines:
            failed = sum("(INJECTED)" in line for line in lines)
        os.unlink(trace)
        check(failed >= 2, f"{context}: {failed} writes failed: not the overwrite's and the restore's")
        check(process.returncode == 101 and process.stderr.endswith(LEFT_FOR_NEXT_RUN)
              and b"no file was changed" not in process.stderr, f"{context}: {process.returncode} {process.stderr!r}")
        # The first two windows hold their new bytes, the rest their old.
        mixed = case.content(context)
        check(mixed != case.old and mixed != case.new and mixed[:1 << 20] == case.new[:1 << 20],
              f"{context}: not the first windows new and the rest old")
        outcome = case.check_outcome(process, context)
        key = f"undo: failing disk: {outcome}"
        tally[key] = tally.get(key, 0) + 1


def group_undo(program, tally):
    # Resolved: the next run names the file by the path its journal keeps, which is resolved,
    # and strace's -P writes a note to the standard error for a path it has to resolve.
    base = os.path.realpath(tempfile.mkdtemp(prefix="storage-undo-"))
    try:
        skipped = []
        if shutil.which("strace") is None:
            skipped.append("failing disk: strace is not installed")
        else:
            check_failing_disk(program, base, tally)
        try:
            if os.geteuid() != 0:
                raise Skip("mounting loop images needs root")
            check_nearly_full_btrfs(program, base, tally)
        except Skip as reason:
            skipped.append(f"nearly full btrfs: {reason}")
        if len(skipped) == 2:
            raise Skip("; ".join(skipped))
        for reason in skipped:
            print(f"  undo: {reason}: skipped")
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- Extended attributes that cannot be listed --------------------------------------------------

# A file whose attribute names pass the 64 KiB one list may hold (E2BIG, on XFS), and one whose
# list fails (EIO, injected): a rename would drop what cannot be seen, so the file is
# overwritten in place, and keeps its inode and every attribute.
ATTRIBUTE_NAMES = [f"user.{i:03d}." + "n" * 230 for i in range(300)]  # 300 names of 240 bytes


def check_kept_in_place(program, folder, names, context, prefix=()):
    path = os.path.join(folder, "a.bin")
    original = prefixed_data(1 << 20, [0.5])
    with open(path, "wb") as f:
        f.write(original)
    for name in names:
        os.setxattr(path, name, b"kept")
    inode = os.stat(path).st_ino
    process = run(list(prefix) + program, folder, ["a.bin"], b"melon\nfig\n")
    check(process.returncode == 0, f"{context}: status {process.returncode} {process.stderr!r}")
    content = read(path)
    check(content != original and content.count(b"fig_item_") == 1, f"{context}: not rewritten")
    check(os.stat(path).st_ino == inode, f"{context}: renamed over, not overwritten in place")
    kept = 0
    for name in names:  # one by one: a list past 64 KiB cannot be read
        try:
            kept += os.getxattr(path, name) == b"kept"
        except OSError:
            pass
    check(kept == len(names), f"{context}: {kept} of {len(names)} attributes kept")
    os.unlink(path)


# ---- Extended attributes copied to the file renamed over ----------------------------------------

# A file capability (cap_net_bind_service, permitted and effective), in the kernel's version 2
# layout: magic and flags, then permitted and inheritable for the low and the high 32 bits.
CAPABILITY = struct.pack("<IIIII", 0x02000001, 1 << 10, 0, 0, 0)


def attributes_of(path):
    return {name: os.getxattr(path, name) for name in os.listxattr(path) if name != "security.selinux"}


def give_attributes(path, attributes, acl_entry):
    for name, value in attributes.items():
        os.setxattr(path, name, value)
    if acl_entry is not None:
        made = subprocess.run(["setfacl", "-m", acl_entry, path], stderr=subprocess.PIPE)
        if made.returncode != 0:
            raise Skip(f"setfacl failed: {made.stderr.decode(errors='replace').strip()}")


def as_nobody():
    """The command prefix that runs a program as nobody (from root), or None."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return None
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def attribute_cases(root):
    """(name, attributes set by root, ACL entry or None, run as nobody, renamed): a file whose
    attributes can all be given to a new file is renamed over with them; one with an attribute
    the runner may not set stays in place with them."""
    cases = [("a user attribute", {"user.origin": b"editor"}, None, False, True),
             ("an ACL entry and a user attribute", {"user.origin": b"editor"}, "u:nobody:rw", False, True),
             ("an empty value and a long one", {"user.empty": b"", "user.long": bytes(range(256)) * 8},
              None, False, True)]
    if root:
        cases += [("trusted.* as root", {"trusted.origin": b"root's", "user.origin": b"editor"}, "g:nogroup:r",
                   False, True),
                  ("a file capability as root: cleared by the change of owner, given again",
                   {"security.capability": CAPABILITY}, None, False, True)]
    if as_nobody() is not None:
        cases += [("a user attribute and an ACL, unprivileged", {"user.origin": b"editor"}, "g:nogroup:rw", True,
                   True),
                  # (Not a capability: any write clears that, in place too.)
                  ("security.* that the user may not set stays in place",
                   {"security.origin": b"root's", "user.origin": b"editor"}, None, True, False)]
    return cases


def watch_readers(path, stop, seen):
    """Reads `path` whole again and again until `stop` is set; keeps a digest of each content
    seen, and how often."""
    while not stop.is_set():
        try:
            digest = hashlib.sha256(read(path)).digest()
        except OSError:
            continue
        seen[digest] = seen.get(digest, 0) + 1


def check_copied(program, folder, case):
    name, attributes, acl_entry, unprivileged, renamed = case
    path = os.path.join(folder, "a.bin")
    old = prefixed_data(4 << 20, [0.1, 0.5, 0.9])
    with open(path, "wb") as f:
        f.write(old)
    if unprivileged:
        os.chown(folder, 65534, -1)
        os.chown(path, 65534, 65534)  # before the attributes: it clears a capability
    os.chmod(path, 0o640)
    give_attributes(path, attributes, acl_entry)
    before = attributes_of(path)
    mode = os.stat(path).st_mode
    check(set(attributes) <= set(before), f"{name}: the attributes were not set: {before}")
    inode = os.stat(path).st_ino
    held = open(path, "rb")  # a reader that holds the file open across the run
    stop, seen = threading.Event(), {}
    watcher = threading.Thread(target=watch_readers, args=(path, stop, seen))
    watcher.start()
    try:
        prefix = as_nobody() if unprivileged else []
        process = run(prefix + program, folder, ["a.bin"], b"melon\nfig\n")
    finally:
        stop.set()
        watcher.join()
    check(process.returncode == 0, f"{name}: status {process.returncode} {process.stderr!r}")
    content = read(path)
    check(content != old and content.count(b"fig_item_") == 3, f"{name}: not rewritten")
    held_content = held.read()
    held.close()
    check(sum(seen.values()) > 0, f"{name}: the readers read nothing")
    if renamed:
        # (In place, a reader may see a mix: that is what the rename path avoids.)
        mixed = set(seen) - {hashlib.sha256(old).digest(), hashlib.sha256(content).digest()}
        check(not mixed, f"{name}: readers saw {len(mixed)} contents that were neither old nor new")
        check(os.stat(path).st_ino != inode, f"{name}: overwritten in place, not renamed over")
        check(held_content == old, f"{name}: a reader holding the old file saw it change")
    else:
        check(os.stat(path).st_ino == inode, f"{name}: renamed over, not overwritten in place")
    check_equal(attributes_of(path), before, f"{name}: the attributes")
    check_equal(os.stat(path).st_mode, mode, f"{name}: the mode")
    os.unlink(path)
    return renamed


def check_change_during_the_commit(program, folder):
    """An attribute changed by another program between the copy and the rename: the change
    check sees the file's change time move, and the run stops with the file as the other
    program left it."""
    path = os.path.join(folder, "a.bin")
    old = prefixed_data(1 << 20, [0.5])
    with open(path, "wb") as f:
        f.write(old)
    os.setxattr(path, "user.origin", b"editor")
    inode = os.stat(path).st_ino
    # The temporary file's flush comes after its attributes are given and before the rename: it
    # waits two seconds there, and the attribute is changed meanwhile.
    wrap = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
            "-e", "inject=fsync:delay_enter=2000000:when=1"]
    process = subprocess.Popen(wrap + program + ["a.bin"], cwd=folder, stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    process.stdin.write(b"melon\nfig\n")
    process.stdin.close()
    time.sleep(1.0)
    os.setxattr(path, "user.origin", b"changed by another program")
    stderr = process.stderr.read()
    status = process.wait(timeout=120)
    check(status == 101 and b"another program changed the file" in stderr, f"a change meanwhile: {status} {stderr!r}")
    check(read(path) == old and os.stat(path).st_ino == inode, "a change meanwhile: the file was replaced")
    check_equal(os.getxattr(path, "user.origin"), b"changed by another program", "a change meanwhile: the attribute")
    os.unlink(path)


def group_attributes(program, tally):
    base = tempfile.mkdtemp(prefix="storage-attributes-")
    try:
        root = os.geteuid() == 0
        try:
            os.setxattr(base, "user.probe", b"1")
        except OSError as error:
            if not root:
                raise Skip(f"no user attributes here ({error.strerror}), and no root to mount an ext4 image")
        with (LoopImage(base, "ext4") if root else contextlib.nullcontext(base)) as folder:
            if root:
                folder = os.path.join(folder, "files")
                os.mkdir(folder)
            for case in attribute_cases(root):
                renamed = check_copied(program, folder, case)
                key = f"attributes: {'copied, renamed over' if renamed else 'not copyable, in place'}"
                tally[key] = tally.get(key, 0) + 1
            if shutil.which("strace") is not None:
                check_change_during_the_commit(program, folder)
                tally["attributes: changed before the rename, caught, file as the other program left it"] = 1
            else:
                print("  attributes: change-before-the-rename case skipped: strace is not installed")

        if shutil.which("strace") is not None:
            try:
                os.setxattr(base, "user.probe", b"1")
                check_kept_in_place(program, base, ["user.comment"], "the list fails with EIO",
                                    ["strace", "-qq", "-o", "/dev/null", "-e", "inject=flistxattr:error=EIO:when=1"])
                tally["attributes: the list fails with EIO, in place, attributes kept"] = 1
            except OSError as error:
                print(f"  attributes: EIO case skipped: no user attributes here ({error.strerror})")
        else:
            print("  attributes: EIO case skipped: strace is not installed")
        if os.geteuid() != 0:
            raise Skip("mounting an XFS loop image needs root")
        with LoopImage(base, "xfs") as folder:
            check_kept_in_place(program, folder, ATTRIBUTE_NAMES, "names past 64 KiB (E2BIG)")
            tally["attributes: names past 64 KiB (E2BIG), in place, attributes kept"] = 1
    finally:
        shutil.rmtree(base, ignore_errors=True)


# ---- Where an overwrite in place stages its new content ----------------------------------------

def group_staging(program, tally):
    """A hard-linked file's new content is staged in $TMPDIR. A $TMPDIR that fills up during the
    staging is reported as its own, named; one known before the first byte to have less room
    than the file takes gives way to the file's folder (on another file system)."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        raise Skip("mounting a small tmpfs as $TMPDIR needs root")
    base = tempfile.mkdtemp(prefix="storage-staging-")
    staging = os.path.join(base, "staging")
    folder = os.path.join(base, "files")
    os.mkdir(staging)
    os.mkdir(folder)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", staging], stderr=subprocess.PIPE)
    if mounted.returncode != 0:
        shutil.rmtree(base, ignore_errors=True)
        raise Skip(f"mounting a tmpfs failed: {mounted.stderr.decode(errors='replace').strip()}")
    environment = dict(os.environ, TMPDIR=staging)
    # Each 11-byte string grows by 40 bytes: the new content is about 3.3 times the old.
    answers = b"item_\nitem_" + b"g" * 40 + b"\n"
    try:
        for size, outcome in ((1 << 20, "full"), (4 << 20, "beside")):
            context = f"a {size >> 20} MiB file, $TMPDIR of 2 MiB"
            path, link = os.path.join(folder, "a.bin"), os.path.join(folder, "b.bin")
            old = prefixed_data(size, [0.5])
            with open(path, "wb") as f:
                f.write(old)
            os.link(path, link)
            process = subprocess.run(program + ["a.bin"], cwd=folder, input=answers, env=environment,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
            content = read(path)
            check(content == read(link), f"{context}: the links differ")
            if outcome == "full":
                check(process.returncode == 101 and REPORT.match(process.stderr), f"{context}: {process.returncode} {process.stderr!r}")
                check(b"(os error 28)" in process.stderr and f"$TMPDIR: {staging})".encode() in process.stderr,
                      f"{context}: the report does not name $TMPDIR: {process.stderr!r}")
                check(content == old, f"{context}: failed, but the file is not the old one")
            else:
                check(process.returncode == 0, f"{context}: {process.returncode} {process.stderr!r}")
                check(len(content) > 3 * len(old) and content.count(b"item_" + b"g" * 40) > 0,
                      f"{context}: not the new content")
            check(sorted(os.listdir(folder)) == ["a.bin", "b.bin"], f"{context}: left {os.listdir(folder)}")
            check(os.listdir(staging) == [], f"{context}: left in $TMPDIR: {os.listdir(staging)}")
            os.unlink(path)
            os.unlink(link)
            key = {"full": "staging: $TMPDIR full during the staging, reported as its own, file old",
                   "beside": "staging: $TMPDIR known too small, staged beside the file, file new"}[outcome]
            tally[key] = 1
    finally:
        subprocess.run(["umount", staging], stderr=subprocess.DEVNULL)
        shutil.rmtree(base, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True,
                        help="the command that runs the program, an emulator in front of it if need be")
    parser.add_argument("--group", action="append",
                        choices=["clones", "sparse", "inplace", "undo", "attributes", "staging"])
    parser.add_argument("--sparse-gib", type=int, default=5, help="size of the sparse file (default 5)")
    options = parser.parse_args()
    program = program_command(options.program)
    return run_groups({"clones": lambda tally: group_clones(program, tally),
                       "sparse": lambda tally: group_sparse(program, tally, options.sparse_gib),
                       "inplace": lambda tally: group_inplace(program, tally),
                       "undo": lambda tally: group_undo(program, tally),
                       "attributes": lambda tally: group_attributes(program, tally),
                       "staging": lambda tally: group_staging(program, tally)}, options.group)


if __name__ == "__main__":
    sys.exit(main())
