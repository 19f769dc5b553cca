#!/usr/bin/env python3
"""End-to-end cases for prefixed-replace: each runs the real program in a fresh scratch folder
with piped answers, then checks the exit status, standard output and error, and the bytes of
every file left in the folder (so a stray temporary file fails the case too).

    run_e2e.py --program build/release/prefixed-replace
    run_e2e.py --program "wine build/windows/prefixed-replace.exe" --platform windows

Cases marked posix run only against a POSIX build (modes, owners, symbolic links, limits, mount
points: a Windows build under wine cannot see them); cases marked windows only against a Windows
build; cases marked root need root to act as an ordinary user. Skipped cases are named with the
reason.
"""

import argparse
import os
import re
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from case_support import Failure, Skip, check, check_equal, string  # noqa: E402

PROMPTS = b"What are you searching for?: \nWhat are you replacing it with?: \n"
FIRST_PROMPT = b"What are you searching for?: \n"


class Scratch:
    """One case's folder and the means to run the program in it."""

    def __init__(self, program, folder):
        self.program = program
        self.folder = folder

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, content, mode=None):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(content)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def listing(self):
        return sorted(os.listdir(self.folder))

    def run(self, args, answers=b"", stdin=None, stdout=subprocess.PIPE, wrap=None, preexec=None,
            timeout=60):
        """Runs the program with `args`; `answers` go to standard input unless `stdin` is given.
        `wrap` is a shell snippet run around the program ("exec >&- \"$@\"")."""
        command = self.program + list(args)
        if wrap is not None:
            command = ["sh", "-c", wrap, "sh"] + command
        process = subprocess.run(
            command, cwd=self.folder, input=answers if stdin is None else None,
            stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, timeout=timeout,
            preexec_fn=preexec)
        return process

    def expect(self, process, status, stdout=PROMPTS, stderr=b""):
        """Checks the status, the exact standard output, and standard error: bytes for an exact
        match, a str for a regular expression that must match somewhere in it."""
        if process.returncode != status:
            raise Failure(f"exit status {process.returncode}, expected {status}; stderr: "
                          f"{process.stderr!r}")
        if stdout is not None and process.stdout is not None:
            check_equal(process.stdout, stdout, "standard output")
        if isinstance(stderr, bytes):
            check_equal(process.stderr, stderr, "standard error")
        elif not re.search(stderr.encode(), process.stderr):
            raise Failure(f"standard error {process.stderr!r} does not match {stderr!r}")

    def expect_files(self, expected):
        """The folder holds exactly these files with exactly these bytes."""
        check_equal(self.listing(), sorted(expected), "files in the folder")
        for name, content in expected.items():
            check_equal(self.read(name), content, f"content of {name}")


CASES = []


def case(only=None, root=False):
    """Registers a case; `only` is "posix" or "windows" for a case of one platform's builds."""
    def register(function):
        CASES.append((function.__name__, function, only, root))
        return function
    return register


# ---- The dialogue and the file loop, as a table ----------------------------------------------
#
# Each row: files before, arguments, answers, expected status, pattern for standard error,
# files after. Standard output is always both prompts unless `stdout` says otherwise.

