"""vmrgw as a Sparkplug B edge node, seen by a host on the published decoder (the npm
package sparkplug-payload, through tests/sparkplug_host/host.js), on a mosquitto of the
test's own; the boards are vmrsim serve."""

import signal
import struct

import pytest

from conftest import Gateway, Served, board_table, gateway_file, packets, run_vmrgw, track, wait_until
from mqtt_support import Broker, mqtt_table
from sparkplug_support import Host, metrics_of, seq_of, sparkplug_table

GROUP = "Plant1"
EDGE = "gw1"
POSITION = {"name": "axis1/position", "read": "get_real_52", "axis": 1, "every_ms": 20, "register": 100}
POSITION32 = {"name": "axis1/position32", "read": "get_real_52", "axis": 1, "type": "float32", "register": 104}
SPEED = {"name": "speed", "read": "get_long_53", "axis": 2, "every_ms": 50, "register": 110}
SPEED16 = {"name": "speed16", "read": "get_long_53", "axis": 2, "type": "int16", "register": 114}
MOVE = {"name": "axis1/move", "write": "ax_real_15", "axis": 1, "register": 1000}
ZERO = {"name": "axis1/zero", "write": "ax_none_13", "axis": 1, "register": 0}
SMALL = {"name": "small", "write": "ax_int_14", "axis": 1, "register": 1010}
EVERY_KIND = [POSITION, POSITION32, SPEED, SPEED16, MOVE, ZERO, SMALL]
# Each point's datatype as the host decodes it, and its value at the start (vmrsim: a
# standing axis at 0; get_long_53 reports its axis, 2; a write point its last value, 0).
KINDS = {"axis1/position": ("Double", 0), "axis1/position32": ("Float", 0), "speed": ("Int32", 2),
         "speed16": ("Int16", 2), "axis1/move": ("Double", 0), "axis1/zero": ("Boolean", False),
         "small": ("Int16", 0)}
NODE_TOPIC = f"spBv1.0/{GROUP}/%s/{EDGE}"


def alias(board, index):
    return (board << 16) | (index + 1)


@pytest.fixture
def broker(tmp_path):
    broker = Broker(tmp_path, track=track)
    yield broker
    broker.stop()


@pytest.fixture
def host(broker):
    host = Host(broker.port, track=track)
    yield host
    host.close()


def start(tmp_path, board, broker, boards=None, primary_host_id=None, **mqtt):
    settings = {"prefix": "test/gw", "keepalive_s": 5}
    settings.update(mqtt)
    boards = boards or [board_table(0, EVERY_KIND)]
    text = gateway_file([mqtt_table(broker.port, **settings), sparkplug_table(GROUP, EDGE, primary_host_id), *boards])
    return Gateway(tmp_path, text, board.path)


def births(host, devices, after=0):
    return {device: host.wait_on("DBIRTH", device=device, after=after) for device in devices}


def test_births_carry_every_point_with_its_alias_type_and_value_the_same_at_every_start(tmp_path, broker, host):
    board = Served(tmp_path / "region", boards=(0, 3))
    boards = [board_table(0, EVERY_KIND), board_table(3, [POSITION, MOVE], unit=9)]
    seen = []
    for start_number in range(2):
        first = host.count()
        gateway = start(tmp_path, board, broker, boards=boards)
        node = host.wait_on("NBIRTH", after=first)
        assert node["topic"] == NODE_TOPIC % "NBIRTH" and not node["retain"]
        assert seq_of(node) == 0
        assert [(m["name"], m["type"], m["value"]) for m in metrics_of(node)] == [
            ("bdSeq", "UInt64", 0), ("Node Control/Rebirth", "Boolean", False)]
        devices = births(host, ["board0", "board3"], after=first)
        assert sorted(seq_of(m) for m in devices.values()) == [1, 2]
        table = {}
        for device, message in devices.items():
            assert message["topic"] == f"spBv1.0/{GROUP}/DBIRTH/{EDGE}/{device}" and not message["retain"]
            for metric in metrics_of(message):
                assert abs(metric["timestamp"] - message["arrived"] * 1000) < 60_000, metric
                table[(device, metric["name"])] = (metric["alias"], metric["type"], metric["value"])
        expected = {("board0", point["name"]): (alias(0, i), *KINDS[point["name"]]) for i, point in
                    enumerate(EVERY_KIND)}
        expected.update({("board3", "axis1/position"): (alias(3, 0), "Double", 0),
                         ("board3", "axis1/move"): (alias(3, 1), "Double", 0)})
        assert table == expected
        seen.append(table)
        gateway.stop()
        death = host.wait_on("NDEATH", after=first)
        assert [(m["name"], m["value"]) for m in metrics_of(death)] == [("bdSeq", 0)]
    assert seen[0] == seen[1]
    board.stop()


