"""The web console's API through the real vmrgw against vmrsim serve, with Python's own
HTTP client: the boards and their values, the live events, the history, writes and text
lines carried out on the board (its transcript shows them), the refusals that send
nothing, the plot preview (the same bytes as vmrsim plot) and the download."""

import struct
import subprocess
import threading
import urllib.parse

import pytest

from conftest import SOURCE_DIR, VMRSIM, Served, WebGateway, board_table, packets, wait_until
from web_support import Events, call

POSITION = {"name": "axis1/position", "read": "get_real_52", "axis": 1, "every_ms": 20, "register": 100}
POSITION32 = {"name": "axis1/position32", "read": "get_real_52", "axis": 1, "every_ms": 20, "register": 110,
              "type": "float32"}
LONG16 = {"name": "long16", "read": "get_long_58", "axis": 7, "every_ms": 20, "register": 130, "type": "int16"}
MOVE = {"name": "axis1/move", "write": "ax_real_15", "axis": 1, "register": 1000}
GAIN = {"name": "gain", "write": "ax_int_14", "axis": 1, "register": 1020}
ZERO = {"name": "axis1/zero", "write": "ax_none_13", "axis": 1, "register": 0}
# Board 0 has the text console; board 1 has not.
BOARDS = [board_table(0, [POSITION, POSITION32, LONG16, MOVE, GAIN, ZERO]).replace("number = 0\n",
                                                                                     "number = 0\ntext = true\n"),
          board_table(1, [POSITION])]
HPGL = sorted((SOURCE_DIR / "examples").glob("*.hpgl"))
WRITE_OPCODES = (0x13, 0x14, 0x15)


@pytest.fixture(scope="module")
def console(tmp_path_factory):
    directory = tmp_path_factory.mktemp("web-api")
    transcript = directory / "transcript"
    board = Served(directory / "region", boards=(0, 1), options=("--transcript", str(transcript)))
    gateway = WebGateway(directory, BOARDS, board.path, commands=True, history_s=60)
    yield gateway, transcript
    gateway.stop()
    board.stop()


def post(gateway, path, body):
    return call(gateway, "POST", path, body=body, user="olga")


def get(gateway, path):
    return call(gateway, "GET", path, user="vera")


def written(transcript):
    return sum(len(packets(transcript, opcode)) for opcode in WRITE_OPCODES)


def chars_taken(transcript):
    """The characters the board took through its character mailbox, as its transcript tells."""
    return bytes(int(line.split()[3], 16) for line in transcript.read_text().splitlines()
                 if line.split()[2:3] == ["char"])


def point_of(boards, board, name):
    found = [b for b in boards["boards"] if b["number"] == board][0]
    return [p for p in found["points"] if p["name"] == name][0]


def test_the_boards_with_their_points_values_and_states(console):
    gateway, _ = console
    boards = wait_until(lambda: (lambda b: b if point_of(b, 0, "long16")["fresh"] else None)(
        get(gateway, "/api/boards").json()), "no fresh value")
    assert [(b["number"], b["unit"], b["state"], b["text"]) for b in boards["boards"]] == [
        (0, 1, "ok", True), (1, 2, "ok", False)]
    points = {p["name"]: p for p in boards["boards"][0]["points"]}
    assert [(name, p["access"], p["type"]) for name, p in points.items()] == [
        ("axis1/position", "read", "float64"), ("axis1/position32", "read", "float32"), ("long16", "read", "int16"),
        ("axis1/move", "write", "float64"), ("gain", "write", "int16"), ("axis1/zero", "write", "coil")]
    # The board answers get_long_58 with its axis: an int16 as a JSON integer.
    assert points["long16"]["value"] == 7 and isinstance(points["long16"]["value"], int)
    assert points["axis1/position"]["fresh"] is True and points["axis1/position"]["time"].endswith("Z")
    assert points["axis1/move"]["value"] is None  # nothing written yet


