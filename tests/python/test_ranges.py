"""Boards outside 0 to 15 and axes outside 0 to 31: every call of the module raises
ValueError naming the argument and its range, and touches nothing; the edges work."""

import pytest

from conftest import catalogue_rows, region_file, run_python

VALUES = {"ax_real": ", 1.0", "ax_int": ", 1", "ax_long": ", 1", "bd_int": ", 1", "bd_long": ", 1",
          "bd_single": ", 1.0", "bd_real": ", 1.0"}


def calls_with_a_board_and_an_axis():
    """(name in the message, the call) for every call that takes an axis."""
    calls = []
    for module, path in [("cmdlib", "cmdlib/catalogue/include/cmdlib/catalogue.def"),
                         ("checked", "cmdlib/catalogue/include/cmdlib/catalogue.def"),
                         ("cmdunit", "cmdunit/include/cmdunit/commands.def")]:
        prefix = "CMDLIB" if module != "cmdunit" else "CMDUNIT"
        for family, opcode, request in catalogue_rows(path, prefix):
            if request is None and family.startswith("bd_"):
                continue
            name = f"{family}_{opcode}"
            calls.append((name, f"{module}.{name}(board, axis{VALUES.get(family, '') if request is None else ''})"))
    return calls


def calls_with_a_board_only():
    calls = []
    for module in ("cmdlib", "checked"):
        for family, opcode, request in catalogue_rows():
            if request is None and family.startswith("bd_"):
                calls.append((f"{family}_{opcode}", f"{module}.{family}_{opcode}(board{VALUES[family]})"))
        calls += [("send_command", f"{module}.send_command(board, bytes([0x13, 0x61]))"),
                  ("send_command_block", f"{module}.send_command_block(board, bytes(6))"),
                  ("receive_reply", f"{module}.receive_reply(board, 10)")]
    return calls + [("put_packet", "cmdunit.put_packet(board, bytes([0x13, 0x61]))"),
                    ("take_reply", "cmdunit.take_reply(board, 10)"),
                    ("boardtext.command", "boardtext.command(board, 'version')"),
                    ("boardtext.download", "boardtext.download(board, '/dev/null', 'download')")]


# Each call in turn; prints what it raised.
PROGRAM = """
import vmrkq500
from vmrkq500 import boardtext, checked, cmdlib, cmdunit
vmrkq500.set_wait_limit(0.2)
board, axis = {board}, {axis}
for call in {calls!r}:
    try:
        eval(call)
        print("no error")
    except Exception as error:
        print(type(error).__name__, error)
"""

# (board, axis): what the unchecked arithmetic made of them (axis 40 is axis 8, -1 axis
# 31, board 17 board 1 in cmdlib and a window past the region in cmdunit, 2**15 and more
# no C++ parameter at all).
OUT_OF_RANGE = [(-1, 1), (16, 1), (17, 1), (256, 1), (2**15, 1), (-2**70, 1),
                (0, -1), (0, 32), (0, 40), (0, 2**16), (0, 2**70)]


@pytest.mark.parametrize("board, axis", OUT_OF_RANGE, ids=lambda value: str(value))
def test_a_board_or_axis_out_of_range_raises_value_error_and_touches_nothing(tmp_path, board, axis):
    region = region_file(tmp_path / "region")  # every mailbox free: a call that went ahead would write
    bad_board = not 0 <= board <= 15
    calls = calls_with_a_board_and_an_axis() + (calls_with_a_board_only() if bad_board else [])
    done = run_python(PROGRAM.format(board=board, axis=axis, calls=[call for _, call in calls]), memory=region)
    assert done.returncode == 0, done.stderr
    what, number, last = ("board", board, 15) if bad_board else ("axis", axis, 31)
    expected = [f"ValueError {name}: {what} {number} is outside 0 to {last}; nothing was sent" for name, _ in calls]
    assert done.stdout.splitlines() == expected
    assert region.read_bytes() == bytes(65536)


def test_the_first_and_last_board_and_axis_are_taken():
    done = run_python("""
from vmrkq500 import boardtext, checked, cmdlib, cmdunit
for board, axis in [(0, 0), (15, 31), (0, 31), (15, 0)]:
    cmdlib.ax_real_15(board, axis, 100.0)
    checked.ax_real_15(board, axis, 10.0)
    cmdunit.ax_real_15(board, axis, 1.0)
    cmdlib.ax_real_69(board, axis, 0.5)
    print(cmdlib.get_real_52(board, axis), checked.get_real_52(board, axis), cmdunit.get_real_52(board, axis),
          boardtext.command(board, 'version') != '')
""", vmrsim_options=["--boards", "0,15"])
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["111.0 111.0 111.0 True"] * 4
