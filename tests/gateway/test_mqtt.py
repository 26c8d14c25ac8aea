"""vmrgw on MQTT: a mosquitto broker of the test's own on a free loopback port, clients
from paho-mqtt and the mosquitto command-line tools, the boards vmrsim serve."""

import json
import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import time

import paho.mqtt.client as mqtt
import pytest

from conftest import Gateway, Served, board_table, gateway_file, packets, registers_of, run_vmrgw, track, wait_until
from mqtt_support import Broker, Watcher, mqtt_table

PREFIX = "test/gw"
POSITION = {"name": "axis1/position", "read": "get_real_52", "axis": 1, "every_ms": 20, "register": 100}
SPEED = {"name": "speed", "read": "get_long_53", "axis": 2, "every_ms": 50, "register": 110}
MOVE = {"name": "axis1/move", "write": "ax_real_15", "axis": 1, "register": 1000}
ZERO = {"name": "axis1/zero", "write": "ax_none_13", "axis": 1, "register": 0}
SMALL = {"name": "small", "write": "ax_int_14", "axis": 1, "register": 1010}
MOSQUITTO_RR = shutil.which("mosquitto_rr")
MOSQUITTO_PUB = shutil.which("mosquitto_pub")


@pytest.fixture
def broker(tmp_path):
    broker = Broker(tmp_path, track=track)
    yield broker
    broker.stop()


def start(tmp_path, board, broker, boards=None, wait_limit_ms=500, **mqtt):
    settings = {"prefix": PREFIX, "keepalive_s": 5}
    settings.update(mqtt)
    boards = boards or [board_table(0, [POSITION, SPEED, MOVE, ZERO, SMALL])]
    # [mqtt] first among the tables that follow [modbus].
    text = gateway_file([mqtt_table(broker.port, **settings), *boards], wait_limit_ms=wait_limit_ms)
    gateway = Gateway(tmp_path, text, board.path)
    gateway.wait_for_log(r"mqtt: connected to 127\.0\.0\.1:")
    # The gateway's subscriptions leave before its "online" (the log line may come first):
    # a command published once "online" is there is taken.
    status = Watcher(broker.port, f"{settings['prefix']}/status")
    status.topic_says(f"{settings['prefix']}/status", b"online")
    status.close()
    return gateway


def test_online_then_every_last_value_retained_then_offline_at_a_clean_end(tmp_path, broker):
    board = Served(tmp_path / "region", boards=(0, 1))
    boards = [board_table(0, [POSITION, SPEED]), board_table(1, [POSITION], unit=5)]
    gateway = start(tmp_path, board, broker, boards=boards)
    # What vmrsim reports: a standing axis at 0; get_long_53 its axis, 2.
    wanted = {f"{PREFIX}/board/0/axis1/position": 0, f"{PREFIX}/board/0/speed": 2,
              f"{PREFIX}/board/1/axis1/position": 0}
    # Once the gateway has published them all, a subscriber that comes late gets the
    # status, each state and each last value at once.
    early = Watcher(broker.port, f"{PREFIX}/#")
    for topic in [f"{PREFIX}/status", f"{PREFIX}/board/0/state", f"{PREFIX}/board/1/state", *wanted]:
        early.wait_for(lambda m, topic=topic: m.topic == topic, f"nothing on {topic}")
    early.close()
    watcher = Watcher(broker.port, f"{PREFIX}/#")
    assert watcher.topic_says(f"{PREFIX}/status", b"online").retain
    for topic, expected in wanted.items():
        message = watcher.wait_for(lambda m, topic=topic: m.topic == topic, f"no value on {topic}")
        assert message.retain
        value = message.json()
        assert list(value) == ["value", "time"] and value["value"] == expected
        assert len(value["time"]) == 24 and value["time"].endswith("Z") and value["time"][10] == "T"
    for number in (0, 1):
        state = watcher.wait_for(lambda m: m.topic == f"{PREFIX}/board/{number}/state", "no state")
        assert state.retain and state.json()["status"] == "ok"
    gateway.stop()
    assert watcher.topic_says(f"{PREFIX}/status", b"offline").retain is False  # live, as published
    late = Watcher(broker.port, f"{PREFIX}/status")
    assert late.topic_says(f"{PREFIX}/status", b"offline").retain
    watcher.close()
    late.close()
    board.stop()