def test_a_dcmd_moves_the_axis_and_the_move_comes_as_ddata_by_alias_with_seq_running_on(tmp_path, broker, host):
    transcript = tmp_path / "transcript"
    board = Served(tmp_path / "region", options=["--transcript", str(transcript)])
    gateway = start(tmp_path, board, broker, commands=True)
    birth = host.wait_on("DBIRTH", device="board0")
    after = host.count()
    # By alias, as a host does after the birth; then by name.
    host.send(f"spBv1.0/{GROUP}/DCMD/{EDGE}/board0",
              {"metrics": [{"alias": alias(0, 4), "type": "Double", "value": 2500.0}]})
    wait_until(lambda: packets(transcript, 0x15), "the board never took the move")
    assert packets(transcript, 0x15) == [[0x15, 0x21, *struct.pack("<d", 2500.0)]]
    host.wait_for(lambda m: "/DDATA/" in m["topic"] and any(
        x["alias"] == alias(0, 0) and x["value"] == 2500.0 for x in metrics_of(m)), "the move never ended at 2500",
        after=after)
    data = [m for m in host.since(after) if "/DDATA/" in m["topic"]]
    # Only changed metrics, by alias alone; the position on its way, rising.
    assert all("name" not in x for m in data for x in metrics_of(m))
    positions = [x["value"] for m in data for x in metrics_of(m) if x["alias"] == alias(0, 0)]
    assert len(positions) >= 3 and positions == sorted(positions) and positions[-1] == 2500.0, positions
    assert all(a != b for a, b in zip(positions, positions[1:])), positions
    assert {x["alias"] for m in data for x in metrics_of(m)} <= {alias(0, 0), alias(0, 1)}
    sequence = [seq_of(birth)] + [seq_of(m) for m in data]
    assert sequence == [(seq_of(birth) + i) % 256 for i in range(len(sequence))], sequence
    host.send(f"spBv1.0/{GROUP}/DCMD/{EDGE}/board0", {"metrics": [{"name": "axis1/zero", "type": "Boolean",
                                                                   "value": True}]})
    wait_until(lambda: packets(transcript, 0x13), "the board never took the zero")
    assert packets(transcript, 0x13) == [[0x13, 0x61]]
    gateway.stop()
    board.stop()


