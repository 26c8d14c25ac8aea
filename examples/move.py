#!/usr/bin/env python3
"""Zeroes axis 1 of board 0, moves it by 10000, waits until it has stopped and prints
where it is. Without a board, from a build of the checkout (see the README):
  PYTHONPATH=build/programs/python build/programs/sim/vmrsim run -- /usr/bin/python3 examples/move.py"""

from vmrkq500 import cmdlib

BOARD, AXIS = 0, 1

cmdlib.ax_none_13(BOARD, AXIS)  # zero the axis where it stands
cmdlib.ax_real_15(BOARD, AXIS, 10000.0)  # a relative move
cmdlib.ax_real_69(BOARD, AXIS, 0.5)  # the board frees the mailbox once the axis has stopped
commanded = cmdlib.get_real_52(BOARD, AXIS)  # waits for that, then asks
measured = cmdlib.get_real_59(BOARD, AXIS)
print(f"axis {AXIS} of board {BOARD}: commanded {commanded:g}, measured {measured:g}")
