"""Reads and writes through vmrgw to vmrsim serve: every type in both word orders, the
status registers, each exception with nothing sent to the board, coils,
and the map that --print-map prints against the registers really served."""

import re
import socket
import struct
import time

import pytest
from pymodbus.client import ModbusTcpClient

from conftest import (SOURCE_DIR, Gateway, Served, board_table, gateway_file, packets, registers_of, run_vmrgw, value_of,
                      wait_until)

# vmrsim answers a request with its axis (or its argument) as the value, in the type the
# reporting entry point reads; 0x52 is the commanded position.
POINTS = [
    {"name": "axis1/position", "read": "get_real_52", "axis": 1, "every_ms": 20, "register": 100},
    {"name": "axis1/position32", "read": "get_real_52", "axis": 1, "every_ms": 20, "register": 110,
     "type": "float32"},
    {"name": "long", "read": "get_long_53", "axis": 3, "every_ms": 20, "register": 120},
    {"name": "long16", "read": "get_long_58", "axis": 7, "every_ms": 20, "register": 130, "type": "int16"},
    {"name": "real16", "read": "get_real_4B", "axis": 5, "every_ms": 20, "register": 140, "type": "int16"},
    {"name": "real32", "read": "get_real_4D", "axis": 6, "every_ms": 20, "register": 150, "type": "int32"},
    {"name": "axis1/move", "write": "ax_real_15", "axis": 1, "register": 1000},
    {"name": "axis2/move", "write": "ax_real_15", "axis": 2, "register": 1004},
    {"name": "axis2/move32", "write": "ax_real_15", "axis": 2, "register": 1010, "type": "float32"},
    {"name": "gain", "write": "ax_int_14", "axis": 1, "register": 1020},
    {"name": "limit", "write": "bd_long_82", "register": 1030},
    {"name": "gain64", "write": "ax_int_14", "axis": 2, "register": 1040, "type": "float64"},
    {"name": "axis1/zero", "write": "ax_none_13", "axis": 1, "register": 0},
    {"name": "axis2/zero", "write": "ax_none_13", "axis": 2, "register": 1},
]
READS = [("axis1/position", 100, "float64"), ("axis1/position32", 110, "float32"), ("long", 120, "int32"),
         ("long16", 130, "int16"), ("real16", 140, "int16"), ("real32", 150, "int32")]


@pytest.fixture(scope="module", params=["big", "little"])
def served(request, tmp_path_factory):
    directory = tmp_path_factory.mktemp(f"serving-{request.param}")
    transcript = directory / "transcript"
    board = Served(directory / "region", boards=(0,), options=["--transcript", str(transcript)])
    text = gateway_file([board_table(0, POINTS)], modbus={"word_order": request.param})
    gateway = Gateway(directory, text, board.path)
    yield gateway, request.param, transcript
    gateway.stop()
    board.stop()


def wait_fresh(client, address, count, unit=1):
    return wait_until(lambda: (lambda r: None if r.isError() else r)(client.read_input_registers(address, count,
                                                                                                 slave=unit)),
                      f"input registers {address} never fresh")


def test_reads_of_every_type_give_what_the_board_reports(served):
    gateway, order, _ = served
    client = gateway.client()
    expected = {"long": 3, "long16": 7, "real16": 5, "real32": 6}
    for name, address, layout in READS:
        count = {"float64": 4, "float32": 2, "int32": 2, "int16": 1}[layout]
        response = wait_fresh(client, address, count)
        if name in expected:
            assert value_of(response.registers, layout, order) == expected[name], name
    client.close()


def test_a_move_written_moves_the_axis_and_reads_back(served):
    gateway, order, transcript = served
    client = gateway.client()
    start = value_of(wait_fresh(client, 100, 4).registers, "float64", order)
    before = len(packets(transcript, 0x15))
    response = client.write_registers(1000, registers_of(2500.0, "float64", order), slave=1)
    assert not response.isError(), response
    wait_until(lambda: value_of(client.read_input_registers(100, 4, slave=1).registers, "float64", order) ==
               start + 2500.0, "the position never reached the target")
    assert value_of(client.read_input_registers(110, 2, slave=1).registers, "float32", order) == start + 2500.0
    # Holding registers read back the last value written.
    assert client.read_holding_registers(1000, 4, slave=1).registers == registers_of(2500.0, "float64", order)
    assert len(packets(transcript, 0x15)) == before + 1
    # A float32 point, an int16 and a board-level int32, each one packet with its value.
    assert not client.write_registers(1010, registers_of(-1.5, "float32", order), slave=1).isError()
    assert not client.write_register(1020, registers_of(-12, "int16")[0], slave=1).isError()
    assert not client.write_registers(1030, registers_of(-70000, "int32", order), slave=1).isError()
    # The board writes its transcript once it has taken a packet, a moment after the answer.
    wait_until(lambda: packets(transcript, 0x82), "the board never took the last packet")
    assert packets(transcript, 0x15)[-1] == [0x15, 0x22, *struct.pack("<d", -1.5)]
    assert packets(transcript, 0x14)[-1] == [0x14, 0x01, *struct.pack("<i", -12)]
    assert packets(transcript, 0x82)[-1] == [0x82, 0x00, *struct.pack("<i", -70000)]
    client.close()