DCMD = f"spBv1.0/{GROUP}/DCMD/{EDGE}/board0"
NCMD = f"spBv1.0/{GROUP}/NCMD/{EDGE}"
BAD_COMMANDS = [
    # (topic, what host.send is given, words of the log line)
    (DCMD, {"payload": {"metrics": [{"name": "axis1/position", "type": "Double", "value": 1.0}]}}, "is a read point"),
    (DCMD, {"payload": {"metrics": [{"name": "axis9/move", "type": "Double", "value": 1.0}]}}, "unknown metric"),
    (DCMD, {"payload": {"metrics": [{"alias": 999, "type": "Double", "value": 1.0}]}}, "unknown metric alias 999"),
    (DCMD, {"payload": {"metrics": [{"name": "axis1/move", "type": "Boolean", "value": True}]}}, "takes a value of type Double"),
    (DCMD, {"payload": {"metrics": [{"name": "axis1/move", "type": "String", "value": "far"}]}}, "takes a value of type Double"),
    (DCMD, {"payload": {"metrics": [{"name": "small", "type": "Int16", "value": 2}, {"name": "axis1/move",
                                                                                    "type": "Int32", "value": 3}]}},
     "takes a value of type Double"),  # one bad metric: none of them is sent
    (DCMD, {"payload": {"metrics": [{"name": "small", "type": "Int16", "value": 40000}]}}, "does not fit ax_int_14"),
    (DCMD, {"payload": {"metrics": [{"name": "small", "type": "Int32", "value": 70000}]}}, "takes a value of type Int16"),
    (DCMD, {"raw": b"\xff\xff\xff\xff\xff\xff"}, "not a Sparkplug B payload"),
    (DCMD, {"size": 1_000_000}, "1000000 bytes, more than the 65536"),
    (DCMD, {"payload": {"metrics": []}}, "carries no metric"),
    (DCMD, {"payload": {"metrics": [{"name": "axis1/move", "type": "Double", "value": 5.0}]}, "retain": True},
     "a retained command is not carried out"),
    (NCMD, {"payload": {"metrics": [{"name": "Node Control/Rebirth", "type": "Boolean", "value": True}]},
            "retain": True}, "a retained command is not carried out"),
    (NCMD, {"raw": b"\xff\xff\xff"}, "not a Sparkplug B payload"),
    (f"spBv1.0/{GROUP}/DCMD/{EDGE}/board7", {"payload": {"metrics": [{"name": "axis1/move", "type": "Double",
                                                                      "value": 1.0}]}}, "no such device"),
]


def test_a_bad_command_is_refused_with_a_log_line_and_sends_nothing(tmp_path, broker, host):
    transcript = tmp_path / "transcript"
    board = Served(tmp_path / "region", options=["--transcript", str(transcript)])
    gateway = start(tmp_path, board, broker, commands=True)
    host.wait_on("DBIRTH", device="board0")
    for topic, message, words in BAD_COMMANDS:
        first = len(gateway.log())
        host.send(topic, **message)
        gateway.wait_for_log(r"sparkplug: refused " + topic.replace("/", r"/") + ": .*" + words.replace("(", r"\(") +
                             ".*; nothing sent", after=first)
    # Each retained one was cleared from the broker (an empty retained message), so that a
    # host that comes later is handed nothing.
    host.wait_for(lambda m: m["topic"] == DCMD and m["size"] == 0, "the DCMD was not cleared")
    host.wait_for(lambda m: m["topic"] == NCMD and m["size"] == 0, "the NCMD was not cleared")
    late = Host(broker.port, track=track)
    host.send("spBv1.0/marker", text="after")
    late.wait_for(lambda m: m["topic"] == "spBv1.0/marker", "no marker")
    assert [m["topic"] for m in late.since()] == ["spBv1.0/marker"]
    late.close()
    births_so_far = len([m for m in host.since() if "BIRTH" in m["topic"]])
    # A good one after them all, so that the transcript is complete up to it.
    host.send(DCMD, payload={"metrics": [{"name": "small", "type": "Int16", "value": -3}]})
    wait_until(lambda: packets(transcript, 0x14), "the board never took the good write")
    assert packets(transcript, 0x14) == [[0x14, 0x01, *struct.pack("<i", -3)]]
    assert packets(transcript, 0x15) == [] and packets(transcript, 0x13) == []
    assert len([m for m in host.since() if "BIRTH" in m["topic"]]) == births_so_far  # no rebirth either
    gateway.stop()
    board.stop()


def test_with_commands_false_a_dcmd_reaches_nothing_and_a_rebirth_is_still_taken(tmp_path, broker, host):
    transcript = tmp_path / "transcript"
    board = Served(tmp_path / "region", options=["--transcript", str(transcript)])
    gateway = start(tmp_path, board, broker, commands=False)
    host.wait_on("DBIRTH", device="board0")
    host.send(DCMD, payload={"metrics": [{"name": "axis1/move", "type": "Double", "value": 7.0}]})
    after = host.count()
    # The rebirth comes after the DCMD, through the same broker: by then the DCMD was not taken.
    host.send(NCMD, payload={"metrics": [{"name": "Node Control/Rebirth", "type": "Boolean", "value": True}]})
    host.wait_on("DBIRTH", device="board0", after=after)
    assert packets(transcript, 0x15) == []
    gateway.stop()
    board.stop()


