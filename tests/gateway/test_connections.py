"""Many clients at once, none able to hold up another; the connection limits, the idle and
frame time-outs, the descriptor limit; the end on a signal with a write under way; the
service manager's notices."""

import os
import re
import resource
import subprocess
import signal
import socket
import struct
import threading
import time

import pytest

from conftest import VMRGW, Gateway, Served, board_table, environment, gateway_file, registers_of, wait_until

POINTS = [{"name": "axis1/position", "read": "get_real_52", "axis": 1, "every_ms": 20, "register": 100},
          {"name": "axis1/move", "write": "ax_real_15", "axis": 1, "register": 1000},
          {"name": "axis1/wait", "write": "ax_real_69", "axis": 1, "register": 1010}]


def read_frame(transaction):
    return struct.pack(">HHHBBHH", transaction, 0, 6, 1, 0x04, 100, 4)


def exchange(connection, frame):
    connection.sendall(frame)
    answer = b""
    while len(answer) < 6 or len(answer) < 6 + struct.unpack(">H", answer[4:6])[0]:
        more = connection.recv(300)
        if not more:
            raise ConnectionError("closed")
        answer += more
    return answer


def descriptors(process):
    return len(os.listdir(f"/proc/{process.pid}/fd"))


def resident_kib(process):
    for line in open(f"/proc/{process.pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.fixture
def served(tmp_path):
    board = Served(tmp_path / "region")
    text = gateway_file([board_table(0, POINTS)], modbus={"max_connections": 80, "max_connections_per_address": 80,
                                                            "idle_timeout_s": 2})
    gateway = Gateway(tmp_path, text, board.path)
    client = gateway.client()
    wait_until(lambda: not client.read_input_registers(100, 4, slave=1).isError(), "never fresh")
    client.close()
    yield gateway
    gateway.stop()
    board.stop()


def one_round_of_64(gateway, at_once):
    """64 connections at once: 24 that send well-formed reads, 10 idle, 10 that send
    garbage, 10 half a frame, 10 reset with requests unanswered (as when a client is
    killed). Each connects, then all wait for each other and for `at_once`, called while
    all 64 are open, before they act. Returns the failures."""
    failures = []
    together = threading.Barrier(65, timeout=60)

    def connect():
        connection = socket.create_connection(("127.0.0.1", gateway.port), timeout=10)
        together.wait()  # all connected
        together.wait()  # at_once has been called
        return connection

    def good(number):
        try:
            with connect() as connection:
                for i in range(40):
                    answer = exchange(connection, read_frame(number * 100 + i))
                    if answer[:2] != struct.pack(">H", number * 100 + i) or answer[7] != 0x04:
                        failures.append((number, answer))
        except (OSError, threading.BrokenBarrierError) as error:
            failures.append((number, error))

    def idle(number):
        connection = connect()
        time.sleep(1)
        connection.close()

    def garbage(number):
        connection = connect()
        connection.sendall(bytes(range(number, number + 64)) * 3)
        connection.close()

    def half_frame(number):
        connection = connect()
        connection.sendall(read_frame(1)[:9])
        time.sleep(1)
        connection.close()

    def killed(number):
        # A request and a write sent, or a write cut short, then the connection reset
        # before any answer.
        connection = connect()
        write = struct.pack(">HHHBBHHB", 2, 0, 15, 1, 0x10, 1000, 4, 8) + struct.pack(">4H", *registers_of(0.0))
        connection.sendall(read_frame(number) + write if number % 2 else write[:11])
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        connection.close()

    kinds = [good] * 24 + [idle] * 10 + [garbage] * 10 + [half_frame] * 10 + [killed] * 10
    threads = [threading.Thread(target=kind, args=(number,)) for number, kind in enumerate(kinds)]
    for thread in threads:
        thread.start()
    together.wait()
    at_once()
    together.wait()
    for thread in threads:
        thread.join(timeout=60)
    return failures


def test_64_connections_of_every_kind_and_each_well_formed_request_is_answered(served):
    gateway = served
    time.sleep(0.3)  # the fixture's client is closed by then
    fds_before = descriptors(gateway.process)
    memory_before = resident_kib(gateway.process)
    # All 64 are the gateway's at the same moment (max_connections is 80).
    failures = one_round_of_64(gateway, lambda: wait_until(lambda: descriptors(gateway.process) == fds_before + 64,
                                                           "the 64 connections were not all open at once"))
    assert failures == []
    # Every connection is gone again, and the memory is where it was.
    wait_until(lambda: descriptors(gateway.process) == fds_before, "descriptors were left open", timeout=10)
    assert resident_kib(gateway.process) - memory_before < 2048
    # Later rounds cost nothing more once the allocator has warmed up (a sanitizer's may
    # take a round or two): what grew per connection or request would grow every round.
    growth = []
    while not growth or (growth[-1] >= 256 and len(growth) < 4):
        memory_before_round = resident_kib(gateway.process)
        assert one_round_of_64(gateway, lambda: None) == []
        wait_until(lambda: descriptors(gateway.process) == fds_before, "descriptors were left open", timeout=10)
        growth.append(resident_kib(gateway.process) - memory_before_round)
    assert growth[-1] < 256, f"the resident size grew in every round, KiB: {growth}"


def test_the_connection_past_max_connections_is_refused(tmp_path):
    board = Served(tmp_path / "region")
    text = gateway_file([board_table(0, POINTS)], modbus={"max_connections": 3})
    gateway = Gateway(tmp_path, text, board.path)
    open_ones = [socket.create_connection(("127.0.0.1", gateway.port), timeout=10) for _ in range(3)]
    for connection in open_ones:
        assert exchange(connection, read_frame(5))[7] == 0x04
    extra = socket.create_connection(("127.0.0.1", gateway.port), timeout=10)
    assert extra.recv(10) == b""  # closed at once
    gateway.wait_for_log(r"refused a connection from 127\.0\.0\.1: 3 connections are open")
    open_ones[0].close()
    time.sleep(0.1)
    again = socket.create_connection(("127.0.0.1", gateway.port), timeout=10)
    assert exchange(again, read_frame(6))[7] == 0x04
    for connection in [again, *open_ones[1:]]:
        connection.close()
    gateway.stop()
    board.stop()


def answered_or_closed(connection, frame):
    """The reply to `frame`, or None when the gateway closed the connection instead."""
    try:
        return exchange(connection, frame)
    except (ConnectionError, BrokenPipeError):
        return None


def test_one_client_address_holds_at_most_max_connections_per_address(tmp_path):
    board = Served(tmp_path / "region")
    text = gateway_file([board_table(0, POINTS)], modbus={"max_connections": 10, "max_connections_per_address": 2})
    gateway = Gateway(tmp_path, text, board.path)
    two = [socket.create_connection(("127.0.0.1", gateway.port), timeout=10) for _ in range(2)]
    for connection in two:
        assert exchange(connection, read_frame(5))[7] == 0x04
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as third:
        assert answered_or_closed(third, read_frame(6)) is None
    gateway.wait_for_log(r"refused a connection from 127\.0\.0\.1: 2 connections from that address are open "
                         r"\(max_connections_per_address\)")
    # Another address is served meanwhile, and the first one again once it holds fewer.
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=10, source_address=("127.0.0.2", 0)) as other:
        assert exchange(other, read_frame(7))[7] == 0x04
    two.pop().close()

    def served_again():
        connection = socket.create_connection(("127.0.0.1", gateway.port), timeout=10)
        with connection:
            return answered_or_closed(connection, read_frame(8))
    assert wait_until(served_again, "a connection past a closed one was not served", timeout=10)[7] == 0x04
    two[0].close()
    gateway.stop()
    board.stop()


