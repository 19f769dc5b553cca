"""The virtual machine the power-cut suite stops: Debian's kernel, an initramfs of busybox and the
program under test, and an ext4 disk holding the files the program rewrites and the program's
state folder. Two inits: /init runs the program on the files (the run a cut stops), /restore
runs it naming no file (the next boot's run, which restores what an interrupted run left).

Everything built here is kept in a cache folder and rebuilt only when what it is made from
changes (the kernel, the program, the file set), so that a run spends its time on cuts.
"""

import glob
import hashlib
import json
import lzma
import os
import re
import shutil
import signal
import stat
import subprocess
import threading
import time

from case_support import Failure


# What the guest needs from the kernel: the virtio disk and ext4 with its journal. Debian builds
# them as modules; whatever the chosen kernel has built in needs no file.
MODULES = ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4"]
CONFIG_NAMES = {"virtio_pci": "VIRTIO_PCI", "virtio_blk": "VIRTIO_BLK", "crc32c_generic": "CRYPTO_CRC32C",
                "ext4": "EXT4_FS"}

START_MARKER = "POWERCUT START"
EXIT_MARKER = re.compile(r"POWERCUT EXIT (\d+)")
READY_MARKER = "POWERCUT READY"
# The kernel's first line when it prints from its start (a verbose boot), timestamped.
KERNEL_STARTED = re.compile(r"\[\s*\d+\.\d+\] Linux version ")
ANSI = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|[A-Za-z])")

# The program's state folder, on the disk, so that the undo journal of an overwrite in place
# outlives the cut as it would on a real machine (the initramfs is in memory). The image holds
# it already, root's and mode 0700, as the program demands of a state folder (build_image).
STATE_FOLDER = "state"
JOURNALS_IN_STATE = "prefixed-replace/journals"
JOURNALS = STATE_FOLDER + "/" + JOURNALS_IN_STATE