def test_events_begin_with_a_snapshot_then_tell_each_change_a_write_makes(console):
    gateway, transcript = console
    events = Events(gateway, user="vera")
    name, snapshot = events.next()
    assert name == "snapshot"
    start = point_of(snapshot, 0, "axis1/position")["value"]
    before = len(packets(transcript, 0x15))
    assert post(gateway, "/api/boards/0/points/axis1/move", {"value": 1250.0}).json() == {"status": "ok"}
    wait_until(lambda: len(packets(transcript, 0x15)) > before, "the board never took the move")
    assert packets(transcript, 0x15)[-1] == [0x15, 0x21, *struct.pack("<d", 1250.0)]
    seen = []
    while not seen or seen[-1] != start + 1250.0:
        name, data = events.next()
        assert name in ("value", "state"), name
        if name == "value" and (data["board"], data["point"]) == (0, "axis1/position"):
            assert data["time"].endswith("Z")
            seen.append(data["value"])
    assert len(set(seen)) == len(seen), "a value told twice in a row"
    events.close()
    assert point_of(get(gateway, "/api/boards").json(), 0, "axis1/move")["value"] == 1250.0


def test_the_history_grows_oldest_first(console):
    gateway, _ = console
    query = "/api/history?" + urllib.parse.urlencode({"board": 0, "point": "axis1/position", "seconds": 60})
    first = get(gateway, query).json()["samples"]
    later = wait_until(lambda: (lambda s: s if len(s) > len(first) + 5 else None)(get(gateway, query).json()["samples"]),
                       "the history does not grow")
    times = [ms for ms, _ in later]
    assert times == sorted(times) and all(isinstance(value, float) for _, value in later)
    # A slash written %2F is the same name.
    assert get(gateway, query.replace("axis1%2Fposition", "axis1%2fposition")).status == 200


@pytest.mark.parametrize("query,status", [
    ("board=0&point=axis1/position", 400),                       # no seconds
    ("board=0&point=axis1/position&seconds=0", 400),
    ("board=0&point=axis1/position&seconds=61", 400),            # beyond history_s
    ("board=0&point=axis1/position&seconds=1e3", 400),
    ("board=0&point=axis1/position&seconds=5&seconds=6", 400),
    ("board=0&point=axis1%2position&seconds=5", 400),            # a bad escape
    ("board=0&point=axis1/position&seconds=5&colour=red", 400),
    ("board=0&point=axis1/move&seconds=5", 400),                 # a write point has none
    ("board=7&point=axis1/position&seconds=5", 404),
    ("board=0&point=axis9/position&seconds=5", 404),
])
def test_a_history_query_that_is_wrong_is_refused(console, query, status):
    gateway, _ = console
    answer = get(gateway, "/api/history?" + query)
    assert (answer.status, answer.json()["status"]) == (status, {400: "bad_request", 404: "not_found"}[status])


@pytest.mark.parametrize("path,body,status,outcome", [
    ("/api/boards/0/points/axis1/move", b"{\"value\": 1", 400, "bad_request"),            # not JSON
    ("/api/boards/0/points/axis1/move", {"value": "12"}, 400, "bad_request"),
    ("/api/boards/0/points/axis1/move", {"value": 12, "id": "x"}, 400, "bad_request"),
    ("/api/boards/0/points/axis1/move", [12], 400, "bad_request"),
    ("/api/boards/0/points/axis1/move", b"12", 400, "bad_request"),
    ("/api/boards/0/points/gain", {"value": 40000}, 200, "refused"),                       # not an int16
    ("/api/boards/0/points/gain", {"value": 1.5}, 200, "refused"),
    ("/api/boards/0/points/axis1/zero", {"value": 2}, 200, "refused"),
    ("/api/boards/0/points/axis1/zero", {"value": 0}, 200, "ok"),                          # OFF calls nothing
    ("/api/boards/0/points/axis1/position", {"value": 1}, 404, "not_found"),               # a read point
    ("/api/boards/0/points/axis1/nothing", {"value": 1}, 404, "not_found"),
    ("/api/boards/2/points/axis1/move", {"value": 1}, 404, "not_found"),
    ("/api/boards/1/text", {"line": "version"}, 404, "not_found"),                         # text = false
    ("/api/boards/1/download", b"IN;", 404, "not_found"),
    ("/api/boards/0/text", {"line": "download"}, 400, "bad_request"),                      # loader's work
    ("/api/boards/0/text", {"line": "version\r"}, 400, "bad_request"),
    ("/api/boards/0/text", {"line": ""}, 400, "bad_request"),
    ("/api/boards/0/text", b"version", 400, "bad_request"),
    ("/api/boards/0/download", b"IN;\x1b%0BSP1;", 422, "refused"),                          # invalid escape
    ("/api/boards/0/download", b"IN;\x1b.I81", 422, "refused"),                             # unended escape
    ("/api/nothing", {}, 404, "not_found"),
])
def test_a_request_the_api_refuses_sends_nothing(console, path, body, status, outcome):
    gateway, transcript = console
    before, chars_before = written(transcript), len(chars_taken(transcript))
    answer = post(gateway, path, body)
    assert (answer.status, answer.json()["status"]) == (status, outcome), answer.body
    if outcome != "ok":
        assert answer.json()["message"]
    # What the board took would be in its transcript before a text line sent after it.
    assert post(gateway, "/api/boards/0/text", {"line": "version"}).json()["status"] == "ok"
    wait_until(lambda: chars_taken(transcript).endswith(b"version\r"), "the board never took the line")
    assert written(transcript) == before
    assert chars_taken(transcript)[chars_before:] == b"version\r"


