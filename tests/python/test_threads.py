"""Several Python threads on one board: each call is whole, so the board takes every
packet as it was sent, and each thread gets the answer to its own request."""

import struct

import pytest

from conftest import run_python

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