def test_a_frame_must_come_whole_within_frame_timeout_ms_of_its_first_byte(tmp_path):
    board = Served(tmp_path / "region")
    text = gateway_file([board_table(0, POINTS)], modbus={"frame_timeout_ms": 1500, "idle_timeout_s": 60})
    gateway = Gateway(tmp_path, text, board.path)
    # Frames in two pieces 0.4 s apart: each comes in time, four of them take longer.
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as steady:
        for transaction in range(4):
            frame = read_frame(transaction)
            steady.sendall(frame[:5])
            time.sleep(0.4)
            assert exchange(steady, frame[5:])[:2] == struct.pack(">H", transaction)
    # A byte every 0.15 s: never idle, but the frame is not whole after 1.5 s.
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as trickle:
        frame = read_frame(9)
        try:
            for byte in frame:
                trickle.sendall(bytes([byte]))
                time.sleep(0.15)
            answer = trickle.recv(300)
        except (ConnectionError, BrokenPipeError):
            answer = b""
        assert answer == b"", "a frame that took 1.8 s was answered"
    gateway.wait_for_log(r"closed the connection from 127\.0\.0\.1: a frame not whole within frame_timeout_ms")
    gateway.stop()
    board.stop()


def highest_descriptor(process):
    return max(int(name) for name in os.listdir(f"/proc/{process.pid}/fd"))


