"""vmrgw's values on MQTT beside Modbus: each read point's payload holds the number a
Modbus client reads, written as the point's type has it; --print-map names the topics."""

import csv
import re
import struct

import pytest

from conftest import Gateway, Served, board_table, gateway_file, registers_of, run_vmrgw, track, value_of
from mqtt_support import Broker, Watcher, mqtt_table

PREFIX = "test/gw"
POSITION = {"name": "axis1/position", "read": "get_real_52", "axis": 1, "every_ms": 20, "register": 100}
COUNTER = {"name": "counter", "read": "get_long_53", "axis": 2, "every_ms": 20, "register": 110}
MOVE = {"name": "axis1/move", "write": "ax_real_15", "axis": 1, "register": 1000}
REGISTERS = {"int16": 1, "int32": 2, "float32": 2, "float64": 4}


@pytest.fixture
def broker(tmp_path):
    broker = Broker(tmp_path, track=track)
    yield broker
    broker.stop()


def start(tmp_path, board, broker, points, **mqtt):
    text = gateway_file([mqtt_table(broker.port, prefix=PREFIX, **mqtt), board_table(0, points)])
    gateway = Gateway(tmp_path, text, board.path)
    gateway.wait_for_log(r"mqtt: connected to 127\.0\.0\.1:")
    return gateway


def number_text(message):
    """The value's number as the payload writes it."""
    found = re.match(rb'\{"value":([^,]*),"time":', message.payload)
    return found.group(1).decode() if found else None


def single(value):
    return struct.unpack(">f", struct.pack(">f", value))[0]


def written_as(layout, value):
    """A value written as its type has it: an integer's digits, a double's shortest text,
    a single's shortest text that reads back as that single."""
    if layout in ("int16", "int32"):
        return str(int(value))
    if layout == "float64":
        return repr(value)
    return next(text for text in (f"{value:.{digits}g}" for digits in range(1, 10)) if single(float(text)) == value)


VALUES = [
    # (point, its type, the move that brings the axis there or None, the payload's number)
    ({**POSITION, "type": "int16"}, "int16", -2500.75, "-2501"),
    ({**POSITION, "type": "int32"}, "int32", -2500.75, "-2501"),
    (COUNTER, "int32", None, "2"),  # get_long_53 answers its axis
    ({**POSITION, "type": "float32"}, "float32", 1.23456789, "1.2345679"),
    (POSITION, "float64", 1.23456789, "1.23456789"),
    (POSITION, "float64", 100000, "100000.0"),  # plain digits, not 1e+05
]


@pytest.mark.parametrize("point, layout, move, text", VALUES, ids=["int16", "int32", "counter", "float32", "float64", "float64-whole"])
def test_a_read_point_says_on_mqtt_the_value_a_modbus_client_reads(tmp_path, broker, point, layout, move, text):
    board = Served(tmp_path / "region")
    gateway = start(tmp_path, board, broker, [point, MOVE], heartbeat_s=1)
    topic = f"{PREFIX}/board/0/{point['name']}"
    watcher = Watcher(broker.port, topic)
    client = gateway.client()
    if move is not None:
        assert not client.write_registers(1000, registers_of(move), slave=1).isError()
    # The change, then the heartbeat's republish: both as the type has it.
    watcher.wait_for(lambda m: len([n for n in watcher.on(topic) if number_text(n) == text]) >= 2,
                     f"{topic} never said {text} twice")
    read = client.read_input_registers(point["register"], count=REGISTERS[layout], slave=1)
    assert not read.isError(), read
    assert written_as(layout, value_of(read.registers, layout)) == text
    client.close()
    watcher.close()
    gateway.stop()
    board.stop()


@pytest.mark.parametrize("prefix", [PREFIX, 'plant "2", hall/gw'], ids=["plain", "quoted-in-csv"])
def test_print_map_names_each_point_s_topic_last_and_the_value_comes_there(tmp_path, broker, prefix):
    board = Served(tmp_path / "region")
    text = gateway_file([mqtt_table(broker.port, prefix=prefix.replace('"', '\\"'), commands=True),
                         board_table(0, [POSITION, MOVE])])
    path = tmp_path / "map.toml"
    path.write_text(text)
    path.chmod(0o644)
    printed = run_vmrgw("--print-map", "--csv", "--config", str(path))
    assert printed.returncode == 0, printed.stderr
    rows = list(csv.reader(printed.stdout.splitlines()))
    assert rows[0] == ["unit", "table", "first", "registers", "type", "board", "point", "entry_point", "access",
                       "topic"]
    topics = {row[6]: row[9] for row in rows[1:]}
    assert topics == {"(map version)": "-", "(board state)": f"{prefix}/board/0/state", "(heartbeat s)": "-",
                      "(oldest value age ms)": "-", "(points)": "-",
                      "axis1/position": f"{prefix}/board/0/axis1/position", "axis1/move": f"{prefix}/board/0/axis1/move/set"}
    table = run_vmrgw("--print-map", "--config", str(path)).stdout.splitlines()
    assert table[0].split()[-1] == "topic" and table[1].endswith("  -")
    assert all(line.endswith(topics[name]) for line in table[1:] for name in [line.split()[6]] if name in topics)
    # The topics printed are where the gateway publishes.
    gateway = Gateway(tmp_path, text, board.path)
    watcher = Watcher(broker.port, topics["axis1/position"], topics["(board state)"])
    for topic in (topics["axis1/position"], topics["(board state)"]):
        watcher.wait_for(lambda m, topic=topic: m.topic == topic, f"nothing on {topic}")
    watcher.close()
    gateway.stop()
    board.stop()