ABC = string("abc")
TABLE = [
    dict(name="grows a string", files={"a.bin": ABC}, args=["a.bin"], answers=b"abc\nabcd\n",
         status=0, after={"a.bin": string("abcd")}),
    dict(name="shrinks a longer string and keeps its tail", files={"a.bin": string("abcdef")},
         args=["a.bin"], answers=b"abc\nxy\n", status=0, after={"a.bin": string("xydef")}),
    dict(name="no file arguments", files={"a.bin": ABC}, args=[], answers=b"abc\nx\n", status=0,
         after={"a.bin": ABC}),
    dict(name="leading and inner white space stay, trailing goes",
         files={"a.bin": string("  abc") + string("abc")}, args=["a.bin"],
         answers=b"  abc \t\nX\n", status=0, after={"a.bin": string("X") + string("abc")}),
    dict(name="carriage return and line feed are not part of the answers", files={"a.bin": ABC},
         args=["a.bin"], answers=b"abc\r\nxy\r\n", status=0, after={"a.bin": string("xy")}),
    dict(name="end of input at the second prompt removes the occurrence",
         files={"a.bin": ABC + b"\x7a"}, args=["a.bin"], answers=b"abc", status=0,
         after={"a.bin": b"\x00\x00\x7a"}),
    dict(name="a file without an occurrence keeps its bytes", files={"a.bin": string("xyz") * 3},
         args=["a.bin"], answers=b"abc\nq\n", status=0, after={"a.bin": string("xyz") * 3}),
    dict(name="an empty file stays empty", files={"e.bin": b""}, args=["e.bin"],
         answers=b"abc\nq\n", status=0, after={"e.bin": b""}),
    dict(name="files in command-line order, the same path twice",
         files={"a.bin": string("a"), "b.bin": string("a")}, args=["a.bin", "b.bin", "a.bin"],
         answers=b"a\naa\n", status=0, stderr=r'"a\.bin": left 1 occurrence .* offset 3\n$',
         after={"a.bin": string("aaa"), "b.bin": string("aa")}),
    dict(name="non-ASCII search and replacement",
         files={"a.bin": string("caf\u00e9 au lait")}, args=["a.bin"],
         answers="caf\u00e9\nth\u00e9\n".encode(), status=0,
         after={"a.bin": string("th\u00e9 au lait")}),
    dict(name="a non-ASCII file name", files={"caf\u00e9 \u00fcber \u4e2d.bin": ABC},
         args=["caf\u00e9 \u00fcber \u4e2d.bin"], answers=b"abc\nX\n", status=0,
         after={"caf\u00e9 \u00fcber \u4e2d.bin": string("X")}),
    dict(name="a missing file stops the run; earlier files stay rewritten, later ones untouched",
         files={"1.bin": ABC, "3.bin": ABC}, args=["1.bin", "2.bin", "3.bin"],
         answers=b"abc\nX\n", status=101,
         stderr=r'^Unable to open file for reading!: .*\(os error 2\); file: "2\.bin", during: open\n$',
         after={"1.bin": string("X"), "3.bin": ABC}),
    dict(name="an answer that is not UTF-8", files={"a.bin": ABC}, args=["a.bin"],
         answers=b"ab\xc0\xafc\nX\n", status=101, stdout=FIRST_PROMPT,
         stderr=r"^Unable to read line!: stream did not contain valid UTF-8\n$",
         after={"a.bin": ABC}),
    dict(name="a replacement that is not UTF-8 (a surrogate)", files={"a.bin": ABC},
         args=["a.bin"], answers=b"abc\n\xed\xa0\x80\n", status=101,
         stderr=r"^Unable to read line!: stream did not contain valid UTF-8\n$",
         after={"a.bin": ABC}),
    dict(name="an empty search text touches no file", files={"a.bin": ABC}, args=["a.bin"],
         answers=b" \t\nX\n", status=101, stderr=r"^Unable to [^\n]*!: [^\n]*empty[^\n]*\n$",
         after={"a.bin": ABC}),
    dict(name="a count that would overflow leaves that file as it was",
         files={"1.bin": ABC, "2.bin": string("abc" + "z" * 65532), "3.bin": ABC},
         args=["1.bin", "2.bin", "3.bin"], answers=b"abc\nabcd\n", status=101,
         stderr=r'^Unable to [^\n]*!: [^\n]*offset 0 [^\n]*65536[^\n]*; file: "2\.bin"\n$',
         after={"1.bin": string("abcd"), "2.bin": string("abc" + "z" * 65532), "3.bin": ABC}),
    dict(name="left occurrences are reported with the first offset, and the run goes on",
         files={"a.bin": b"abc" + string("xabc"), "b.bin": ABC}, args=["a.bin", "b.bin"],
         answers=b"abc\nQ\n", status=0,
         stderr=r'^prefixed-replace: file "a\.bin": left 2 occurrences unchanged [^\n]*offset 0\n$',
         after={"a.bin": b"abc" + string("xabc"), "b.bin": string("Q")}),
    dict(name="a path with control characters is shown escaped", files={}, args=["a\x1b[2J\n.bin"],
         answers=b"abc\nX\n", status=101,
         stderr=r'file: "a\\u\{1B\}\[2J\\n\.bin"', after={}),
]


