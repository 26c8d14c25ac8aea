"""The console's event streams over time: after its snapshot a stream goes on carrying
each value that a poll changes, and a client that goes away frees its place at once."""

import socket

import pytest

from conftest import Served, WebGateway, board_table
from web_support import Events, basic, call

POSITION = {"name": "axis1/position", "read": "get_real_52", "axis": 1, "every_ms": 20, "register": 100}
MOVE = {"name": "axis1/move", "write": "ax_real_15", "axis": 1, "register": 1000}


@pytest.fixture
def console(tmp_path):
    served = Served(tmp_path / "region")
    gateway = WebGateway(tmp_path, [board_table(0, [POSITION, MOVE])], served.path, commands=True)
    yield gateway
    gateway.stop()
    served.stop()


def test_a_stream_carries_the_values_of_a_move_after_its_snapshot(console):
    events = Events(console, user="vera")
    name, snapshot = events.next()
    assert name == "snapshot"
    start = snapshot["boards"][0]["points"][0]["value"]
    answer = call(console, "POST", "/api/boards/0/points/axis1/move", body={"value": 5000.0}, user="olga")
    assert answer.json() == {"status": "ok"}
    # The axis moves for about 0.2 s: its position comes in value events until it is there.
    seen = []
    while not seen or abs(seen[-1] - (start + 5000.0)) > 1e-6:
        name, data = events.next()
        if name == "value" and (data["board"], data["point"]) == (0, "axis1/position"):
            assert isinstance(data["time"], str)
            seen.append(data["value"])
    assert len(seen) > 1 and all(a < b for a, b in zip(seen, seen[1:]))
    events.close()


def test_a_stream_whose_client_goes_is_closed(console):
    # Each stream's client leaves at once; their places are free again, or the console
    # would refuse new connections once it had served its most.
    for _ in range(600):
        with socket.create_connection(("127.0.0.1", console.web_port), timeout=30) as stream:
            stream.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{console.web_port}\r\n"
                           f"Authorization: {basic('vera')}\r\n\r\n".encode())
            assert stream.recv(12) == b"HTTP/1.1 200"
    events = Events(console, user="vera")
    assert events.status == 200 and events.next()[0] == "snapshot"
    events.close()