def test_a_client_that_finds_no_descriptor_left_is_refused_and_the_gateway_goes_on(tmp_path):
    board = Served(tmp_path / "region")
    text = gateway_file([board_table(0, POINTS)], modbus={"max_connections": 80, "max_connections_per_address": 80})
    gateway = Gateway(tmp_path, text, board.path)
    process = gateway.process
    _, hard = resource.prlimit(process.pid, resource.RLIMIT_NOFILE)
    # No descriptor above those open now: a client may only take one of the numbers
    # below that are free (none at all, most often).
    highest = highest_descriptor(process)
    free_below = highest + 1 - descriptors(process)
    resource.prlimit(process.pid, resource.RLIMIT_NOFILE, (highest + 1, hard))
    first_line = len(gateway.log())
    began = time.monotonic()
    clients = []  # all kept open, so that a client served keeps its descriptor
    refused = 0
    for transaction in range(20):
        clients.append(socket.create_connection(("127.0.0.1", gateway.port), timeout=10))
        # Closed at once, not left waiting in the listener's backlog.
        refused += answered_or_closed(clients[-1], read_frame(transaction)) is None
    assert refused >= 20 - free_below, f"only {refused} of 20 clients were refused"
    gateway.wait_for_log(r"refused a connection from 127\.0\.0\.1: no descriptor is left", after=first_line)
    resource.prlimit(process.pid, resource.RLIMIT_NOFILE, (1024, hard))
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as connection:
        assert exchange(connection, read_frame(30))[7] == 0x04
    # One line a second at most, the later ones with the number left out.
    lines = [line for line in gateway.log()[first_line:] if "no descriptor is left" in line]
    assert 1 <= len(lines) <= int(time.monotonic() - began) + 1, lines
    for client in clients:
        client.close()
    gateway.stop()
    board.stop()


def limited_to(soft, hard):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.mark.parametrize("arguments, soft, hard, code", [
    (["--check"], 64, 64, 2),
    ([], 64, 64, 2),
    (["--check"], 64, 4096, 0),  # the soft limit is raised as far as the hard one allows
], ids=["check", "run", "raised"])
def test_max_connections_past_the_descriptor_limit_is_an_error_of_the_file(tmp_path, arguments, soft, hard, code):
    path = tmp_path / "gateway.toml"
    path.write_text(gateway_file([board_table(0, POINTS)], modbus={"max_connections": 100}))
    done = subprocess.run([VMRGW, *arguments, "--config", str(path)], env=environment(), capture_output=True,
                          text=True, timeout=60, stdin=subprocess.DEVNULL, preexec_fn=limited_to(soft, hard))
    assert done.returncode == code, done.stderr
    if code:
        # max_connections is on line 7 of the file gateway_file writes.
        assert re.fullmatch(rf"vmrgw: {re.escape(str(path))}:7: max_connections = 100 and the \d+ descriptors the "
                            rf"gateway needs itself do not fit the limit of open descriptors \(64; .*\)\n",
                            done.stderr), done.stderr