def test_the_will_says_offline_retained_when_the_keep_alive_of_a_hung_gateway_runs_out(tmp_path, broker):
    board = Served(tmp_path / "region")
    gateway = start(tmp_path, board, broker, keepalive_s=5)
    watcher = Watcher(broker.port, f"{PREFIX}/status")
    watcher.topic_says(f"{PREFIX}/status", b"online")
    # Stopped, not killed: the socket stays open, so only the keep-alive can tell.
    stopped = time.time()
    gateway.process.send_signal(signal.SIGSTOP)
    try:
        message = watcher.topic_says(f"{PREFIX}/status", b"offline", timeout=30)
        # 1.5 keep-alives after the last packet, as the broker's own checks find it
        # (mosquitto 2.0 takes up to about 12 s here).
        assert message.arrived - stopped <= 3 * 5, message.arrived - stopped
        # Retained: one who comes after the crash is told too.
        late = Watcher(broker.port, f"{PREFIX}/status")
        assert late.wait_for(lambda m: True, "nothing retained on the status topic").payload == b"offline"
        late.close()
    finally:
        gateway.process.send_signal(signal.SIGKILL)
        gateway.process.send_signal(signal.SIGCONT)
        gateway.process.wait(timeout=30)
    watcher.close()
    board.stop()


@pytest.mark.parametrize("commands", [False, True])
def test_the_command_topics_are_subscribed_only_with_commands_true(tmp_path, commands):
    broker_log = tmp_path / "broker.log"
    broker = Broker(tmp_path, track=track, settings=("allow_anonymous true", f"log_dest file {broker_log}",
                                                     "log_type subscribe"))
    board = Served(tmp_path / "region")
    boards = [board_table(0, [POSITION, MOVE]).replace("number = 0\n", "number = 0\ntext = true\n")]
    gateway = start(tmp_path, board, broker, boards=boards, commands=commands, client_id="gw-subscriber")
    # A subscription after the gateway's: once the broker has logged it, it has the gateway's.
    marker = Watcher(broker.port, "test/marker")
    wait_until(lambda: broker_log.exists() and "test/marker" in broker_log.read_text(), "no marker subscription")
    subscribed = sorted(line.split()[-1] for line in broker_log.read_text().splitlines() if " gw-subscriber " in line)
    expected = [f"{PREFIX}/board/0/axis1/move/set", f"{PREFIX}/board/0/text"] if commands else []
    assert subscribed == expected
    marker.close()
    gateway.stop()
    board.stop()
    broker.stop()


def test_a_move_is_published_as_it_goes_and_ends_at_its_target(tmp_path, broker):
    board = Served(tmp_path / "region")
    gateway = start(tmp_path, board, broker, commands=True, heartbeat_s=2)
    topic = f"{PREFIX}/board/0/axis1/position"
    watcher = Watcher(broker.port, topic, f"{PREFIX}/board/0/axis1/move/result", "replies/move")
    watcher.wait_for(lambda m: m.topic == topic, "no first position")
    asked = time.time()
    watcher.publish(f"{PREFIX}/board/0/axis1/move/set", json.dumps({"value": 2500, "id": "m1"}),
                    response_topic="replies/move", correlation=b"\x00\x01corr")
    result = watcher.wait_for(lambda m: m.topic.endswith("move/result"), "no result")
    assert result.json() == {"id": "m1", "status": "ok"} and not result.retain
    response = watcher.wait_for(lambda m: m.topic == "replies/move", "no response")
    assert response.json() == {"id": "m1", "status": "ok"} and response.correlation == b"\x00\x01corr"
    watcher.wait_for(lambda m: m.topic == topic and m.json()["value"] == 2500.0, "the move never ended at 2500")
    settled = time.time()
    time.sleep(5)
    moving = [m for m in watcher.on(topic) if asked <= m.arrived <= settled]
    values = [m.json()["value"] for m in moving]
    assert len(values) >= 3, values  # the way there, not only its end
    assert all(a != b for a, b in zip(values, values[1:])), values  # each a change
    assert values == sorted(values) and values[-1] == 2500.0, values
    # No faster than the poll of 20 ms (the board's times; a poll may come late, then on time).
    times = [m.json()["time"] for m in moving]
    seconds = [int(t[11:13]) * 3600 + int(t[14:16]) * 60 + float(t[17:23]) for t in times]
    assert len(seconds) <= (seconds[-1] - seconds[0]) / 0.020 + 2, times
    # Standing still: the value again only at the heartbeat, every 2 s.
    still = [m for m in watcher.on(topic) if m.arrived > settled + 0.1]
    assert 1 <= len(still) <= 3, [m.payload for m in still]
    assert all(m.json()["value"] == 2500.0 for m in still)
    assert all(b.arrived - a.arrived >= 1.5 for a, b in zip(still, still[1:]))
    watcher.close()
    gateway.stop()
    board.stop()


