"""Ctrl-C during a wait: a fresh interpreter sent SIGINT ends the wait with
KeyboardInterrupt, having written nothing more; and a reply that comes after its
request was interrupted is never taken for the answer to a later request."""

import os
import select
import signal
import struct
import sys
import time

import pytest

from conftest import (CHAR_IN, CMD_COUNT, CMD_DATA, REPLY_COUNT, REPLY_DATA, HandBoard, region_file,
                      start_python)

# A window whose command mailbox is never freed and whose CHAR_IN is never emptied: no
# board plays it.
STUCK = [((0, CMD_COUNT), 6), ((0, CHAR_IN), ord("x"))]

WAITS = {
    "cmdlib": "cmdlib.ax_real_15(0, 1, 1.0)",
    "cmdlib, a report": "cmdlib.get_real_52(0, 1)",
    "cmdunit": "cmdunit.get_real_52(0, 1)",
    "checked, no limit": "vmrkq500.set_wait_limit(-1); checked.ax_real_15(0, 1, 1.0)",
    "boardtext, no limit": "vmrkq500.set_wait_limit(-1); boardtext.command(0, 'version')",
}


@pytest.mark.parametrize("call", WAITS.values(), ids=WAITS.keys())
def test_ctrl_c_ends_a_wait_with_keyboard_interrupt_and_nothing_written(tmp_path, call):
    region = region_file(tmp_path / "region", window_bytes=STUCK)
    before = region.read_bytes()
    host = start_python("import vmrkq500\n"
                        "from vmrkq500 import boardtext, checked, cmdlib, cmdunit\n"
                        "print('waiting', flush=True)\n" + call + "\n", region)
    assert host.stdout.readline() == "waiting\n"
    time.sleep(0.3)  # well into the wait
    host.send_signal(signal.SIGINT)
    out, err = host.communicate(timeout=30)
    assert host.returncode == -signal.SIGINT, err
    assert err.rstrip().endswith("KeyboardInterrupt"), err
    assert region.read_bytes() == before


@pytest.mark.parametrize("library", ["cmdlib", "cmdunit"])
def test_a_reply_after_an_interrupted_request_is_not_taken_for_a_later_one(tmp_path, library):
    region = region_file(tmp_path / "region")
    host = start_python("import vmrkq500\n"
                        f"from vmrkq500.{library} import get_real_52, get_real_59\n"
                        "try:\n"
                        "    get_real_52(0, 1)\n"
                        "except KeyboardInterrupt:\n"
                        "    print('interrupted', flush=True)\n"
                        "input()\n"
                        "print(get_real_59(0, 1))\n", region)
    board = HandBoard(region)
    try:
        # The request is handed over; the board keeps it while the host waits for the reply.
        board.wait_for(lambda: board.read(CMD_COUNT) == 6, "sent its request")
        time.sleep(0.3)
        host.send_signal(signal.SIGINT)
        assert host.stdout.readline() == "interrupted\n"
        # The late reply: 111.0 for the interrupted request.
        reply = bytes([0x52, 0x01]) + struct.pack("<d", 111.0)
        for i, byte in enumerate(reply):
            board.write(REPLY_DATA + i, byte)
        board.write(REPLY_COUNT, len(reply))
        board.write(CMD_COUNT, 0)
        # The next request: by the time it is handed over, the late reply is gone. The
        # board takes it without answering.
        host.stdin.write("\n")
        host.stdin.flush()
        board.wait_for(lambda: board.read(CMD_COUNT) == 6 and board.read(CMD_DATA) == 0x59, "sent its next request")
        assert board.read(REPLY_COUNT) == 0
        board.write(CMD_COUNT, 0)
        out, err = host.communicate(timeout=30)
        assert (out, host.returncode) == ("0.0\n", 0), err
    finally:
        board.close()


def test_a_wait_on_an_empty_bus_says_so_once_as_the_programs_do(tmp_path):
    region = region_file(tmp_path / "region", fill=0xFF)
    host = start_python("from vmrkq500 import cmdlib\n"
                        "print('waiting', flush=True)\n"
                        "cmdlib.get_real_52(0, 1)\n", region)
    assert host.stdout.readline() == "waiting\n"
    time.sleep(2.5)  # the word comes after 2 s
    host.send_signal(signal.SIGINT)
    out, err = host.communicate(timeout=30)
    word = f"{os.path.basename(sys.executable)}: no board answers at board 0 ({region}); still waiting\n"
    assert err.startswith(word) and err.count("no board answers") == 1, err
    assert err.rstrip().endswith("KeyboardInterrupt"), err