def table_case(row):
    def run_row(t):
        for name, content in row["files"].items():
            t.write(name, content)
        process = t.run(row["args"], row["answers"])
        t.expect(process, row["status"], row.get("stdout", PROMPTS), row.get("stderr", b""))
        t.expect_files(row["after"])
    run_row.__name__ = row["name"]
    return run_row


for row in TABLE:
    case()(table_case(row))


# ---- Arguments and standard streams ----------------------------------------------------------

@case(only="posix")
def an_argument_that_is_not_utf8_stops_the_run_when_reached(t):
    t.write("a.bin", ABC)
    t.write("c.bin", ABC)
    process = t.run([b"a.bin", b"b\xff.bin", b"c.bin"], b"abc\nX\n")
    t.expect(process, 101, stderr=r'^Unable to [^\n]*!: argument 2 is "b\\xFF\.bin"\n$')
    t.expect_files({"a.bin": string("X"), "c.bin": ABC})


@case(only="posix")  # wine gives a closed descriptor a handle whose reads fail
def a_closed_standard_input_reads_as_end_of_input(t):
    t.write("a.bin", ABC)
    process = t.run(["a.bin"], wrap='exec "$@" <&-')
    # Both answers are empty: the empty search is refused before any file is touched.
    t.expect(process, 101, stderr=r"^Unable to [^\n]*!: [^\n]*empty")
    t.expect_files({"a.bin": ABC})


@case()
def a_closed_standard_output_loses_the_prompts_only(t):
    t.write("a.bin", ABC)
    process = t.run(["a.bin"], b"abc\nX\n", wrap='exec "$@" >&-')
    t.expect(process, 0, stdout=b"")
    t.expect_files({"a.bin": string("X")})


@case(only="posix")
def a_full_standard_output_is_a_failure(t):
    t.write("a.bin", ABC)
    with open("/dev/full", "wb") as full:
        process = t.run(["a.bin"], b"abc\nX\n", stdout=full)
    t.expect(process, 101, stdout=None,
             stderr=r"^Unable to print to standard output!: [^\n]*\(os error 28\)\n$")
    t.expect_files({"a.bin": ABC})


@case(only="posix")
def a_pipe_whose_reader_has_gone_is_a_failure_not_a_signal(t):
    t.write("a.bin", ABC)
    reader, writer = os.pipe()
    os.close(reader)
    try:
        process = t.run(["a.bin"], b"abc\nX\n", stdout=writer)
    finally:
        os.close(writer)
    t.expect(process, 101, stdout=None,
             stderr=r"^Unable to print to standard output!: [^\n]*\(os error 32\)\n$")
    t.expect_files({"a.bin": ABC})


@case(only="posix")
def a_folder_cannot_be_read_as_a_file(t):
    os.mkdir(t.path("d"))
    t.write("a.bin", ABC)
    process = t.run(["a.bin", "d"], b"abc\nX\n")
    t.expect(process, 101, stderr=r'^Unable to read all data in file!: [^\n]*\(os error 21\); file: "d"')
    check_equal(t.read("a.bin"), string("X"), "the file before the folder")


# ---- Writing back: modes, links, limits --------------------------------------------------------

@case(only="posix")
def the_permission_bits_are_kept(t):
    for name, mode in (("a.bin", 0o640), ("b.bin", 0o755), ("c.bin", 0o600)):
        t.write(name, ABC, mode)
    t.expect(t.run(["a.bin", "b.bin", "c.bin"], b"abc\nX\n"), 0)
    for name, mode in (("a.bin", 0o640), ("b.bin", 0o755), ("c.bin", 0o600)):
        check_equal(stat.S_IMODE(os.stat(t.path(name)).st_mode), mode, f"mode of {name}")
    t.expect_files({"a.bin": string("X"), "b.bin": string("X"), "c.bin": string("X")})


