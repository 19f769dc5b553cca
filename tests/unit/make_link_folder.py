"""Makes FOLDER afresh with sub/f.dat and a symbolic link to it, link -> sub/f.dat, for the
Windows unit tests under wine: wine shows a Windows program the links Linux makes, and its own
CreateSymbolicLinkW makes none."""

import os
import shutil
import sys

folder = sys.argv[1]
shutil.rmtree(folder, ignore_errors=True)
os.makedirs(os.path.join(folder, "sub"))
with open(os.path.join(folder, "sub", "f.dat"), "w") as target:
    target.write("target")
os.symlink(os.path.join("sub", "f.dat"), os.path.join(folder, "link"))