BAD_SETS = [
    # (point, payload, words of the message, the id the result carries)
    ("axis1/move", b"ahead", "not JSON", None),
    ("axis1/move", b"[1, 2]", "must be a number", None),
    ("axis1/move", b'{"value": "far", "id": "r0"}', "\"value\" must be a number", "r0"),
    ("axis1/move", b'{"value": 1, "speed": 2, "id": "r1"}', "unknown key \"speed\"", "r1"),
    ("axis1/move", b'{"id": "r2", "value": 1, "speed": 2}', "unknown key \"speed\"", "r2"),
    ("axis1/move", b'{"value": 1, "id": 7}', "\"id\" must be a string", None),
    ("axis1/move", b"", "not JSON", None),
    ("small", b"2.5", "does not fit ax_int_14", None),
    ("small", b'{"value": 40000, "id": "r3"}', "does not fit ax_int_14", "r3"),
    ("axis1/zero", b"2", "is 1 (call it) or 0", None),
]


def test_a_bad_set_is_refused_with_a_message_and_sends_nothing(tmp_path, broker):
    transcript = tmp_path / "transcript"
    board = Served(tmp_path / "region", options=["--transcript", str(transcript)])
    gateway = start(tmp_path, board, broker, commands=True)
    watcher = Watcher(broker.port, f"{PREFIX}/board/0/+/result", f"{PREFIX}/board/0/axis1/+/result")
    for point, payload, words, request_id in BAD_SETS:
        before = len(watcher.messages)
        watcher.publish(f"{PREFIX}/board/0/{point}/set", payload)
        result = watcher.wait_for(lambda m: m.topic == f"{PREFIX}/board/0/{point}/result"
                                  and watcher.messages.index(m) >= before, f"no result for {payload!r}")
        outcome = result.json()
        assert outcome["status"] == "refused" and words in outcome["message"], (payload, outcome)
        assert outcome.get("id") == request_id, (payload, outcome)  # only when it had one, also when refused
    # A good one after them all, so that the board's transcript is complete up to it.
    watcher.publish(f"{PREFIX}/board/0/axis1/zero/set", b"1")
    wait_until(lambda: packets(transcript, 0x13), "the board never took the zero")
    assert packets(transcript, 0x15) == [] and packets(transcript, 0x14) == []
    assert packets(transcript, 0x13) == [[0x13, 0x61]]
    watcher.close()
    gateway.stop()
    board.stop()


def test_with_commands_false_a_set_reaches_nothing(tmp_path, broker):
    transcript = tmp_path / "transcript"
    board = Served(tmp_path / "region", options=["--transcript", str(transcript)])
    gateway = start(tmp_path, board, broker)  # commands left at its default
    watcher = Watcher(broker.port, f"{PREFIX}/#")
    watcher.topic_says(f"{PREFIX}/status", b"online")
    for point, payload in (("axis1/move", b"100"), ("axis1/zero", b"1")):
        watcher.publish(f"{PREFIX}/board/0/{point}/set", payload)
    # A move written over Modbus afterwards shows the board took everything sent before it.
    client = gateway.client()
    assert not client.write_registers(1000, registers_of(7.0), slave=1).isError()
    wait_until(lambda: packets(transcript, 0x15), "the board never took the Modbus write")
    time.sleep(0.5)
    assert packets(transcript, 0x15) == [[0x15, 0x21, *struct.pack("<d", 7.0)]]
    assert packets(transcript, 0x13) == []
    assert not [m for m in watcher.messages if m.topic.endswith("/result")]
    client.close()
    watcher.close()
    gateway.stop()
    board.stop()


