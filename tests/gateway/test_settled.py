"""The settled point: OFF while an axis moves, ON once its commanded and measured
positions agree and have rested for settle_ms, on Modbus (a discrete input) and on MQTT
(true/false); OFF, not an exception, while those positions are not fresh; and a move the
board refuses, which the write still answers ok."""

import datetime
import json

import pytest

from conftest import Gateway, Served, board_table, gateway_file, registers_of, track, value_of, wait_until
from mqtt_support import Broker, Watcher, mqtt_table

PREFIX = "test/settled"
TOPIC = f"{PREFIX}/board/0/axis1/settled"
POSITION = {"name": "axis1/position", "read": "get_real_52", "axis": 1, "every_ms": 20, "register": 100}
MEASURED = {"name": "axis1/measured", "read": "get_real_59", "axis": 1, "every_ms": 20, "register": 110}
MOVE = {"name": "axis1/move", "write": "ax_real_15", "axis": 1, "register": 1000}
SETTLED = """\
  [[board.point]]
  name = "axis1/settled"
  settled = { commanded = "axis1/position", measured = "axis1/measured", tolerance = 0.5, settle_ms = 200 }
  register = 10
"""
TRAVEL = 2147483647.0  # vmrsim --help: a move that would end beyond it is refused


@pytest.fixture
def served(tmp_path):
    broker = Broker(tmp_path, track=track)
    transcript = tmp_path / "transcript"
    board = Served(tmp_path / "region", options=["--transcript", str(transcript)])
    text = gateway_file([mqtt_table(broker.port, prefix=PREFIX),
                         board_table(0, [POSITION, MEASURED, MOVE]) + SETTLED])
    gateway = Gateway(tmp_path, text, board.path)
    watcher = Watcher(broker.port, f"{PREFIX}/#")
    client = gateway.client()
    yield gateway, board, watcher, client, transcript
    client.close()
    watcher.close()
    gateway.stop()
    board.stop()
    broker.stop()


def settled(client):
    response = client.read_discrete_inputs(10, 1, slave=1)
    assert not response.isError(), response
    return response.bits[0]


def position(client, register=100):
    response = client.read_input_registers(register, 4, slave=1)
    return None if response.isError() else value_of(response.registers)


def time_of(message):
    return datetime.datetime.strptime(message.json()["time"], "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()


def test_off_while_the_axis_moves_and_on_once_both_positions_have_rested(served):
    _, _, watcher, client, _ = served
    wait_until(lambda: settled(client), "a standing axis was never settled")
    watcher.wait_for(lambda m: m.topic == TOPIC and m.json()["value"] is True, "never true on MQTT")
    start = position(client)
    assert not client.write_registers(1000, registers_of(100000.0), slave=1).isError()
    wait_until(lambda: not settled(client), "still settled while the axis moved")
    off = watcher.wait_for(lambda m: m.topic == TOPIC and m.json()["value"] is False, "never false on MQTT")
    wait_until(lambda: settled(client), "never settled again after the move")
    on = watcher.wait_for(lambda m: m.topic == TOPIC and m.json()["value"] is True and m.arrived > off.arrived,
                          "never true again on MQTT")
    assert position(client) == position(client, 110) == start + 100000.0
    # The gateway's own times: ON came settle_ms after the last change of either position.
    last_change = max(time_of(m) for m in watcher.messages
                      if m.topic in (f"{PREFIX}/board/0/axis1/position", f"{PREFIX}/board/0/axis1/measured")
                      and m.arrived <= on.arrived)
    assert time_of(on) - last_change >= 0.199, (time_of(on), last_change)


def test_a_move_beyond_the_travel_is_answered_ok_and_the_axis_stays_settled_where_it_was(served):
    _, _, _, client, transcript = served
    wait_until(lambda: settled(client), "a standing axis was never settled")
    start = position(client)
    assert not client.write_registers(1000, registers_of(2 * TRAVEL), slave=1).isError()
    wait_until(lambda: "refused" in transcript.read_text(), "vmrsim did not refuse the move")
    # The board moved nothing: the commanded position is still where it was, not at the
    # target, and settled says the axis stands there.
    assert settled(client)
    assert position(client) == position(client, 110) == start


def test_off_and_not_an_exception_while_the_positions_are_not_fresh(served):
    _, board, watcher, client, _ = served
    wait_until(lambda: settled(client), "a standing axis was never settled")
    board.stop()
    wait_until(lambda: position(client) is None, "the position was served with its board gone")
    assert not settled(client)
    watcher.wait_for(lambda m: m.topic == TOPIC and m.json()["value"] is False, "never false on MQTT")