@case(only="posix")
def a_symlink_stays_a_symlink_and_its_target_is_rewritten(t):
    os.mkdir(t.path("real"))
    t.write("real/target.bin", ABC)
    os.symlink("real/target.bin", t.path("link.bin"))
    t.expect(t.run(["link.bin"], b"abc\nXY\n"), 0)
    check(os.path.islink(t.path("link.bin")), "link.bin is still a symlink")
    check_equal(os.readlink(t.path("link.bin")), "real/target.bin", "the link's target")
    check_equal(t.read("real/target.bin"), string("XY"), "the target's content")
    check_equal(sorted(os.listdir(t.path("real"))), ["target.bin"], "files beside the target")


@case()
def hard_links_all_see_the_new_content(t):
    t.write("a.bin", ABC + string("tail"))
    os.link(t.path("a.bin"), t.path("b.bin"))
    inode = os.stat(t.path("a.bin")).st_ino
    t.expect(t.run(["a.bin"], b"abc\nlonger one\n"), 0)
    check_equal(os.stat(t.path("a.bin")).st_ino, inode, "inode of a.bin")
    check_equal(os.stat(t.path("a.bin")).st_nlink, 2, "link count")
    new = string("longer one") + string("tail")
    t.expect_files({"a.bin": new, "b.bin": new})


@case()
def a_hard_linked_file_that_shrinks_is_cut_to_its_new_length(t):
    t.write("a.bin", string("abcdef") * 100)
    os.link(t.path("a.bin"), t.path("b.bin"))
    t.expect(t.run(["a.bin"], b"abc\n\n"), 0)
    t.expect_files({"a.bin": string("def") * 100, "b.bin": string("def") * 100})


@case(only="posix")
def extended_attributes_are_kept_by_writing_in_place(t):
    t.write("a.bin", ABC)
    try:
        os.setxattr(t.path("a.bin"), "user.origin", b"editor")
    except OSError as error:
        raise Skip(f"this file system keeps no user attributes ({error.strerror})")
    inode = os.stat(t.path("a.bin")).st_ino
    t.expect(t.run(["a.bin"], b"abc\nlonger\n"), 0)
    check_equal(os.getxattr(t.path("a.bin"), "user.origin"), b"editor", "the attribute")
    check_equal(os.stat(t.path("a.bin")).st_ino, inode, "inode")
    t.expect_files({"a.bin": string("longer")})


@case(only="posix", root=True)
def a_mount_point_is_rewritten_in_place(t):
    if os.geteuid() != 0 or shutil.which("mount") is None:
        raise Skip("needs root and mount to bind-mount a file")
    t.write("source.bin", ABC)
    t.write("mounted.bin", b"hidden")
    mounted = subprocess.run(["mount", "--bind", t.path("source.bin"), t.path("mounted.bin")],
                             stderr=subprocess.PIPE)
    if mounted.returncode != 0:
        raise Skip(f"bind mount refused: {mounted.stderr.decode().strip()}")
    try:
        t.expect(t.run(["mounted.bin"], b"abc\nlonger\n"), 0)
        check_equal(t.read("mounted.bin"), string("longer"), "content through the mount")
    finally:
        subprocess.run(["umount", t.path("mounted.bin")])
    t.expect_files({"source.bin": string("longer"), "mounted.bin": b"hidden"})


