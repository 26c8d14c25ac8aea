#!/usr/bin/env python3
"""What the web console costs, vmrgw run as the program it is on vmrsim serve, every
figure beside its baseline in the same run:

1. 16 boards x 4 points at 20 ms, every axis moving (Modbus writes, to and fro): the
   overview page with everything it loads (bytes, rounds of requests); then, in
   alternating spells, no web client and 100 event streams (/api/events) open: the
   gateway's processor time, a Modbus read's round trip (p50) and, with the streams,
   a value's lag from its poll (the event's "time") to its arrival at a stream's reader.
2. One board, 4 points at every_ms = 1 with the console present: the gateway's processor
   time, the intervals between one point's polls as /api/history gives them (the owner
   thread's times), and the history's answer time by its number of samples, extrapolated
   linearly to 10 minutes of one point at 1 ms (600,000 samples; a gateway run for 10
   minutes is too long for a benchmark), beside the same bytes sent over a bare loopback
   socket (the floor).

    web_console_bench.py --vmrgw PATH --vmrsim PATH [--spell S] [--history-s S]

Every process is left to the scheduler on the processors this one may use (printed).
The 100 streams are read by this process, raw sockets in one selector loop; the lag is
taken on 10 of them, the others are drained. The Modbus client and the mover run in a
process of their own."""

import argparse
import http.client
import json
import multiprocessing
import os
import re
import selectors
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from html.parser import HTMLParser

from gateway_measures import cpu_seconds, epoch_of, free_port, percentile

BOARDS = 16
AXES = 4
EVERY_MS = 20
STREAMS = 100
LAG_STREAMS = 10  # of the STREAMS, those whose events are parsed for their lag
MOVE = 20000.0  # units; vmrsim's axis takes about 0.8 s for it
MOVE_EVERY_S = 1.0
READ_EVERY_S = 0.005  # the Modbus reader's pace
FAST_POINTS = 4
HISTORY_SAMPLES_GOAL = 600_000  # 10 minutes at 1 ms


def placement():
    cpus = sorted(os.sched_getaffinity(0))
    return f"processors {','.join(map(str, cpus))} of {os.cpu_count()}, unpinned"


def goal_line(what, figure, goal, met):
    print(f"    {what}: {figure} (goal {goal}) {'met' if met else 'MISSED'}")


def gateway_file(modbus_port, web_port, boards, points, every_ms, history_s=None):
    lines = ["[gateway]", "wait_limit_ms = 1000", "", "[modbus]", f'listen = "127.0.0.1:{modbus_port}"',
             'write_from = ["127.0.0.1/32"]', "", "[web]", f'listen = "127.0.0.1:{web_port}"']
    if history_s is not None:
        lines.append(f"history_s = {history_s}")
    lines.append("")
    for board in range(boards):
        lines += ["[[board]]", f"number = {board}"]
        for axis in range(1, points + 1):
            lines += ["  [[board.point]]", f'  name = "axis{axis}/position"', '  read = "get_real_52"',
                      f"  axis = {axis}", f"  every_ms = {every_ms}", f"  register = {100 + 4 * axis}",
                      "  [[board.point]]", f'  name = "axis{axis}/move"', '  write = "ax_real_15"',
                      f"  axis = {axis}", f"  register = {1000 + 4 * axis}"]
    return "\n".join(lines) + "\n"