def test_a_retained_command_is_refused_sends_nothing_and_is_cleared_from_the_broker(tmp_path, broker):
    transcript = tmp_path / "transcript"
    board = Served(tmp_path / "region", options=["--transcript", str(transcript)])
    gateway = start(tmp_path, board, broker, commands=True)
    set_topic = f"{PREFIX}/board/0/axis1/move/set"
    watcher = Watcher(broker.port, f"{PREFIX}/board/0/axis1/move/result", set_topic)
    watcher.publish(set_topic, json.dumps({"value": 12345, "id": "k1"}), retain=True)
    outcome = watcher.wait_for(lambda m: m.topic.endswith("/result"), "no result for the retained set").json()
    assert outcome["status"] == "refused" and outcome["id"] == "k1" and "retained" in outcome["message"], outcome
    watcher.wait_for(lambda m: m.topic == set_topic and m.payload == b"", "the gateway never cleared the command")
    # A late subscriber is handed nothing: retained messages come before the live marker.
    late = Watcher(broker.port, set_topic, "test/marker")
    late.publish("test/marker", b"after")
    late.wait_for(lambda m: m.topic == "test/marker", "no marker")
    assert not late.on(set_topic), [m.payload for m in late.on(set_topic)]
    # A good set after it, so that the board's transcript is complete up to it.
    watcher.publish(set_topic, json.dumps({"value": 7, "id": "k2"}))
    watcher.wait_for(lambda m: m.topic.endswith("/result") and m.json().get("id") == "k2", "no result for k2")
    wait_until(lambda: packets(transcript, 0x15), "the board never took the good set")
    assert packets(transcript, 0x15) == [[0x15, 0x21, *struct.pack("<d", 7.0)]]
    late.close()
    watcher.close()
    gateway.stop()
    board.stop()


@pytest.mark.parametrize("response_topic, used", [
    ("replies/mine", True),
    (f"{PREFIX}/status", False),                  # the gateway's own, under its prefix
    (f"{PREFIX}/board/0/axis1/position", False),
    ("vmrkq500/other-host/status", False),        # another gateway's default prefix
    ("elsewhere/reply", False),                   # outside response_topics
])
def test_a_response_topic_is_used_only_when_allowed_and_outside_every_gateway_prefix(tmp_path, broker, response_topic,
                                                                                      used):
    # The filters would let each through: the prefixes are what keep the gateway's own.
    gateway = start(tmp_path, Served(tmp_path / "region"), broker, commands=True,
                    response_topics=["replies/#", "test/#", "vmrkq500/#"])
    watcher = Watcher(broker.port, "#")
    watcher.topic_says(f"{PREFIX}/status", b"online")
    set_topic = f"{PREFIX}/board/0/axis1/move/set"
    watcher.publish(set_topic, json.dumps({"value": 1, "id": "a"}), response_topic=response_topic, correlation=b"c1")
    watcher.wait_for(lambda m: m.topic.endswith("move/result") and m.json()["id"] == "a", "no result")
    # A second request with an allowed topic: its response comes after any to the first.
    watcher.publish(set_topic, json.dumps({"value": 2, "id": "b"}), response_topic="replies/check", correlation=b"c2")
    watcher.wait_for(lambda m: m.topic == "replies/check", "no response on replies/check")
    responses = [m for m in watcher.on(response_topic) if m.payload.startswith(b"{") and b'"id"' in m.payload]
    if used:
        assert [(m.json(), m.correlation) for m in responses] == [({"id": "a", "status": "ok"}, b"c1")]
    else:
        assert responses == [], [m.payload for m in responses]
        gateway.wait_for_log(rf"mqtt: {set_topic}: not answered on its response topic {response_topic}: ")
    watcher.close()
    gateway.stop()


