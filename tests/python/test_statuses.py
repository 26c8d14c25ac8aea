"""Each status of a call as the exception it raises, in a fresh interpreter on a board
set up for it; the process goes on after every one."""

import pytest

from conftest import CMD_COUNT, STATUS, region_file, run_python

# Runs the case's calls; prints the exception's class, status and whether it is a
# TimeoutError, and then that the program went on.
PROGRAM = """
import subprocess, sys, time
import vmrkq500
from vmrkq500 import BoardError, boardtext, checked, cmdlib, cmdunit
vmrkq500.set_wait_limit(0.2)
try:
{case}
    print("no error")
except BoardError as error:
    print(type(error).__name__, error.status, isinstance(error, TimeoutError))
    print(error, file=sys.stderr)
print("went on")
"""

# Another program that owns board 0's command and character mailboxes until its input ends.
HOLD_MAILBOXES = """
holder = subprocess.Popen([sys.executable, "-c", "from vmrkq500 import cmdlib, boardtext\\n"
                           "cmdlib.ax_none_13(0, 1); boardtext.command(0, 'version'); print('owned', flush=True); input()"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
assert holder.stdout.readline() == "owned\\n"
"""

CASES = {
    # id: (the board: vmrsim options, or a region file's kind), the calls, what is raised
    "timed_out": (["--fault", "hold-mailbox"], "checked.ax_none_13(0, 1); checked.get_real_52(0, 1)",
                  "BoardTimeout timed_out True"),
    "timed_out, boardtext": (["--fault", "busy-at-start=30"], "boardtext.command(0, 'version')",
                             "BoardTimeout timed_out True"),
    "no_board": ("empty bus", "checked.get_real_52(0, 1)", "BoardTimeout no_board True"),
    "no_board, boardtext": ("empty bus", "boardtext.command(0, 'version')", "BoardTimeout no_board True"),
    "no_board, a board vmrsim does not play": ([], "checked.get_real_52(3, 1)", "BoardTimeout no_board True"),
    "no_board, boardtext on a board vmrsim does not play": ([], "boardtext.command(3, 'version')",
                                                           "BoardTimeout no_board True"),
    "short_reply": (["--fault", "short-reply"], "checked.get_real_52(0, 1)", "BoardError short_reply False"),
    "short_reply, unchecked": (["--fault", "short-reply"], "print(cmdlib.get_real_59(0, 1) == 0)", "no error"),
    "in_use": ([], HOLD_MAILBOXES + "checked.ax_none_13(0, 1)", "BoardError in_use False"),
    "in_use, unchecked": ([], HOLD_MAILBOXES + "cmdlib.ax_none_13(0, 1)", "BoardError in_use False"),
    "in_use, cmdunit": ([], HOLD_MAILBOXES + "cmdunit.get_real_52(0, 1)", "BoardError in_use False"),
    "in_use, boardtext": ([], HOLD_MAILBOXES + "boardtext.command(0, 'version')", "BoardError in_use False"),
    "not_mapped": ("missing", "checked.ax_none_13(0, 1)", "BoardError not_mapped False"),
    "not_mapped, unchecked": ("missing", "cmdlib.get_real_52(0, 1)", "BoardError not_mapped False"),
    "not_mapped, boardtext": ("missing", "boardtext.command(0, 'version')", "BoardError not_mapped False"),
    "refused": ([], "checked.send_command(0, bytes(256))", "BoardError refused False"),
    "refused, unchecked": ([], "cmdlib.send_command_block(0, bytes(43 * 6))", "BoardError refused False"),
    "refused, cmdunit": ([], "cmdunit.put_packet(0, b'')", "BoardError refused False"),
    "unreadable": ([], "boardtext.download(0, '/nonexistent/plot.hpgl', 'download')",
                   "BoardError unreadable False"),
}


@pytest.mark.parametrize("board, calls, raised", CASES.values(), ids=CASES.keys())
def test_each_status_raises_its_exception_and_the_program_goes_on(tmp_path, board, calls, raised):
    program = PROGRAM.format(case="\n".join("    " + line for line in calls.strip().splitlines()))
    if board == "empty bus":
        done = run_python(program, memory=region_file(tmp_path / "region", fill=0xFF))
    elif board == "missing":
        done = run_python(program, memory=tmp_path / "missing" / "region")
    else:
        done = run_python(program, vmrsim_options=board)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-2:] == [raised, "went on"], done.stdout + done.stderr


