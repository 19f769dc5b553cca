#!/usr/bin/env python3
"""Prints what the last CTest run in a build folder skipped, and why: every group, part of a
group and case that a runner skipped, by test; skips that end with the same reason (the text
after the last ": ") are counted together. CTest's own summary shows only the tests that
skipped as a whole.

    skip_summary.py build/release
"""

import collections
import os
import re
import sys

TEST = re.compile(r"^\d+/\d+ Testing: (\S+)$")
WHOLE = re.compile(r"^SKIP (.+)$")                # a case or a group, then its reason
PART = re.compile(r"^\s+\S+: .+ skipped: .+$")       # a part of a group that ran


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    log = os.path.join(sys.argv[1], "Testing", "Temporary", "LastTest.log")
    if not os.path.exists(log):
        sys.exit(f"no CTest log at {log}")
    skipped = collections.OrderedDict()
    test = None
    with open(log, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            started = TEST.match(line)
            if started:
                test = started.group(1)
                continue
            whole, part = WHOLE.match(line), PART.match(line)
            if test is None or not (whole or part):
                continue
            text = whole.group(1) if whole else line.strip()
            reason = text.rsplit(": ", 1)[-1]
            skipped.setdefault(test, collections.OrderedDict()).setdefault(reason, []).append(text)
    if not skipped:
        print(f"{sys.argv[1]}: nothing skipped")
        return 0
    print(f"{sys.argv[1]}: skipped")
    for test, reasons in skipped.items():
        for reason, whats in reasons.items():
            print(f"  {test}: {whats[0]}" if len(whats) == 1 else f"  {test}: {len(whats)} skipped: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
