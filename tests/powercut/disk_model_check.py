#!/usr/bin/env python3
"""Checks the forgetting disk of nbd_server.py on its own, before any machine is booted: a disk
that forgot nothing, or forgot what was flushed, would make every power-cut verdict worthless.

Each case talks NBD to a fresh disk over its unix socket, the way qemu does (fixed newstyle
handshake, NBD_OPT_GO, simple replies), then cuts it and compares the image with what must
survive.
"""

import os
import random
import socket
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, ".."))
from case_support import Failure, check  # noqa: E402
import nbd_server as nbd  # noqa: E402

SIZE = 64 * nbd.SECTOR
A, B, C = b"A" * nbd.SECTOR, b"B" * nbd.SECTOR, b"C" * nbd.SECTOR


class Client:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(5)
        self.s.connect(path)
        magic, opt, flags = struct.unpack(">QQH", nbd.recv_exactly(self.s, 18))
        check(magic == nbd.NBDMAGIC and opt == nbd.IHAVEOPT, "handshake magic")
        check(flags & nbd.FLAG_FIXED_NEWSTYLE, "fixed newstyle offered")
        self.s.sendall(struct.pack(">I", nbd.FLAG_FIXED_NEWSTYLE | nbd.FLAG_NO_ZEROES))
        # An option the server does not have first, as qemu asks for structured replies.
        self.s.sendall(struct.pack(">QII", nbd.IHAVEOPT, 8, 0))
        check(self._option_reply()[0] == nbd.REP_ERR_UNSUP, "an unknown option is refused")
        name = b""
        self.s.sendall(struct.pack(">QII", nbd.IHAVEOPT, nbd.OPT_GO, 6 + len(name))
                       + struct.pack(">I", len(name)) + name + struct.pack(">H", 0))
        self.size = None
        while True:
            kind, data = self._option_reply()
            if kind == nbd.REP_ACK:
                break
            check(kind == nbd.REP_INFO, f"reply to NBD_OPT_GO: {kind:#x}")
            if struct.unpack(">H", data[:2])[0] == nbd.INFO_EXPORT:
                self.size, flags = struct.unpack(">QH", data[2:12])
                check(flags & 4 and flags & 8, "flush and FUA offered")
        check(self.size == SIZE, f"export size {self.size}")
        self.handle = 0

    def _option_reply(self):
        magic, _, kind, length = struct.unpack(">QIII", nbd.recv_exactly(self.s, 20))
        check(magic == nbd.REPLY_MAGIC, "option reply magic")
        return kind, nbd.recv_exactly(self.s, length)

    def request(self, kind, offset=0, data=b"", length=None, flags=0, answered=True):
        self.handle += 1
        length = len(data) if length is None else length
        self.s.sendall(struct.pack(">IHHQQI", nbd.REQUEST_MAGIC, flags, kind, self.handle, offset, length) + data)
        if not answered:
            try:
                self.s.settimeout(0.3)
                got = self.s.recv(16)
            except socket.timeout:
                return None
            finally:
                self.s.settimeout(5)
            raise Failure(f"a request after the freeze was answered: {got!r}")
        magic, error, handle = struct.unpack(">IIQ", nbd.recv_exactly(self.s, 16))
        check(magic == nbd.SIMPLE_REPLY_MAGIC and handle == self.handle, "reply header")
        check(error == 0, f"request {kind} failed with {error}")
        return nbd.recv_exactly(self.s, length) if kind == nbd.CMD_READ else None

    def write(self, sector, data, fua=False):
        return self.request(nbd.CMD_WRITE, sector * nbd.SECTOR, data, flags=nbd.CMD_FLAG_FUA if fua else 0)

    def read(self, sector, count=1):
        return self.request(nbd.CMD_READ, sector * nbd.SECTOR, length=count * nbd.SECTOR)

    def flush(self):
        return self.request(nbd.CMD_FLUSH)


ZERO = b"\0" * nbd.SECTOR


def sector(image, n):
    return image[n * nbd.SECTOR:(n + 1) * nbd.SECTOR]


# Each case: what the guest does, how much of the cache the cut keeps, and what sectors 0..2
# must hold afterwards (a tuple means: any of these).
CASES = [
    ("an unflushed write is lost when the cache is lost whole",
     lambda c: c.write(0, A), 0.0, [ZERO]),
    ("an unflushed write survives when the cache is kept whole",
     lambda c: c.write(0, A), 1.0, [A]),
    ("a flushed write survives a cut that loses the cache",
     lambda c: (c.write(0, A), c.flush()), 0.0, [A]),
    ("a write with FUA survives without a flush",
     lambda c: c.write(0, A, fua=True), 0.0, [A]),
    ("a write after the flush is lost, the one before kept",
     lambda c: (c.write(0, A), c.flush(), c.write(0, B), c.write(1, C)), 0.0, [A, ZERO]),
    ("of two overlapping writes kept, the later wins",
     lambda c: (c.write(0, A), c.write(0, B)), 1.0, [B]),
    ("a FUA write is newer than an unflushed write of the same sector",
     lambda c: (c.write(0, A), c.write(0, B, fua=True)), 1.0, [B]),
    ("a write of several sectors lands whole or not at all",
     lambda c: c.write(0, A + B + C), 0.5, [(A, ZERO), (B, ZERO), (C, ZERO)]),
]


