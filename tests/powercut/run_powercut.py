#!/usr/bin/env python3
"""Power-cut suite for prefixed-replace: stops a whole machine while the program rewrites files,
and checks what the disk holds afterwards, and after the next boot.

A kill of the process proves little here, since the kernel keeps the page cache: a missing fsync
of a file or of its folder only shows when the machine itself stops. So the program runs in a
virtual machine (Debian's kernel under qemu, KVM where it works, TCG otherwise) on a journaled
ext4 disk, rewriting 200 files of 4 KiB in one folder, and in another an 8 MiB file and an 8 MiB
file with two hard links, which is overwritten in place window by window behind an undo
journal; the machine is killed at a chosen moment. The program's state folder, where that
journal lives, is on the disk too ($XDG_STATE_HOME=/mnt/state), so that the journal outlives
the cut; the reference run proves that it reaches the disk. Two models of the disk:

  forgetful  the disk is served by nbd_server.py, which holds every write since the last flush
             in a volatile cache and loses it at the cut, whole or some of it; cuts are placed at
             write and flush requests spread evenly over a reference run, a fifth of them over
             the overwrite in place's (counted from its first write of the journal or of the
             file; those among the file's writes keep some of them, not all)
  writeback  a plain image under qemu's cache=writeback: the guest's memory is lost at the cut,
             every write qemu issued is kept; cuts are placed in time

Some cuts of each model are made the moment the guest prints the program's exit status. After
each cut the image is checked from the host (e2fsck replays ext4's journal, debugfs reads the
files and the journals folder): that is the disk before the next run. Where the cut left an undo
journal there, or the in-place file neither wholly old nor wholly new, the disk is booted again
(no cut) and the program run naming no file, which restores such files before anything else;
then the disk is checked again, and the verdict is on that state: every file wholly old or
wholly new, the hard links one inode with one content, the new files a prefix of the
command-line order within each folder, no temporary file and no journal left, a file the next
run says it restored old, and every file new when the program had reported success before the
cut. Counted besides: the cuts that left a journal on the disk, those that left the in-place
file mixed before the next run, and those where the next run restored it.

    run_powercut.py --program build/release/tests/prefixed-replace-static --cuts 50
                    [--model forgetful|writeback|both] [--cache DIR] [--jobs N] [--seed N]

The program must be statically linked (the guest has no C library). Exit status 0 when every
check held, 1 when one failed, 77 when the suite cannot run here (the reason is printed).
"""

import argparse
import concurrent.futures
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
from case_support import Failure, Skip, string  # noqa: E402
import guest  # noqa: E402
from disk_model_check import check_disk_model  # noqa: E402
from nbd_server import ForgetfulDisk, keep_fraction  # noqa: E402

SKIPPED = 77
# The in-place file spans eight of the program's 1 MiB windows, so that a cut in its overwrite
# can leave some windows new and others old on the disk. Its overwrite is slow under TCG (a
# second or two), and every cut in it costs a second boot: the suite's time grows with it.
LINKED_MIB = 8
# The requests after the in-place file's last write and the flush of ext4's journal that makes
# it durable, which belong to its overwrite still: the journal's done record and its flush, the
# journal's removal and the folder's flush.
IN_PLACE_TAIL = 8
# Room for the files (17 MiB), the large file's temporary beside it (8 MiB), the in-place
# file's undo journal (its old bytes, 8 MiB) and ext4's own journal (4 MiB), with room to
# spare: a full disk would be a failure of its own. The in-place file's new content is staged
# in /tmp, in the guest's memory.
IMAGE_MIB = 80
TEMPORARY = re.compile(r"^\..+\.[A-Za-z0-9]{8}\.tmp$")


# ---- The files ---------------------------------------------------------------------------------

def prefixed_content(tag, size, seed):
    """`size` bytes of length-prefixed strings between small binary fields, about one string in
    twelve beginning with "melon". Every "melon" begins a string, so the new content is the old
    with each "melon" turned into "lemon" (same length, so no count changes). The tag makes every
    file's bytes its own, so that blocks of one file showing up in another are seen."""
    rng = random.Random(seed)
    parts = [string(f"melon {tag} first")]
    total = len(parts[0])
    i = 0
    while True:
        i += 1
        text = f"{'melon' if rng.random() < 1 / 12 else 'item'} {tag} {i}"
        piece = string(text) + bytes(b & 0x1F for b in rng.randbytes(4))
        if total + len(piece) > size:
            break
        parts.append(piece)
        total += len(piece)
    parts.append(b"\0" * (size - total))
    return b"".join(parts)