class Site:
    """vmrsim serve and vmrgw on it, in a folder of their own."""

    def __init__(self, arguments, directory, boards, points, every_ms, history_s=None):
        self.directory = directory
        self.processes = []
        region = os.path.join(directory, "region")
        self.simulator = self.start([arguments.vmrsim, "serve", "--memory", region, "--boards",
                                     ",".join(str(b) for b in range(boards))], stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not (os.path.exists(region) and os.path.getsize(region) == 65536):
            if time.monotonic() > deadline:
                raise RuntimeError("vmrsim serve never made its region")
            time.sleep(0.02)
        time.sleep(0.2)
        self.modbus_port, self.web_port = free_port(), free_port()
        path = os.path.join(directory, "gateway.toml")
        with open(path, "w") as file:
            file.write(gateway_file(self.modbus_port, self.web_port, boards, points, every_ms, history_s))
        self.log = os.path.join(directory, "gateway.log")
        environment = dict(os.environ, VMR_MEMORY=region)
        environment.pop("NOTIFY_SOCKET", None)
        environment.pop("WATCHDOG_USEC", None)
        self.gateway = self.start([arguments.vmrgw, "--config", path], env=environment, stdout=subprocess.DEVNULL,
                                  stderr=open(self.log, "w"))
        deadline = time.monotonic() + 60
        while "vmrgw: ready" not in open(self.log).read():
            if self.gateway.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the gateway was not ready: " + open(self.log).read())
            time.sleep(0.05)

    def start(self, command, **options):
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, **options)
        self.processes.append(process)
        return process

    def get(self, path):
        """(status, headers, body) of one GET on a connection of its own."""
        connection = http.client.HTTPConnection("127.0.0.1", self.web_port, timeout=60)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in self.processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()


# --- the overview page ---------------------------------------------------------------

class Assets(HTMLParser):
    """What a page's HTML makes a browser load: stylesheets, scripts, images, icons."""

    def __init__(self):
        super().__init__()
        self.found = []

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        if tag == "script" and attributes.get("src"):
            self.found.append(attributes["src"])
        elif tag == "link" and attributes.get("href") and attributes.get("rel", "") in (
                "stylesheet", "icon", "preload", "modulepreload", "shortcut icon"):
            self.found.append(attributes["href"])
        elif tag == "img" and attributes.get("src") and not attributes["src"].startswith("data:"):
            self.found.append(attributes["src"])


API_CALL = re.compile(r"""(?:EventSource|fetch)\(\s*['"`](/api/[a-z/]+)""")
CSS_URL = re.compile(r"""url\(\s*['"]?(/[^'")]+)""")


def first_event(site, path):
    """The bytes of a stream up to the end of its first event (its snapshot)."""
    with socket.create_connection(("127.0.0.1", site.web_port), timeout=30) as stream:
        stream.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{site.web_port}\r\n"
                       "Accept: text/event-stream\r\n\r\n".encode())
        received = b""
        while True:
            head_end = received.find(b"\r\n\r\n")
            if head_end >= 0 and received.find(b"\n\n", head_end + 4) >= 0:
                return received[:received.find(b"\n\n", head_end + 4) + 2]
            more = stream.recv(65536)
            if not more:
                return received
            received += more


def overview_page(site):
    """Rounds of requests and bytes of `/` with everything it loads."""
    status, _, html = site.get("/")
    if status != 200:
        raise RuntimeError(f"GET / answered {status}")
    parser = Assets()
    parser.feed(html.decode("utf-8", "replace"))
    rounds = [[("/", len(html))]]
    second = []
    third = []
    scripts = []
    for path in parser.found:
        status, _, body = site.get(path)
        if status != 200:
            raise RuntimeError(f"GET {path} answered {status}")
        second.append((path, len(body)))
        text = body.decode("utf-8", "replace")
        if path.endswith(".js"):
            scripts.append(text)
        third += [(found, None) for found in CSS_URL.findall(text)] if path.endswith(".css") else []
    rounds.append(second)
    # What the scripts ask for once they run: the live events (their first event, the
    # snapshot, is what the page shows) and any other API call.
    api = sorted({call for text in scripts for call in API_CALL.findall(text)})
    opened = []
    for call in api:
        if call == "/api/events":
            opened.append((call, len(first_event(site, call))))
        else:
            status, _, body = site.get(call)
            opened.append((call, len(body)))
    for path, _ in list(third):
        status, _, body = site.get(path)
        third[third.index((path, None))] = (path, len(body))
    if third:
        rounds.append(third)
    return rounds, opened


# --- the mover and the Modbus reader, in a process of their own --------------------