def test_the_status_registers(served):
    gateway, _, _ = served
    client = gateway.client()
    wait_fresh(client, 100, 4)
    version, state, heartbeat, age, points = client.read_input_registers(0, 5, slave=1).registers
    assert (version, state, points) == (1, 0, len(POINTS))
    assert age <= 3 * 20 + 500
    time.sleep(1.1)
    assert (client.read_input_registers(2, 1, slave=1).registers[0] - heartbeat) % 65536 in (1, 2)
    client.close()


def test_a_coil_on_calls_its_entry_point_and_reads_back_off(served):
    gateway, _, transcript = served
    client = gateway.client()
    before = len(packets(transcript, 0x13))
    assert not client.write_coil(0, True, slave=1).isError()
    wait_until(lambda: len(packets(transcript, 0x13)) > before, "the board never took the zero")
    assert packets(transcript, 0x13)[before:] == [[0x13, 0x61]]
    assert not client.write_coil(0, False, slave=1).isError()
    assert client.read_coils(0, 1, slave=1).bits[0] is False
    assert len(packets(transcript, 0x13)) == before + 1
    client.close()


WRITE_OPCODES = (0x13, 0x14, 0x15, 0x82)


def written(transcript):
    return sum(len(packets(transcript, opcode)) for opcode in WRITE_OPCODES)


@pytest.mark.parametrize("write, code", [
    (lambda c, o: c.write_registers(1000, registers_of(1.0, "float64", o)[:2], slave=1), 3),      # part of a point
    (lambda c, o: c.write_registers(1002, registers_of(1.0, "float64", o)[2:], slave=1), 3),      # its end
    (lambda c, o: c.write_registers(1010, registers_of(1.0, "float32", o) + [0, 0], slave=1), 2),  # and past it
    (lambda c, o: c.write_registers(1000, registers_of(1.0, "float64", o) * 2, slave=1), 3),      # two points
    (lambda c, o: c.write_coils(0, [True, True], slave=1), 3),
    (lambda c, o: c.write_coils(0, [False, True], slave=1), 3),
    (lambda c, o: c.write_registers(1000, registers_of(float("nan"), "float64", o), slave=1), 3),
    (lambda c, o: c.write_registers(1000, registers_of(float("inf"), "float64", o), slave=1), 3),
    (lambda c, o: c.write_registers(1010, registers_of(float("-inf"), "float32", o), slave=1), 3),
    (lambda c, o: c.write_registers(1040, registers_of(1.5, "float64", o), slave=1), 3),          # not an integer
    (lambda c, o: c.write_registers(1040, registers_of(40000.0, "float64", o), slave=1), 3),      # past int16
    (lambda c, o: c.write_register(1000, 7, slave=1), 1),        # function 6 never writes a point of 4 registers
    (lambda c, o: c.write_register(1030, 7, slave=1), 1),        # nor one of 2
    (lambda c, o: c.write_register(1500, 7, slave=1), 2),                                         # outside the map
    (lambda c, o: c.write_registers(1000, registers_of(1.0, "float64", o), slave=5), 0x0A),       # no such unit
    (lambda c, o: c.write_coil(100, True, slave=1), 2),
    (lambda c, o: c.write_coils(1, [True, True], slave=1), 2),
], ids=["part", "end", "past", "two-points", "two-coils", "two-coils-one-on", "nan", "infinite", "infinite32", "fraction", "too-large", "single-of-4",
        "single-of-2", "outside", "unit", "coil-outside", "coils-past"])
