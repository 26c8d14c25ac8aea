"""Run by a fresh interpreter on the installed tree: the module comes from the prefix
given, and moves an axis on the board that vmrsim plays."""

import pathlib
import sys

import vmrkq500
from vmrkq500 import checked, cmdlib

prefix = pathlib.Path(sys.argv[1]).resolve()
assert prefix in pathlib.Path(vmrkq500.__file__).resolve().parents, vmrkq500.__file__
cmdlib.ax_none_13(0, 1)
cmdlib.ax_real_15(0, 1, 2500.0)
cmdlib.ax_real_69(0, 1, 0.5)
print(cmdlib.get_real_52(0, 1), checked.get_real_59(0, 1))