def registers_of(value):
    return list(struct.unpack(">4H", struct.pack(">d", value)))


def modbus_side(port, stop, samples, ready):
    """Moves every axis to and fro and reads board 0's axis 1 every READ_EVERY_S; each
    read's (end time, round trip) goes to `samples`."""
    from pymodbus.client import ModbusTcpClient
    mover = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
    reader = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
    mover.connect()
    reader.connect()

    def move():
        direction = 1
        targets = [(board, axis) for board in range(BOARDS) for axis in range(1, AXES + 1)]
        while not stop.is_set():
            started = time.monotonic()
            for index, (board, axis) in enumerate(targets):
                if stop.is_set():
                    return
                mover.write_registers(1000 + 4 * axis, registers_of(direction * MOVE), slave=board + 1)
                pause = started + MOVE_EVERY_S * (index + 1) / len(targets) - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
            direction = -direction

    thread = threading.Thread(target=move, daemon=True)
    thread.start()
    ready.set()
    taken = []
    while not stop.is_set():
        began = time.monotonic()
        answer = reader.read_input_registers(104, 4, slave=1)
        ended = time.monotonic()
        if not answer.isError():
            taken.append((time.time(), ended - began))
        time.sleep(max(0.0, READ_EVERY_S - (time.monotonic() - began)))
    thread.join()
    samples.put(taken)


# --- the event streams -------------------------------------------------------------

VALUE_TIME = re.compile(rb'event: value\r?\ndata: [^\n]*?"time": ?"([0-9T:.Z-]{24})"')


class Streams:
    """STREAMS readers of /api/events in one selector loop, in a thread of this process."""

    def __init__(self, port):
        self.port = port
        self.selector = selectors.DefaultSelector()
        self.sockets = []
        self.lags = []  # (arrival, lag) of the events of the parsed streams
        self.bytes = 0
        self.stop = threading.Event()
        self.measuring = False
        for index in range(STREAMS):
            stream = socket.create_connection(("127.0.0.1", port), timeout=30)
            stream.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Accept: text/event-stream\r\n\r\n".encode())
            stream.setblocking(False)
            self.sockets.append(stream)
            self.selector.register(stream, selectors.EVENT_READ, {"parsed": index < LAG_STREAMS, "rest": b""})
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        scratch = bytearray(1 << 16)
        while not self.stop.is_set():
            for key, _ in self.selector.select(timeout=0.1):
                state = key.data
                if state["parsed"]:
                    try:
                        data = key.fileobj.recv(1 << 16)
                    except BlockingIOError:
                        continue
                    if not data:
                        raise RuntimeError("an event stream was closed")
                    arrived = time.time()
                    self.bytes += len(data)
                    text = state["rest"] + data
                    cut = text.rfind(b"\n\n")
                    if cut < 0:
                        state["rest"] = text[-65536:]
                        continue
                    state["rest"] = text[cut + 2:]
                    if self.measuring:
                        for found in VALUE_TIME.findall(text[:cut]):
                            self.lags.append(arrived - epoch_of(found.decode()))
                else:
                    try:
                        count = key.fileobj.recv_into(scratch)
                    except BlockingIOError:
                        continue
                    if count == 0:
                        raise RuntimeError("an event stream was closed")
                    self.bytes += count

    def close(self):
        self.stop.set()
        self.thread.join()
        for stream in self.sockets:
            self.selector.unregister(stream)
            stream.close()


def floor_sender(listener, per_write, stop):
    """The floor of the streams: STREAMS connections, each given `per_write` bytes every
    EVERY_MS in one send, by a bare loop (Python's, so at most what the kernel's part costs
    and a little more)."""
    connections = []
    for _ in range(STREAMS):
        connection, _ = listener.accept()
        connection.recv(4096)  # the request, taken whole in one piece on loopback
        connections.append(connection)
    body = b"x" * per_write
    due = time.monotonic()
    while not stop.is_set():
        due += EVERY_MS / 1000
        time.sleep(max(0.0, due - time.monotonic()))
        for connection in connections:
            try:
                connection.sendall(body)
            except OSError:  # the readers have gone: the spell is over
                return