def test_a_rebirth_asked_by_ncmd_comes_whole_with_seq_from_0_and_the_same_bdseq(tmp_path, broker, host):
    board = Served(tmp_path / "region", boards=(0, 1))
    boards = [board_table(0, EVERY_KIND), board_table(1, [POSITION], unit=5)]
    gateway = start(tmp_path, board, broker, boards=boards)
    first = births(host, ["board0", "board1"])
    after = host.count()
    host.send(NCMD, payload={"metrics": [{"name": "Node Control/Rebirth", "type": "Boolean", "value": True}]})
    node = host.wait_on("NBIRTH", after=after)
    again = births(host, ["board0", "board1"], after=after)
    assert seq_of(node) == 0 and metrics_of(node)[0]["value"] == 0
    assert sorted(seq_of(m) for m in again.values()) == [1, 2]
    for device in first:
        def shape(message):
            return sorted((m["name"], m["alias"], m["type"]) for m in metrics_of(message))
        assert shape(again[device]) == shape(first[device])
    gateway.stop()
    board.stop()


def test_seq_runs_on_and_wraps_after_255_with_nothing_lost(tmp_path, broker, host):
    board = Served(tmp_path / "region")
    axes = [{"name": f"axis{a}/position", "read": "get_real_52", "axis": a, "every_ms": 10, "register": 100 + 4 * a}
            for a in range(1, 5)]
    moves = [{"name": f"axis{a}/move", "write": "ax_real_15", "axis": a, "register": 1000 + 4 * a} for a in range(1, 5)]
    gateway = start(tmp_path, board, broker, boards=[board_table(0, axes + moves)], commands=True)
    host.wait_on("DBIRTH", device="board0")
    target = 0.0
    # Moves (by 100000 each) one after the other, each a run of DDATA, until seq has wrapped.
    while not any(seq_of(m) == 0 for m in host.since(1) if "CMD/" not in m["topic"]):
        target += 100000.0
        host.send(DCMD, payload={"metrics": [{"name": f"axis{a}/move", "type": "Double", "value": 100000.0}
                                             for a in range(1, 5)]})
        host.wait_for(lambda m: "/DDATA/" in m["topic"] and any(x["value"] == target for x in metrics_of(m)),
                      f"the moves never reached {target}", timeout=60)
    sequence = [seq_of(m) for m in host.since(1) if "CMD/" not in m["topic"]]
    assert len(sequence) > 256 and sequence == [(1 + i) % 256 for i in range(len(sequence))], sequence
    gateway.stop()
    board.stop()


def test_kill_9_gives_the_will_ndeath_with_the_bdseq_of_the_connection_s_birth(tmp_path, broker, host):
    board = Served(tmp_path / "region")
    gateway = start(tmp_path, board, broker)
    assert metrics_of(host.wait_on("NBIRTH"))[0]["value"] == 0
    host.wait_on("DBIRTH")
    # The broker gone and back: a new connection, the next bdSeq, in its birth and its will.
    broker.kill()
    host.close()
    broker.start()
    host = Host(broker.port, track=track)
    node = host.wait_on("NBIRTH")
    assert [(m["name"], m["value"]) for m in metrics_of(node)][0] == ("bdSeq", 1)
    host.wait_on("DBIRTH")
    gateway.process.send_signal(signal.SIGKILL)
    gateway.process.wait(timeout=30)
    death = host.wait_on("NDEATH")
    assert death["topic"] == NODE_TOPIC % "NDEATH" and not death["retain"]
    assert [(m["name"], m["type"], m["value"]) for m in metrics_of(death)] == [("bdSeq", "UInt64", 1)]
    host.close()
    board.stop()