def test_two_gateways_on_one_host_get_client_ids_of_their_own(tmp_path, broker):
    board = Served(tmp_path / "region", boards=(0, 1))
    ids = []
    for number, prefix in enumerate(("test/a", "test/b")):
        directory = tmp_path / prefix.replace("/", "-")
        directory.mkdir()
        text = gateway_file([mqtt_table(broker.port, prefix=prefix), board_table(number, [POSITION], unit=number + 1)])
        gateway = Gateway(directory, text, board.path)
        ids.append(gateway.wait_for_log(r"mqtt: connected to \S+ as (vmrgw-\S+-[0-9a-f]{8}),").group(1))
        gateway.stop()
    assert ids[0] != ids[1] and ids[0].rsplit("-", 1)[0] == ids[1].rsplit("-", 1)[0], ids
    board.stop()


def test_while_another_client_keeps_taking_the_session_the_delay_grows(tmp_path, broker):
    gateway = start(tmp_path, Served(tmp_path / "region"), broker, client_id="one-id")
    # Another client with the same id, back 1 s after each time it is put out. (This
    # broker closes the old connection without the MQTT 5 reason 0x8E, so the gateway
    # sees a lost connection; with the reason, its log says the session was taken over.)
    other = mqtt.Client(client_id="one-id", protocol=mqtt.MQTTv5)
    other.reconnect_delay_set(min_delay=1, max_delay=1)
    other.connect("127.0.0.1", broker.port, keepalive=30)
    other.loop_start()
    again = r"(session taken over|no broker at \S+ \(.*\)); (?:connecting|trying) again in (\d+) s"
    delays, index = [], 0
    while len(delays) < 3:
        gateway.wait_for_log(again, timeout=60, after=index)
        lines = gateway.log()
        index, delays = len(lines), [int(m.group(2)) for m in map(lambda line: re.search(again, line), lines) if m]
    assert delays[:3] == [1, 2, 4], delays
    other.loop_stop()
    other.disconnect()
    gateway.stop()


@pytest.mark.parametrize("fault, statuses", [("hold-mailbox", ["ok", "timed_out"]), ("no-reply", ["ok", "ok"])])
def test_a_set_on_a_board_that_holds_its_mailbox_times_out(tmp_path, broker, fault, statuses):
    # No read point: the sets' packets are the board's only ones. hold-mailbox keeps the
    # first, so the second finds the mailbox never freed; no-reply frees it without a
    # reply, and a set needs none.
    board = Served(tmp_path / "region", options=["--fault", fault])
    gateway = start(tmp_path, board, broker, boards=[board_table(0, [MOVE])], commands=True, wait_limit_ms=500)
    watcher = Watcher(broker.port, f"{PREFIX}/board/0/axis1/move/result")
    for number, status in enumerate(statuses):
        asked = time.time()
        watcher.publish(f"{PREFIX}/board/0/axis1/move/set", json.dumps({"value": 5, "id": str(number)}))
        result = watcher.wait_for(lambda m: m.json()["id"] == str(number), "no result")
        outcome = result.json()
        assert outcome["status"] == status, outcome
        assert ("message" in outcome) == (status != "ok")
        # The wait limit and its margin, and the broker's way there and back.
        assert result.arrived - asked <= 0.5 + 0.2 + 2.0, result.arrived - asked
    watcher.close()
    gateway.stop()
    board.stop()


