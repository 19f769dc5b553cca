#!/usr/bin/env python3
"""End-to-end cases for prefixed-replace: each runs the real program in a fresh scratch folder
with piped answers, then checks the exit status, standard output and error, and the bytes of
every file left in the folder (so a stray temporary file fails the case too).

    run_e2e.py --program build/release/prefixed-replace
    run_e2e.py --program "wine build/windows/prefixed-replace.exe" --platform windows
    run_e2e.py --program "qemu-i386-static build/i686/prefixed-replace" --large-files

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
from case_support import (Failure, Skip, check, check_equal, class_file, private_state_folder,  # noqa: E402
                          program_command, string)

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
# The last line of a report when the run stopped before any file was changed.
NOTHING_CHANGED = r"prefixed-replace: no file was changed\n$"
BOM = b"\xef\xbb\xbf"
EMPTY_SEARCH_TEXT = (b"Unable to search for an empty text!: the search text is empty once trailing white "
                     b"space is removed\nprefixed-replace: no file was changed\n")
INPUT_ENDED = (b"Unable to search for an empty text!: standard input ended before the first answer\n"
               b"prefixed-replace: no file was changed\n")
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
    dict(name="a 250-byte name of two-byte characters", files={"\u00e9" * 125: ABC}, args=["\u00e9" * 125],
         answers=b"abc\nX\n", status=0, after={"\u00e9" * 125: string("X")}),
    dict(name="a 255-byte name of three-byte characters, the longest there is", files={"\u4e2d" * 85: ABC},
         args=["\u4e2d" * 85], answers=b"abc\nX\n", status=0, after={"\u4e2d" * 85: string("X")}),
    dict(name="a missing file stops the run; earlier files stay rewritten, later ones untouched",
         files={"1.bin": ABC, "3.bin": ABC}, args=["1.bin", "2.bin", "3.bin"],
         answers=b"abc\nX\n", status=101,
         stderr=r'^Unable to open file for reading!: .*\(os error 2\); file: "2\.bin", during: open\n'
                r'prefixed-replace: 1 of 3 files rewritten; not rewritten: "2\.bin" and the 1 named after it\n$',
         after={"1.bin": string("X"), "3.bin": ABC}),
    dict(name="an answer that is not UTF-8", files={"a.bin": ABC}, args=["a.bin"],
         answers=b"ab\xc0\xafc\nX\n", status=101, stdout=FIRST_PROMPT,
         stderr=r"^Unable to read line!: stream did not contain valid UTF-8\n" + NOTHING_CHANGED,
         after={"a.bin": ABC}),
    dict(name="a replacement that is not UTF-8 (a surrogate)", files={"a.bin": ABC},
         args=["a.bin"], answers=b"abc\n\xed\xa0\x80\n", status=101,
         stderr=r"^Unable to read line!: stream did not contain valid UTF-8\n" + NOTHING_CHANGED,
         after={"a.bin": ABC}),
    dict(name="an empty search text touches no file", files={"a.bin": ABC}, args=["a.bin"],
         answers=b" \t\nX\n", status=101, stderr=EMPTY_SEARCH_TEXT, after={"a.bin": ABC}),
    dict(name="an empty first line is an empty search text", files={"a.bin": ABC}, args=["a.bin"],
         answers=b"\nX\n", status=101, stderr=EMPTY_SEARCH_TEXT, after={"a.bin": ABC}),
    dict(name="an empty input is said to be one", files={"a.bin": ABC}, args=["a.bin"],
         answers=b"", status=101, stderr=INPUT_ENDED, after={"a.bin": ABC}),
    dict(name="an input of only a byte-order mark is an empty input", files={"a.bin": ABC},
         args=["a.bin"], answers=BOM, status=101, stderr=INPUT_ENDED, after={"a.bin": ABC}),
    dict(name="a byte-order mark at the start of the input is dropped", files={"a.bin": ABC},
         args=["a.bin"], answers=BOM + b"abc\r\nX\r\n", status=0, after={"a.bin": string("X")}),
    dict(name="a byte-order mark at the start of the second answer stays in it", files={"a.bin": ABC},
         args=["a.bin"], answers=b"abc\n" + BOM + b"X\n", status=0, after={"a.bin": string(BOM + b"X")}),
    dict(name="a byte-order mark after the start of the first answer stays in it",
         files={"a.bin": ABC + string(BOM + b"abc")}, args=["a.bin"], answers=BOM + BOM + b"abc\nX\n",
         status=0, after={"a.bin": ABC + string("X")}),
    dict(name="a count that would overflow leaves that file as it was",
         files={"1.bin": ABC, "2.bin": string("abc" + "z" * 65532), "3.bin": ABC},
         args=["1.bin", "2.bin", "3.bin"], answers=b"abc\nabcd\n", status=101,
         stderr=r'^Unable to [^\n]*!: [^\n]*offset 0 [^\n]*65536[^\n]*; file: "2\.bin"\n'
                r'prefixed-replace: 1 of 3 files rewritten; not rewritten: "2\.bin" and the 1 named after it\n$',
         after={"1.bin": string("abcd"), "2.bin": string("abc" + "z" * 65532), "3.bin": ABC}),
    dict(name="left occurrences are reported with the first offset, and the run goes on",
         files={"a.bin": b"abc" + string("xabc"), "b.bin": ABC}, args=["a.bin", "b.bin"],
         answers=b"abc\nQ\n", status=0,
         stderr=r'^prefixed-replace: file "a\.bin": left 2 occurrences unchanged [^\n]*offset 0\n$',
         after={"a.bin": b"abc" + string("xabc"), "b.bin": string("Q")}),
    dict(name="a path with control characters is shown escaped", files={}, args=["a\x1b[2J\n.bin"],
         answers=b"abc\nX\n", status=101,
         stderr=r'file: "a\\u\{1B\}\[2J\\n\.bin"', after={}),
    dict(name="an empty path is named as such, after the files before it", files={"a.bin": ABC, "c.bin": ABC},
         args=["a.bin", "", "c.bin"], answers=b"abc\nX\n", status=101,
         stderr=r'^Unable to [^\n]*!: [^\n]*; file: "", during: [^\n]*\n'
                r'prefixed-replace: 1 of 3 files rewritten; not rewritten: "" and the 1 named after it\n$',
         after={"a.bin": string("X"), "c.bin": ABC}),
]

# Java class files: the constant pool says where the strings are.
CLASS = class_file(["Lcom/acme/Main;", "(Lcom/acme/A;Lcom/acme/B;)V", "com/acme/in/a/literal"], ["com/acme.Attribute"],
                   b"\x10com/acme\xb1")
DAMAGED_CLASS = class_file(["Lcom/acme/Main;"]) + b"\x00"
FAT_BINARY = b"\xca\xfe\xba\xbe\x00\x00\x00\x02" + string("com/acme/x")
TABLE += [
    dict(name="a class file: every occurrence in each string, the lengths right, what is left reported",
         files={"A.class": CLASS}, args=["A.class"], answers=b"com/acme\norg/sample/pkg\n", status=0,
         stderr=('^prefixed-replace: file "A\\.class": class file: left 1 occurrence outside its strings, 1 in '
                 f'structure names, the first at byte offset {CLASS.index(b"com/acme.Attribute")}\n$'),
         after={"A.class": class_file(["Lorg/sample/pkg/Main;", "(Lorg/sample/pkg/A;Lorg/sample/pkg/B;)V",
                                       "org/sample/pkg/in/a/literal"], ["com/acme.Attribute"], b"\x10com/acme\xb1")}),
    dict(name="a class file with a search found nowhere says nothing", files={"A.class": CLASS}, args=["A.class"],
         answers=b"net/other\nx\n", status=0, after={"A.class": CLASS}),
    dict(name="a damaged class file is left as it was, and the run goes on in order",
         files={"1.bin": b"abc" + ABC, "2.class": DAMAGED_CLASS, "3.class": CLASS}, args=["1.bin", "2.class", "3.class"],
         answers=b"abc\nX\n", status=0,
         stderr=(r'^prefixed-replace: file "1\.bin": left 1 occurrence unchanged [^\n]*offset 0\n'
                 r'prefixed-replace: file "2\.class": damaged class file, left unchanged: bytes after the end of the '
                 rf'class at byte offset {len(DAMAGED_CLASS) - 1}\n$'),
         after={"1.bin": b"abc" + string("X"), "2.class": DAMAGED_CLASS, "3.class": CLASS}),
    dict(name="the class-file magic with a version under 45 is a data file, and said so",
         files={"fat": FAT_BINARY}, args=["fat"], answers=b"com/acme\norg/x\n", status=0,
         stderr=(r'^prefixed-replace: file "fat": begins like a class file, but its version 2 is under 45 '
                 r'\(a fat Mach-O binary[^\n]*\): rewritten as a data file\n$'),
         after={"fat": FAT_BINARY[:8] + string("org/x/x")}),
    dict(name="a class string that would grow past 65,535 bytes leaves that file as it was",
         files={"1.class": CLASS, "2.class": class_file(["abc" + "z" * 65531]), "3.class": CLASS},
         args=["1.class", "2.class", "3.class"], answers=b"abc\nabcdef\n", status=101,
         stderr=r'^Unable to correct the count [^\n]*!: [^\n]*offset 11 [^\n]*65534 bytes[^\n]*65537[^\n]*; file: "2\.class"\n'
                r'prefixed-replace: 1 of 3 files rewritten; not rewritten: "2\.class" and the 1 named after it\n$',
         after={"1.class": CLASS, "2.class": class_file(["abc" + "z" * 65531]), "3.class": CLASS}),
]

# Invisible code points in a path (zero-width and joining characters, the byte order mark, a
# soft hyphen, line and paragraph separators, spaces that are not ASCII) are shown as \u{XXXX}:
# two paths that look alike must not read alike in a report.
for code_point in (0x200B, 0x2060, 0xFEFF, 0x00AD, 0x2028, 0x2029, 0x00A0, 0x3000):
    TABLE.append(dict(
        name=f"a path with U+{code_point:04X} is shown escaped", files={}, args=[f"a{chr(code_point)}b.bin"],
        answers=b"abc\nX\n", status=101,
        stderr=rf'^Unable to open file for reading!: [ -~]*; file: "a\\u\{{{code_point:X}\}}b\.bin", '
               r'during: open\n' + NOTHING_CHANGED,
        after={}))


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
    t.expect(process, 101, stderr=r'^Unable to [^\n]*!: argument 2 is "b\\xFF\.bin"\n'
                                  r'prefixed-replace: 1 of 3 files rewritten; not rewritten: "b\\xFF\.bin" '
                                  r'and the 1 named after it\n$')
    t.expect_files({"a.bin": string("X"), "c.bin": ABC})


@case(only="posix")  # wine gives a closed descriptor a handle whose reads fail
def a_closed_standard_input_reads_as_end_of_input(t):
    t.write("a.bin", ABC)
    process = t.run(["a.bin"], wrap='exec "$@" <&-')
    # Both answers are empty: the empty search is refused before any file is touched.
    t.expect(process, 101, stderr=INPUT_ENDED)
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
             stderr=r"^Unable to print to standard output!: [^\n]*\(os error 28\)\n" + NOTHING_CHANGED)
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
             stderr=r"^Unable to print to standard output!: [^\n]*\(os error 32\)\n" + NOTHING_CHANGED)
    t.expect_files({"a.bin": ABC})


@case(only="posix")
def a_folder_cannot_be_read_as_a_file(t):
    os.mkdir(t.path("d"))
    t.write("a.bin", ABC)
    process = t.run(["a.bin", "d"], b"abc\nX\n")
    t.expect(process, 101, stderr=r'^Unable to read all data in file!: [^\n]*\(os error 21\); file: "d"')
    check_equal(t.read("a.bin"), string("X"), "the file before the folder")


# ---- Many files from find and xargs ---------------------------------------------------------
#
# xargs runs the program once a batch of paths. The README's form gives every batch its own
# answers: printf "%s\n" writes each text as typed (a % or \ included), one line each.

# The README's form, but for batches of two and a replacement with a % and a \ in it.
DOCUMENTED_BATCH = """find . -name '*.dat' -print0 | xargs -0 -n 2 sh -c 'printf "%s\\n" melon "{replacement}" | prefixed-replace "$@"' _"""
BATCH_REPLACEMENT = r"fig 100%\t"


def batch_files(t, count):
    names = [f"f{i}.dat" for i in range(count)]
    for name in names:
        t.write(name, string("melon") + string("melon sorbet"))
    return names


def run_shell(t, script):
    """Runs a shell command line in the case's folder with the program on the PATH as
    prefixed-replace (a script in a folder apart, which runs it as the case's command does)."""
    with tempfile.TemporaryDirectory(prefix="prefixed-replace-path-") as side:
        wrapper = os.path.join(side, "prefixed-replace")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\nexec {shlex.join(t.program)} "$@"\n')
        os.chmod(wrapper, 0o755)
        environment = dict(os.environ, PATH=side + os.pathsep + os.environ.get("PATH", ""))
        return subprocess.run(["sh", "-c", script], cwd=t.folder, stdin=subprocess.DEVNULL, env=environment,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


@case(only="posix")
def find_and_xargs_in_batches_with_answers_for_each_batch(t):
    # Seven files in batches of two: four runs of the program, each with its own two answers.
    names = batch_files(t, 7)
    t.write("other.bin", string("melon"))
    process = run_shell(t, DOCUMENTED_BATCH.format(replacement=BATCH_REPLACEMENT))
    t.expect(process, 0, stdout=PROMPTS * 4)
    new = string(BATCH_REPLACEMENT) + string(BATCH_REPLACEMENT + " sorbet")
    t.expect_files({**{name: new for name in names}, "other.bin": string("melon")})


@case(only="posix")
def a_failing_batch_lets_xargs_run_the_rest_and_end_with_123(t):
    # A file of the first batch cannot be read (a folder with a .dat name): that run stops
    # there with 101, the files after it in that batch are not touched, and every other batch
    # is rewritten.
    names = batch_files(t, 6)
    order = subprocess.run(["find", ".", "-name", "*.dat", "-print0"], cwd=t.folder, stdout=subprocess.PIPE,
                           check=True).stdout.split(b"\0")[:-1]
    first = os.path.basename(order[0].decode())
    os.unlink(t.path(first))
    os.mkdir(t.path(first))
    process = run_shell(t, DOCUMENTED_BATCH.format(replacement="fig"))
    t.expect(process, 123, stdout=PROMPTS * 3,
             stderr=r'^Unable to read all data in file!: [^\n]*\(os error 21\); file: "\./' + re.escape(first) + '"')
    new = string("fig") + string("fig sorbet")
    second = os.path.basename(order[1].decode())
    for name in names:
        if name == first:
            check(os.path.isdir(t.path(name)), f"{name} is still a folder")
        else:
            check_equal(t.read(name), string("melon") + string("melon sorbet") if name == second else new,
                        f"content of {name}")


@case(only="posix")
def xargs_without_answers_for_each_batch_refuses_every_batch(t):
    # xargs reads the paths from its standard input, so the program's is /dev/null: every
    # batch ends before its first answer, touches nothing, and xargs ends with 123.
    names = batch_files(t, 4)
    process = run_shell(t, "find . -name '*.dat' -print0 | xargs -0 -n 2 prefixed-replace")
    t.expect(process, 123, stdout=PROMPTS * 2, stderr=INPUT_ENDED * 2)
    t.expect_files({name: string("melon") + string("melon sorbet") for name in names})


# ---- Writing back: modes, links, limits --------------------------------------------------------

@case(only="posix")
def the_permission_bits_are_kept(t):
    for name, mode in (("a.bin", 0o640), ("b.bin", 0o755), ("c.bin", 0o600)):
        t.write(name, ABC, mode)
    t.expect(t.run(["a.bin", "b.bin", "c.bin"], b"abc\nX\n"), 0)
    for name, mode in (("a.bin", 0o640), ("b.bin", 0o755), ("c.bin", 0o600)):
        check_equal(stat.S_IMODE(os.stat(t.path(name)).st_mode), mode, f"mode of {name}")
    t.expect_files({"a.bin": string("X"), "b.bin": string("X"), "c.bin": string("X")})


@case()
def a_symlink_stays_a_symlink_and_its_target_is_rewritten(t):
    # Under wine too: the link is made from Linux, and wine shows it to the program as the file
    # it leads to, so the program must find the target's folder from the open file.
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


@case(only="posix")
def a_class_file_through_a_fifo_is_rewritten_from_memory(t):
    # What is not a regular file is read whole, rewritten in memory and written back: the same
    # rules as a file read twice.
    import threading
    fifo = t.path("pipe")
    os.mkfifo(fifo)
    got = []

    def other_end():
        with open(fifo, "wb") as f:
            f.write(CLASS)
        with open(fifo, "rb") as f:
            got.append(f.read())

    feeder = threading.Thread(target=other_end, daemon=True)
    feeder.start()
    process = t.run(["pipe"], b"com/acme\norg/sample/pkg\n")
    feeder.join(30)
    t.expect(process, 0, stderr=r'^prefixed-replace: file "pipe": class file: left 1 occurrence outside its strings, 1 in '
                                r'structure names')
    check_equal(got, [class_file(["Lorg/sample/pkg/Main;", "(Lorg/sample/pkg/A;Lorg/sample/pkg/B;)V",
                                  "org/sample/pkg/in/a/literal"], ["com/acme.Attribute"], b"\x10com/acme\xb1")],
                "what the program wrote back to the FIFO")


@case()
def a_hard_linked_class_file_is_rewritten_in_place_and_a_damaged_one_not_touched(t):
    # In place on every platform (from memory on Windows): the same rules as by rename.
    t.write("A.class", CLASS)
    os.link(t.path("A.class"), t.path("B.class"))
    t.write("D.class", DAMAGED_CLASS)
    os.link(t.path("D.class"), t.path("E.class"))
    os.utime(t.path("D.class"), ns=(1_000_000_000, 1_000_000_000))
    t.expect(t.run(["A.class", "D.class"], b"com/acme/\nnet/x/\n"), 0,
             stderr=r'^prefixed-replace: file "D\.class": damaged class file, left unchanged: [^\n]*\n$')
    new = class_file(["Lnet/x/Main;", "(Lnet/x/A;Lnet/x/B;)V", "net/x/in/a/literal"], ["com/acme.Attribute"],
                     b"\x10com/acme\xb1")
    check_equal(os.stat(t.path("D.class")).st_mtime_ns, 1_000_000_000, "the damaged file's modification time")
    t.expect_files({"A.class": new, "B.class": new, "D.class": DAMAGED_CLASS, "E.class": DAMAGED_CLASS})


@case()
def a_hard_linked_file_that_shrinks_is_cut_to_its_new_length(t):
    t.write("a.bin", string("abcdef") * 100)
    os.link(t.path("a.bin"), t.path("b.bin"))
    t.expect(t.run(["a.bin"], b"abc\n\n"), 0)
    t.expect_files({"a.bin": string("def") * 100, "b.bin": string("def") * 100})


@case(only="posix")
def extended_attributes_are_copied_to_the_file_renamed_over(t):
    # Copied and read back equal: the file takes the rename path (a new inode) with them.
    t.write("a.bin", ABC)
    try:
        os.setxattr(t.path("a.bin"), "user.origin", b"editor")
    except OSError as error:
        raise Skip(f"this file system keeps no user attributes ({error.strerror})")
    inode = os.stat(t.path("a.bin")).st_ino
    t.expect(t.run(["a.bin"], b"abc\nlonger\n"), 0)
    check_equal(os.getxattr(t.path("a.bin"), "user.origin"), b"editor", "the attribute")
    check(os.stat(t.path("a.bin")).st_ino != inode, "renamed over: a new inode")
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


@case(only="windows")
def a_large_hard_linked_file_is_overwritten_in_place_window_by_window(t):
    # A hard-linked file goes in place, window by window from a staged copy: strings at both ends
    # of a file far larger than a window, with holes between, come out right under both names,
    # which stay one file.
    size = 48 << 20
    head = bytes([0, 3]) + b"abc"
    tail = bytes([0, 3]) + b"abc"
    path = t.write("big.bin", head)
    with open(path, "r+b") as f:
        f.truncate(size)
        f.seek(size - len(tail))
        f.write(tail)
    os.link(path, t.path("link.bin"))
    before = os.stat(path)
    t.expect(t.run(["big.bin"], b"abc\nXY\n", timeout=120), 0)
    for name in ("big.bin", "link.bin"):
        after = os.stat(t.path(name))
        check_equal((after.st_ino, after.st_nlink, after.st_size), (before.st_ino, 2, size - 2),
                    f"inode, links and size of {name}")
        with open(t.path(name), "rb") as f:
            check_equal(f.read(4), bytes([0, 2]) + b"XY", f"the first string of {name}")
            f.seek(size - 2 - 4)
            check_equal(f.read(), bytes([0, 2]) + b"XY", f"the last string of {name}")


# Offsets past 4 GiB: a 32-bit build needs a 64-bit off_t, and no offset or size may pass
# through a 32-bit size_t (a wrapped offset would write the second string near the start).
SPARSE_FAR = (1 << 32) + 12345
SPARSE_SIZE = SPARSE_FAR + (1 << 20)
# Set by --large-files: reading 4 GiB of holes takes half a minute (the storage suite's sparse
# group covers 64-bit builds).
LARGE_FILES = []


@case(only="posix")
def a_sparse_file_past_4_gib_is_rewritten_at_both_ends(t):
    if not LARGE_FILES:
        raise Skip("runs with --large-files (the 32-bit builds' tests)")
    for name, linked in (("replaced by rename", False), ("overwritten in place", True)):
        for entry in t.listing():
            os.unlink(t.path(entry))
        with open(t.path("big.bin"), "wb") as f:
            f.write(string("abc_first"))
            f.seek(SPARSE_FAR)
            f.write(string("abc_second"))
            f.truncate(SPARSE_SIZE)
        if linked:
            os.link(t.path("big.bin"), t.path("link.bin"))
        t.expect(t.run(["big.bin"], b"abc\nabcd\n", timeout=300), 0)
        with open(t.path("big.bin"), "rb") as f:
            check_equal(f.read(12), string("abcd_first"), f"{name}: the string at offset 0")
            f.seek(SPARSE_FAR - (1 << 32))
            check_equal(f.read(64), bytes(64), f"{name}: zeros where a wrapped offset would write")
            f.seek(SPARSE_FAR + 1)
            check_equal(f.read(13), string("abcd_second"), f"{name}: the string past 4 GiB")
        check_equal(os.path.getsize(t.path("big.bin")), SPARSE_SIZE + 2, f"{name}: size")
        check_equal(t.listing(), ["big.bin", "link.bin"] if linked else ["big.bin"], f"{name}: files")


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


# ---- Windows: another program acting while the program is paused --------------------------
#
# A Windows program under wine cannot be paused at a chosen step from inside, so strace does it:
# it sends the program SIGSTOP at one system call, the case waits until strace's log says the
# program has stopped, changes a.bin from outside (where wine's sharing rules do not apply, as
# POSIX delete and rename semantics do not on Windows), and lets the program go on with SIGCONT.
# No sleep decides anything. The pauses: the rename path at the first fsync, the temporary
# file's flush right before the commit's check; an overwrite in place (a.bin has a second link,
# b.bin) at the first read of a.bin, well before the check that precedes the overwrite.

WINDOWS_RACE_OLD = string("abc") * 1000
WINDOWS_RACE_OTHER = string("theirs") * 700
WINDOWS_TAKEN = rb"another file has taken the name since the file was read"
WINDOWS_CHANGED = rb"another program changed the file since it was read"


def windows_replace_with_other(path):
    with open(path + ".new", "wb") as f:
        f.write(WINDOWS_RACE_OTHER)
    os.rename(path + ".new", path)


def windows_rewrite(path):
    with open(path, "wb") as f:  # the same file, truncated and written anew
        f.write(WINDOWS_RACE_OTHER)


WINDOWS_CHANGES = {
    "replaced by another file": windows_replace_with_other,
    "rewritten": windows_rewrite,
    "deleted": os.unlink,
}

# Per pause: hard-linked, answers, the program's own content, strace's arguments for the pause
# (given a.bin's path), and the pattern the stopped call must match in strace's log.
WINDOWS_PAUSES = {
    "rename path, at the flush of the temporary file":
        (False, b"abc\nX\n", string("X") * 1000,
         lambda path: ["-e", "trace=fsync", "-e", "inject=fsync:signal=SIGSTOP:when=1"],
         r"fsync\(\d+</[^>]*/\.a\.bin\.[0-9a-z]{8}\.tmp>\)"),
    "in place, at the first read":
        (True, b"abc\nabcd\n", string("abcd") * 1000,
         lambda path: ["-P", path, "-e", "trace=read", "-e", "inject=read:signal=SIGSTOP:when=1"],
         r"read\(\d+</[^>]*/a\.bin>"),
}

# By pause and change: exit status, what the report says, what a.bin and b.bin hold ("new": the
# program's content; None: no such name).
WINDOWS_RACE_EXPECTED = {
    ("rename path, at the flush of the temporary file", "replaced by another file"):
        (101, WINDOWS_TAKEN, WINDOWS_RACE_OTHER, None),
    ("rename path, at the flush of the temporary file", "rewritten"):
        (101, WINDOWS_CHANGED, WINDOWS_RACE_OTHER, None),
    ("rename path, at the flush of the temporary file", "deleted"): (0, None, "new", None),  # created again
    ("in place, at the first read", "replaced by another file"):
        (101, WINDOWS_TAKEN, WINDOWS_RACE_OTHER, WINDOWS_RACE_OLD),
    ("in place, at the first read", "rewritten"):
        (101, WINDOWS_CHANGED, WINDOWS_RACE_OTHER, WINDOWS_RACE_OTHER),
    # Written through the open handle; the other name sees it.
    ("in place, at the first read", "deleted"): (0, None, None, "new"),
}


def run_paused(t, strace_arguments, answers, stopped_call, change):
    """Runs the program on a.bin under strace, which stops it at the call `strace_arguments`
    choose; applies `change` to a.bin while it is stopped. Returns the finished process."""
    if shutil.which("strace") is None:
        raise Skip("strace is not installed")
    with tempfile.TemporaryDirectory(prefix="prefixed-replace-strace-") as side:
        log = os.path.join(side, "strace.log")
        open(log, "w").close()
        with open(os.path.join(side, "answers"), "wb") as f:
            f.write(answers)
        with open(os.path.join(side, "answers"), "rb") as stdin:
            process = subprocess.Popen(["strace", "-y", "-o", log] + strace_arguments + t.program + ["a.bin"],
                                       cwd=t.folder, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # The program's own end (a failure to stop) ends the wait too; the deadline only
            # keeps a broken case from hanging the suite.
            deadline = time.monotonic() + 120
            while "--- stopped by SIGSTOP ---" not in open(log).read():
                if process.poll() is not None or time.monotonic() > deadline:
                    raise Failure(f"the program did not stop where strace was to stop it; "
                                  f"exit {process.poll()}, strace log: {open(log).read()[-500:]!r}")
                time.sleep(0.01)
            trace = open(log).read()
            check(re.search(stopped_call + r".*\n--- SIGSTOP", trace) is not None,
                  f"stopped at another call than {stopped_call}: {trace[-300:]!r}")
            with open(f"/proc/{process.pid}/task/{process.pid}/children") as f:
                traced = [int(pid) for pid in f.read().split()]
            check(len(traced) == 1, f"strace traces one process, not {traced}")
            change(t.path("a.bin"))
            os.kill(traced[0], signal.SIGCONT)
            stdout, stderr = process.communicate(timeout=120)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)


def windows_race_case(pause, what):
    def run(t):
        linked, answers, new, strace_arguments, stopped_call = WINDOWS_PAUSES[pause]
        t.write("a.bin", WINDOWS_RACE_OLD)
        if linked:
            os.link(t.path("a.bin"), t.path("b.bin"))
        process = run_paused(t, strace_arguments(t.path("a.bin")), answers, stopped_call, WINDOWS_CHANGES[what])
        status, message, a_after, b_after = WINDOWS_RACE_EXPECTED[(pause, what)]
        report = (rb'^Unable to write result data!: ' + re.escape(message) +
                  rb'; file: "a\.bin", during: check for changes\n' + NOTHING_CHANGED.encode()) if message else None
        t.expect(process, status, stderr=report.decode() if report else b"")
        after = {"a.bin": a_after, "b.bin": b_after if linked else None}
        t.expect_files({name: new if content == "new" else content
                        for name, content in after.items() if content is not None})
    run.__name__ = f"windows: {pause}, a.bin {what} meanwhile"
    return run


for pause in WINDOWS_PAUSES:
    for what in WINDOWS_CHANGES:
        case(only="windows")(windows_race_case(pause, what))


# ---- Windows: answers given in cmd -----------------------------------------------------------
#
# The README's cmd forms, run by wine's cmd. Each row: the command line ({exe} stands for the
# program), a.bin before, the answers file's bytes (None: no such file), expected status,
# standard output when not both prompts, standard error, and a.bin after. Not here: a parenthesised block
# piped to the program, "(echo melon& echo fig) | ...", which wine's cmd does not pipe (the
# block's lines go to the console; a block redirected to a file writes nothing either).

CAFE = string("caf\u00e9 au lait")
CMD_FORMS = [
    dict(name="a file of answers with Windows line ends, by <", line=r"{exe} a.bin < answers.txt",
         a=ABC, answers=b"abc\r\nX\r\n", status=0, stderr=b"", after=string("X")),
    dict(name="a UTF-8 file with a byte-order mark, as Notepad saves it, through type and a pipe",
         line=r"type answers.txt | {exe} a.bin", a=CAFE,
         answers=BOM + "caf\u00e9\r\nth\u00e9\r\n".encode(), status=0, stderr=b"",
         after=string("th\u00e9 au lait")),
    dict(name="answers written by echo to a file, then read by <",
         line=r"echo abc> answers.txt& echo X>> answers.txt& {exe} a.bin < answers.txt", a=ABC,
         answers=None, status=0, stderr=b"", after=string("X")),
    dict(name="one echo piped: the input ends at the second prompt, the replacement is empty",
         line=r"echo abc| {exe} a.bin", a=ABC + b"\x7a", answers=None, status=0, stderr=b"",
         after=b"\x00\x00\x7a"),
    dict(name="an empty file of answers", line=r"{exe} a.bin < answers.txt", a=ABC, answers=b"",
         status=101, stderr=INPUT_ENDED, after=ABC),
    dict(name="a UTF-16 file, as PowerShell 5.1's > writes, is refused", line=r"{exe} a.bin < answers.txt",
         a=ABC, answers=b"\xff\xfe" + "abc\r\nX\r\n".encode("utf-16-le"), status=101,
         stdout=FIRST_PROMPT, stderr=b"Unable to read line!: stream did not contain valid UTF-8\nprefixed-replace: no file was changed\n",
         after=ABC),
]


def cmd_form_case(row):
    def run(t):
        t.write("a.bin", row["a"])
        if row["answers"] is not None:
            t.write("answers.txt", row["answers"])
        # The program beside the files, as the README's forms name it: a path in quotes would
        # reach cmd with its quotes escaped, as any program's argument does.
        shutil.copyfile(t.program[-1], t.path("prefixed-replace.exe"))
        line = row["line"].replace("{exe}", "prefixed-replace.exe")
        process = subprocess.run(t.program[:-1] + ["cmd", "/c", line], cwd=t.folder, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        t.expect(process, row["status"], stdout=row.get("stdout", PROMPTS), stderr=row["stderr"])
        check_equal(t.read("a.bin"), row["after"], "content of a.bin")
    run.__name__ = f"windows cmd: {row['name']}"
    return run


for row in CMD_FORMS:
    case(only="windows")(cmd_form_case(row))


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


# ---- The progress line on a terminal -------------------------------------------------------
#
# The program runs in a real terminal (a tmux pane of 100 columns, on a server of the case's
# own) with its answers typed, over one large file named many times: long enough for the line
# to appear (after a second). Its screen is read during the run and after it.

TERMINAL_COLUMNS = 100
# Long enough to be cut to the terminal's width, which shows that the width is asked for.
LONG_NAME = "a-data-file-with-a-name-long-enough-to-be-cut-" * 2 + "levels.dat"
PROGRESS = re.compile(r'^file (\d+)/(\d+)  [\d.]+ [KMGTPE]?i?B/[\d.]+ [KMGTPE]?i?B  '
                      r'[\d.]+ [KMGTPE]?i?B/s  "\.\.\.([^"]*)"$')
LEFT_LINE = ('prefixed-replace: file "left.dat": left 1 occurrence unchanged that cannot begin a '
             'length-prefixed string, the first at byte offset 2')


class Terminal:
    """A tmux server of one case, in a control folder apart from the case's files."""

    def __init__(self, control):
        self.control = control
        self.socket = os.path.join(control, "tmux.socket")

    def tmux(self, *args, timeout=30):
        return subprocess.run(["tmux", "-S", self.socket] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout, check=True).stdout

    def start(self, folder, command):
        """Runs the shell `command` in `folder` in a new pane; its exit status goes to the
        file "status" of the control folder, and the pane stays open afterwards. The shell
        outlives a Ctrl-C (it catches SIGINT, which leaves it at its default in the program)."""
        script = os.path.join(self.control, "run.sh")
        with open(script, "w") as f:
            f.write(f"trap : INT\ncd {shlex.quote(folder)}\n{command}\n"
                    f"echo $? > {shlex.quote(os.path.join(self.control, 'status'))}\n"
                    "tmux wait-for -S finished\nexec sleep 600\n")
        self.tmux("new-session", "-d", "-x", str(TERMINAL_COLUMNS), "-y", "30", "sh " + shlex.quote(script))

    def screen(self, history=False):
        """The pane's lines, wrapped lines joined, without trailing spaces or empty lines; with
        `history`, the lines scrolled off its top first (a narrowed pane pushes some there)."""
        command = ["capture-pane", "-p", "-J"] + (["-S", "-"] if history else [])
        lines = [line.rstrip() for line in self.tmux(*command).decode().split("\n")]
        while lines and not lines[-1]:
            lines.pop()
        return lines

    def resize(self, columns):
        self.tmux("resize-window", "-x", str(columns))

    def wait_for_screen(self, condition, what, timeout=60, history=False):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.screen(history)
            if condition(lines):
                return lines
            time.sleep(0.02)
        raise Failure(f"the screen never showed {what}; it showed {self.screen(history)!r}")

    def answer(self, answers):
        """Types each answer once its prompt is on the screen."""
        for prompt, answer in zip(PROMPTS.decode().splitlines(), answers):
            self.wait_for_screen(lambda lines: prompt.rstrip() in lines, f"the prompt {prompt!r}")
            self.tmux("send-keys", "-l", answer)
            self.tmux("send-keys", "Enter")

    def wait_until_finished(self, timeout=300):
        self.tmux("wait-for", "finished", timeout=timeout)
        with open(os.path.join(self.control, "status")) as f:
            return int(f.read())

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def long_run(t):
    """Writes a 64 MiB file with one string to rewrite and a small file with an occurrence that
    is left, and returns arguments that name the large file often enough for a run of about
    four seconds (timed once without a terminal), with the small one in the middle."""
    if shutil.which("tmux") is None:
        raise Skip("tmux is not installed (Debian package tmux)")
    filler = bytes(64 << 20)
    t.write(LONG_NAME, string("melon") + filler)
    t.write("left.dat", b"\xff\xffmelon")
    started = time.monotonic()
    t.expect(t.run([LONG_NAME] * 8, b"melon\nfig\n"), 0)
    per_file = (time.monotonic() - started) / 8
    half = max(8, min(2000, int(2.0 / max(per_file, 1e-3))))
    expected = {LONG_NAME: string("fig") + filler, "left.dat": b"\xff\xffmelon"}
    return [LONG_NAME] * half + ["left.dat"] + [LONG_NAME] * half, expected


def progress_lines(lines):
    return [(number, line) for number, line in enumerate(lines) if PROGRESS.match(line)]


@case(only="posix")
def a_long_run_shows_a_progress_line_on_a_terminal_and_leaves_only_the_dialogue(t):
    args, expected = long_run(t)
    count = len(args)
    terminal = Terminal(tempfile.mkdtemp(prefix="prefixed-replace-tmux-"))
    try:
        terminal.start(t.folder, shlex.join(t.program + args))
        terminal.answer(["melon", "fig"])
        dialogue = ["What are you searching for?:", "melon", "What are you replacing it with?:", "fig"]

        # During the first half: the dialogue, then the line, cut to the width, on one line.
        during = terminal.wait_for_screen(lambda lines: progress_lines(lines), "a progress line")
        check_equal(during[:4], dialogue, "the dialogue above the progress line")
        check_equal(len(during), 5, "lines on the screen")
        match = PROGRESS.match(during[4])
        check_equal(int(match.group(2)), count, "the file count")
        check(LONG_NAME.endswith(match.group(3)) and match.group(3).endswith("levels.dat"),
              f"the line ends with the end of the file's name: {during[4]!r}")
        check_equal(len(during[4]), TERMINAL_COLUMNS - 3, "the width of a cut line")

        # Past the file with the left occurrence: its line stands alone, the progress line is
        # drawn again below it.
        past_left = terminal.wait_for_screen(
            lambda lines: LEFT_LINE in lines and progress_lines(lines[lines.index(LEFT_LINE) + 1:]),
            "the left-occurrence line with a progress line below it")
        check_equal(past_left[:5], dialogue + [LEFT_LINE], "the dialogue and the left-occurrence line")
        check_equal(len(past_left), 6, "lines on the screen")
        check(int(PROGRESS.match(past_left[5]).group(1)) > count // 2 + 1,
              f"a file after the small one at hand: {past_left[5]!r}")

        status = terminal.wait_until_finished()
        after = terminal.screen()
        check_equal(status, 0, "exit status")
        check_equal(after, dialogue + [LEFT_LINE], "the screen after the run")
    finally:
        terminal.close()
        shutil.rmtree(terminal.control, ignore_errors=True)
    t.expect_files(expected)


@case(only="posix")
def ctrl_c_during_a_long_run_erases_the_progress_line(t):
    # The signal handler writes the erase sequence; the "^C" the terminal echoes after the line
    # goes with it. The file is rewritten already (the line appears after the first pass), and
    # no temporary file is left.
    args, expected = long_run(t)
    args = [arg for arg in args if arg != "left.dat"]
    terminal = Terminal(tempfile.mkdtemp(prefix="prefixed-replace-tmux-"))
    try:
        terminal.start(t.folder, shlex.join(t.program + args))
        terminal.answer(["melon", "fig"])
        terminal.wait_for_screen(lambda lines: progress_lines(lines), "a progress line")
        terminal.tmux("send-keys", "C-c")
        status = terminal.wait_until_finished()
        after = terminal.screen()
    finally:
        terminal.close()
        shutil.rmtree(terminal.control, ignore_errors=True)
    check_equal(status, 128 + signal.SIGINT, "exit status")
    check_interrupted_screen(after, len(args), "the screen after the interrupt")
    t.expect_files(expected)


def check_interrupted_screen(lines, files_named, what):
    """The dialogue, then only the line that says how far the interrupted run got (wrapped by
    the terminal where it is long), with counts that add up."""
    check_equal(lines[:4], ["What are you searching for?:", "melon", "What are you replacing it with?:", "fig"], what)
    report = "".join(lines[4:])
    said = re.fullmatch(r'prefixed-replace: interrupted: (\d+) of (\d+) files rewritten; not rewritten: "'
                        + re.escape(LONG_NAME) + r'" and the (\d+) named after it', report)
    check(said is not None, f"{what}: the interrupt's line: {report!r}")
    rewritten, named, after_it = map(int, said.groups())
    check(named == files_named and rewritten + 1 + after_it == named and rewritten >= 1,
          f"{what}: the interrupt's counts: {report!r} for {files_named} files")


# A window resized while the line is shown: narrowed, a terminal that rewraps (tmux does)
# spreads the line over two or three rows, which all must go at the next draw, at the end and
# at an interrupt. The whole pane is read, the lines a narrowing pushed off its top too, and
# must hold the dialogue and nothing else but the line drawn last.
DIALOGUE = ["What are you searching for?:", "melon", "What are you replacing it with?:", "fig"]
CUT_PROGRESS = re.compile(r"^file \d+/\d+(  |$)")
DRAWN = "drawn"  # a step: the line is drawn again, alone, for the width the pane has now
RESIZED_RUNS = [
    # name, the steps (widths the pane takes, at once one after another, and draws waited for),
    # and how the run ends
    dict(name="narrowed to two rows, then three, then widened",
         steps=[60, DRAWN, 40, DRAWN, 100, DRAWN], end="run"),
    dict(name="narrowed, then Ctrl-C before a draw", steps=[40], end="ctrl-c"),
    dict(name="narrowed, drawn, widened, drawn, then Ctrl-C", steps=[40, DRAWN, 100, DRAWN],
         end="ctrl-c"),
    dict(name="narrowed, drawn, then Ctrl-C", steps=[40, DRAWN], end="ctrl-c"),
    # As a window's border is dragged: many widths, some of them reaching the program only
    # after a draw for the one before is on its way.
    dict(name="dragged narrower and wider, ten columns at a time",
         steps=list(range(90, 30, -10)) + [DRAWN] + list(range(50, 110, 10)) + [DRAWN],
         end="run"),
]


def the_line_alone_below_the_dialogue(columns):
    """A condition on the whole pane: the dialogue, then one progress line drawn for a terminal
    `columns` wide (no longer than that less three, and as long when the path is in it)."""
    def condition(lines):
        if not lines or lines[:-1] != DIALOGUE or not CUT_PROGRESS.match(lines[-1]):
            return False
        last = lines[-1]
        return len(last) <= columns - 3 and ('"' not in last or len(last) == columns - 3)
    return condition


@case(only="posix")
def a_window_resized_during_a_long_run_keeps_no_progress_text(t):
    args, expected = long_run(t)
    args = [arg for arg in args if arg != "left.dat"] * 2  # time for three resizes
    filler = expected[LONG_NAME][len(string("fig")):]
    failures = []
    for row in RESIZED_RUNS:
        t.write(LONG_NAME, string("melon") + filler)
        try:
            resized_run(t, args, row)
            t.expect_files(expected)
        except Failure as failure:
            failures.append(f"{row['name']}: {failure}")
    check(not failures, "; ".join(failures))


def resized_run(t, args, row):
    terminal = Terminal(tempfile.mkdtemp(prefix="prefixed-replace-tmux-"))
    try:
        terminal.start(t.folder, shlex.join(t.program + args))
        terminal.answer(["melon", "fig"])
        terminal.wait_for_screen(the_line_alone_below_the_dialogue(TERMINAL_COLUMNS),
                                 "a progress line", history=True)
        columns = TERMINAL_COLUMNS
        for step in row["steps"]:
            if step == DRAWN:
                terminal.wait_for_screen(
                    the_line_alone_below_the_dialogue(columns),
                    f"the progress line alone below the dialogue at {columns} columns",
                    timeout=20, history=True)
            else:
                columns = step
                terminal.resize(columns)
        if row["end"] == "ctrl-c":
            terminal.tmux("send-keys", "C-c")
        status = terminal.wait_until_finished()
        after = terminal.screen(history=True)
    finally:
        terminal.close()
        shutil.rmtree(terminal.control, ignore_errors=True)
    check_equal(status, 0 if row["end"] == "run" else 128 + signal.SIGINT, "exit status")
    if row["end"] == "run":
        check_equal(after, DIALOGUE, "the whole pane after the run")
    else:
        check_interrupted_screen(after, len(args), "the whole pane after the run")


@case(only="posix")
def a_long_run_with_standard_error_in_a_file_writes_no_progress_there(t):
    # In a terminal, so that only standard error is not one.
    args, expected = long_run(t)
    terminal = Terminal(tempfile.mkdtemp(prefix="prefixed-replace-tmux-"))
    errors = os.path.join(terminal.control, "errors")
    try:
        terminal.start(t.folder, shlex.join(t.program + args) + " 2>" + shlex.quote(errors))
        terminal.answer(["melon", "fig"])
        started = time.monotonic()
        status = terminal.wait_until_finished()
        lasted = time.monotonic() - started
        after = terminal.screen()
        with open(errors, "rb") as f:
            written = f.read()
    finally:
        terminal.close()
        shutil.rmtree(terminal.control, ignore_errors=True)
    check_equal(status, 0, "exit status")
    # Shorter than the second the line waits for would prove nothing.
    check(lasted > 1.5, f"the run lasted {lasted:.1f} s, too short to show a progress line")
    check_equal(written, LEFT_LINE.encode() + b"\n", "standard error")
    check_equal(after, ["What are you searching for?:", "melon", "What are you replacing it with?:", "fig"],
                "the screen after the run")
    t.expect_files(expected)


# ---- Runner ----------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True, help="the command that runs the program")
    parser.add_argument("--platform", choices=("posix", "windows"), default="posix",
                        help="which build the program is, for the cases of one platform")
    parser.add_argument("--filter", default="", help="run only cases whose name contains this")
    parser.add_argument("--large-files", action="store_true",
                        help="also the case of a sparse file past 4 GiB (half a minute)")
    options = parser.parse_args()
    program = program_command(options.program)
    if options.large_files:
        LARGE_FILES.append(True)

    state = private_state_folder()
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
    shutil.rmtree(state, ignore_errors=True)
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