class FileSet:
    """The files under /data and the order the program is given them."""

    def __init__(self):
        first = [f"small/s{i:03d}.bin" for i in range(100)]
        second = [f"small/s{i:03d}.bin" for i in range(100, 200)]
        # The large file and the hard-linked one sit between the small ones, in another folder,
        # and a rename is the last commit of the run.
        self.order = first + ["large.bin", "linked.bin"] + second
        self.links = {"linked.alias": "linked.bin"}
        self.old = {}
        for index, name in enumerate(self.order):
            size = {"large.bin": 8 << 20, "linked.bin": LINKED_MIB << 20}.get(name, 4096)
            self.old[name] = prefixed_content(name, size, index)
        self.new = {name: content.replace(b"melon", b"lemon") for name, content in self.old.items()}
        self.old_digest = {name: digest(content) for name, content in self.old.items()}
        self.new_digest = {name: digest(content) for name, content in self.new.items()}

    def image_files(self):
        files = dict(self.old)
        files.update({alias: ("link", target) for alias, target in self.links.items()})
        return files

    def folders(self):
        return sorted({os.path.dirname(name) for name in self.order} | {""})

    def in_place(self):
        """The file overwritten in place (it has a second name), and that name."""
        alias, target = next(iter(self.links.items()))
        return target, alias


def digest(content):
    return hashlib.sha256(content).hexdigest()


