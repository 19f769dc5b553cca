"""What the end-to-end and reliability runners share: the data format and the way a case fails."""


def string(text, count=None):
    """A length-prefixed string: a two-byte big-endian count (the text's length unless given),
    then the text."""
    if isinstance(text, str):
        text = text.encode()
    count = len(text) if count is None else count
    return count.to_bytes(2, "big") + text


# The last line of a failure report, and of an interrupted run: how far the run got.
END_STATE = (r'prefixed-replace: (?:interrupted: )?(?:no file was changed|(\d+) of (\d+) files? rewritten'
             r'(?:, but the renames in folder "[^\n]*" may not survive a power cut)?'
             r'(?:; "[^\n]*?" is left part old, part new: the next run restores it as it was'
             r'(?:; not rewritten: the \d+ named after it)?'
             r'|; not rewritten: "[^\n]*?"(?: and the (\d+) named after it)?)?)\n')


def files_rewritten(stderr):
    """How many files the end-state line at the end of `stderr` (text or bytes) says are
    rewritten; None when it has no such line."""
    import re

    text = stderr.decode("utf-8", "replace") if isinstance(stderr, bytes) else stderr
    match = re.search("(?:^|\n)" + END_STATE + "$", text)
    if match is None:
        return None
    return int(match.group(1)) if match.group(1) else 0


def class_file(strings, attribute_names=(), attribute_body=b"", major=52):
    """A Java class file whose constant pool holds `strings` (bytes, or str as UTF-8), then one
    entry for each of `attribute_names`, each the name of a class attribute holding
    `attribute_body`; no fields, no methods."""
    def utf8(text):
        text = text.encode() if isinstance(text, str) else text
        return b"\x01" + len(text).to_bytes(2, "big") + text
    pool = [utf8(text) for text in list(strings) + list(attribute_names)]
    out = b"\xca\xfe\xba\xbe" + (0).to_bytes(2, "big") + major.to_bytes(2, "big")
    out += (len(pool) + 1).to_bytes(2, "big") + b"".join(pool)
    out += bytes(8)  # access flags, this and super class, no interfaces
    out += bytes(4)  # no fields, no methods
    out += len(attribute_names).to_bytes(2, "big")
    for i in range(len(attribute_names)):
        out += (len(strings) + 1 + i).to_bytes(2, "big") + len(attribute_body).to_bytes(4, "big") + attribute_body
    return out


class Failure(Exception):
    """A case found the program wrong."""


class Skip(Exception):
    """A case cannot run here; the message says why."""


def check(condition, what):
    if not condition:
        raise Failure(what)


def check_equal(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


# The exit status of a runner whose every group was skipped; CTest runs one group a test and
# takes this status (SKIP_RETURN_CODE) as that group's skip.
SKIPPED = 77


def run_groups(groups, names):
    """Runs each group named in `names` (all of `groups` when empty): a function that takes a
    tally (a dict of outcome -> count) and raises Failure or Skip. Prints PASS, SKIP or FAIL per
    group with its tally, and the totals; returns the exit status: 1 when any group failed,
    SKIPPED when every group was skipped, else 0."""
    import sys
    import time

    failed = passed = skipped = 0
    for name in names or list(groups):
        tally = {}
        start = time.perf_counter()
        try:
            groups[name](tally)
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
        sys.stdout.flush()
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    if failed:
        return 1
    return SKIPPED if skipped and not passed else 0


def program_command(text):
    """The command that runs the program, given as one string: split into words as a shell
    would, its last word (the program) made absolute, so that an emulator ("qemu-aarch64-static
    build/aarch64/prefixed-replace") or wine can stand in front of it."""
    import os
    import shlex

    command = shlex.split(text)
    command[-1] = os.path.abspath(command[-1])
    return command


def private_state_folder():
    """Gives every run of the program from here on a state folder of its own (a fresh 0700
    folder as $XDG_STATE_HOME), so that an undo journal another run left in the user's own,
    which every run reports before its first prompt, cannot change what a case sees. Returns
    the folder, for the caller to remove at the end."""
    import os
    import tempfile

    folder = tempfile.mkdtemp(prefix="prefixed-replace-state-")
    os.environ["XDG_STATE_HOME"] = folder
    return folder


def is_emulated(command, emulated=False):
    """Whether the program runs under a user-mode emulator: said so (`emulated`), or a qemu-user
    binary in front of it."""
    import os

    return emulated or any(os.path.basename(word).startswith("qemu-") for word in command[:-1])


UNDER_EMULATOR = ("under an emulator strace and /proc/PID/syscall see the emulator's own system "
                  "calls, not the program's, so no call can be failed, delayed or paused")


def skip_under_emulator(groups, names, emulated):
    """`groups` with each group in `names` replaced by one that skips with the reason, when
    `emulated`."""
    def skipped(tally):
        raise Skip(UNDER_EMULATOR)
    return {name: (skipped if emulated and name in names else run) for name, run in groups.items()}