def test_a_text_line_gets_the_boards_reply(console):
    gateway, _ = console
    answer = post(gateway, "/api/boards/0/text", {"line": "version"})
    assert answer.status == 200
    outcome = answer.json()
    assert outcome["status"] == "ok" and outcome["reply"].startswith("version\n") and "firmware" in outcome["reply"]


@pytest.mark.parametrize("example", HPGL, ids=lambda path: path.name)
def test_the_plot_preview_is_what_vmrsim_plot_draws(console, tmp_path, example):
    gateway, _ = console
    picture = tmp_path / "picture.svg"
    plotted = subprocess.run([VMRSIM, "plot", str(example), "--out", str(picture)], capture_output=True, text=True,
                             timeout=60, stdin=subprocess.DEVNULL)
    assert plotted.returncode == 0, plotted.stderr
    answer = post(gateway, "/api/plot", example.read_bytes())
    assert answer.status == 200 and answer.headers["Content-Type"] == "image/svg+xml"
    assert answer.body == picture.read_bytes()
    said = [line.split(": ", 2)[2] for line in plotted.stderr.splitlines() if ": not drawn: " in line]
    assert answer.headers.get("X-Not-Drawn") == (said[0] if said else None)


@pytest.mark.parametrize("body,message", [
    (b"IN;SP1;PD100,100;\x1b%0BPA1,1;", "invalid escape sequence"),
    (b"IN;SP1;\x1b.I81", "escape sequence has no end"),
    (b"IN;SP1;PD100,100;\x18PU;", "Ctrl-X"),
])
def test_a_plot_loader_refuses_is_422_with_its_message(console, body, message):
    gateway, _ = console
    answer = post(gateway, "/api/plot", body)
    assert (answer.status, answer.json()["status"]) == (422, "refused")
    assert message in answer.json()["message"]


def test_a_plot_with_instructions_not_drawn_says_so(console):
    gateway, _ = console
    answer = post(gateway, "/api/plot", b"IN;SP1;PD100,100;PE;PE;XX;")
    assert answer.status == 200 and answer.headers["X-Not-Drawn"] == "not drawn: 2 x PE, 1 x XX"


def test_a_download_reaches_the_board_through_loaders_filter(console):
    gateway, transcript = console
    before = len(chars_taken(transcript))
    # A device-control sequence, taken out, and CR LF line ends, read as LF.
    answer = post(gateway, "/api/boards/0/download", b"IN;\x1b.I81;;17:SP1;\r\nPD100,100;\r\n")
    assert answer.status == 200
    outcome = answer.json()
    assert outcome["status"] == "ok" and "download done" in outcome["reply"], outcome
    assert chars_taken(transcript)[before:] == b"download\rIN;SP1;\nPD100,100;\n\x1a"


def test_a_long_download_is_cut_short_when_the_gateway_stops(tmp_path):
    transcript = tmp_path / "transcript"
    board = Served(tmp_path / "region", boards=(0,), options=("--transcript", str(transcript)))
    gateway = WebGateway(tmp_path, BOARDS[:1], board.path, commands=True)
    # At the board's pace this would take minutes.
    asked = threading.Thread(target=lambda: _quietly(post, gateway, "/api/boards/0/download", b"PA1,1;" * 150000),
                             daemon=True)
    asked.start()
    wait_until(lambda: chars_taken(transcript).count(b"PA1,1;") >= 10, "the download never began")
    gateway.stop()
    taken = chars_taken(transcript)
    assert taken.endswith(b"\x18") and b"\x1a" not in taken, taken[-40:]
    asked.join(timeout=60)
    board.stop()


def _quietly(function, *arguments):
    try:
        function(*arguments)
    except OSError:
        pass  # the gateway closed the connection as it stopped
