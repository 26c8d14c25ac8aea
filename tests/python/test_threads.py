"""Several Python threads on one board: each call is whole, so the board takes every
packet as it was sent, and each thread gets the answer to its own request; a release
wakes the call that waits for the board, and calls on two boards run side by side."""

import re
import shutil
import struct
import subprocess
import sys

import pytest

from conftest import VMRSIM, python_environment, run_python

THREADS = 4
PACKETS = 500  # per thread

# Each thread sends PACKETS parameter packets (ax_real_0B, which the board just takes) for
# an axis of its own, valued 0, 1, 2, ...; odd threads build the packet themselves and
# hand it over through the compact unit, which shares the command mailbox.
SENDERS = """
import struct
import sys
import threading
from vmrkq500 import {library} as library, cmdunit
failed = []
def note_failure(args):
    failed.append(args.exc_value)
    threading.__excepthook__(args)
threading.excepthook = note_failure
start = threading.Barrier({threads})
def send(axis):
    start.wait()
    for i in range({packets}):
        if {mixed} and axis % 2:
            cmdunit.put_packet(0, bytes([0x0B, 0x20 + axis]) + struct.pack("<d", i))
        else:
            library.ax_real_0B(0, axis, float(i))
threads = [threading.Thread(target=send, args=(axis,)) for axis in range({threads})]
for thread in threads: thread.start()
for thread in threads: thread.join()
sys.exit(1 if failed else 0)
"""


@pytest.mark.parametrize("library, mixed", [("cmdlib", False), ("checked", False), ("cmdlib", True)],
                         ids=["cmdlib", "checked", "cmdlib and cmdunit"])
def test_packets_from_several_threads_reach_the_board_whole_and_in_each_threads_order(tmp_path, library, mixed):
    transcript = tmp_path / "board.txt"
    done = run_python(SENDERS.format(library=library, mixed=mixed, threads=THREADS, packets=PACKETS),
                      vmrsim_options=["--transcript", str(transcript)], timeout=240)
    assert done.returncode == 0, done.stderr
    sent = {axis: [] for axis in range(THREADS)}
    for line in transcript.read_text().splitlines():
        fields = line.split(" ; ")[0].split()
        if line.startswith("#") or fields[2] != "packet":
            continue
        packet = bytes.fromhex("".join(fields[3:]))
        assert len(packet) == 10 and packet[0] == 0x0B and 0x20 <= packet[1] < 0x20 + THREADS, line
        sent[packet[1] - 0x20].append(struct.unpack("<d", packet[2:])[0])
    assert sent == {axis: [float(i) for i in range(PACKETS)] for axis in range(THREADS)}


# Axis n stands at 1000 n; each thread asks for the position of its own axis, through the
# libraries in turn, all of which share the board's command mailbox.
ASKERS = """
import threading
import vmrkq500
from vmrkq500 import cmdlib
axes = range(1, {threads} + 1)
for axis in axes: cmdlib.ax_real_15(0, axis, 1000.0 * axis)
for axis in axes: cmdlib.ax_real_69(0, axis, 0.5)  # held until the axis has stopped
libraries = [getattr(vmrkq500, name) for name in {libraries}]
start = threading.Barrier({threads})
wrong = []
def ask(axis):
    start.wait()
    try:
        for i in range({asks}):
            position = libraries[(axis + i) % len(libraries)].get_real_52(0, axis)
            if position != 1000.0 * axis:
                wrong.append((axis, position))
    except Exception as error:
        wrong.append((axis, repr(error)))
threads = [threading.Thread(target=ask, args=(axis,)) for axis in axes]
for thread in threads: thread.start()
for thread in threads: thread.join()
print(len(wrong), wrong[:5])
"""


@pytest.mark.parametrize("libraries", [["cmdlib"], ["checked"], ["cmdlib", "cmdunit", "checked"]],
                         ids=lambda libraries: " and ".join(libraries))
