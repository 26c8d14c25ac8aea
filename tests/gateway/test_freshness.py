"""What the gateway serves as fresh, and how often it tells of a board's state: a value
polled before a held wait is not served while the wait lasts, a board that has gone takes
every value with it, a value too old is stale while the board still answers, the MQTT
heartbeat tells only fresh values, and a flapping state is one line and one publish a
second."""

import json
import re
import time

import pytest

from conftest import Gateway, Served, board_table, gateway_file, registers_of, track, value_of, wait_until
from mqtt_support import Broker, Watcher, mqtt_table

PREFIX = "test/fresh"
MOVE = {"name": "axis1/move", "write": "ax_real_15", "axis": 1, "register": 1000}
HOLD = {"name": "axis1/wait", "write": "ax_real_69", "axis": 1, "register": 1010}


def position(every_ms, register=100):
    return {"name": f"axis1/position{every_ms}", "read": "get_real_52", "axis": 1, "every_ms": every_ms,
            "register": register}


def state(client, unit=1):
    return client.read_input_registers(1, 1, slave=unit).registers[0]


def read_value(client, register):
    """The float64 at `register`, or None for exception 0x0B."""
    response = client.read_input_registers(register, 4, slave=1)
    if response.isError():
        assert response.exception_code == 0x0B, response
        return None
    return value_of(response.registers)


@pytest.fixture
def broker(tmp_path):
    broker = Broker(tmp_path, track=track)
    yield broker
    broker.stop()


def test_a_value_polled_before_a_held_wait_is_not_served_while_the_wait_lasts(tmp_path):
    # The wait limit outlasts the hold, so every poll succeeds and the state stays ok:
    # only the hold itself can tell that the value from before it is out of date.
    board = Served(tmp_path / "region")
    gateway = Gateway(tmp_path, gateway_file([board_table(0, [position(20), MOVE, HOLD])], wait_limit_ms=3000),
                      board.path)
    client = gateway.client()
    start = wait_until(lambda: (lambda v: v is not None and (v,))(read_value(client, 100)),
                       "the position was never fresh")[0]
    target = start + 10000.0
    # One request each, back to back: the move is taken at once, the wait keeps the mailbox.
    assert not client.write_registers(1000, registers_of(10000.0), slave=1).isError()
    assert not client.write_registers(1010, registers_of(0.5), slave=1).isError()
    served = []
    deadline = time.monotonic() + 30
    while not served or served[-1] != target:
        assert time.monotonic() < deadline, f"the position never reached {target}: {served[-5:]}"
        value = read_value(client, 100)
        if value is not None:
            served.append(value)
        assert state(client) == 0
    # No poll gets through while the board holds its mailbox, and once it frees it the
    # axis has stopped: the only value to serve after the wait was taken is the target.
    assert set(served) == {target}, f"served while the axis moved: {sorted(set(served) - {target})}"
    client.close()
    gateway.stop()
    board.stop()


@pytest.mark.parametrize("every_ms", [100, 60000])
def test_a_board_that_has_gone_takes_every_value_with_it(tmp_path, every_ms):
    # Two points: whichever one's poll fails first, the other is never polled again while
    # the board is gone, and a 60 s point's value would otherwise be young for minutes.
    other = 60000 if every_ms == 100 else 100
    board = Served(tmp_path / "region")
    points = [position(every_ms, 100), position(other, 110)]
    gateway = Gateway(tmp_path, gateway_file([board_table(0, points)], wait_limit_ms=500), board.path)
    client = gateway.client()
    wait_until(lambda: read_value(client, 100) is not None, "never fresh")
    board.stop()
    stopped = time.monotonic()
    wait_until(lambda: read_value(client, 100) is None, f"a {every_ms} ms point was served with its board gone",
               timeout=30)
    assert time.monotonic() - stopped <= 1.5, f"0x0B came {time.monotonic() - stopped:.2f} s after the board went"
    wait_until(lambda: state(client) == 2, "the state never said no_board")
    assert read_value(client, 100) is None
    # Back again: polled at once, whatever its period.
    board = Served(tmp_path / "region")
    wait_until(lambda: read_value(client, 100) is not None, "not served again once the board was back")
    client.close()
    gateway.stop()
    board.stop()