def test_the_message_names_the_call_the_board_and_the_status():
    done = run_python(PROGRAM.format(case="    checked.ax_none_13(0, 1); checked.get_real_52(0, 1)"),
                      vmrsim_options=["--fault", "hold-mailbox"])
    assert done.stderr == "get_real_52 on board 0: the board did not answer within the wait limit (timed_out)\n"


def test_a_board_memory_that_cannot_be_mapped_is_named_with_the_reason(tmp_path):
    missing = tmp_path / "missing" / "region"
    done = run_python(PROGRAM.format(case="    cmdlib.ax_none_13(0, 1)"), memory=missing)
    assert done.stderr == (f"ax_none_13 on board 0: the board memory cannot be mapped (not_mapped): {missing}: "
                           "No such file or directory\n")


def test_a_timed_out_wait_ends_within_the_limit(tmp_path):
    # The board holds the first packet: the send of the second waits for the mailbox.
    done = run_python("import time, vmrkq500\n"
                      "from vmrkq500 import checked\n"
                      "vmrkq500.set_wait_limit(0.3)\n"
                      "checked.ax_none_13(0, 1)\n"
                      "began = time.monotonic()\n"
                      "try:\n"
                      "    checked.ax_real_15(0, 1, 1.0)\n"
                      "except vmrkq500.BoardTimeout:\n"
                      "    print(time.monotonic() - began)\n",
                      vmrsim_options=["--fault", "hold-mailbox"])
    assert done.returncode == 0, done.stderr
    assert 0.3 <= float(done.stdout) < 2.0


def test_an_overflowing_answer_is_taken_whole_and_raises(tmp_path):
    """A board played here sends 70000 characters, more than a call holds."""
    from conftest import CHAR_IN, CHAR_OUT, HandBoard, start_python

    region = region_file(tmp_path / "region", window_bytes=[((0, STATUS), 0x10)])  # BUSY
    host = start_python("import vmrkq500\n"
                        "try:\n"
                        "    vmrkq500.boardtext.command(0, 'x')\n"
                        "except vmrkq500.BoardError as error:\n"
                        "    print(error.status)\n", region)
    board = HandBoard(region)
    try:
        left = 70000
        while left > 0 or board.read(CHAR_OUT) != 0:
            if board.read(CHAR_IN) != 0:
                board.write(CHAR_IN, 0)
            if left > 0 and board.read(CHAR_OUT) == 0:
                board.write(CHAR_OUT, ord("A"))
                left -= 1
            assert host.poll() is None, host.stderr.read()
        board.write(STATUS, 0)
        out, err = host.communicate(timeout=30)
        assert (out, host.returncode) == ("overflow\n", 0), err
        assert board.read(CMD_COUNT) == 0
    finally:
        board.close()


def test_a_late_answer_is_dropped_and_traced_not_taken_for_the_next_answer(tmp_path):
    """"wait 1" runs past the limit; the next command ends it with Ctrl-X, drops the board's
    answer to that, and its own answer is its own."""
    trace = tmp_path / "host.trace"
    done = run_python("import os\n"
                      f"os.environ['VMR_TRACE'] = {str(trace)!r}\n"
                      "import vmrkq500\n"
                      "vmrkq500.set_wait_limit(0.3)\n"
                      "try:\n"
                      "    vmrkq500.boardtext.command(0, 'wait 1')\n"
                      "except vmrkq500.BoardTimeout as error:\n"
                      "    print(error.status)\n"
                      "vmrkq500.set_wait_limit(5)\n"
                      "print(repr(vmrkq500.boardtext.command(0, 'version')))\n",
                      vmrsim_options=[])
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "timed_out", repr("version\nvmrsim simulated VMR-KQ500, firmware 1.0, board 0\n")]
    dropped = [line.split(";")[0].split()[3] for line in trace.read_text().splitlines()
               if " out " in line and "dropped" in line]
    assert bytes(int(byte, 16) for byte in dropped) == b"aborted\n"
