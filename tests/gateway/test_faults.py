"""A board that stops answering is its own state and costs the other boards nothing:
vmrsim's faults, a serve stopped and started again, a mailbox owned by another program,
and a board's full write queue."""

import os
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

from conftest import (ONEMOVE, VMRSIM, Gateway, Served, board_table, environment, gateway_file, registers_of,
                      track, wait_until)

WAIT_LIMIT_S = 0.5
MOVE = {"name": "axis1/move", "write": "ax_real_15", "axis": 1, "register": 1000}


def position(every_ms=20):
    return {"name": "axis1/position", "read": "get_real_52", "axis": 1, "every_ms": every_ms, "register": 100}


def state(client, unit=1):
    return client.read_input_registers(1, 1, slave=unit).registers[0]


def exception_code(response):
    return response.exception_code if response.isError() else None


def test_a_board_that_never_frees_its_mailbox_costs_the_other_board_nothing(tmp_path):
    # Board 0 is polled every 5 ms and keeps its 30th packet; board 1 is polled once a
    # minute, so that it meets the fault only after the test.
    board = Served(tmp_path / "region", boards=(0, 1), options=["--fault", "hold-mailbox=30"])
    text = gateway_file([board_table(0, [position(5), MOVE]), board_table(1, [position(60000), MOVE])],
                        wait_limit_ms=int(WAIT_LIMIT_S * 1000))
    gateway = Gateway(tmp_path, text, board.path)
    stuck, other = gateway.client(), gateway.client()
    wait_until(lambda: state(stuck) == 1, "board 0 never timed out")
    gateway.wait_for_log(r"board 0: timed_out")
    wait_until(lambda: exception_code(stuck.read_input_registers(100, 4, slave=1)) == 0x0B,
               "board 0's stale value was still served")
    for _ in range(5):
        started = time.monotonic()
        response = stuck.write_registers(1000, registers_of(100.0), slave=1)
        took = time.monotonic() - started
        assert exception_code(response) == 0x0B
        assert took <= WAIT_LIMIT_S + 0.2, took
        # Meanwhile board 1 is served at once.
        started = time.monotonic()
        assert not other.write_registers(1000, registers_of(1.0), slave=2).isError()
        assert exception_code(other.read_input_registers(100, 4, slave=2)) is None
        assert time.monotonic() - started < 0.2
        time.sleep(0.3)
    assert state(other, unit=2) == 0
    stuck.close()
    other.close()
    gateway.stop()
    board.stop()


def test_a_board_that_never_replies_is_short_reply_and_takes_writes(tmp_path):
    # vmrsim's no-reply frees the mailbox without a reply: the board answers, its values don't.
    board = Served(tmp_path / "region", options=["--fault", "no-reply"])
    gateway = Gateway(tmp_path, gateway_file([board_table(0, [position(), MOVE])]), board.path)
    client = gateway.client()
    wait_until(lambda: state(client) == 3, "the state never said short_reply")
    assert exception_code(client.read_input_registers(100, 4, slave=1)) == 0x0B
    assert client.read_input_registers(3, 1, slave=1).registers[0] == 65535  # no value yet
    assert not client.write_registers(1000, registers_of(1.0), slave=1).isError()
    client.close()
    gateway.stop()
    board.stop()


def test_a_serve_stopped_and_started_again_is_served_again(tmp_path):
    board = Served(tmp_path / "region")
    gateway = Gateway(tmp_path, gateway_file([board_table(0, [position(), MOVE])]), board.path)
    client = gateway.client()
    wait_until(lambda: exception_code(client.read_input_registers(100, 4, slave=1)) is None, "never fresh")
    board.stop()
    wait_until(lambda: state(client) == 2, "the state never said no_board")
    started = time.monotonic()
    assert exception_code(client.write_registers(1000, registers_of(1.0), slave=1)) == 0x0B
    assert time.monotonic() - started <= WAIT_LIMIT_S + 0.2
    assert exception_code(client.read_input_registers(100, 4, slave=1)) == 0x0B
    board = Served(tmp_path / "region")
    wait_until(lambda: exception_code(client.read_input_registers(100, 4, slave=1)) is None,
               "the board was not served again", timeout=10)
    assert state(client) == 0
    assert not client.write_registers(1000, registers_of(1.0), slave=1).isError()
    client.close()
    gateway.stop()
    board.stop()


HOLDER = ("from vmrkq500 import checked\n"
          "checked.get_real_52(0, 1)\n"
          "print('owned', flush=True)\n"
          "import sys; sys.stdin.read()\n")