# What both inits do first: the disk mounted at /mnt. ext4 is mounted with noauto_da_alloc: by
# default it flushes a file's data by itself when the file is renamed over another, which would
# hide a missing fsync of the temporary file (other file systems, and ext4 mounted so, do no
# such thing).
MOUNT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t devtmpfs dev /dev
for module in $(cat /modules.order); do insmod /lib/modules/$module || echo "POWERCUT FAILED insmod $module"; done
mount -t ext4 -o noauto_da_alloc /dev/vda /mnt || { echo "POWERCUT FAILED mount"; poweroff -f; }
export XDG_STATE_HOME=/mnt/{state}
echo "{ready}"
"""

# The guest's init: runs the program with piped answers, prints its error output and its status,
# and powers off after a pause. The pause keeps the console's exit line well ahead of the final
# sync, so that a cut made on seeing that line stops the machine before anything else is
# written.
INIT = MOUNT + """cd /mnt/data
echo "{start}"
printf 'melon\\nlemon\\n' | /bin/prefixed-replace $(cat /arguments) >/dev/null 2>/tmp/stderr
status=$?
sed 's/^/POWERCUT STDERR /' /tmp/stderr
echo "POWERCUT EXIT $status"
sleep 2
cd /
umount /mnt
sync
poweroff -f
"""

# The init of the boot after a cut, on the disk as the cut left it: the program run with no
# file and no answers, which deals with the journals of interrupted runs before it asks
# anything (and then fails for want of a search text); then a clean stop. No pause: nothing
# is cut here.
RESTORE_INIT = MOUNT + """cd /mnt
echo "{start}"
/bin/prefixed-replace </dev/null >/dev/null 2>/tmp/stderr
status=$?
sed 's/^/POWERCUT STDERR /' /tmp/stderr
echo "POWERCUT EXIT $status"
cd /
umount /mnt || echo "POWERCUT FAILED umount"
sync
poweroff -f
"""
INIT, RESTORE_INIT = (script.replace("{ready}", READY_MARKER).replace("{start}", START_MARKER)
                      .replace("{state}", STATE_FOLDER) for script in (INIT, RESTORE_INIT))


class Unavailable(Exception):
    """Something the guest needs is missing on this machine; the message says what."""


def digest_of(*parts):
    h = hashlib.sha256()
    for piece in parts:
        h.update(piece if isinstance(piece, bytes) else str(piece).encode())
        h.update(b"\0")
    return h.hexdigest()[:16]


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:16]


# ---- Kernel and modules --------------------------------------------------------------------

class Kernel:
    def __init__(self, image, version):
        self.image, self.version = image, version
        self.modules_root = os.path.join("/lib/modules", version)

    def config(self):
        path = os.path.join("/boot", "config-" + self.version)
        if not os.path.exists(path):
            return {}
        values = {}
        for line in open(path, encoding="utf-8", errors="replace"):
            m = re.match(r"CONFIG_(\w+)=(\S+)", line)
            if m:
                values[m.group(1)] = m.group(2)
        return values

    def module_files(self):
        """The module files to load, in an order that loads each after those it depends on."""
        config = self.config()
        dep_path = os.path.join(self.modules_root, "modules.dep")
        if not os.path.exists(dep_path):
            wanted = [m for m in MODULES if config.get(CONFIG_NAMES[m]) != "y"]
            if wanted and config:
                raise Unavailable(f"{dep_path} is missing and the kernel needs modules {wanted}")
            return []
        depends = {}
        by_name = {}
        for line in open(dep_path):
            target, _, rest = line.partition(":")
            depends[target] = rest.split()
            name = re.sub(r"\.ko(\.\w+)?$", "", os.path.basename(target)).replace("-", "_")
            by_name[name] = target
        order = []

        def visit(target):
            if target in order:
                return
            for dep in depends.get(target, []):
                visit(dep)
            order.append(target)

        for name in MODULES:
            if config.get(CONFIG_NAMES[name]) == "y":
                continue  # built in
            if name not in by_name:
                raise Unavailable(f"kernel {self.version} has no module {name} and does not build it in")
            visit(by_name[name])
        return order


def has_pvh_entry(elf):
    """Whether an uncompressed kernel carries the PVH entry note (Xen note type 18), which lets
    qemu start it directly, without the decompressor."""
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        return False
    phoff = int.from_bytes(elf[32:40], "little")
    phentsize, phnum = int.from_bytes(elf[54:56], "little"), int.from_bytes(elf[56:58], "little")
    for i in range(phnum):
        header = elf[phoff + i * phentsize:phoff + (i + 1) * phentsize]
        if int.from_bytes(header[0:4], "little") != 4:  # PT_NOTE
            continue
        at = int.from_bytes(header[8:16], "little")
        end = at + int.from_bytes(header[32:40], "little")
        while at + 12 <= end:
            namesz, descsz, kind = (int.from_bytes(elf[at + k:at + k + 4], "little") for k in (0, 4, 8))
            name = elf[at + 12:at + 12 + namesz].rstrip(b"\0")
            if name == b"Xen" and kind == 18:
                return True
            at += 12 + (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
    return False


def boot_image(cache, kernel):
    """The kernel file to hand to qemu, kept in the cache: the uncompressed kernel where the
    compressed one holds an xz stream with a PVH-capable kernel inside (it boots in about half
    the time under TCG, the decompressor being the slow step there), else a copy of the
    compressed one."""
    for path in (os.path.join(cache, f"vmlinux-{kernel.version}"), os.path.join(cache, f"vmlinuz-{kernel.version}")):
        if os.path.exists(path):
            return path
    with open(kernel.image, "rb") as f:
        data = f.read()
    at = data.find(b"\xfd7zXZ\x00")
    if at >= 0:
        try:
            elf = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[at:])
        except lzma.LZMAError:
            elf = b""
        if has_pvh_entry(elf):
            path = os.path.join(cache, f"vmlinux-{kernel.version}")
            with open(path + ".new", "wb") as f:
                f.write(elf)
            os.replace(path + ".new", path)
            return path
    path = os.path.join(cache, f"vmlinuz-{kernel.version}")
    shutil.copyfile(kernel.image, path + ".new")
    os.replace(path + ".new", path)
    return path


def find_kernel():
    images = sorted(glob.glob("/boot/vmlinuz-*"))
    if not images:
        raise Unavailable("no kernel in /boot (install linux-image-amd64)")
    for image in reversed(images):
        version = image[len("/boot/vmlinuz-"):]
        if os.access(image, os.R_OK) and os.path.isdir(os.path.join("/lib/modules", version)):
            return Kernel(image, version)
    raise Unavailable(f"no readable kernel in /boot with its modules in /lib/modules: {images}")


# ---- Initramfs -----------------------------------------------------------------------------

def cpio_newc(entries):
    """A cpio archive in the "newc" format the kernel unpacks. `entries` are (name, mode, data)
    or (name, mode, data, (major, minor)) for a device node; data is None for a folder."""
    out = bytearray()
    for ino, entry in enumerate(list(entries) + [("TRAILER!!!", 0, None)], start=1):
        name, mode, data = entry[:3]
        major, minor = entry[3] if len(entry) > 3 else (0, 0)
        data = data or b""
        name_bytes = name.encode() + b"\0"
        # ino, mode, uid, gid, nlink, mtime, filesize, devmajor, devminor, rdevmajor, rdevminor,
        # namesize, check: eight hex digits each.
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, major, minor, len(name_bytes), 0]
        out.extend(b"070701" + b"".join(b"%08X" % v for v in fields) + name_bytes)
        out.extend(b"\0" * (-len(out) % 4))
        out.extend(data)
        out.extend(b"\0" * (-len(out) % 4))
    return bytes(out)


def module_bytes(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".xz"):
        return lzma.decompress(data)
    if not path.endswith(".ko"):
        raise Unavailable(f"module {path} is compressed in a way busybox insmod cannot load")
    return data


def build_initramfs(cache, kernel, program, arguments):
    busybox = shutil.which("busybox") or "/bin/busybox"
    if not os.path.exists(busybox) or not is_static(busybox):
        raise Unavailable("no statically linked busybox (install busybox-static)")
    modules = kernel.module_files()
    key = digest_of(kernel.version, file_digest(busybox), file_digest(program), "strip --strip-debug", INIT,
                    RESTORE_INIT, "\n".join(arguments), "\n".join(modules))
    path = os.path.join(cache, f"initramfs-{key}.cpio")
    if os.path.exists(path):
        return path
    folder, regular, executable = 0o040755, 0o100644, 0o100755
    entries = [(d, folder, None) for d in ("bin", "dev", "proc", "mnt", "tmp", "lib", "lib/modules")]
    entries.append(("bin/busybox", executable, open(busybox, "rb").read()))
    entries.append(("bin/prefixed-replace", executable, guest_program(program, path)))
    entries.append(("init", executable, INIT.encode()))
    entries.append(("restore", executable, RESTORE_INIT.encode()))
    entries.append(("arguments", regular, "\n".join(arguments).encode() + b"\n"))
    names = []
    for target in modules:
        name = os.path.basename(target).replace(".xz", "")
        names.append(name)
        entries.append(("lib/modules/" + name, regular, module_bytes(os.path.join(kernel.modules_root, target))))
    entries.append(("modules.order", regular, "".join(n + "\n" for n in names).encode()))
    # /dev/console must exist before devtmpfs is mounted, or init starts without a console.
    entries.append(("dev/console", stat.S_IFCHR | 0o600, None, (5, 1)))
    data = cpio_newc(entries)
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.replace(path + ".new", path)
    return path


def guest_program(program, beside):
    """The program's bytes for the guest, without debug information: in a build with it that is
    nine tenths of the file, which the kernel would unpack into memory at every boot for nothing
    (about a second a boot under TCG). The code is the same."""
    strip = shutil.which("strip")
    if strip is None:
        return open(program, "rb").read()
    stripped = beside + ".program"
    try:
        done = subprocess.run([strip, "--strip-debug", "-o", stripped, program], capture_output=True, text=True)
        if done.returncode != 0:
            raise Failure(f"strip --strip-debug {program} failed: {done.stderr[-300:]!r}")
        return open(stripped, "rb").read()
    finally:
        if os.path.exists(stripped):
            os.unlink(stripped)


def is_static(path):
    """Whether an ELF executable asks for no interpreter (no PT_INTERP program header)."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2:
            return False
        phoff = int.from_bytes(head[32:40], "little")
        phentsize = int.from_bytes(head[54:56], "little")
        phnum = int.from_bytes(head[56:58], "little")
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    return all(int.from_bytes(table[i * phentsize:i * phentsize + 4], "little") != 3 for i in range(phnum))