def test_text_gives_the_board_s_echo_and_reply_and_overflow_past_what_is_kept(tmp_path, broker):
    board = Served(tmp_path / "region")
    boards = [board_table(0, [POSITION]).replace("number = 0\n", "number = 0\ntext = true\n")]
    gateway = start(tmp_path, board, broker, boards=boards, commands=True, text_reply_bytes=100)
    topic = f"{PREFIX}/board/0/text"
    # mosquitto_rr: the request with a response topic, the answer on it.
    done = subprocess.run([MOSQUITTO_RR, "-p", str(broker.port), "-t", topic, "-e", "replies/text",
                           "-m", "version", "-W", "20"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    assert outcome["status"] == "ok"
    assert outcome["reply"].startswith("version\n") and "firmware" in outcome["reply"]
    watcher = Watcher(broker.port, f"{topic}/result")
    watcher.publish(topic, json.dumps({"line": "help", "id": "h1"}))  # longer than 100 characters
    outcome = watcher.wait_for(lambda m: True, "no result for help").json()
    assert outcome["status"] == "overflow" and outcome["id"] == "h1"
    assert len(outcome["reply"]) == 100 and outcome["reply"].startswith("help\n")
    for line, words in (("x" * 256, "more than 255 characters"), ("pos\r1", "printable"),
                        ("download", "loader's work"), (" DownLoad,x", "loader's work")):
        before = len(watcher.messages)
        watcher.publish(topic, line)
        outcome = watcher.wait_for(lambda m: watcher.messages.index(m) >= before, "no refusal").json()
        assert outcome["status"] == "refused" and words in outcome["message"], outcome
    # The channel is left idle: the next command has its own answer only.
    watcher.publish(topic, "version")
    outcome = watcher.wait_for(lambda m: m.json()["status"] == "ok", "no answer after the overflow").json()
    assert outcome["reply"].startswith("version\n")
    watcher.close()
    gateway.stop()
    board.stop()


def test_a_text_call_that_timed_out_and_a_gateway_killed_mid_call_leave_no_wedged_board(tmp_path, broker):
    board = Served(tmp_path / "region")
    boards = [board_table(0, [POSITION]).replace("number = 0\n", "number = 0\ntext = true\n")]
    topic = f"{PREFIX}/board/0/text"
    watcher = Watcher(broker.port, f"{topic}/result", f"{PREFIX}/status")

    def ask(line):
        before = len(watcher.messages)
        watcher.publish(topic, json.dumps({"line": line, "id": str(before)}))
        return watcher.wait_for(lambda m: m.topic == f"{topic}/result" and m.json().get("id") == str(before),
                                f"no result for {line!r}").json()

    def start_live():
        # Its own "online", live: the killed gateway's stays retained until its will.
        asked = time.time()
        gateway = start(tmp_path, board, broker, boards=boards, commands=True, wait_limit_ms=500)
        watcher.wait_for(lambda m: m.topic == f"{PREFIX}/status" and m.payload == b"online" and not m.retain
                         and m.arrived >= asked, "no live online")
        return gateway

    gateway = start_live()
    # "wait 30" keeps the board busy long past the wait limit; the next call ends it first.
    assert ask("wait 30")["status"] == "timed_out"
    version = ask("version")
    assert version["status"] == "ok" and version["reply"].startswith("version\n"), version
    # A gateway killed in the middle of such a call: the next one ends what it left.
    assert ask("wait 30")["status"] == "timed_out"
    gateway.process.send_signal(signal.SIGKILL)
    gateway.process.wait(timeout=30)
    gateway = start_live()
    again = ask("version")
    assert again["status"] == "ok" and again["reply"] == version["reply"], again
    watcher.close()
    gateway.stop()
    board.stop()


def test_a_broker_killed_and_started_again_is_served_again_and_modbus_all_along(tmp_path, broker):
    board = Served(tmp_path / "region")
    gateway = start(tmp_path, board, broker, commands=True)
    client = gateway.client()
    broker.kill()
    gateway.wait_for_log(r"mqtt: lost the broker|mqtt: no broker")
    killed = time.monotonic()
    reads = 0
    while time.monotonic() - killed < 3:  # Modbus meanwhile, as if nothing happened
        assert not client.read_input_registers(100, 4, slave=1).isError()
        reads += 1
        time.sleep(0.05)
    broker.start()
    watcher = Watcher(broker.port, f"{PREFIX}/#")
    back = watcher.topic_says(f"{PREFIX}/status", b"online", timeout=35)
    assert back.arrived - time.time() < 35
    watcher.wait_for(lambda m: m.topic == f"{PREFIX}/board/0/axis1/position", "no value after the restart")
    watcher.wait_for(lambda m: m.topic == f"{PREFIX}/board/0/state", "no state after the restart")
    # The subscriptions were made again: a set is taken.
    done = subprocess.run([MOSQUITTO_RR, "-p", str(broker.port), "-t", f"{PREFIX}/board/0/axis1/move/set",
                           "-e", "replies/again", "-m", "3", "-W", "20"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and json.loads(done.stdout)["status"] == "ok", done.stderr
    assert not client.read_input_registers(100, 4, slave=1).isError()
    client.close()
    watcher.close()
    gateway.stop()
    board.stop()


@pytest.mark.parametrize("secret_key", ["password_file", "key_file"])
def test_a_secret_that_others_may_read_is_refused(tmp_path, broker, secret_key):
    secret = tmp_path / "secret"
    secret.write_text("s3cret\n")
    if secret_key == "password_file":
        settings = {"username": "gw", "password_file": str(secret)}
    else:
        certificate = tmp_path / "client.crt"
        certificate.write_text("not read by --check\n")
        settings = {"ca_file": str(certificate), "cert_file": str(certificate), "key_file": str(secret)}
    text = gateway_file([mqtt_table(broker.port, **settings), board_table(0, [POSITION])])
    config = tmp_path / "gateway.toml"
    config.write_text(text)
    for mode, code in ((0o644, 2), (0o640, 2), (0o600, 0), (0o400, 0)):
        os.chmod(secret, mode)
        done = run_vmrgw("--check", "--config", str(config))
        assert done.returncode == code, (oct(mode), done.stderr)
        if code:
            assert f"{secret_key} " in done.stderr and "may be read by others than its owner" in done.stderr


def tls_files(directory):
    """A certificate authority of the test's own and the broker's certificate for 127.0.0.1."""
    directory = pathlib.Path(directory)

    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], check=True, capture_output=True, timeout=60)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
            "-keyout", str(directory / "ca.key"), "-out", str(directory / "ca.pem"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", str(directory / "broker.key"),
            "-out", str(directory / "broker.csr"))
    (directory / "san").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", str(directory / "broker.csr"), "-CA", str(directory / "ca.pem"), "-CAkey",
            str(directory / "ca.key"), "-CAcreateserial", "-days", "2", "-extfile", str(directory / "san"),
            "-out", str(directory / "broker.pem"))
    return directory / "ca.pem", directory / "broker.pem", directory / "broker.key"


@pytest.mark.parametrize("trusted", [True, False])
def test_tls_to_a_broker_whose_certificate_the_ca_file_vouches_for(tmp_path, trusted):
    ca, certificate, key = tls_files(tmp_path)
    broker = Broker(tmp_path, track=track, settings=("allow_anonymous true", f"cafile {ca}", f"certfile {certificate}",
                                                     f"keyfile {key}"))
    other = tmp_path / "other"
    other.mkdir()
    ca_file = ca if trusted else tls_files(other)[0]  # another authority: the broker is not believed
    board = Served(tmp_path / "region")
    text = gateway_file([mqtt_table(broker.port, prefix=PREFIX, ca_file=str(ca_file)), board_table(0, [POSITION])])
    gateway = Gateway(tmp_path, text, board.path)
    if trusted:
        gateway.wait_for_log(r"mqtt: connected to 127\.0\.0\.1:")
        done = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "--cafile", str(ca),
                               "-t", f"{PREFIX}/status", "-C", "1", "-W", "20"], capture_output=True, text=True,
                              timeout=60)
        assert done.stdout.strip() == "online", done.stderr
    else:
        gateway.wait_for_log(r"mqtt: no broker at 127\.0\.0\.1:")
        time.sleep(1)
        assert not [line for line in gateway.log() if "mqtt: connected" in line]
    gateway.stop()
    board.stop()
    broker.stop()


def test_a_username_and_its_password_file_log_in_and_a_wrong_one_is_refused(tmp_path):
    accounts = tmp_path / "accounts"
    subprocess.run(["mosquitto_passwd", "-c", "-b", str(accounts), "gw", "s3cret"], check=True, timeout=60)
    broker = Broker(tmp_path, track=track, settings=("allow_anonymous false", f"password_file {accounts}"))
    board = Served(tmp_path / "region")
    for password, connects in (("s3cret", True), ("wrong", False)):
        secret = tmp_path / "password"
        secret.write_text(password + "\n")
        os.chmod(secret, 0o600)
        text = gateway_file([mqtt_table(broker.port, prefix=PREFIX, username="gw", password_file=str(secret)),
                             board_table(0, [POSITION])])
        gateway = Gateway(tmp_path, text, board.path)
        if connects:
            gateway.wait_for_log(r"mqtt: connected to 127\.0\.0\.1:")
        else:
            gateway.wait_for_log(r"mqtt: the broker at 127\.0\.0\.1:\d+ refused the connection")
        gateway.stop()
    board.stop()
    broker.stop()
