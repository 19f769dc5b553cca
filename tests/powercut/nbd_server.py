"""A disk that forgets: a small NBD server whose write cache is lost at a power cut.

qemu reaches it over a unix socket (fixed newstyle handshake, simple replies). Every write is
held in a volatile layer until the guest flushes; reads see the newest data, as from a real
disk's cache. At the cut, `cut()` keeps only a random subset of the writes made since the last
flush and drops the rest, so the image ends up with what was flushed plus that subset: what a
disk with a volatile write cache may hold after losing power. A write with FUA set goes to the
durable layer at once.

Which writes survive is a subset of requests, each request applied whole or not at all (a
request never reaches the media half way in this model). Writes that do not overlap land in any
order, so any subset covers every reordering a cache could make; of two overlapping writes that
both land, the later one wins, as a cache holds only a sector's newest content.

The server also counts the write and flush requests it has seen, so that a cut can be placed at
the N-th of them (`freeze_at`): the N-th request is then never served, the guest waits for it,
and the caller kills the machine. It can note the first and the last of them whose data holds
a given pattern (`watch`), which tells a reference run when the guest wrote what, and place the
cut at the N-th request from the first that holds one (`freeze_after`): where a phase of the
guest's run begins in the count of requests varies from run to run, with the kernel's own
write-back.
"""

import socket
import struct
import threading

SECTOR = 512

# Handshake (fixed newstyle).
NBDMAGIC = 0x4E42444D41474943
IHAVEOPT = 0x49484156454F5054
REPLY_MAGIC = 0x3E889045565A9
FLAG_FIXED_NEWSTYLE, FLAG_NO_ZEROES = 1, 2
OPT_EXPORT_NAME, OPT_ABORT, OPT_INFO, OPT_GO = 1, 2, 6, 7
REP_ACK, REP_INFO, REP_ERR_UNSUP = 1, 3, 0x80000001
INFO_EXPORT, INFO_BLOCK_SIZE = 0, 3
# Transmission.
REQUEST_MAGIC, SIMPLE_REPLY_MAGIC = 0x25609513, 0x67446698
CMD_READ, CMD_WRITE, CMD_DISC, CMD_FLUSH = 0, 1, 2, 3
CMD_FLAG_FUA = 1
TRANSMISSION_FLAGS = 1 | 4 | 8  # has flags, sends flush, sends FUA (no trim, no write zeroes)
EINVAL = 22