# ---- Disk image ----------------------------------------------------------------------------

def build_image(cache, files, size_mib):
    """An ext4 image (4 KiB blocks, journal) with `files` (relative path -> bytes, or a
    ("link", other) pair for a second hard link) under /data, and the program's state folder."""
    listing = digest_of(*(f"{k}={v if isinstance(v, tuple) else hashlib.sha256(v).hexdigest()}"
                          for k, v in sorted(files.items())), size_mib, STATE_FOLDER)
    path = os.path.join(cache, f"disk-{listing}.img")
    if os.path.exists(path):
        return path
    staging = os.path.join(cache, "staging")
    shutil.rmtree(staging, ignore_errors=True)
    for name, content in files.items():
        target = os.path.join(staging, "data", name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if isinstance(content, tuple):
            continue
        with open(target, "wb") as f:
            f.write(content)
    for name, content in files.items():
        if isinstance(content, tuple):
            os.link(os.path.join(staging, "data", content[1]), os.path.join(staging, "data", name))
    unfinished = path + ".new"
    with open(unfinished, "wb") as f:
        f.truncate(size_mib << 20)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-j", "-d", staging, unfinished], check=True,
                   stdout=subprocess.DEVNULL)
    # mkfs.ext4 -d gives the files and folders it copies the owner they have on the host, which
    # off CI is not the guest's root. The program takes a state folder only where it is the
    # user's own (root's, in the guest) and closed to others, and every folder above it root's
    # too (or sticky): so the state folder is made here, root's and 0700, whoever builds the
    # image, and the file system's root is made root's rather than left to mkfs.ext4. Through
    # debugfs, which needs no privilege to write an image file.
    commands = "".join(f"{line}\n" for line in (
        "set_inode_field / uid 0", "set_inode_field / gid 0", f"mkdir {STATE_FOLDER}",
        f"set_inode_field {STATE_FOLDER} mode 040700", f"set_inode_field {STATE_FOLDER} uid 0",
        f"set_inode_field {STATE_FOLDER} gid 0"))
    made = subprocess.run(["debugfs", "-w", "-f", "-", unfinished], input=commands, capture_output=True, text=True)
    shown = subprocess.run(["debugfs", "-R", f"stat {STATE_FOLDER}", unfinished], capture_output=True, text=True)
    if made.returncode != 0 or not (re.search(r"Mode:\s+0700\b", shown.stdout)
                                   and re.search(r"\bUser:\s+0\s", shown.stdout)):
        raise Failure(f"debugfs could not make the state folder root's in the image: {made.stderr[-300:]!r} "
                      f"{shown.stdout[:300]!r}")
    shutil.rmtree(staging)
    os.replace(unfinished, path)
    return path