def test_a_mailbox_owned_by_another_program_is_taken_once_it_has_ended(tmp_path):
    pytest.importorskip("vmrkq500")
    board = Served(tmp_path / "region")
    holder = track(subprocess.Popen([sys.executable, "-c", HOLDER], env=environment(board.path),
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
    assert holder.stdout.readline() == "owned\n"
    gateway = Gateway(tmp_path, gateway_file([board_table(0, [position(), MOVE])]), board.path)
    client = gateway.client()
    gateway.wait_for_log(r"board 0: in_use")
    assert state(client) == 5
    assert exception_code(client.read_input_registers(100, 4, slave=1)) == 0x0B
    assert exception_code(client.write_registers(1000, registers_of(1.0), slave=1)) == 0x0A
    holder.stdin.close()
    assert holder.wait(timeout=30) == 0
    wait_until(lambda: exception_code(client.read_input_registers(100, 4, slave=1)) is None,
               "the gateway never took the board", timeout=10)
    assert state(client) == 0
    # Now the gateway owns it: another program is refused.
    refused = subprocess.run([ONEMOVE], env=environment(board.path), capture_output=True, text=True, timeout=30,
                             stdin=subprocess.DEVNULL)
    assert refused.returncode == 1
    assert refused.stderr == "onemove: board 0's command mailbox is in use by another program\n"
    client.close()
    gateway.stop()
    board.stop()


def test_a_region_that_cannot_be_mapped_yet_is_tried_again(tmp_path):
    gateway = Gateway(tmp_path, gateway_file([board_table(0, [position(), MOVE])]), tmp_path / "later")
    client = gateway.client()
    wait_until(lambda: state(client) == 6, "the state never said not_mapped")
    assert exception_code(client.write_registers(1000, registers_of(1.0), slave=1)) == 0x0A
    board = Served(tmp_path / "later")
    wait_until(lambda: exception_code(client.read_input_registers(100, 4, slave=1)) is None,
               "the board was never served", timeout=10)
    client.close()
    gateway.stop()
    board.stop()


def test_a_region_made_anew_by_serve_is_mapped_again(tmp_path):
    # vmrsim serve makes the missing file and removes it when it ends; the next one
    # makes another file at the same path.
    path = tmp_path / "made"

    def serve():
        board = track(subprocess.Popen([VMRSIM, "serve", "--memory", str(path)]))
        wait_until(path.exists, "vmrsim serve made no region file")
        return board

    board = serve()
    gateway = Gateway(tmp_path, gateway_file([board_table(0, [position(), MOVE])]), path)
    gateway.wait_for_log(r"^vmrgw: started: 1 board, 2 points, ")
    client = gateway.client()
    wait_until(lambda: exception_code(client.read_input_registers(100, 4, slave=1)) is None, "never fresh")
    board.send_signal(signal.SIGTERM)
    assert board.wait(timeout=30) == 0
    assert not path.exists()
    gateway.wait_for_log(rf"board memory {path} no longer names the file mapped \(No such file or directory\)")
    wait_until(lambda: state(client) == 6, "the state never said not_mapped")
    assert exception_code(client.write_registers(1000, registers_of(1.0), slave=1)) == 0x0A
    board = serve()
    gateway.wait_for_log(rf"board memory {path} names another file now: mapped it")
    wait_until(lambda: exception_code(client.read_input_registers(100, 4, slave=1)) is None,
               "the new file's board was not served", timeout=10)
    assert state(client) == 0
    assert not client.write_registers(1000, registers_of(1.0), slave=1).isError()
    # The gateway owns the new file's mailbox: another program is refused.
    refused = subprocess.run([ONEMOVE], env=environment(path), capture_output=True, text=True, timeout=30,
                             stdin=subprocess.DEVNULL)
    assert (refused.returncode, refused.stderr) == (1, "onemove: board 0's command mailbox is in use by another "
                                                       "program\n")
    client.close()
    gateway.stop()
    board.send_signal(signal.SIGTERM)
    assert board.wait(timeout=30) == 0


def untrusted_region(path, kind):
    """A region file whose board someone other than this user could play."""
    with open(path, "wb") as region:
        region.write(b"\xff" * 65536)
    if kind == "another user's":
        if os.geteuid() != 0:
            pytest.skip("giving a file to another user needs root")
        os.chown(path, 65534, 65534)
    else:
        path.chmod({"world-writable": 0o666, "group-writable": 0o664}[kind])


@pytest.mark.parametrize("kind, expected", [("world-writable", 6), ("another user's", 6), ("group-writable", 2)])
def test_a_region_another_user_may_write_is_not_mapped(tmp_path, kind, expected):
    # A group's file is taken: its empty bus is no_board.
    untrusted_region(tmp_path / "region", kind)
    gateway = Gateway(tmp_path, gateway_file([board_table(0, [position(), MOVE])]), tmp_path / "region")
    client = gateway.client()
    wait_until(lambda: state(client) == expected, f"the state never said {expected}")
    client.close()
    gateway.stop()


def write_frame(transaction, value):
    pdu = struct.pack(">BHHB", 0x10, 1000, 4, 8) + struct.pack(">4H", *registers_of(value))
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, 1) + pdu


def test_more_than_16_writes_queued_for_a_board_get_0x06(tmp_path):
    board = Served(tmp_path / "region", options=["--fault", "hold-mailbox=1"])
    gateway = Gateway(tmp_path, gateway_file([board_table(0, [MOVE])], wait_limit_ms=1000,
                                             modbus={"max_connections_per_address": 24}), board.path)
    connections = [socket.create_connection(("127.0.0.1", gateway.port), timeout=10) for _ in range(24)]
    # The board keeps the first write's packet; the next write's call waits for it to be
    # freed, and the others queue behind that call, 16 at most.
    connections[0].sendall(write_frame(1, 1.0))
    assert connections[0].recv(300)[7] == 0x10
    started = time.monotonic()
    for number, connection in enumerate(connections[1:], start=2):
        connection.sendall(write_frame(number, 1.0))
    codes = []
    for connection in connections[1:]:
        answer = connection.recv(300)
        assert answer[7] == 0x90, answer
        codes.append(answer[8])
        connection.close()
    assert time.monotonic() - started <= 1.0 + 0.2
    assert set(codes) == {0x06, 0x0B}, codes
    # The call and the 16 queued behind it; one fewer if the owner took the call late.
    assert codes.count(0x0B) in (16, 17), codes
    gateway.wait_for_log(r"refused a write from 127\.0\.0\.1 to unit 1: more than 16 writes are queued")
    connections[0].close()
    gateway.stop()
    board.stop()


def run_python(memory, program):
    return subprocess.run([sys.executable, "-c", program], env=environment(memory), capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)


def test_the_state_is_0xffff_and_ready_waits_until_the_first_poll_has_ended(tmp_path):
    pytest.importorskip("vmrkq500")
    # Another program's packet, kept by the board: the gateway's first call waits its
    # whole limit for the mailbox.
    board = Served(tmp_path / "region", options=["--fault", "hold-mailbox=1"])
    sent = run_python(board.path, "from vmrkq500 import checked\nchecked.ax_real_15(0, 1, 1.0)\n")
    assert sent.returncode == 0, sent.stderr
    gateway = Gateway(tmp_path, gateway_file([board_table(0, [position(), MOVE])], wait_limit_ms=3000), board.path,
                      wait_ready=False)
    client = gateway.client()
    assert state(client) == 0xFFFF
    assert not any(line == "vmrgw: ready" for line in gateway.log())
    gateway.wait_for_log(r"^vmrgw: ready$")
    assert state(client) == 1
    assert exception_code(client.read_input_registers(100, 4, slave=1)) == 0x0B
    client.close()
    gateway.stop()
    board.stop()


TEXT_HOLDER = ("from vmrkq500 import boardtext\n"
               "boardtext.command(0, '')\n"
               "print('owned', flush=True)\n"
               "import sys; sys.stdin.read()\n")
TEXT_TRY = ("from vmrkq500 import boardtext, BoardError\n"
            "try:\n"
            "    boardtext.command(0, '')\n"
            "except BoardError as error:\n"
            "    print(error.status)\n")


def test_a_text_board_is_served_once_its_character_mailbox_is_the_gateways_too(tmp_path):
    pytest.importorskip("vmrkq500")
    board = Served(tmp_path / "region", options=["--transcript", str(tmp_path / "transcript")])
    holder = track(subprocess.Popen([sys.executable, "-c", TEXT_HOLDER], env=environment(board.path),
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
    assert holder.stdout.readline() == "owned\n"
    text = gateway_file([board_table(0, [position(), MOVE]).replace("number = 0\n", "number = 0\ntext = true\n")])
    gateway = Gateway(tmp_path, text, board.path)
    client = gateway.client()
    gateway.wait_for_log(r"board 0: in_use")
    assert state(client) == 5
    assert exception_code(client.read_input_registers(100, 4, slave=1)) == 0x0B
    assert exception_code(client.write_registers(1000, registers_of(1.0), slave=1)) == 0x0A
    assert " packet 15" not in (tmp_path / "transcript").read_text()
    holder.stdin.close()
    assert holder.wait(timeout=30) == 0
    wait_until(lambda: exception_code(client.read_input_registers(100, 4, slave=1)) is None,
               "the gateway never took the board", timeout=10)
    assert state(client) == 0
    assert not client.write_registers(1000, registers_of(1.0), slave=1).isError()
    # Both mailboxes are the gateway's now.
    assert run_python(board.path, TEXT_TRY).stdout == "in_use\n"
    refused = subprocess.run([ONEMOVE], env=environment(board.path), capture_output=True, text=True, timeout=30,
                             stdin=subprocess.DEVNULL)
    assert refused.returncode == 1 and "command mailbox is in use by another program" in refused.stderr
    client.close()
    gateway.stop()
    board.stop()