def test_a_bad_write_gets_its_exception_and_sends_nothing(served, write, code):
    gateway, order, transcript = served
    client = gateway.client()
    before = written(transcript)
    response = write(client, order)
    assert response.isError() and response.exception_code == code, response
    time.sleep(0.05)
    assert written(transcript) == before
    client.close()


def test_a_coil_written_with_a_value_other_than_on_or_off_is_0x03(served):
    gateway, _, transcript = served
    before = written(transcript)
    for value in (0x0001, 0xFFFF, 0x00FF):
        answer = raw_request(gateway.port, struct.pack(">BHH", 0x05, 0, value))
        assert answer == struct.pack(">HHHBBB", 7, 0, 3, 1, 0x85, 3), answer
    time.sleep(0.05)
    assert written(transcript) == before


@pytest.mark.parametrize("read, code", [
    (lambda c: c.read_input_registers(96, 8, slave=1), 2),      # a gap before the point
    (lambda c: c.read_input_registers(4, 2, slave=1), 2),
    (lambda c: c.read_holding_registers(1008, 1, slave=1), 2),
    (lambda c: c.read_discrete_inputs(0, 1, slave=1), 2),
    (lambda c: c.read_input_registers(0, 1, slave=0), 0x0A),
    (lambda c: c.read_input_registers(0, 1, slave=2), 0x0A),
], ids=["gap", "past-status", "holding-past", "discrete", "unit0", "unit2"])
def test_a_bad_read_gets_its_exception(served, read, code):
    gateway, _, _ = served
    client = gateway.client()
    response = read(client)
    assert response.isError() and response.exception_code == code, response
    client.close()


def raw_request(port, pdu, unit=1, transaction=7):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as connection:
        connection.sendall(struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + pdu)
        return connection.recv(300)


def test_a_function_the_map_does_not_take_is_0x01(served):
    gateway, _, _ = served
    # Read/write multiple registers (0x17), report server id (0x11).
    for function, body in [(0x17, struct.pack(">HHHHB", 100, 1, 1000, 1, 2) + b"\0\0"), (0x11, b"")]:
        answer = raw_request(gateway.port, bytes([function]) + body)
        assert answer == struct.pack(">HHHBBB", 7, 0, 3, 1, function | 0x80, 1)


def closed_without_answer(connection):
    try:
        return connection.recv(300) == b""
    except ConnectionResetError:
        return True


@pytest.mark.parametrize("function", [0x80, 0x84, 0x90, 0xFF])
def test_a_function_code_of_0x80_or_above_closes_the_connection(served, function):
    gateway, _, _ = served
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as connection:
        connection.sendall(struct.pack(">HHHBBHH", 7, 0, 6, 1, function, 100, 4))
        assert closed_without_answer(connection)
    gateway.wait_for_log(r"closed the connection from 127\.0\.0\.1: a function code of 0x80 or above")


@pytest.mark.parametrize("protocol", [1, 0x8000, 0xFFFF])
def test_a_frame_whose_protocol_id_is_not_0_closes_the_connection(served, protocol):
    gateway, _, _ = served
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as connection:
        # A read that would be answered, and a good one behind it in the same segment.
        connection.sendall(struct.pack(">HHHBBHH", 7, protocol, 6, 1, 0x04, 0, 5) +
                           struct.pack(">HHHBBHH", 8, 0, 6, 1, 0x04, 0, 5))
        assert closed_without_answer(connection)
    gateway.wait_for_log(r"closed the connection from 127\.0\.0\.1: not Modbus TCP")


def test_frames_behind_a_write_in_one_segment_are_served_once_its_outcome_came(served):
    gateway, order, transcript = served
    value = registers_of(1234.5, "float64", order)
    frames = [struct.pack(">HHHBBHHB", 1, 0, 15, 1, 0x10, 1000, 4, 8) + struct.pack(">4H", *value),
              struct.pack(">HHHBBHH", 2, 0, 6, 1, 0x03, 1000, 4),      # reads back what the write wrote
              struct.pack(">HHHBBHH", 3, 0, 6, 1, 0x06, 1020, 3),      # a second write
              struct.pack(">HHHBBHH", 4, 0, 6, 1, 0x03, 1020, 1)]
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as connection:
        connection.sendall(b"".join(frames))
        answers = b""
        while len(answers) < 12 + 17 + 12 + 11:
            more = connection.recv(300)
            assert more, f"closed after {answers.hex()}"
            answers += more
    assert answers == (struct.pack(">HHHBBHH", 1, 0, 6, 1, 0x10, 1000, 4) +
                       struct.pack(">HHHBBB4H", 2, 0, 11, 1, 0x03, 8, *value) +
                       struct.pack(">HHHBBHH", 3, 0, 6, 1, 0x06, 1020, 3) +
                       struct.pack(">HHHBBBH", 4, 0, 5, 1, 0x03, 2, 3)), answers.hex()
    wait_until(lambda: packets(transcript, 0x14)[-1:] == [[0x14, 0x01, *struct.pack("<i", 3)]],
               "the board never took the second write")


