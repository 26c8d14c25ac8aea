"""The module on the simulated board: moves and positions, the reply of every reporting
entry point, the text channel, and two threads on two boards at once."""

import pytest

from conftest import SOURCE_DIR, catalogue_rows, run_python

REPORT_ROWS = [(family, opcode, request) for family, opcode, request in catalogue_rows() if request is not None]
# 0x52 and 0x59 report positions and 0x57 is laid out by --reply-57: the others name their axis.
AXIS_REPORTS = [(family, opcode) for family, opcode, _ in REPORT_ROWS if opcode not in ("52", "57", "59")]
RESULT_TYPES = {"get_long": int, "get_single": float, "get_real": float}


@pytest.mark.parametrize("library", ["cmdlib", "checked", "cmdunit"])
def test_a_move_and_its_position(vmrkq500, library):
    module = getattr(vmrkq500, library)
    module.ax_none_13(0, 1)
    module.ax_real_15(0, 1, 10000.0)
    module.ax_real_69(0, 1, 0.5)  # the next call waits until the axis has stopped
    assert module.get_real_52(0, 1) == 10000.0
    assert module.get_real_59(0, 1) == 10000.0


@pytest.mark.parametrize("library", ["cmdlib", "checked"])
@pytest.mark.parametrize("family, opcode", AXIS_REPORTS, ids=lambda value: str(value))
def test_every_reporting_entry_point_returns_the_boards_value_in_its_type(vmrkq500, library, family, opcode):
    value = getattr(getattr(vmrkq500, library), f"{family}_{opcode}")(0, 3)
    assert type(value) is RESULT_TYPES[family]
    assert value == 3


@pytest.mark.parametrize("kind, family", [("real", "get_real"), ("long", "get_long"), ("single", "get_single")])
def test_opcode_57_in_each_of_its_three_layouts(kind, family):
    done = run_python(f"import vmrkq500\n"
                      f"for module in (vmrkq500.cmdlib, vmrkq500.checked):\n"
                      f"    print(repr(module.{family}_57(0, 3)))",
                      vmrsim_options=["--reply-57", kind])
    assert done.returncode == 0, done.stderr
    expected = repr(RESULT_TYPES[family](3))
    assert done.stdout.split() == [expected, expected]


@pytest.mark.parametrize("library", ["cmdlib", "checked"])
def test_the_transfer_routines_take_and_give_bytes(vmrkq500, library):
    module = getattr(vmrkq500, library)
    module.send_command(0, bytes([0x52, 0x03, 0x01, 0, 0, 0]))  # ax_one_52 for axis 3
    reply = module.receive_reply(0, 70)
    assert len(reply) == 10 and reply[:2] == bytes([0x52, 0x03])
    assert module.receive_reply(0, 4) == reply[:4]
    module.send_command_block(0, bytes([0x4B, 0x02, 0x01, 0, 0, 0]))  # one unit: ax_one_4B for axis 2
    assert module.receive_reply(0, 70)[:2] == bytes([0x4B, 0x02])
    with pytest.raises(ValueError):
        module.send_command_block(0, bytes(7))


def test_the_compact_units_transfer_routines_consume_the_reply(vmrkq500):
    vmrkq500.cmdunit.put_packet(1, bytes([0x52, 0x03, 0x01, 0, 0, 0]))
    reply = vmrkq500.cmdunit.take_reply(1, 240)
    assert len(reply) == 10 and reply[:2] == bytes([0x52, 0x03])
    assert vmrkq500.cmdunit.take_reply(1, 240) == b""


def test_a_text_command_and_its_answer(vmrkq500):
    answer = vmrkq500.boardtext.command(0, "version")
    assert answer.startswith("version\n")
    assert "board 0" in answer


def test_a_download_of_an_example_plot(vmrkq500):
    # 249 bytes reach the board: the file's CR LF line ends go as LF alone.
    answer = vmrkq500.boardtext.download(0, SOURCE_DIR / "examples/house.hpgl", "download")
    assert answer == "download\ndownload: send the data, end it with Ctrl-Z\ndownload done: 249 bytes\n"


TWO_THREADS = """
import threading
from vmrkq500 import cmdlib
start = threading.Barrier(2)
positions = {}
def move(board):
    cmdlib.ax_none_13(board, 1)
    start.wait()
    cmdlib.ax_real_15(board, 1, 10000.0)
    cmdlib.ax_real_69(board, 1, 0.5)  # the board holds this one until the axis has stopped
    positions[board] = cmdlib.get_real_52(board, 1)
threads = [threading.Thread(target=move, args=(board,)) for board in (0, 1)]
for thread in threads: thread.start()
for thread in threads: thread.join()
print(positions[0], positions[1])
"""


def test_two_threads_on_two_boards_wait_at_the_same_time(tmp_path):
    """Each thread's last call waits about 0.5 s for its axis to stop. Had that wait held
    the interpreter lock, the other thread could not have sent its move before it ended:
    the board sees both moves before either axis has stopped."""
    done = run_python(TWO_THREADS, vmrsim_options=["--boards", "0,1", "--transcript", str(tmp_path / "board.txt")])
    assert done.returncode == 0, done.stderr
    assert done.stdout == "10000.0 10000.0\n"
    events = [line.split(" ; ")[0].split()[1:] for line in (tmp_path / "board.txt").read_text().splitlines()
              if not line.startswith("#")]
    moves = [i for i, event in enumerate(events) if event[1:3] == ["packet", "15"]]
    holds = [i for i, event in enumerate(events) if event[1:3] == ["packet", "69"]]
    stops = [next(i for i in range(hold + 1, len(events)) if events[i][:2] == [events[hold][0], "free"])
             for hold in holds]
    assert len(moves) == len(stops) == 2
    assert max(moves) < min(stops), events


def test_a_packet_sent_as_the_program_ends_is_taken(tmp_path):
    """The last packet of a program that then ends at once, with nothing waiting for the
    board after it: vmrsim, asleep after the quiet spell before it, takes it before it
    stops, as a board that went on running would."""
    transcript = tmp_path / "board.txt"
    code = "import time\nfrom vmrkq500 import cmdlib\ntime.sleep(0.3)\ncmdlib.ax_real_0B(0, 1, 5.0)\n"
    done = run_python(code, vmrsim_options=["--transcript", str(transcript)])
    assert done.returncode == 0, done.stderr
    packets = [line.split(" ; ")[0].split()[3:] for line in transcript.read_text().splitlines()
               if not line.startswith("#") and line.split()[2] == "packet"]
    assert packets == [["0B", "21", "00", "00", "00", "00", "00", "00", "14", "40"]]