def test_a_value_older_than_its_bound_is_stale_while_the_board_still_answers(tmp_path, broker):
    # A text command through a character mailbox that takes a character every 60 ms keeps
    # the owner from polling for seconds; every call succeeds, so the state stays ok, and
    # only the value's age (3 x 100 ms + the wait limit) makes it stale.
    board = Served(tmp_path / "region", options=["--fault", "slow-intake=60"])
    boards = [board_table(0, [position(100)]).replace("number = 0\n", "number = 0\ntext = true\n")]
    text = gateway_file([mqtt_table(broker.port, prefix=PREFIX, commands=True), *boards], wait_limit_ms=500)
    gateway = Gateway(tmp_path, text, board.path)
    gateway.wait_for_log(r"mqtt: connected to 127\.0\.0\.1:")
    client = gateway.client()
    wait_until(lambda: read_value(client, 100) is not None, "never fresh")
    watcher = Watcher(broker.port, f"{PREFIX}/board/0/text/result")
    watcher.publish(f"{PREFIX}/board/0/text", json.dumps({"line": "version" + " " * 50, "id": "slow"}))
    wait_until(lambda: read_value(client, 100) is None and state(client) == 0,
               "a value far older than its bound was served", timeout=20)
    assert not watcher.on(f"{PREFIX}/board/0/text/result"), "the command ended before the value went stale"
    outcome = watcher.wait_for(lambda m: True, "no result for the slow command").json()
    assert outcome["status"] == "ok", outcome
    wait_until(lambda: read_value(client, 100) is not None, "never fresh again after the command")
    watcher.close()
    client.close()
    gateway.stop()
    board.stop()


def test_the_heartbeat_tells_only_fresh_values(tmp_path, broker):
    board = Served(tmp_path / "region")
    text = gateway_file([mqtt_table(broker.port, prefix=PREFIX, heartbeat_s=1),
                         board_table(0, [position(60000), position(100, 110)])], wait_limit_ms=500)
    gateway = Gateway(tmp_path, text, board.path)
    topic = f"{PREFIX}/board/0/axis1/position60000"
    watcher = Watcher(broker.port, topic, f"{PREFIX}/board/0/state")
    # Polled once a minute, told again every second; the other point's polls find the
    # board gone.
    first = watcher.wait_for(lambda m: m.topic == topic, "the value was never published")
    watcher.wait_for(lambda m: m.topic == topic and m.arrived > first.arrived, "no heartbeat")
    board.stop()
    gone = watcher.wait_for(lambda m: m.topic.endswith("/state") and m.json()["status"] == "no_board",
                            "the state never said no_board")
    time.sleep(3)  # three heartbeats
    told = [m.arrived for m in watcher.on(topic) if m.arrived > gone.arrived]
    assert not told, f"a value no longer fresh was told {len(told)} times after the board had gone"
    watcher.close()
    gateway.stop()


def test_a_flapping_state_is_one_log_line_and_one_publish_a_second(tmp_path, broker):
    # no-reply: the polls get no reply (short_reply), the writes need none (ok).
    board = Served(tmp_path / "region", options=["--fault", "no-reply"])
    text = gateway_file([mqtt_table(broker.port, prefix=PREFIX), board_table(0, [position(20), MOVE])])
    gateway = Gateway(tmp_path, text, board.path)
    gateway.wait_for_log(r"mqtt: connected to 127\.0\.0\.1:")
    watcher = Watcher(broker.port, f"{PREFIX}/board/0/state")
    client = gateway.client()
    first_line = len(gateway.log())
    started = time.monotonic()
    written = 0
    while time.monotonic() - started < 4:
        assert not client.write_registers(1000, registers_of(1.0), slave=1).isError()
        written += 1
        time.sleep(1 / 49)
    took = time.monotonic() - started
    allowed = int(took) + 3

    # The polls alone from here: the state settles at short_reply, told within a second.
    def state_lines():
        return [line for line in gateway.log()[first_line:] if line.startswith("vmrgw: board 0:")]
    wait_until(lambda: state_lines()[-1].startswith("vmrgw: board 0: short_reply"), "never settled at short_reply")
    lines = state_lines()
    assert len(lines) <= allowed, f"{len(lines)} state lines for {written} writes in {took:.1f} s"
    assert any(re.search(r"; \d+ changes in the last second\)$", line) for line in lines), lines
    topic = f"{PREFIX}/board/0/state"
    wait_until(lambda: watcher.on(topic) and watcher.on(topic)[-1].json()["status"] == "short_reply",
               "the published state never settled at short_reply")
    published = watcher.on(topic)  # the retained one at subscribe, then each publish
    assert len(published) <= allowed + 1, f"{len(published)} state publishes in {took:.1f} s"
    assert any(m.json().get("changes", 1) > 1 for m in published), [m.payload for m in published]
    watcher.close()
    client.close()
    gateway.stop()
    board.stop()