# ---- Running the machine -------------------------------------------------------------------

class Machine:
    """One boot of the guest. The console is read line by line on a thread of its own; the
    markers it prints are recorded with the moment they came, and `on_line` is called for
    each line right away (the cut is made from there, so it lands as close to a marker as it
    can)."""

    def __init__(self, kernel_image, initramfs, drive, accelerator, on_line=None, verbose=False, init="/init"):
        """`init` is the initramfs's script to start: /init runs the program on the files,
        /restore runs it with no file after a cut. `verbose` boots with the kernel's messages on
        the console from its first instruction on (earlyprintk), so that `kernel_started` tells a
        kernel that runs from one that never got going; otherwise the console stays quiet until
        the guest's own markers."""
        self.lines = []
        self.start_time = None
        self.exit_status = None
        self.exit_time = None
        self.ready = threading.Event()
        self.started = threading.Event()
        self.exited = threading.Event()
        self.kernel_started = threading.Event()
        self.on_line = on_line
        accel = ["-accel", "kvm", "-cpu", "host"] if accelerator == "kvm" else ["-accel", "tcg", "-cpu", "max"]
        command = ["qemu-system-x86_64", "-nographic", "-nodefaults", "-no-reboot", "-serial", "stdio",
                   "-m", "256", "-smp", "1", *accel,
                   "-kernel", kernel_image, "-initrd", initramfs,
                   "-append", f"console=ttyS0 panic=-1 rdinit={init} " +
                   ("earlyprintk=serial,ttyS0 printk.time=1" if verbose else "quiet loglevel=3"),
                   "-drive", drive]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode(errors="replace").rstrip("\r\n")
            now = time.monotonic()
            self.lines.append(line)
            if KERNEL_STARTED.search(line):
                self.kernel_started.set()
            if READY_MARKER in line:
                self.ready.set()
            if START_MARKER in line:
                self.start_time = now
                self.started.set()
            m = EXIT_MARKER.search(line)
            if m:
                self.exit_status, self.exit_time = int(m.group(1)), now
                self.exited.set()
            if self.on_line:
                self.on_line(self, line)
        self.process.stdout.close()

    def running(self):
        return self.process.poll() is None

    def cut(self):
        """The power cut: the emulator is killed, so nothing the guest has not yet handed to its
        disk gets there."""
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self.reader.join(timeout=10)

    def wait(self, timeout):
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.cut()
            return False
        self.reader.join(timeout=10)
        return True

    def console(self):
        return "\n".join(self.lines)