def test_a_client_that_sends_half_a_frame_or_nothing_is_closed_after_the_idle_time_out(served):
    gateway = served
    silent = socket.create_connection(("127.0.0.1", gateway.port), timeout=10)
    half = socket.create_connection(("127.0.0.1", gateway.port), timeout=10)
    half.sendall(read_frame(1)[:5])
    started = time.monotonic()
    # Meanwhile another client is answered at once.
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as other:
        assert exchange(other, read_frame(2))[7] == 0x04
    assert silent.recv(10) == b"" and half.recv(10) == b""
    assert 1.9 <= time.monotonic() - started <= 4
    gateway.wait_for_log(r"closed the connection from 127\.0\.0\.1: idle")


def test_a_signal_ends_the_gateway_once_the_write_under_way_is_answered(served):
    gateway = served
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as connection:
        # A move, then a hold until the axis stops: the next write waits for it.
        assert exchange(connection, struct.pack(">HHHBBHHB", 1, 0, 15, 1, 0x10, 1000, 4, 8) +
                        struct.pack(">4H", *registers_of(10000.0)))[7] == 0x10
        assert exchange(connection, struct.pack(">HHHBBHHB", 2, 0, 15, 1, 0x10, 1010, 4, 8) +
                        struct.pack(">4H", *registers_of(0.5)))[7] == 0x10
        connection.sendall(struct.pack(">HHHBBHHB", 3, 0, 15, 1, 0x10, 1000, 4, 8) + struct.pack(
            ">4H", *registers_of(1.0)))
        time.sleep(0.1)
        gateway.process.send_signal(signal.SIGTERM)
        answer = connection.recv(300)
        assert answer[:2] == b"\x00\x03" and answer[7] == 0x10, answer
        assert connection.recv(10) == b""
    gateway.stop(expect=0)
    gateway.wait_for_log(r"stopping on SIGTERM")
    gateway.wait_for_log(r"^vmrgw: stopped$")


@pytest.mark.parametrize("ending", [signal.SIGINT, signal.SIGHUP])
def test_sigint_and_sighup_end_it_too(served, ending):
    served.process.send_signal(ending)
    assert served.process.wait(timeout=30) == 0


def test_the_service_manager_hears_ready_watchdog_and_stopping(tmp_path):
    board = Served(tmp_path / "region", options=["--fault", "hold-mailbox=2"])
    notices = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notices.bind(str(tmp_path / "notify"))
    notices.settimeout(10)
    # Board 0 answers its first poll and then never again: READY=1 still comes, and the
    # watchdog goes on, as the owner thread stays alive.
    text = gateway_file([board_table(0, POINTS)], wait_limit_ms=300)
    gateway = Gateway(tmp_path, text, board.path, {"NOTIFY_SOCKET": str(tmp_path / "notify"),
                                                   "WATCHDOG_USEC": "200000"}, wait_ready=False)
    heard = []
    watchdogs = []  # when each WATCHDOG=1 came
    deadline = time.monotonic() + 10
    while heard.count("WATCHDOG=1") < 6 and time.monotonic() < deadline:
        heard.append(notices.recv(4096).decode())
        if heard[-1] == "WATCHDOG=1":
            watchdogs.append(time.monotonic())
    assert heard[0] in ("READY=1", "WATCHDOG=1")
    assert "READY=1" in heard and heard.count("READY=1") == 1
    # At half the interval: six in about 0.5 s, not in a burst.
    assert watchdogs[-1] - watchdogs[0] >= 5 * 0.1 * 0.5, watchdogs
    gateway.process.send_signal(signal.SIGTERM)
    while "STOPPING=1" not in heard:
        heard.append(notices.recv(4096).decode())
    gateway.stop()
    # Each of READY=1 and STOPPING=1 once and in that order; else only watchdogs.
    notices.settimeout(0.2)
    try:
        while True:
            heard.append(notices.recv(4096).decode())
    except socket.timeout:
        pass
    assert heard.count("READY=1") == 1 and heard.count("STOPPING=1") == 1, heard
    assert heard.index("READY=1") < heard.index("STOPPING=1")
    assert set(heard) == {"READY=1", "WATCHDOG=1", "STOPPING=1"}, heard
    board.stop()