# A thread that holds board 0 in a wait without end (its request or its first character
# handed over, never answered), and the main thread's call on the same mailbox behind it.
HOLDERS = {
    "command mailbox": ("cmdlib.get_real_52(0, 1)", CMD_COUNT, 6, "cmdunit.ax_real_15(0, 2, 1.0)"),
    "character mailbox": ("boardtext.command(0, 'version')", CHAR_IN, ord("v"), "boardtext.command(0, 'help')"),
}


def stop(host):
    """Ends a host that a failed check left waiting."""
    if host.poll() is None:
        host.kill()
        host.wait()


def start_behind_a_holder(region, holder, then):
    return start_python("import threading\n"
                        "import vmrkq500\n"
                        "from vmrkq500 import boardtext, checked, cmdlib, cmdunit\n"
                        "vmrkq500.set_wait_limit(-1)\n"
                        f"threading.Thread(target=lambda: {holder}, daemon=True).start()\n"
                        "input()\n" + then, region)


@pytest.mark.parametrize("holder, offset, value, call", HOLDERS.values(), ids=HOLDERS.keys())
def test_ctrl_c_ends_a_wait_for_another_threads_call_on_the_board(tmp_path, holder, offset, value, call):
    region = region_file(tmp_path / "region")
    host = start_behind_a_holder(region, holder, "print('waiting', flush=True)\n" + call + "\n")
    board = HandBoard(region)
    try:
        board.wait_for(lambda: board.read(offset) == value, "handed the holder's request over")
        held = region.read_bytes()
        host.stdin.write("\n")
        host.stdin.flush()
        assert host.stdout.readline() == "waiting\n"
        time.sleep(0.3)  # well into the wait
        host.send_signal(signal.SIGINT)
        out, err = host.communicate(timeout=30)
        assert host.returncode == -signal.SIGINT, err
        assert err.rstrip().endswith("KeyboardInterrupt"), err
        assert region.read_bytes() == held
    finally:
        board.close()
        stop(host)


def test_a_checked_wait_for_another_threads_call_ends_at_the_wait_limit(tmp_path):
    region = region_file(tmp_path / "region")
    host = start_behind_a_holder(region, "cmdlib.get_real_52(0, 1)",
                                 "vmrkq500.set_wait_limit(0.2)\n"
                                 "try:\n"
                                 "    checked.get_real_52(0, 2)\n"
                                 "except vmrkq500.BoardTimeout as error:\n"
                                 "    print(error.status)\n")
    board = HandBoard(region)
    try:
        board.wait_for(lambda: board.read(CMD_COUNT) == 6, "handed the holder's request over")
        out, err = host.communicate("\n", timeout=30)
        assert (out, host.returncode) == ("timed_out\n", 0), err
        assert board.read(CMD_DATA) == 0x52 and board.read(CMD_DATA + 1) == 0x01  # the holder's request alone
    finally:
        board.close()
        stop(host)


def test_a_signal_handlers_call_on_the_board_of_the_call_it_interrupted_raises(tmp_path):
    region = region_file(tmp_path / "region")
    host = start_python("import signal\n"
                        "from vmrkq500 import cmdlib\n"
                        "def handler(number, frame):\n"
                        "    cmdlib.ax_real_15(1, 1, 2.0)  # another board: sent\n"
                        "    try:\n"
                        "        cmdlib.ax_real_15(0, 1, 2.0)\n"
                        "    except RuntimeError as error:\n"
                        "        print(error, flush=True)\n"
                        "signal.signal(signal.SIGUSR1, handler)\n"
                        "cmdlib.get_real_52(0, 1)\n", region)
    board = HandBoard(region)
    try:
        board.wait_for(lambda: board.read(CMD_COUNT) == 6, "sent its request")
        host.send_signal(signal.SIGUSR1)
        # Bounded: a handler's call that waited for its own thread's lock would never print.
        assert select.select([host.stdout], [], [], 30)[0], "the handler's call did not end"
        assert host.stdout.readline() == (
            "board 0's command mailbox is held by the call of this thread that the signal handler interrupted\n")
        assert board.read(CMD_COUNT, board=1) == 10
        assert (board.read(CMD_COUNT), board.read(CMD_DATA)) == (6, 0x52)
        host.send_signal(signal.SIGINT)
        out, err = host.communicate(timeout=30)
        assert host.returncode == -signal.SIGINT, err
    finally:
        board.close()
        stop(host)
