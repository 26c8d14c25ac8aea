"""The web console's server through the real vmrgw: who may do what (Basic credentials
from a users file made with --hash-password, roles, the page's own Origin, commands =
false), the limits (headers, bodies, slow and many clients, guessed passwords), paths
that reach the disk, the event stream, TLS, and the [web] table's errors."""

import json
import re
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import (Served, WebGateway, board_table, gateway_file, packets, run_vmrgw, wait_until, web_table,
                      write_users)
from web_support import Events, basic, call, connect

POSITION = {"name": "axis1/position", "read": "get_real_52", "axis": 1, "every_ms": 20, "register": 100}
MOVE = {"name": "axis1/move", "write": "ax_real_15", "axis": 1, "register": 1000}
BOARDS = [board_table(0, [POSITION, MOVE])]


@pytest.fixture
def board(tmp_path):
    served = Served(tmp_path / "region", options=("--transcript", str(tmp_path / "transcript")))
    yield served
    served.stop()


@pytest.fixture
def console(tmp_path, board):
    gateway = WebGateway(tmp_path, BOARDS, board.path, commands=True)
    yield gateway
    gateway.stop()


def test_a_session_says_who_the_user_is_and_what_they_may_do(console):
    assert call(console, "GET", "/api/session", user="olga").json() == {
        "user": "olga", "role": "operator", "commands": True}
    assert call(console, "GET", "/api/session", user="vera").json() == {
        "user": "vera", "role": "viewer", "commands": True}


def test_pages_are_served_with_their_headers_and_nothing_else_reaches_the_disk(console):
    for path, kind in [("/", "text/html"), ("/chart", "text/html"), ("/boards/0", "text/html"),
                       ("/static/console.js", "text/javascript"), ("/static/console.css", "text/css")]:
        answer = call(console, "GET", path, user="vera")
        assert (path, answer.status, answer.headers["Content-Type"].split(";")[0]) == (path, 200, kind)
        assert answer.headers["Content-Security-Policy"].startswith("default-src 'self'")
        assert answer.headers["X-Content-Type-Options"] == "nosniff"
        assert answer.headers["Referrer-Policy"] == "no-referrer"
    for path in ["/boards/7", "/boards/00", "/static/Console.js", "/static/console.html", "/static/.js",
                 "/overview.html", "/static/", "/index.html"]:
        answer = call(console, "GET", path, user="vera")
        assert (path, answer.status, answer.json()["status"]) == (path, 404, "not_found")


@pytest.mark.parametrize("path", ["/static/../overview.html", "/static/%2e%2e/overview.html",
                                  "/static/%2E%2e%2fgateway.toml", "/api/boards/0/%2e%2e/0/text",
                                  "/api/boards%2f0", "/static/a%00.js", "/static/%zz.js", "/./chart"])
def test_a_path_that_climbs_or_hides_a_slash_is_refused(console, path):
    answer = call(console, "GET", path, user="olga")
    assert (answer.status, answer.json()["status"]) == (400, "bad_request")


def test_the_event_stream_starts_with_a_snapshot(console):
    events = Events(console, user="vera")
    assert events.status == 200
    assert (events.headers["Content-Type"], events.headers["Cache-Control"],
            events.headers["X-Accel-Buffering"]) == ("text/event-stream", "no-store", "no")
    name, data = events.next()
    assert name == "snapshot" and "boards" in data
    events.close()


def test_other_api_paths_go_to_the_api(console):
    answer = call(console, "GET", "/api/no/such/thing", user="vera")
    assert answer.status == 404 and answer.headers["Content-Type"] == "application/json"
