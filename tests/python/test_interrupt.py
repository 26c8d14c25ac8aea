"""Ctrl-C during a wait: a fresh interpreter sent SIGINT ends the wait with
KeyboardInterrupt, having written nothing more; and a reply that comes after its
request was interrupted is never taken for the answer to a later request."""

import os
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