class ForgetfulDisk:
    def __init__(self, image_bytes, socket_path, freeze_at=None, watch=None, freeze_after=None):
        """`watch`: name -> bytes; `seen` then gives, for each name found in a write request's
        data, the numbers of the first and the last such request. `freeze_after`: (name, n),
        the cut at the n-th request after the first that `seen` gives for that name (0: that
        request itself is never served)."""
        self.durable = bytearray(image_bytes)
        if len(self.durable) % SECTOR:
            raise ValueError("the image must be a whole number of sectors")
        # Sector -> [(sequence number of the write, 512 bytes)], oldest first, since the last flush.
        self.pending = {}
        self.sequence = 0            # write requests not yet flushed are numbered from here
        self.requests = 0            # write and flush requests seen (the cut's clock)
        self.writes = self.flushes = self.fua_writes = 0
        self.freeze_at = freeze_at
        self.watch = watch or {}
        self.seen = {}
        self.freeze_after = freeze_after
        self.frozen = threading.Event()
        self.closed = threading.Event()
        self.lock = threading.Lock()
        self.error = None
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(socket_path)
        self.listener.listen(1)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    # ---- What the runner calls ------------------------------------------------------------

    def freeze(self):
        """Stops serving: nothing more reaches the disk from here on."""
        with self.lock:
            self.frozen.set()

    def cut(self, rng, keep):
        """The power cut. Keeps each unflushed write with probability `keep` (0: the cache is
        lost whole), applies the kept ones to the durable layer, and returns the image and what
        happened to the cache."""
        self.freeze()
        with self.lock:
            numbers = sorted({number for entries in self.pending.values() for number, _ in entries})
            kept = {number for number in numbers if rng.random() < keep}
            for sector, entries in self.pending.items():
                survivors = [data for number, data in entries if number in kept]
                if survivors:
                    self.durable[sector * SECTOR:(sector + 1) * SECTOR] = survivors[-1]
            self.pending.clear()
            return bytes(self.durable), {"unflushed": len(numbers), "kept": len(kept)}

    def close(self):
        self.freeze()
        self.closed.set()
        try:
            self.listener.close()
        except OSError:
            pass

    # ---- Serving --------------------------------------------------------------------------

    def _serve(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection:
            try:
                if self._handshake(connection):
                    self._transmission(connection)
            except (ConnectionError, EOFError, OSError):
                pass  # the machine was killed: that is how every cut ends
            except Exception as error:  # a protocol fault: the runner reports it
                self.error = error

    def _handshake(self, c):
        c.sendall(struct.pack(">QQH", NBDMAGIC, IHAVEOPT, FLAG_FIXED_NEWSTYLE | FLAG_NO_ZEROES))
        (client_flags,) = struct.unpack(">I", recv_exactly(c, 4))
        no_zeroes = bool(client_flags & FLAG_NO_ZEROES)
        size = len(self.durable)
        while True:
            magic, option, length = struct.unpack(">QII", recv_exactly(c, 16))
            if magic != IHAVEOPT:
                raise ValueError(f"bad option magic {magic:#x}")
            data = recv_exactly(c, length)
            if option == OPT_EXPORT_NAME:
                # The old way in: size and flags, then transmission (no reply header).
                c.sendall(struct.pack(">QH", size, TRANSMISSION_FLAGS) + (b"" if no_zeroes else b"\0" * 124))
                return True
            if option == OPT_ABORT:
                self._reply(c, option, REP_ACK, b"")
                return False
            if option in (OPT_INFO, OPT_GO):
                # Size and flags; sector-sized blocks, so every request is whole sectors.
                self._reply(c, option, REP_INFO, struct.pack(">HQH", INFO_EXPORT, size, TRANSMISSION_FLAGS))
                self._reply(c, option, REP_INFO, struct.pack(">HIII", INFO_BLOCK_SIZE, SECTOR, 4096, 32 << 20))
                self._reply(c, option, REP_ACK, b"")
                if option == OPT_GO:
                    return True
                continue
            # Structured replies, metadata contexts and the rest: not offered, so qemu keeps to
            # simple replies and plain reads and writes.
            self._reply(c, option, REP_ERR_UNSUP, b"")

    @staticmethod
    def _reply(c, option, kind, data):
        c.sendall(struct.pack(">QIII", REPLY_MAGIC, option, kind, len(data)) + data)

    def _transmission(self, c):
        while True:
            magic, flags, kind, handle, offset, length = struct.unpack(">IHHQQI", recv_exactly(c, 28))
            if magic != REQUEST_MAGIC:
                raise ValueError(f"bad request magic {magic:#x}")
            data = recv_exactly(c, length) if kind == CMD_WRITE else b""
            if kind == CMD_DISC:
                return
            with self.lock:
                if kind in (CMD_WRITE, CMD_FLUSH):
                    self.requests += 1
                    for name, pattern in self.watch.items():
                        if kind == CMD_WRITE and pattern in data:
                            self.seen[name] = [self.seen.get(name, [self.requests])[0], self.requests]
                    if self.freeze_at is not None and self.requests >= self.freeze_at:
                        self.frozen.set()
                    if self.freeze_after is not None and self.freeze_after[0] in self.seen:
                        if self.requests >= self.seen[self.freeze_after[0]][0] + self.freeze_after[1]:
                            self.frozen.set()
                frozen = self.frozen.is_set()
                if not frozen:
                    error, payload = self._execute(kind, flags, offset, length, data)
            if frozen:
                # The power is off: this request is never done and never answered. The
                # connection stays open until the machine is gone, since a closed one would
                # come to the guest as an I/O error, which no power cut gives.
                self.closed.wait()
                return
            c.sendall(struct.pack(">IIQ", SIMPLE_REPLY_MAGIC, error, handle) + payload)

    def _execute(self, kind, flags, offset, length, data):
        if offset % SECTOR or length % SECTOR or offset + length > len(self.durable):
            return EINVAL, b""
        first, count = offset // SECTOR, length // SECTOR
        if kind == CMD_READ:
            out = bytearray(self.durable[offset:offset + length])
            for i in range(count):
                entries = self.pending.get(first + i)
                if entries:
                    out[i * SECTOR:(i + 1) * SECTOR] = entries[-1][1]
            return 0, bytes(out)
        if kind == CMD_WRITE:
            self.writes += 1
            if flags & CMD_FLAG_FUA:
                # Forced unit access: on the media before the reply, and newer than anything
                # the cache holds for these sectors.
                self.fua_writes += 1
                self.durable[offset:offset + length] = data
                for i in range(count):
                    self.pending.pop(first + i, None)
            else:
                self.sequence += 1
                for i in range(count):
                    self.pending.setdefault(first + i, []).append(
                        (self.sequence, data[i * SECTOR:(i + 1) * SECTOR]))
            return 0, b""
        if kind == CMD_FLUSH:
            # Everything written and answered so far reaches the media.
            self.flushes += 1
            for sector, entries in self.pending.items():
                self.durable[sector * SECTOR:(sector + 1) * SECTOR] = entries[-1][1]
            self.pending.clear()
            return 0, b""
        return EINVAL, b""


def recv_exactly(c, n):
    chunks = []
    while n:
        chunk = c.recv(min(n, 1 << 20))
        if not chunk:
            raise EOFError
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def keep_fraction(rng):
    """How much of the cache survives a cut: a third of the cuts lose all of it, the others a
    random share."""
    return 0.0 if rng.random() < 1 / 3 else rng.random()