def accelerators():
    """The accelerators to try in order: KVM where /dev/kvm can be opened, then TCG."""
    order = []
    try:
        fd = os.open("/dev/kvm", os.O_RDWR)
        os.close(fd)
        order.append("kvm")
    except OSError:
        pass
    order.append("tcg")
    return order


def probe_record(cache):
    return os.path.join(cache, "accelerator.json")


def choose_accelerator(cache, kernel, kernel_file, initramfs, image, boot_timeout, start_timeout):
    """Boots the guest to its ready line with each accelerator in turn and keeps the first that
    gets there within `boot_timeout` seconds. Debian's kernel has been seen to hang under KVM
    (nested, on some hosts) before it prints anything: the boot is verbose, and a kernel that has
    not printed its first line within `start_timeout` seconds (a fraction of a second where it
    works, under TCG too) is given up at once. The verdict is kept in the cache with what it
    depends on."""
    qemu_version = subprocess.run(["qemu-system-x86_64", "--version"], capture_output=True, text=True).stdout
    key = digest_of(kernel.version, kernel_file, qemu_version, os.uname().release, accelerators())
    record_path = probe_record(cache)
    if os.path.exists(record_path):
        record = json.load(open(record_path))
        if record.get("key") == key:
            return record["accelerator"], record["notes"]
    notes = []
    chosen = None
    for accelerator in accelerators():
        scratch = os.path.join(cache, "probe.img")
        shutil.copyfile(image, scratch)
        began = time.monotonic()
        machine = Machine(kernel_file, initramfs, f"file={scratch},format=raw,if=virtio,cache=writeback",
                          accelerator, verbose=True)
        started = machine.kernel_started.wait(start_timeout)
        reached = started and machine.ready.wait(max(0.0, boot_timeout - (time.monotonic() - began)))
        machine.cut()
        os.unlink(scratch)
        if reached:
            notes.append(f"{accelerator}: booted in {time.monotonic() - began:.1f} s")
            chosen = accelerator
            break
        last = [line for line in ANSI.sub("", machine.console()).splitlines() if line.strip()][-1:]
        what = (f"no ready line within {boot_timeout:.0f} s" if started
                else f"the kernel printed nothing within {start_timeout:.0f} s")
        notes.append(f"{accelerator}: {what} (last console line: {last[0][-120:] if last else 'none'!r})")
    if chosen is None:
        raise Unavailable("the guest boots neither with KVM nor with TCG: " + "; ".join(notes))
    with open(record_path, "w") as f:
        json.dump({"key": key, "accelerator": chosen, "notes": notes}, f)
    return chosen, notes