def test_threads_asking_for_different_axes_each_get_their_own(libraries):
    done = run_python(ASKERS.format(threads=THREADS, libraries=libraries, asks=PACKETS), vmrsim_options=[],
                      timeout=240)
    assert (done.stdout, done.returncode) == ("0 []\n", 0), done.stderr


# Each thread sends the same text command over and over; every answer is the one the
# board gives a single caller. Beside them, on the board's other mailbox, a thread asks
# for a position that stays 0.
TALKERS = """
import threading
from vmrkq500 import boardtext, cmdlib
alone = boardtext.command(0, "version")
start = threading.Barrier({threads} + 1)
answers, positions = [], []
def talk():
    start.wait()
    for _ in range(20):
        answers.append(boardtext.command(0, "version"))
def ask():
    start.wait()
    for _ in range(200):
        positions.append(cmdlib.get_real_52(0, 1))
threads = [threading.Thread(target=talk) for _ in range({threads})] + [threading.Thread(target=ask)]
for thread in threads: thread.start()
for thread in threads: thread.join()
print(len(answers), [answer for answer in answers if answer != alone][:3], positions == [0.0] * 200)
"""


def test_text_commands_from_several_threads_each_get_their_own_answer():
    done = run_python(TALKERS.format(threads=THREADS), vmrsim_options=[], timeout=240)
    assert (done.stdout, done.returncode) == (f"{THREADS * 20} [] True\n", 0), done.stderr


# The board keeps its mailbox after ax_real_69 until the axis has stopped, so the next
# call waits for it: here board 0's call waits for the end of a 5 s move, and a call on
# board 1 meanwhile is answered while that one still waits.
HOLD = """
def hold(board, distance):
    cmdlib.ax_real_15(board, 1, distance)
    cmdlib.ax_real_69(board, 1, 0.5)
    cmdlib.get_real_52(board, 1)
"""
SIDE_BY_SIDE = """
import threading, time
from vmrkq500 import cmdlib
""" + HOLD + """
held = threading.Thread(target=hold, args=(0, 100000.0))
held.start()
time.sleep(0.5)  # the held call took board 0's lock long before
position = cmdlib.get_real_52(1, 1)
print(held.is_alive(), position)
held.join()
"""


def test_a_call_on_one_board_does_not_wait_for_a_call_held_by_another():
    done = run_python(SIDE_BY_SIDE, vmrsim_options=["--boards", "0,1"], timeout=120)
    assert (done.stdout, done.returncode) == ("True 0.0\n", 0), done.stderr


# The main thread's call waits for board 0's lock while another thread's call holds it;
# the holder's release must wake it (futex), not leave it to its next 10 ms slice.
WAITER = """
import threading, time
from vmrkq500 import cmdlib
""" + HOLD + """
held = threading.Thread(target=hold, args=(0, 10000.0))
held.start()
time.sleep(0.1)
print(cmdlib.get_real_52(0, 1))
held.join()
"""


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace to see the lock's futex calls")
def test_the_release_of_a_board_lock_wakes_its_waiter(tmp_path):
    trace = tmp_path / "futex.txt"
    done = subprocess.run([VMRSIM, "run", "--", "strace", "-f", "-qq", "-e", "trace=futex", "-o", str(trace),
                           sys.executable, "-c", WAITER], env=python_environment(), capture_output=True, text=True,
                          timeout=120)
    assert (done.stdout, done.returncode) == ("10000.0\n", 0), done.stderr
    calls = trace.read_text()
    # The lock's waits: a contended word (2) with a slice of at most 10 ms; the library's
    # own mutexes wait without a time-out, the interpreter's with another operation.
    waited = set(re.findall(r"futex\((0x[0-9a-f]+), FUTEX_WAIT_PRIVATE, 2, \{tv_sec=0, tv_nsec=\d+\}", calls))
    assert len(waited) == 1, waited
    word = waited.pop()
    assert re.search(rf"futex\({word}, FUTEX_WAKE_PRIVATE, 1", calls), "no release woke the waiter"