def test_a_board_that_stops_answering_gives_ddeath_and_its_return_a_dbirth(tmp_path, broker, host):
    board = Served(tmp_path / "region", boards=(0, 1))
    boards = [board_table(0, [POSITION, SPEED]), board_table(1, [POSITION], unit=5)]
    gateway = start(tmp_path, board, broker, boards=boards)
    births(host, ["board0", "board1"])
    after = host.count()
    board.process.send_signal(signal.SIGSTOP)
    try:
        deaths = {host.wait_on("DDEATH", after=after, device=d)["topic"] for d in ("board0", "board1")}
        assert deaths == {f"spBv1.0/{GROUP}/DDEATH/{EDGE}/board{n}" for n in (0, 1)}
    finally:
        board.process.send_signal(signal.SIGCONT)
    back = births(host, ["board0", "board1"], after=after)
    assert {m["name"]: m["value"] for m in metrics_of(back["board0"])} == {"axis1/position": 0, "speed": 2}
    messages = host.since(after)
    sequence = [seq_of(m) for m in messages]
    assert sequence == [(sequence[0] + i) % 256 for i in range(len(sequence))], sequence
    # Nothing of a dead board between its death and its birth.
    for device in ("board0", "board1"):
        kinds = [m["topic"].split("/")[2] for m in messages if m["topic"].endswith("/" + device)]
        assert kinds[0] == "DDEATH" and kinds[1] == "DBIRTH", kinds
    gateway.stop()
    board.stop()


def test_with_a_primary_host_births_wait_for_it_online_and_its_offline_ends_the_connection(tmp_path, broker, host):
    board = Served(tmp_path / "region")
    state = "spBv1.0/STATE/scada1"
    host.send(state, text='{"online": false, "timestamp": 1}', retain=True)
    gateway = start(tmp_path, board, broker, primary_host_id="scada1")
    gateway.wait_for_log(r"mqtt: connected to .* as .*-spb")
    # Waiting: a ready board, and still no birth.
    gateway.wait_for_log(r"^vmrgw: ready$")
    assert not [m for m in host.since() if "BIRTH" in m["topic"]]
    host.send(state, text='{"online": true, "timestamp": 2}', retain=True)
    assert metrics_of(host.wait_on("NBIRTH"))[0]["value"] == 0
    host.wait_on("DBIRTH")
    after = host.count()
    host.send(state, text='{"online": false, "timestamp": 3}', retain=True)
    death = host.wait_on("NDEATH", after=after)
    assert metrics_of(death)[0]["value"] == 0
    gateway.wait_for_log(r"sparkplug: primary host scada1 is offline")
    offline = next(i for i, line in enumerate(gateway.log()) if "primary host scada1 is offline" in line)
    gateway.wait_for_log(r"mqtt: connected to .* as .*-spb", after=offline)
    host.send(state, text='{"online": true, "timestamp": 4}', retain=True)
    node = host.wait_on("NBIRTH", after=after)
    assert metrics_of(node)[0]["value"] == 1  # the next connection's
    host.wait_on("DBIRTH", after=after)
    gateway.stop()
    board.stop()


@pytest.mark.parametrize("table, words", [
    ('[sparkplug]\nedge_node_id = "gw1"\n', "[sparkplug] needs a group_id"),
    ('[sparkplug]\ngroup_id = "a/b"\n', "group_id \"a/b\" must be 1 to 128 characters without '/'"),
    ('[sparkplug]\ngroup_id = "g"\nedge_node_id = "+"\n', "edge_node_id \"+\" must be"),
    ('[sparkplug]\ngroup_id = "g"\nprimary = "x"\n', "unknown key 'primary' in [sparkplug]"),
    ('[sparkplug]\ngroup_id = "g"\n', "[sparkplug] needs [mqtt]"),
])
def test_a_sparkplug_table_at_fault_is_an_error_of_the_file(tmp_path, table, words):
    path = tmp_path / "gateway.toml"
    path.write_text(gateway_file([table, board_table(0, [POSITION])]))
    path.chmod(0o644)
    done = run_vmrgw("--check", "--config", str(path))
    assert done.returncode == 2 and words in done.stderr, done.stderr