def streams_run(arguments, directory):
    print(f"=== 1. {BOARDS} boards x {AXES} points at {EVERY_MS} ms, every axis moving; {placement()}")
    site = Site(arguments, directory, BOARDS, AXES, EVERY_MS)
    try:
        rounds, opened = overview_page(site)
        total = sum(size for round_ in rounds for _, size in round_) + sum(size for _, size in opened)
        print(f"  the overview page: {len(rounds)} rounds of requests, "
              + "; ".join(f"round {n + 1}: " + ", ".join(f"{path} {size} B" for path, size in round_)
                          for n, round_ in enumerate(rounds)))
        print("  its scripts then open: " + (", ".join(f"{path} {size} B" for path, size in opened) or "nothing"))
        goal_line("everything the overview loads", f"{total / 1000:.1f} KB", "<= 200 KB", total <= 200_000)
        goal_line("rounds of requests after the first", f"{len(rounds) - 1} (+ the scripts' API calls)", "<= 1",
                  len(rounds) - 1 <= 1)

        stop = multiprocessing.Event()
        ready = multiprocessing.Event()
        samples = multiprocessing.Queue()
        side = multiprocessing.Process(target=modbus_side, args=(site.modbus_port, stop, samples, ready))
        side.start()
        ready.wait(30)
        time.sleep(1.5)  # every axis under way
        spells = []  # (label, began, ended, gateway cpu s, lags, stream bytes)
        for turn in range(2 * arguments.turns):
            with_streams = (turn % 2 == 1) == (turn // 2 % 2 == 0)  # each first in turn
            streams = Streams(site.web_port) if with_streams else None
            time.sleep(1.0)  # the snapshots taken
            if streams:
                streams.measuring = True
                bytes_before = streams.bytes
            cpu_before = cpu_seconds(site.gateway.pid)
            began = time.time()
            time.sleep(arguments.spell)
            ended = time.time()
            cpu = cpu_seconds(site.gateway.pid) - cpu_before
            lags, sent = [], 0
            if streams:
                streams.measuring = False
                lags, sent = list(streams.lags), streams.bytes - bytes_before
                streams.close()
            spells.append(("streams" if with_streams else "none", began, ended, cpu, lags, sent))
            time.sleep(0.5)
        # The floor: the same bytes to as many streams from a bare loop, in one write per
        # stream every EVERY_MS, once the gateway's rate is known.
        streamed = [spell for spell in spells if spell[0] == "streams"]
        per_stream_s = sum(spell[5] for spell in streamed) / sum(spell[2] - spell[1] for spell in streamed) / STREAMS
        per_write = max(1, int(per_stream_s * EVERY_MS / 1000))
        listener = socket.create_server(("127.0.0.1", 0), backlog=STREAMS)
        floor_stop = multiprocessing.Event()
        sender = multiprocessing.Process(target=floor_sender, args=(listener, per_write, floor_stop))
        sender.start()
        floor_streams = Streams(listener.getsockname()[1])
        time.sleep(1.0)
        floor_before = cpu_seconds(sender.pid)
        began = time.monotonic()
        time.sleep(arguments.spell)
        floor_cpu = (cpu_seconds(sender.pid) - floor_before) / (time.monotonic() - began)
        floor_streams.close()
        floor_stop.set()
        sender.join(timeout=30)
        listener.close()
        stop.set()
        reads = samples.get(timeout=60)
        side.join(timeout=60)
    finally:
        site.stop()

    def figures(label):
        chosen = [spell for spell in spells if spell[0] == label]
        span = sum(ended - began for _, began, ended, _, _, _ in chosen)
        cpu = sum(spell[3] for spell in chosen) / span
        in_spells = [rtt for at, rtt in reads if any(began <= at <= ended for _, began, ended, _, _, _ in chosen)]
        lags = [lag for spell in chosen for lag in spell[4]]
        sent = sum(spell[5] for spell in chosen) / span
        return cpu, percentile(in_spells, 0.5), len(in_spells), lags, sent

    cpu_none, read_none, reads_none, _, _ = figures("none")
    cpu_streams, read_streams, reads_streams, lags, sent = figures("streams")
    print(f"  {arguments.turns} spells each of {arguments.spell:g} s, alternating, each first in turn:")
    print(f"  {'':24} {'gateway CPU':>12} {'Modbus read p50':>16} {'reads':>7}")
    print(f"  {'no web client':24} {100 * cpu_none:>11.1f}% {1e6 * read_none:>13.0f} us {reads_none:>7}")
    print(f"  {f'{STREAMS} event streams':24} {100 * cpu_streams:>11.1f}% {1e6 * read_streams:>13.0f} us "
          f"{reads_streams:>7}")
    print(f"  the streams' reader took {sent / 1e6:.1f} MB/s "
          f"for {STREAMS} streams; {len(lags)} value events timed on {LAG_STREAMS} of them: lag p50 "
          f"{1000 * percentile(lags, 0.5):.1f} ms (the polls come every {EVERY_MS} ms)")
    extra = cpu_streams - cpu_none
    goal_line("the gateway's extra CPU with the streams", f"{100 * extra:.1f} % of a core", "<= 5 %", extra <= 0.05)
    print(f"    the floor: a bare loop writing the same {sent / 1e6:.1f} MB/s to {STREAMS} streams, one write each "
          f"every {EVERY_MS} ms: {100 * floor_cpu:.1f} % of a core; the gateway's extra {extra / floor_cpu:.2f} times it")
    goal_line("lag from a value's poll to its event, p99", f"{1000 * percentile(lags, 0.99):.1f} ms", "<= 100 ms",
              bool(lags) and percentile(lags, 0.99) <= 0.100)
    ratio = read_streams / read_none
    goal_line("Modbus read p50, with the streams over without", f"{ratio:.2f}", "<= 1.1", ratio <= 1.1)


# --- 4 points at 1 ms and the history ----------------------------------------------

def floor_seconds(size):
    """The least time `size` bytes take over a loopback TCP connection: sent whole at once
    by a thread of this process, received here; the best of three."""
    body = b"x" * size
    best = float("inf")
    for _ in range(3):
        with socket.create_server(("127.0.0.1", 0)) as listener:
            port = listener.getsockname()[1]

            def send():
                connection, _ = listener.accept()
                with connection:
                    connection.recv(16)
                    connection.sendall(body)

            thread = threading.Thread(target=send)
            thread.start()
            with socket.create_connection(("127.0.0.1", port)) as client:
                began = time.perf_counter()
                client.sendall(b"go")
                left = size
                while left > 0:
                    chunk = client.recv(1 << 20)
                    if not chunk:
                        break
                    left -= len(chunk)
                best = min(best, time.perf_counter() - began)
            thread.join()
    return best


def timed_history(site, seconds):
    """(answer time of the best of three, samples, body bytes) of one point's history."""
    best, samples, size = float("inf"), [], 0
    for _ in range(3):
        began = time.perf_counter()
        status, _, body = site.get(f"/api/history?board=0&point=axis1/position&seconds={seconds}")
        took = time.perf_counter() - began
        if status != 200:
            raise RuntimeError(f"/api/history answered {status}: {body[:200]!r}")
        if took < best:
            best, size = took, len(body)
            samples = json.loads(body)["samples"]
    return best, samples, size


def fast_run(arguments, directory):
    print(f"=== 2. one board, {FAST_POINTS} points at every_ms = 1, the web console present; {placement()}")
    site = Site(arguments, directory, 1, FAST_POINTS, 1, history_s=600)
    try:
        time.sleep(1.0)
        began = time.monotonic()
        cpu_before = cpu_seconds(site.gateway.pid)
        sim_before = cpu_seconds(site.simulator.pid)
        answers = []  # (samples, answer s, bytes, floor s)
        step = arguments.history_s / 4
        for at in range(1, 5):
            time.sleep(max(0.0, began + at * step - time.monotonic()))
            took, samples, size = timed_history(site, 600)
            answers.append((len(samples), took, size, floor_seconds(size)))
        span = time.monotonic() - began
        cpu = (cpu_seconds(site.gateway.pid) - cpu_before) / span
        simulator = (cpu_seconds(site.simulator.pid) - sim_before) / span
        _, samples, _ = timed_history(site, 10)
    finally:
        site.stop()
    goal_line("the whole gateway with 4 points at 1 ms", f"{100 * cpu:.1f} % of a core (vmrsim {100 * simulator:.1f} %)",
              "<= 10 %", cpu <= 0.10)
    times = [sample[0] for sample in samples]
    intervals = [b - a for a, b in zip(times, times[1:])]
    whole_ms = all(float(t).is_integer() for t in times)
    print(f"  /api/history's last 10 s of axis1/position: {len(samples)} samples, intervals p50 "
          f"{percentile(intervals, 0.5):.3f} ms, p99 {percentile(intervals, 0.99):.3f} ms"
          + (" (its times are whole milliseconds: too coarse for the 0.5 ms goal, which fast_poll_bench "
             "measures on the owner thread)" if whole_ms else ""))
    print(f"  {'samples':>9} {'answer':>10} {'bytes':>11} {'floor':>9} {'/floor':>7}")
    for count, took, size, floor in answers:
        print(f"  {count:>9} {1000 * took:>8.1f}ms {size:>11} {1000 * floor:>7.2f}ms {took / floor:>7.1f}")
    # A straight line through the answers, by least squares, to 600,000 samples.
    n = len(answers)
    mean_x = sum(a[0] for a in answers) / n
    mean_y = sum(a[1] for a in answers) / n
    spread = sum((a[0] - mean_x) ** 2 for a in answers)
    slope = sum((a[0] - mean_x) * (a[1] - mean_y) for a in answers) / spread if spread else 0
    at_goal = mean_y + slope * (HISTORY_SAMPLES_GOAL - mean_x)
    per_byte = answers[-1][2] / answers[-1][0] if answers[-1][0] else 0
    floor_at_goal = floor_seconds(int(per_byte * HISTORY_SAMPLES_GOAL))
    print(f"  extrapolated linearly to {HISTORY_SAMPLES_GOAL} samples: {1000 * at_goal:.1f} ms "
          f"({slope * 1e9:.0f} ns a sample), beside the floor for its {per_byte * HISTORY_SAMPLES_GOAL / 1e6:.1f} MB "
          f"measured now: {1000 * floor_at_goal:.1f} ms ({at_goal / floor_at_goal:.1f} times it)")
    goal_line("10 minutes of one point at 1 ms from /api/history (extrapolated)", f"{1000 * at_goal:.1f} ms",
              "<= 50 ms", at_goal <= 0.050)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vmrgw", required=True)
    parser.add_argument("--vmrsim", required=True)
    parser.add_argument("--spell", type=float, default=5, help="seconds of each spell with or without the streams")
    parser.add_argument("--turns", type=int, default=3, help="spells of each kind")
    parser.add_argument("--history-s", dest="history_s", type=float, default=60,
                        help="seconds the 1 ms point runs before its last history answer")
    parser.add_argument("--only", choices=["streams", "fast"], default=None)
    arguments = parser.parse_args()
    print(f"=== the web console: vmrgw on vmrsim serve, every figure beside its baseline in one run; "
          f"nproc {os.cpu_count()}")
    with tempfile.TemporaryDirectory(prefix="vmr-web-bench-") as directory:
        if arguments.only in (None, "streams"):
            os.makedirs(os.path.join(directory, "streams"))
            streams_run(arguments, os.path.join(directory, "streams"))
            sys.stdout.flush()
        if arguments.only in (None, "fast"):
            os.makedirs(os.path.join(directory, "fast"))
            fast_run(arguments, os.path.join(directory, "fast"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