def test_a_client_outside_write_from_may_read_but_not_write(tmp_path):
    board = Served(tmp_path / "region", options=["--transcript", str(tmp_path / "transcript")])
    text = gateway_file([board_table(0, POINTS)], modbus={"write_from": ["10.0.0.0/8", "::1/128"]})
    gateway = Gateway(tmp_path, text, board.path)
    client = gateway.client()
    wait_fresh(client, 100, 4)
    for response in (client.write_registers(1000, registers_of(5.0), slave=1), client.write_coil(0, True, slave=1)):
        assert response.isError() and response.exception_code == 1, response
    gateway.wait_for_log(r"refused a write from 127\.0\.0\.1 to unit 1: a client not in write_from "
                         r"\(answered exception 0x01\)$")
    client.close()
    gateway.stop()
    board.stop()
    assert packets(tmp_path / "transcript", 0x15) == [] and packets(tmp_path / "transcript", 0x13) == []


def test_the_printed_map_is_the_map_served(tmp_path):
    board = Served(tmp_path / "region")
    example = (SOURCE_DIR / "gateway/gateway.toml").read_text()
    text = example.replace('listen = "127.0.0.1:1502"', 'listen = "127.0.0.1:0"')
    assert text != example
    gateway = Gateway(tmp_path, text, board.path)
    rows = run_vmrgw("--print-map", "--csv", "--config", str(gateway.config)).stdout.splitlines()[1:]
    client = gateway.client()
    assert rows
    for row in rows:
        unit, table, first, count, *_ = row.split(",")
        unit, first, count = int(unit), int(first), int(count)
        read = {"input": client.read_input_registers, "holding": client.read_holding_registers,
                "coil": client.read_coils}[table]
        wait_until(lambda: not read(first, count, slave=unit).isError(), f"{row} is not served")
        # The registers just outside the row belong to another row or to none.
        neighbours = [a for a in (first - 1, first + count) if 0 <= a <= 65535]
        for address in neighbours:
            owner = [r for r in rows if r.split(",")[1] == table and
                     int(r.split(",")[2]) <= address < int(r.split(",")[2]) + int(r.split(",")[3])]
            if not owner:
                response = read(address, 1, slave=unit)
                assert response.isError() and response.exception_code == 2, (row, address)
    client.close()
    gateway.stop()
    board.stop()


# Loopback is 127.0.0.0/8 on Linux: a client may connect from any of its addresses.
WRITERS = [("127.0.0.1", False), ("127.0.0.2", True), ("127.0.0.3", True), ("127.0.0.4", False),
           ("127.1.200.9", True), ("127.2.0.1", False)]


def test_write_from_takes_the_clients_whose_address_lies_in_a_prefix(tmp_path):
    board = Served(tmp_path / "region", options=["--transcript", str(tmp_path / "transcript")])
    text = gateway_file([board_table(0, POINTS)], modbus={"write_from": ["127.0.0.2/31", "127.1.0.0/16"]})
    gateway = Gateway(tmp_path, text, board.path)
    for source, may_write in WRITERS:
        client = ModbusTcpClient("127.0.0.1", port=gateway.port, timeout=10, retries=0, source_address=(source, 0))
        assert client.connect(), source
        wait_fresh(client, 100, 4)  # everyone may read
        before = len(packets(tmp_path / "transcript", 0x15))
        response = client.write_registers(1000, registers_of(1.0), slave=1)
        if may_write:
            assert not response.isError(), (source, response)
            wait_until(lambda: len(packets(tmp_path / "transcript", 0x15)) == before + 1, f"{source}'s move")
        else:
            assert response.isError() and response.exception_code == 1, (source, response)
            gateway.wait_for_log(rf"refused a write from {re.escape(source)} to unit 1: a client not in write_from")
        client.close()
    gateway.stop()
    board.stop()
    assert len(packets(tmp_path / "transcript", 0x15)) == sum(may_write for _, may_write in WRITERS)