def check_host_rewrite(program, files):
    """Runs the program once on the host on a copy of the files: its result must be the new
    content the checks expect, or every verdict after would be about the wrong bytes."""
    root = tempfile.mkdtemp(prefix="powercut-host-")
    folder, state = os.path.join(root, "data"), os.path.join(root, "state")
    os.mkdir(state, 0o700)
    try:
        for name, content in files.old.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        for alias, target in files.links.items():
            os.link(os.path.join(folder, target), os.path.join(folder, alias))
        # A state folder of its own: the host user's journals are none of this suite's business.
        process = subprocess.run([program] + files.order, cwd=folder, input=b"melon\nlemon\n",
                                 env=dict(os.environ, XDG_STATE_HOME=state),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        if process.returncode != 0:
            raise Failure(f"the program fails on the host: status {process.returncode}, {process.stderr!r}")
        for name in list(files.order) + list(files.links):
            with open(os.path.join(folder, name), "rb") as f:
                if digest(f.read()) != files.new_digest[files.links.get(name, name)]:
                    raise Failure(f"on the host the program turns {name} into something else than "
                                  "every 'melon' made 'lemon'")
        target, alias = files.in_place()
        if os.stat(os.path.join(folder, target)).st_ino != os.stat(os.path.join(folder, alias)).st_ino:
            raise Failure(f"on the host the program split {target} from {alias}: it is not overwritten in place")
        left = os.listdir(os.path.join(state, guest.JOURNALS_IN_STATE))
        if left:
            raise Failure(f"on the host the program left {left} in its journals folder after exit 0")
    finally:
        shutil.rmtree(root, ignore_errors=True)


# ---- Reading an image back -------------------------------------------------------------------

class Inspection:
    """What an image holds after a cut: ext4's journal replayed, each file's state, the names in
    each folder and the inode of each name, and what the program's journals folder holds."""

    def __init__(self, image, files, scratch):
        self.notes = []
        self.damage = None
        # Replay the journal (what a mount would do), then check the file system read-only: a
        # power cut must leave ext4 consistent, whatever the program did.
        replay = subprocess.run(["e2fsck", "-fy", image], capture_output=True, text=True)
        if replay.returncode >= 4:
            self.damage = f"e2fsck -fy status {replay.returncode}: {replay.stdout[-600:]}"
        self.repairs = [line for line in replay.stdout.splitlines() if repair_line(line)]
        check = subprocess.run(["e2fsck", "-fn", image], capture_output=True, text=True)
        if check.returncode != 0 and self.damage is None:
            self.damage = f"e2fsck -fn after the replay, status {check.returncode}: {check.stdout[-600:]}"
        out = os.path.join(scratch, "dump")
        os.mkdir(out)
        commands = os.path.join(scratch, "debugfs.commands")
        listed = {f"data/{folder}": folder for folder in files.folders()}
        with open(commands, "w") as f:
            for path in list(listed) + [guest.JOURNALS]:
                f.write(f"ls -p /{path}\n")
            f.write(f"rdump /data {out}\n")
        listing = subprocess.run(["debugfs", "-f", commands, image], capture_output=True, text=True)
        self.names = {folder: {} for folder in files.folders()}  # folder -> name -> inode
        # The journals folder is made by the program's first run: until then it is not there.
        self.journals = None  # its names, when it is there
        current = None
        for line in listing.stdout.splitlines():
            m = re.match(r"debugfs: ls -p /(.*)$", line)
            if m:
                current = m.group(1)
                continue
            m = re.match(r"^/(\d+)/(\d+)/\d+/\d+/(.*)/(\d*)/$", line)
            if m and current == guest.JOURNALS:
                self.journals = self.journals or []
                if m.group(3) not in (".", ".."):
                    self.journals.append(m.group(3))
            elif m and current in listed and m.group(3) not in (".", ".."):
                self.names[listed[current]][m.group(3)] = int(m.group(1))
        if not self.names[""] and self.damage is None:
            self.damage = f"debugfs lists nothing in /data: {listing.stderr[-300:]!r}"
        self.state = {}
        for name in list(files.order) + list(files.links):
            path = os.path.join(out, "data", name)
            key = files.links.get(name, name)
            if not os.path.exists(path):
                self.state[name] = "missing"
                continue
            with open(path, "rb") as f:
                d = digest(f.read())
            self.state[name] = ("new" if d == files.new_digest[key] else
                                "old" if d == files.old_digest[key] else
                                "empty" if os.path.getsize(path) == 0 else "torn")

    def inode(self, name):
        folder, base = os.path.split(name)
        return self.names.get(folder, {}).get(base)

    def temporaries(self):
        return sorted(os.path.join(folder, name) for folder, names in self.names.items()
                      for name in names if TEMPORARY.match(name))


def repair_line(line):
    """A line of e2fsck -fy output that reports a repair beyond the journal replay and the
    release of orphan inodes (files still open at the cut, which the kernel releases at mount)."""
    expected = ("e2fsck ", "Pass ", "Recovering journal", "Clearing orphaned inode", "Journal ",
                "Setting free ", "/", "***** FILE SYSTEM WAS MODIFIED", "Truncating orphaned inode",
                "Padding at end", "Fix? yes",
                # The guest's clock, when a little ahead of the host's, stamps the superblock in
                # the host's future: nothing on the disk is wrong.
                "Superblock last write time is in the future", "\t(by less than a day")
    # The summary counts in the superblock are not journaled; ext4 and e2fsck recount them.
    summary = re.match(r"Free (blocks|inodes) count wrong", line)
    return bool(line.strip()) and not line.startswith(expected) and not summary and "files" not in line


# ---- Verdicts --------------------------------------------------------------------------------

COUNTS = ["all old", "prefix new", "all new", "journal on the disk at the cut",
          "in-place file mixed before the next run", "booted again", "restored by the next run",
          "mixed/torn files", "in-place file mixed after the next run", "journals left behind",
          "leftover temporaries", "durability violations", "order broken in a folder",
          "order broken across folders", "hard links split", "file system damaged", "guest failures",
          "next run failures"]
# The outcomes, and what the cut left for the next run to mend, are counted; everything else
# fails. The order across folders is the program's promise too: before a commit in another
# folder it flushes the folder of the last rename.
FAILING = set(COUNTS) - {"all old", "prefix new", "all new", "journal on the disk at the cut",
                         "in-place file mixed before the next run", "booted again", "restored by the next run"}
# What the next run, given no file and no answers, says besides its restores: the search text is
# missing, so it ends with status 101 and has changed nothing.
RESTORED = re.compile(r'^prefixed-replace: restored "(.*)" as it was before an interrupted run$')
NEXT_RUN_STATUS = 101
NEXT_RUN_REPORT = re.compile(r"^Unable to search for an empty text!: standard input ended before the first answer$"
                             r"|^prefixed-replace: no file was changed$")


def is_prefix(states):
    """new* old*: nothing new after an old one."""
    seen_old = False
    for s in states:
        if s == "old":
            seen_old = True
        elif seen_old:
            return False
    return True


def judge(inspection, files, exit_status, stderr, context, before=None, next_run=None):
    """The findings of one cut: a set of COUNTS keys and a message for each failing one.
    `inspection` is the disk the verdict is on: as the cut left it, or after `next_run` (the
    boot after the cut) when there was one, `before` being then the disk as the cut left it."""
    found, messages = set(), []
    before = before or inspection

    def fault(key, text):
        found.add(key)
        messages.append(f"{key}: {context}: {text}")

    # e2fsck repairs the disk before the next boot: the damage a cut made shows only before it.
    looks = ([("before the next run", before), ("after it", inspection)] if before is not inspection
             else [("", inspection)])
    damage = [f"{when}: {look.damage}" if when else look.damage for when, look in looks if look.damage]
    if damage:
        fault("file system damaged", "; ".join(damage))
    target, alias = files.in_place()
    if before.journals:
        found.add("journal on the disk at the cut")
    if before.state[target] not in ("old", "new"):
        found.add("in-place file mixed before the next run")
    if next_run is not None:
        found.add("booted again")
        judge_next_run(next_run, inspection, files, found, fault)
    if inspection.journals:
        fault("journals left behind", f"/{guest.JOURNALS} holds {', '.join(inspection.journals)}")
    if inspection.state[target] not in ("old", "new"):
        fault("in-place file mixed after the next run", f"{target} {inspection.state[target]}"
              + (f" (before the next run: {before.state[target]})" if next_run is not None else
                 " (the disk was not booted again)"))
    states = [inspection.state[name] for name in files.order]
    bad = [f"{name} {inspection.state[name]}" for name in files.order
           if inspection.state[name] not in ("old", "new")]
    if bad:
        fault("mixed/torn files", ", ".join(bad[:5]) + (f" and {len(bad) - 5} more" if len(bad) > 5 else ""))
    left = inspection.temporaries()
    if left:
        fault("leftover temporaries", ", ".join(left))
    if (inspection.inode(alias) is None or inspection.inode(alias) != inspection.inode(target)
            or inspection.state[alias] != inspection.state[target]):
        fault("hard links split", f"{target} inode {inspection.inode(target)} {inspection.state[target]}, "
                                  f"{alias} inode {inspection.inode(alias)} {inspection.state[alias]}")
    if exit_status is not None and exit_status != 0:
        fault("guest failures", f"the program ended with status {exit_status} in the guest: {stderr!r}")
    if exit_status == 0:
        old = [name for name in files.order if inspection.state[name] != "new"]
        if old:
            fault("durability violations", f"the program had printed exit 0 before the cut, yet "
                                           f"{len(old)} file(s) are not new"
                                           f"{' after the next run' if next_run is not None else ''}: "
                                           f"{', '.join(old[:5])}")
    for folder in files.folders():
        in_folder = [inspection.state[n] for n in files.order if os.path.dirname(n) == folder]
        if in_folder and not is_prefix(in_folder):
            first_old = in_folder.index("old")
            late = [n for n in files.order if os.path.dirname(n) == folder][first_old:]
            late_new = [n for n, s in zip(late, in_folder[first_old:]) if s == "new"]
            fault("order broken in a folder", f"in /data/{folder or '.'} {late_new[:3]} are new after "
                                              f"{late[0]}, which is old")
    if is_prefix([s for s in states if s in ("old", "new")]):
        if all(s == "old" for s in states):
            found.add("all old")
        elif all(s == "new" for s in states):
            found.add("all new")
        else:
            found.add("prefix new")
    elif "order broken in a folder" not in found:
        first_old = states.index("old")
        late_new = [n for n, s in zip(files.order[first_old:], states[first_old:]) if s == "new"]
        fault("order broken across folders", f"{late_new[:3]} new after {files.order[first_old]}, which is old")
    return found, messages


def judge_next_run(next_run, inspection, files, found, fault):
    """What the boot after the cut said: the program's restores, one line a file, and nothing
    else amiss; a file it says it restored is old now."""
    target, _ = files.in_place()
    if next_run.failure:
        fault("next run failures", next_run.failure)
        return
    lines = [line for line in next_run.stderr.splitlines() if line]
    restored = [m.group(1) for m in map(RESTORED.match, lines) if m]
    other = [line for line in lines if not RESTORED.match(line) and not NEXT_RUN_REPORT.match(line)]
    if next_run.exit_status != NEXT_RUN_STATUS or other:
        fault("next run failures", f"the run naming no file ended with status {next_run.exit_status} "
                                   f"(expected {NEXT_RUN_STATUS}, as it has no answers); its error output: "
                                   f"{next_run.stderr!r}")
    if restored:
        found.add("restored by the next run")
    stray = [path for path in restored if path != f"/mnt/data/{target}"]
    if stray:
        fault("next run failures", f"it says it restored {stray}, which no overwrite in place was writing")
    if f"/mnt/data/{target}" in restored and inspection.state[target] != "old":
        fault("next run failures", f"it says it restored /mnt/data/{target}, which is "
                                   f"{inspection.state[target]} after it")


# ---- Runs --------------------------------------------------------------------------------------

class Setup:
    def __init__(self, kernel_file, initramfs, base_image, accelerator, notes, files, boot_timeout):
        self.kernel_file, self.initramfs, self.base_image = kernel_file, initramfs, base_image
        self.accelerator, self.notes, self.files, self.boot_timeout = accelerator, notes, files, boot_timeout
        with open(base_image, "rb") as f:
            self.base_bytes = f.read()


class Run:
    """One boot of the guest on one model, with the cut placed by `plan` (None: no cut, the
    guest powers off by itself). Returns what the checks need."""

    def __init__(self, setup, model, plan, seed, run_timeout=None):
        self.setup, self.model, self.plan, self.rng = setup, model, plan, random.Random(seed)
        self.run_timeout = run_timeout
        self.counts_at = {}
        self.cache = None
        self.cut_made = False
        self.requests = None
        self.seen = {}
        self.console = ""

    def stderr(self):
        return console_stderr(self.console)

    def go(self, scratch):
        image = os.path.join(scratch, "disk.img")
        disk = None
        if self.model == "forgetful":
            freeze_at = self.plan[1] if self.plan and self.plan[0] == "request" else None
            after = self.plan[1:] if self.plan and self.plan[0] == "in place" else None
            disk = ForgetfulDisk(self.setup.base_bytes, os.path.join(scratch, "nbd.sock"), freeze_at,
                                 watch=in_place_patterns(self.setup.files), freeze_after=after)
            drive = f"file=nbd:unix:{os.path.join(scratch, 'nbd.sock')},format=raw,if=virtio"
        else:
            shutil.copyfile(self.setup.base_image, image)
            drive = f"file={image},format=raw,if=virtio,cache=writeback"
        cut_now = threading.Event()

        def on_line(machine, line):
            # Counts are read at the very line, for the reference run's clock.
            if disk is not None and guest.START_MARKER in line:
                self.counts_at["start"] = disk.requests
            if guest.EXIT_MARKER.search(line):
                if disk is not None:
                    self.counts_at["exit"] = disk.requests
                if self.plan is not None:
                    # The program has ended: whatever the plan, the cut is now (a cut planned
                    # later would only find the guest idle or shutting down).
                    if disk is not None:
                        disk.freeze()
                    cut_now.set()

        machine = guest.Machine(self.setup.kernel_file, self.setup.initramfs, drive, self.setup.accelerator,
                                on_line=on_line)
        try:
            if not machine.started.wait(self.setup.boot_timeout):
                machine.cut()
                raise Failure(f"{self.model}: the guest did not start the program within "
                              f"{self.setup.boot_timeout:.0f} s; console: {machine.console()[-800:]!r}")
            deadline = time.monotonic() + (self.run_timeout or 600)
            if self.plan is None:
                machine.wait(max(1.0, deadline - time.monotonic()))
                if machine.exit_status is None:
                    raise Failure(f"{self.model} reference run: no exit line; console: {machine.console()[-800:]!r}")
            else:
                wake = machine.start_time + self.plan[1] if self.plan[0] == "time" else None
                while not cut_now.is_set() and machine.running() and time.monotonic() < deadline:
                    if wake is not None and time.monotonic() >= wake:
                        break
                    if disk is not None and disk.frozen.is_set():
                        break  # the disk reached the planned request and serves no more
                    cut_now.wait(0.002)
                self.cut_made = machine.running()
                machine.cut()
        finally:
            machine.cut()
            self.console = machine.console()
            if disk is not None:
                if disk.error is not None:
                    raise Failure(f"the block server failed: {disk.error!r}")
                keep = keep_fraction(self.rng) if self.plan is not None else 0.0
                if self.plan is not None and self.plan[:2] == ("in place", "new in place"):
                    # Cut while the file's new windows wait in the cache: these cuts are there to
                    # find the file part new, which a cache that keeps all or none of them never
                    # leaves (the other cuts have those). Any subset is what a cache may write.
                    keep = 0.25 + 0.5 * self.rng.random()
                self.requests = {"writes": disk.writes, "flushes": disk.flushes, "FUA writes": disk.fua_writes}
                self.seen = disk.seen
                content, self.cache = disk.cut(self.rng, keep)
                disk.close()
                with open(image, "wb") as f:
                    f.write(content)
        self.exit_status = machine.exit_status
        self.exit_time = machine.exit_time
        self.start_time = machine.start_time
        if "POWERCUT FAILED" in self.console:
            raise Failure(f"{self.model}: the guest could not set up: {self.console[-800:]!r}")
        return image


def console_stderr(console):
    """The program's error output, as the guest's init printed it on the console."""
    return "\n".join(line.split("POWERCUT STDERR ", 1)[1] for line in console.splitlines()
                     if "POWERCUT STDERR " in line)


class NextRun:
    """The boot after a cut, on the disk as the cut left it (ext4's journal replayed by e2fsck, as
    a boot would): the program run with no file, which deals with the undo journals of
    interrupted runs first, then a clean stop. Nothing is cut here: the restore's own
    durability is not what this boot is about."""

    def __init__(self, setup, image, timeout):
        machine = guest.Machine(setup.kernel_file, setup.initramfs,
                                f"file={image},format=raw,if=virtio,cache=writeback", setup.accelerator,
                                init="/restore")
        stopped = machine.wait(timeout)
        self.console = machine.console()
        self.exit_status = machine.exit_status
        self.stderr = console_stderr(self.console)
        self.failure = None
        if not stopped:
            self.failure = f"the boot after the cut did not power off within {timeout:.0f} s"
        elif "POWERCUT FAILED" in self.console:
            self.failure = "the guest could not set up or stop cleanly"
        elif self.exit_status is None:
            self.failure = "the program printed no exit status"
        if self.failure:
            self.failure += f"; console: {self.console[-600:]!r}"


# The first bytes of the program's undo journal (its begin record's body). Nothing else the guest
# writes can hold them: the files are length-prefixed lower-case words between bytes under 0x20.
JOURNAL_MAGIC = b"prjrnl\r\n"


def in_place_patterns(files):
    """What marks the overwrite in place in the disk's write requests: the first bytes of its
    undo journal, and the in-place file's new bytes (its old ones are in the journal too; its
    new content is staged in the guest's memory, so that only the overwrite writes them)."""
    target, _ = files.in_place()
    return {"journal": JOURNAL_MAGIC, "new in place": f"lemon {target} ".encode()}


def journal_reached_disk(image):
    """Whether the undo journal's bytes went to this disk: its blocks are freed when the journal
    is removed, not wiped, and the small files rewritten after it have taken blocks of their own
    in every run seen (ext4 serves them from room it set aside for small files before)."""
    with open(image, "rb") as f:
        return JOURNAL_MAGIC in f.read()


def reference(setup, model, scratch_root):
    """A run without a cut: the guest rewrites every file and powers off. Gives the clock for the
    cuts (requests or seconds from the start line to the exit line) and proves the set-up: after
    a clean power-off every file must be new, the journals folder on the disk and empty, and the
    in-place file's undo journal must have been written to that disk."""
    scratch = tempfile.mkdtemp(prefix=f"reference-{model}-", dir=scratch_root)
    try:
        began = time.monotonic()
        run = Run(setup, model, None, 0)
        image = run.go(scratch)
        wall = time.monotonic() - began
        inspection = Inspection(image, setup.files, scratch)
        found, messages = judge(inspection, setup.files, run.exit_status, run.stderr(), f"{model} reference run")
        if found != {"all new"}:
            raise Failure(f"{model} reference run (no cut): {sorted(found)}; {messages}; "
                          f"console: {run.console[-800:]!r}")
        # Else the state folder would be in the guest's memory, and every cut would lose the
        # journal with it.
        missing = ([f"no folder /{guest.JOURNALS}"] if inspection.journals is None else []) + \
            ([] if journal_reached_disk(image) else ["no journal bytes"])
        if missing:
            raise Failure(f"{model} reference run: the program's undo journal did not reach the disk "
                          f"({' and '.join(missing)} on it); its error output: {run.stderr()!r}")
        span = (run.counts_at["exit"] - run.counts_at["start"] if model == "forgetful"
                else run.exit_time - run.start_time)
        in_place = None
        if model == "forgetful":
            seen = run.seen
            if sorted(seen) != ["journal", "new in place"] or seen["journal"][0] > seen["new in place"][0]:
                raise Failure(f"forgetful reference run: the disk did not see the undo journal written, then "
                              f"the in-place file's new bytes: {seen}")
            # The journal's first write, the file's first, and the count of the journal's
            # requests and of the file's.
            journal, (first, last) = seen["journal"][0], seen["new in place"]
            in_place = (journal, first, first - journal, last + 1 - first)
        if run.requests is not None and not run.requests["flushes"]:
            raise Failure(f"{model} reference run: the guest sent no flush to the disk ({run.requests}); "
                          "the forgetful model would lose what ext4 believes is on disk")
        return {"start": run.counts_at.get("start"), "exit": run.counts_at.get("exit"), "span": span,
                "seconds": run.exit_time - run.start_time, "wall": wall, "requests": run.requests,
                "in place": in_place}
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def plan_cuts(model, cuts, ref, rng):
    """Cut points spread evenly over the reference run (one in each of equal slices, at a random
    place in it), and a tenth of the cuts (at least two) at the program's exit line. On the
    forgetful disk a fifth of the spread ones are spread over the overwrite in place instead: it
    is few of the run's requests (large writes), and a cut among them is what leaves the file
    mixed on the disk."""
    at_exit = max(2, cuts // 10)
    spread = cuts - at_exit
    in_place = spread // 5 if model == "forgetful" else 0
    spread -= in_place
    plans = []
    for i in range(spread):
        where = (i + rng.random()) / spread
        if model == "forgetful":
            plans.append(("request", ref["start"] + 1 + int(where * ref["span"])))
        else:
            plans.append(("time", where * ref["span"]))
    # Counted from the first request that writes the journal, or the file: the count of
    # requests before them varies from run to run. Most while the file's new windows wait for
    # its flush (a cut at its first write finds none sent yet), the others while the journal is
    # written (a journal cut short) and after the file's flush (the done record, the journal's
    # removal).
    if in_place:
        _, _, journal, file = ref["in place"]
        data = (in_place + 1) // 2
        stretches = [((in_place - data) // 2, "journal", 0, journal), (data, "new in place", 1, file + 2),
                     (in_place - data - (in_place - data) // 2, "new in place", file + 2, file + 2 + IN_PLACE_TAIL)]
        for count, anchor, first, end in stretches:
            for i in range(count):
                plans.append(("in place", anchor, first + int((i + rng.random()) / count * (end - first))))
    plans += [("exit", None)] * at_exit
    rng.shuffle(plans)
    return plans


def one_cut(setup, model, plan, seed, scratch_root, run_timeout):
    scratch = tempfile.mkdtemp(prefix=f"cut-{model}-", dir=scratch_root)
    try:
        run = Run(setup, model, plan, seed, run_timeout=run_timeout)
        image = run.go(scratch)
        where = (f"request {plan[1]}" if plan[0] == "request" else
                 f"{plan[2]} requests after the first that writes the "
                 f"{'journal' if plan[1] == 'journal' else 'in-place file'}" if plan[0] == "in place" else
                 f"{plan[1]:.2f} s after the start line" if plan[0] == "time" else "the exit line")
        if plan[0] != "exit" and run.exit_status is not None:
            where += " (the exit line came first and the cut was made there)"
        if run.cache is not None:
            where += f", cache {run.cache['kept']} of {run.cache['unflushed']} unflushed writes kept"
        context = f"{model} cut at {where} (seed {seed})"
        if not run.cut_made:
            return {"guest failures"}, [f"guest failures: {context}: the guest ended before the cut; "
                                        f"console: {run.console[-600:]!r}"], run
        looks = [os.path.join(scratch, when) for when in ("before", "after")]
        for folder in looks:
            os.mkdir(folder)
        # The disk as the next boot finds it; booted again only when there is something for
        # the next run to mend, which keeps most cuts to one boot.
        before = Inspection(image, setup.files, looks[0])
        after, next_run = before, None
        target, _ = setup.files.in_place()
        if before.journals or before.state[target] not in ("old", "new"):
            next_run = NextRun(setup, image, setup.boot_timeout + run_timeout)
            after = Inspection(image, setup.files, looks[1])
        found, messages = judge(after, setup.files, run.exit_status, run.stderr(), context,
                                before=before, next_run=next_run)
        repairs = before.repairs + (after.repairs if after is not before else [])
        if repairs:
            messages.append(f"(note) e2fsck repairs: {context}: {repairs[:5]}")
        return found, messages, run
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run_model(setup, model, cuts, jobs, seed, scratch_root, budget):
    ref = reference(setup, model, scratch_root)
    clock = (f"write/flush requests {ref['start']}..{ref['exit']}, the overwrite in place's journal from "
             f"{ref['in place'][0]} ({ref['in place'][2]} requests), its file from {ref['in place'][1]} "
             f"({ref['in place'][3]} writes)"
             if model == "forgetful" else f"{ref['seconds']:.2f} s")
    seen = f", {ref['requests']}" if ref["requests"] else ""
    print(f"  {model}: reference run {ref['wall']:.1f} s (program {ref['seconds']:.2f} s; {clock}{seen})")
    # A cut costs a boot and a run, and a second boot where it left a journal or a mixed file.
    estimate = ref["wall"] * 1.6 * cuts / jobs
    if estimate > budget:
        without = "" if setup.accelerator == "kvm" else f", KVM being unusable here ({setup.notes[0]})"
        raise Skip(f"{cuts} cuts would take about {estimate:.0f} s on {jobs} worker(s) with "
                   f"{setup.accelerator.upper()}{without}: a boot and run takes {ref['wall']:.1f} s; "
                   f"the budget is {budget:.0f} s (--budget)")
    rng = random.Random(seed)
    plans = plan_cuts(model, cuts, ref, rng)
    run_timeout = max(120.0, ref["seconds"] * 20)
    tally = {key: 0 for key in COUNTS}
    kinds = {"request": 0, "in place": 0, "time": 0, "exit": 0}
    exits_seen = 0
    cache_sizes = []
    problems = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(one_cut, setup, model, plan, rng.randrange(1 << 30), scratch_root, run_timeout)
                   for plan in plans]
        for plan, future in zip(plans, futures):
            found, messages, run = future.result()
            kinds[plan[0]] += 1
            exits_seen += run.exit_status is not None
            if run.cache is not None:
                cache_sizes.append(run.cache["unflushed"])
            for key in found:
                tally[key] += 1
            problems.extend(messages)
    return ref, tally, kinds, exits_seen, cache_sizes, problems


# ---- Set-up and report -----------------------------------------------------------------------

def prepare(program, cache, boot_timeout, start_timeout):
    for tool in ("qemu-system-x86_64", "mkfs.ext4", "e2fsck", "debugfs"):
        if shutil.which(tool) is None:
            package = {"qemu-system-x86_64": "qemu-system-x86"}.get(tool, "e2fsprogs")
            raise Skip(f"{tool} is not installed (package {package})")
    try:
        kernel = guest.find_kernel()
        os.makedirs(cache, exist_ok=True)
        kernel_file = guest.boot_image(cache, kernel)
        files = FileSet()
        base_image = guest.build_image(cache, files.image_files(), IMAGE_MIB)
        initramfs = guest.build_initramfs(cache, kernel, program, files.order)
        prune(cache, initramfs, base_image)
        accelerator, notes = guest.choose_accelerator(cache, kernel, kernel_file, initramfs, base_image,
                                                      boot_timeout, start_timeout)
    except guest.Unavailable as reason:
        raise Skip(str(reason))
    print(f"  guest: kernel {kernel.version} ({os.path.basename(kernel_file)}), accelerator {accelerator.upper()} "
          f"({'; '.join(notes)}), cache {cache}")
    return Setup(kernel_file, initramfs, base_image, accelerator, notes, files,
                 boot_timeout=max(60.0, boot_timeout * 4))


def prune(cache, *keep):
    """Keeps the cache from growing with every program tried: the current initramfs and image,
    and the three newest of the others."""
    for pattern in ("initramfs-", "disk-"):
        others = sorted((p for p in (os.path.join(cache, n) for n in os.listdir(cache))
                         if os.path.basename(p).startswith(pattern) and p not in keep),
                        key=os.path.getmtime, reverse=True)
        for path in others[3:]:
            os.unlink(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True, help="the program, statically linked")
    parser.add_argument("--cuts", type=int, default=50, help="cuts per model (default 50)")
    parser.add_argument("--model", choices=["forgetful", "writeback", "both"], default="both")
    parser.add_argument("--cache", help="where the kernel, initramfs and base image are kept "
                                        "(default: powercut-cache beside the program)")
    parser.add_argument("--jobs", type=int, default=min(len(os.sched_getaffinity(0)), 8),
                        help="machines run at once (default: the processors this may use, at most 8)")
    parser.add_argument("--seed", type=int, default=None, help="seed of the cut plan (default: random, printed)")
    parser.add_argument("--boot-timeout", type=float, default=20.0,
                        help="seconds a boot may take when choosing KVM or TCG (default 20)")
    parser.add_argument("--start-timeout", type=float, default=3.0,
                        help="seconds the kernel may take to print its first line when choosing KVM or "
                             "TCG, after which that accelerator is given up (default 3)")
    parser.add_argument("--budget", type=float, default=1500.0,
                        help="skip a model whose cuts would take longer than this many seconds (default 1500)")
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    if not os.path.isfile(program):
        print(f"FAIL powercut: no program at {program}")
        return 1
    if not guest.is_static(program):
        print(f"FAIL powercut: {program} is not statically linked; the guest has no C library")
        return 1
    cache = os.path.abspath(options.cache or os.path.join(os.path.dirname(program), "powercut-cache"))
    seed = options.seed if options.seed is not None else random.randrange(1 << 30)
    models = ["forgetful", "writeback"] if options.model == "both" else [options.model]
    print(f"powercut: {options.cuts} cuts per model, {options.jobs} at a time, seed {seed}")
    began = time.monotonic()
    scratch_root = tempfile.mkdtemp(prefix="powercut-")
    failed = skipped = False
    try:
        print(f"  disk model: {check_disk_model()} cases hold")
        setup = prepare(program, cache, options.boot_timeout, options.start_timeout)
        files = setup.files
        check_host_rewrite(program, files)
        for model in models:
            model_began = time.monotonic()
            try:
                ref, tally, kinds, exits_seen, cache_sizes, problems = run_model(
                    setup, model, options.cuts, options.jobs, seed, scratch_root, options.budget)
            except Skip as reason:
                print(f"SKIP {model}: {reason}")
                skipped = True
                continue
            made = sum(kinds.values())
            placed = (f"{kinds['request']} at write/flush requests, {kinds['in place']} at those of the "
                      f"overwrite in place, " if model == "forgetful" else f"{kinds['time']} in time, ")
            print(f"  {model}: {made} cuts ({placed}{kinds['exit']} at the exit line; the exit line "
                  f"came before the cut in {exits_seen}) in {time.monotonic() - model_began:.0f} s")
            if cache_sizes:
                print(f"  {model}: unflushed writes at the cut: median {sorted(cache_sizes)[len(cache_sizes) // 2]}, "
                      f"max {max(cache_sizes)}")
            for key in COUNTS:
                print(f"    {key}: {tally[key]}")
            target, _ = files.in_place()
            print(f"  {model}: {target} ({LINKED_MIB} MiB, overwritten in place): {made} cuts, mixed before the "
                  f"next run in {tally['in-place file mixed before the next run']}, mixed after it in "
                  f"{tally['in-place file mixed after the next run']}, journals left behind in "
                  f"{tally['journals left behind']}; booted again after {tally['booted again']} cuts, "
                  f"restored by the next run in {tally['restored by the next run']}")
            failing = [key for key in COUNTS if key in FAILING and tally[key]]
            shown = {}
            for message in problems:
                kind = message.split(":", 1)[0]
                shown[kind] = shown.get(kind, 0) + 1
                if shown[kind] <= 5:
                    print(f"    {message}")
            for kind, count in shown.items():
                if count > 5:
                    print(f"    ... and {count - 5} more of {kind}")
            if failing:
                failed = True
                print(f"FAIL {model}: " + "; ".join(f"{key} in {tally[key]} of {made} cuts" for key in failing))
            else:
                print(f"PASS {model}")
    except Skip as reason:
        print(f"SKIP powercut: {reason}")
        return SKIPPED
    except Failure as failure:
        print(f"FAIL powercut: {failure}")
        return 1
    finally:
        shutil.rmtree(scratch_root, ignore_errors=True)
    print(f"powercut: {time.monotonic() - began:.0f} s in all")
    if failed:
        return 1
    return SKIPPED if skipped and len(models) == 1 else 0


if __name__ == "__main__":
    sys.exit(main())