def file_size_limit(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@case(only="posix")
def a_file_size_limit_leaves_the_file_wholly_old(t):
    # Growth past the limit, in a file replaced by rename and in a hard-linked one written in
    # place: both stay as they were, and no temporary file is left.
    old = string("abc" + "z" * 1000) * 200
    t.write("a.bin", old)
    t.write("h.bin", old)
    os.link(t.path("h.bin"), t.path("h2.bin"))
    limit = len(old) + 100
    for name in ("a.bin", "h.bin"):
        process = t.run([name], b"abc\nabcdefgh\n", preexec=file_size_limit(limit))
        t.expect(process, 101,
                 stderr=r'^Unable to write result data!: [^\n]*\(os error 27\); file: "' + re.escape(name))
    t.expect_files({"a.bin": old, "h.bin": old, "h2.bin": old})


@case(only="posix")
def a_file_named_twice_through_a_link_is_rewritten_twice(t):
    t.write("a.bin", string("a"))
    os.symlink("a.bin", t.path("l.bin"))
    t.expect(t.run(["a.bin", "l.bin"], b"a\nab\n"), 0)
    check_equal(t.read("a.bin"), string("abb"), "content after two rewrites")


@case(only="windows")
def a_read_only_file_is_refused(t):
    # Mode 0444 is the read-only attribute under wine; a rename would replace such a file there,
    # which Windows itself refuses.
    t.write("ro.bin", ABC, 0o444)
    t.write("after.bin", ABC)
    process = t.run(["ro.bin", "after.bin"], b"abc\nX\n")
    t.expect(process, 101, stderr=r'^Unable to open file for writing!: [^\n]*\(os error 5\); file: "ro\.bin"')
    t.expect_files({"ro.bin": ABC, "after.bin": ABC})


# ---- As an ordinary user -------------------------------------------------------------------

def as_nobody(t):
    if os.geteuid() != 0:
        raise Skip("needs root to run the program as the user nobody")
    if shutil.which("setpriv") is None:
        raise Skip("setpriv is not installed")
    os.chmod(t.folder, 0o755)
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def run_as(t, prefix, args, answers):
    process = subprocess.run(prefix + t.program + args, cwd=t.folder, input=answers,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return process


@case(only="posix", root=True)
def a_read_only_file_is_not_written_even_where_a_rename_could(t):
    prefix = as_nobody(t)
    os.chmod(t.folder, 0o777)
    t.write("ro.bin", ABC, 0o444)
    os.chown(t.path("ro.bin"), 65534, 65534)
    process = run_as(t, prefix, ["ro.bin"], b"abc\nX\n")
    t.expect(process, 101, stderr=r'^Unable to open file for writing!: [^\n]*\(os error 13\); file: "ro\.bin"')
    t.expect_files({"ro.bin": ABC})


@case(only="posix", root=True)
def a_folder_the_user_cannot_write_gets_the_file_rewritten_in_place(t):
    prefix = as_nobody(t)
    t.write("mine.bin", ABC + string("abc"), 0o644)
    os.chown(t.path("mine.bin"), 65534, 65534)
    inode = os.stat(t.path("mine.bin")).st_ino
    process = run_as(t, prefix, ["mine.bin"], b"abc\nlonger\n")
    t.expect(process, 0)
    check_equal(os.stat(t.path("mine.bin")).st_ino, inode, "inode")
    t.expect_files({"mine.bin": string("longer") * 2})


@case(only="posix", root=True)
def a_file_of_another_owner_keeps_its_owner(t):
    prefix = as_nobody(t)
    os.chmod(t.folder, 0o777)
    t.write("theirs.bin", ABC, 0o666)
    t.expect(run_as(t, prefix, ["theirs.bin"], b"abc\nX\n"), 0)
    info = os.stat(t.path("theirs.bin"))
    check_equal((info.st_uid, info.st_gid), (0, 0), "owner and group")
    check_equal(stat.S_IMODE(info.st_mode), 0o666, "mode")
    t.expect_files({"theirs.bin": string("X")})


# ---- Runner ----------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True, help="the command that runs the program")
    parser.add_argument("--platform", choices=("posix", "windows"), default="posix",
                        help="which build the program is, for the cases of one platform")
    parser.add_argument("--filter", default="", help="run only cases whose name contains this")
    options = parser.parse_args()
    program = shlex.split(options.program)
    program[-1] = os.path.abspath(program[-1])

    passed = failed = skipped = 0
    for name, function, only, root in CASES:
        if options.filter and options.filter not in name:
            continue
        title = name.replace("_", " ")
        if only is not None and only != options.platform:
            print(f"SKIP {title}: {only} builds only")
            skipped += 1
            continue
        folder = tempfile.mkdtemp(prefix="prefixed-replace-e2e-")
        try:
            function(Scratch(program, folder))
            print(f"PASS {title}")
            passed += 1
        except Skip as reason:
            print(f"SKIP {title}: {reason}")
            skipped += 1
        except Failure as failure:
            print(f"FAIL {title}: {failure}")
            failed += 1
        except Exception:
            print(f"FAIL {title}: {traceback.format_exc()}")
            failed += 1
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