def reads_see_the_cache(c):
    c.write(3, A)
    check(c.read(3) == A, "a read after an unflushed write sees it")
    c.write(4, B, fua=True)
    check(c.read(3, 2) == A + B, "a read across cached and durable sectors")


def run_case(folder, name, actions, keep, expected, seed):
    path = os.path.join(folder, f"case-{seed}.sock")
    disk = nbd.ForgetfulDisk(bytes(SIZE), path)
    client = Client(path)
    actions(client)
    client.s.close()
    image, _ = disk.cut(random.Random(seed), keep)
    disk.close()
    check(disk.error is None, f"{name}: server error {disk.error!r}")
    for n, want in enumerate(expected):
        got = sector(image, n)
        allowed = want if isinstance(want, tuple) else (want,)
        check(got in allowed, f"{name}: sector {n} holds {got[:4]!r}...")
    return image


def check_disk_model():
    folder = tempfile.mkdtemp(prefix="powercut-disk-")
    try:
        for seed, (name, actions, keep, expected) in enumerate(CASES):
            run_case(folder, name, actions, keep, expected, seed)
        # A multi-sector write is kept whole or dropped whole, whatever the seed.
        outcomes = set()
        for seed in range(20):
            image = run_case(folder, "whole writes", lambda c: c.write(0, A + B + C), 0.5,
                             [(A, ZERO), (B, ZERO), (C, ZERO)], 100 + seed)
            outcomes.add(image[:3 * nbd.SECTOR])
        check(outcomes == {A + B + C, ZERO * 3}, f"a three-sector write landed in pieces: {len(outcomes)} outcomes")
        # With half the cache kept, some cuts keep a write and some lose it.
        kept = sum(run_case(folder, "half kept", lambda c: c.write(0, A), 0.5, [(A, ZERO)], 200 + s)[:1] == b"A"
                   for s in range(40))
        check(0 < kept < 40, f"keeping half the cache kept the write in {kept} of 40 cuts")
        run_case(folder, "reads", reads_see_the_cache, 0.0, [ZERO, ZERO, ZERO, ZERO, B], 300)
        # The cut's clock: the second write or flush request is never answered.
        path = os.path.join(folder, "freeze.sock")
        disk = nbd.ForgetfulDisk(bytes(SIZE), path, freeze_at=2)
        client = Client(path)
        client.write(0, A)
        check(client.read(0) == A, "reads do not count as requests")
        check(client.request(nbd.CMD_FLUSH, answered=False) is None, "the frozen request")
        check(disk.frozen.is_set() and disk.requests == 2, f"frozen at request {disk.requests}")
        image, stats = disk.cut(random.Random(0), 0.0)
        client.s.close()
        disk.close()
        check(sector(image, 0) == ZERO and stats == {"unflushed": 1, "kept": 0},
              f"the flush that was never served flushed something: {stats}")
        # The cut counted from the first write that holds a pattern: two requests after the
        # first with "B" in it, wherever that comes; the watched requests are noted.
        path = os.path.join(folder, "anchored.sock")
        disk = nbd.ForgetfulDisk(bytes(SIZE), path, watch={"b": b"BB", "c": b"CC"}, freeze_after=("b", 2))
        client = Client(path)
        client.write(0, A)
        client.flush()
        client.write(1, B)
        client.write(2, B)
        check(client.request(nbd.CMD_WRITE, 3 * nbd.SECTOR, C, answered=False) is None, "the anchored cut")
        check(disk.frozen.is_set() and disk.seen == {"b": [3, 4], "c": [5, 5]},
              f"frozen {disk.frozen.is_set()} at request {disk.requests}, seen {disk.seen}")
        image, stats = disk.cut(random.Random(0), 1.0)
        client.s.close()
        disk.close()
        check(sector(image, 2) == B and sector(image, 3) == ZERO and stats == {"unflushed": 2, "kept": 2},
              f"the anchored cut served the request it stops at, or lost one before: {stats}")
    finally:
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)
    return len(CASES) + 5


if __name__ == "__main__":
    try:
        print(f"PASS disk model ({check_disk_model()} cases)")
    except Failure as failure:
        print(f"FAIL disk model: {failure}")
        sys.exit(1)
