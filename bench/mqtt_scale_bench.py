#!/usr/bin/env python3
"""How many gateways one MQTT broker carries: N gateways (1, 4, 16), each owning a vmrsim
of 16 boards with every axis moving, all publishing to one mosquitto, and one subscriber
(mosquitto_sub, every topic at QoS 1). For each N: the messages per second the gateways
published and the subscriber got, the lag from a value's "time" to its arrival (p50,
p99), the QoS 1 messages lost, and the gateways' CPU. The first run (one gateway, 16
boards x 4 points at 20 ms) is held to its goals: every change delivered, lag p99 at most
50 ms, the gateway at most 10 % of a core; N = 16 to no QoS 1 message lost.

Each N runs again with the gateways Sparkplug B edge nodes too ([sparkplug] beside
[mqtt]), seen by a Sparkplug host on the published decoder (tests/sparkplug_host/host.js),
which checks every node's seq: at every N nothing lost (no gap in seq, every message
published at QoS 0 received), lag p99 at most 50 ms from a metric's timestamp to its
arrival, and a gateway's CPU at most 1.2 times the plain run's.

    mqtt_scale_bench.py --vmrgw PATH --vmrsim PATH [--seconds S] [--gateways 1,4,16] [--no-sparkplug]

The moves are asked for over MQTT (the set topics, commands = true): each axis goes to
and fro, a move every MOVE_EVERY_S seconds."""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

from gateway_measures import cpu_seconds, epoch_of, free_port, percentile

BOARDS = 16
AXES = 4  # a position point and a move point per axis
EVERY_MS = 20  # the one gateway held to its goals
SCALE_EVERY_MS = 100  # N > 1: a dashboard's rate, so that the simulated boards leave the machine to the broker
MOVE = 20000.0  # units; vmrsim's axis takes about 0.8 s for it
MOVE_EVERY_S = 1.0
SPARKPLUG_HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sparkplug_host", "host.js")


def gateway_file(port, broker_port, prefix, every_ms=EVERY_MS, edge_node_id=None):
    """16 boards x 4 position points at 20 ms and a move point per axis; no [mqtt] without a
    broker; a Sparkplug B edge node too when given its id."""
    lines = ["[gateway]", "wait_limit_ms = 1000", "", "[modbus]", f'listen = "127.0.0.1:{port}"', "write_from = []", ""]
    if broker_port:
        lines += ["[mqtt]", f'broker = "127.0.0.1:{broker_port}"', f'prefix = "{prefix}"',
                  # One machine plays them all: each needs a client id of its own.
                  f'client_id = "vmrgw-{prefix.replace("/", "-")}"', "commands = true", ""]
        if edge_node_id:
            lines += ["[sparkplug]", 'group_id = "bench"', f'edge_node_id = "{edge_node_id}"', ""]
    for board in range(BOARDS):
        lines += ["[[board]]", f"number = {board}"]
        for axis in range(1, AXES + 1):
            lines += ["  [[board.point]]", f'  name = "axis{axis}/position"', '  read = "get_real_52"',
                      f"  axis = {axis}", f"  every_ms = {every_ms}", f"  register = {100 + 4 * axis}",
                      "  [[board.point]]", f'  name = "axis{axis}/move"', '  write = "ax_real_15"', f"  axis = {axis}",
                      f"  register = {1000 + 4 * axis}"]
    return "\n".join(lines) + "\n"


class Run:
    """One broker, N gateways and their vmrsims, a subscriber and a mover, for `seconds`."""

    def __init__(self, arguments, gateways, directory, sparkplug=False):
        self.arguments = arguments
        self.count = gateways
        self.directory = directory
        self.sparkplug = sparkplug
        self.processes = []

    def start(self, command, **options):
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, **options)
        self.processes.append(process)
        return process

    def wait_listening(self, port):
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"nothing listens on {port}")
                time.sleep(0.02)

    def run(self):
        directory = self.directory
        broker_port = free_port()
        config = os.path.join(directory, "mosquitto.conf")
        with open(config, "w") as file:
            # No limit of its own on what waits for the one subscriber: a loss is the run's finding.
            file.write(f"listener {broker_port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                       "max_queued_messages 0\nmax_inflight_messages 0\nset_tcp_nodelay true\n")
        broker = self.start([self.arguments.mosquitto, "-c", config], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
        self.wait_listening(broker_port)
        received = os.path.join(directory, "received")
        subscriber = self.start([self.arguments.mosquitto_sub, "-p", str(broker_port), "-q", "1", "-t", "bench/#",
                                 "-F", "%U|%t|%p"], stdout=open(received, "w"), stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # subscribed before the first gateway publishes
        host_received = os.path.join(directory, "sparkplug")
        if self.sparkplug:
            host = self.start([self.arguments.node, SPARKPLUG_HOST, "listen", f"mqtt://127.0.0.1:{broker_port}"],
                              stdout=open(host_received, "w"), stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 60
            while '"subscribed"' not in open(host_received).read():
                if host.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the Sparkplug host never subscribed")
                time.sleep(0.05)

        gateways = []
        # With one gateway, another beside it without [mqtt]: what its polls alone cost.
        for index in range(self.count + (1 if self.count == 1 else 0)):
            region = os.path.join(directory, f"region{index}")
            self.start([self.arguments.vmrsim, "serve", "--memory", region, "--boards",
                        ",".join(str(b) for b in range(BOARDS))], stdout=subprocess.DEVNULL)
            deadline = time.monotonic() + 30
            while not (os.path.exists(region) and os.path.getsize(region) == 65536):
                if time.monotonic() > deadline:
                    raise RuntimeError("vmrsim serve never made its region")
                time.sleep(0.02)
            time.sleep(0.2)
            path = os.path.join(directory, f"gateway{index}.toml")
            with open(path, "w") as file:
                file.write(gateway_file(free_port(), broker_port if index < self.count else 0, f"bench/gw{index}",
                                        EVERY_MS if self.count == 1 else SCALE_EVERY_MS,
                                        f"gw{index}" if self.sparkplug else None))
            log = open(os.path.join(directory, f"gateway{index}.log"), "w")
            environment = dict(os.environ, VMR_MEMORY=region)
            environment.pop("NOTIFY_SOCKET", None)
            gateways.append((self.start([self.arguments.vmrgw, "--config", path], env=environment,
                                        stdout=subprocess.DEVNULL, stderr=log), log.name))
        bare = gateways[self.count:]
        gateways = gateways[:self.count]
        for process, log in gateways:
            deadline = time.monotonic() + 60
            while "mqtt: connected" not in open(log).read():
                if process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("a gateway never connected: " + open(log).read())
                time.sleep(0.05)

        # The mover: every axis to and fro, the axes of all gateways spread over the period.
        mover = mqtt.Client(protocol=mqtt.MQTTv5)
        mover.connect("127.0.0.1", broker_port)
        mover.loop_start()
        topics = [f"bench/gw{g}/board/{b}/axis{a}/move/set" for g in range(self.count) for b in range(BOARDS)
                  for a in range(1, AXES + 1)]
        stop_moving = threading.Event()
        asked = [0]

        def move():
            direction = 1
            while not stop_moving.is_set():
                started = time.monotonic()
                for index, topic in enumerate(topics):
                    if stop_moving.is_set():
                        return
                    mover.publish(topic, str(direction * MOVE), qos=1)
                    asked[0] += 1
                    due = started + MOVE_EVERY_S * (index + 1) / len(topics)
                    pause = due - time.monotonic()
                    if pause > 0:
                        time.sleep(pause)
                direction = -direction

        thread = threading.Thread(target=move, daemon=True)
        thread.start()

        time.sleep(1.0)  # every axis under way
        begun = time.time()
        cpu_before = [cpu_seconds(process.pid) for process, _ in gateways + bare]
        broker_before = cpu_seconds(broker.pid)
        subscriber_before = cpu_seconds(subscriber.pid)
        movers_before = os.times()
        time.sleep(self.arguments.seconds)
        cpu_after = [cpu_seconds(process.pid) for process, _ in gateways + bare]
        broker_after = cpu_seconds(broker.pid)
        subscriber_after = cpu_seconds(subscriber.pid)
        movers_after = os.times()
        ended = time.time()
        stop_moving.set()
        thread.join()
        time.sleep(1.5)  # the last moves end and their results come
        mover.loop_stop()
        mover.disconnect()

        for process, _ in gateways:
            process.send_signal(signal.SIGTERM)
        published = [0, 0]
        sparkplug_published = [0, 0]
        for process, log in gateways:
            process.wait(timeout=60)
            found = re.findall(r"published (\d+) messages at QoS 0 and (\d+) at QoS 1 as vmrgw-bench-gw\d+\n",
                               open(log).read())
            if not found:
                raise RuntimeError("a gateway did not tell what it published: " + open(log).read())
            published[0] += int(found[-1][0])
            published[1] += int(found[-1][1])
            if self.sparkplug:
                node = re.findall(r"published (\d+) messages at QoS 0 and (\d+) at QoS 1 as vmrgw-bench-gw\d+-spb",
                                  open(log).read())
                if not node:
                    raise RuntimeError("an edge node did not tell what it published: " + open(log).read())
                sparkplug_published[0] += int(node[-1][0])
                sparkplug_published[1] += int(node[-1][1])
        # The broker hands on the last ones: until the subscriber has had nothing for 2 s.
        size, quiet_since, deadline = -1, time.monotonic(), time.monotonic() + 120
        while time.monotonic() - quiet_since < 2 and time.monotonic() < deadline:
            time.sleep(0.2)
            if os.path.getsize(received) != size:
                size, quiet_since = os.path.getsize(received), time.monotonic()
        subscriber.send_signal(signal.SIGTERM)
        subscriber.wait(timeout=30)
        for process in self.processes:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in self.processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()

        got = [0, 0]
        in_window = 0
        lags = []
        with open(received) as file:
            for line in file:
                parts = line.rstrip("\n").split("|", 2)
                if len(parts) != 3:
                    continue
                arrived, topic, payload = float(parts[0]), parts[1], parts[2]
                if topic.endswith("/set"):
                    continue  # the mover's own

                value_topic = topic.endswith("/position")
                got[0 if value_topic else 1] += 1
                if value_topic and begun <= arrived <= ended:
                    in_window += 1
                    match = re.search(r'"time":"([^"]+)"', payload)
                    if match:
                        lags.append(arrived - epoch_of(match.group(1)))
        span = ended - begun
        sparkplug = self.host_figures(host_received, begun, ended) if self.sparkplug else None
        cpu = [(after - before) / span for before, after in zip(cpu_before, cpu_after)]
        polls_alone = cpu[self.count:]
        cpu = cpu[:self.count]
        return {
            "gateways": self.count,
            "published": published,
            "got": got,
            "delivered_per_s": in_window / span,
            "lag_p50_ms": percentile(lags, 0.50) * 1000,
            "lag_p99_ms": percentile(lags, 0.99) * 1000,

            "cpu_mean": sum(cpu) / len(cpu),
            "cpu_max": max(cpu),
            "broker_cpu": (broker_after - broker_before) / span,
            "subscriber_cpu": (subscriber_after - subscriber_before) / span,
            "mover_cpu": (movers_after.user + movers_after.system - movers_before.user - movers_before.system) / span,
            "asked_per_s": asked[0] / (self.arguments.seconds + 1.0),
            "polls_alone": polls_alone[0] if polls_alone else None,
            "asked": asked[0],
            "sparkplug_published": sparkplug_published,
            "sparkplug": sparkplug,
        }

    @staticmethod
    def host_figures(path, begun, ended):
        """What the Sparkplug host saw: messages by QoS, the gaps in each node's seq, and the
        lag of each DDATA metric in the window from its timestamp to its arrival."""
        got = [0, 0]
        gaps = 0
        last_seq = {}
        lags = []
        in_window = 0
        with open(path) as file:
            for line in file:
                message = json.loads(line)
                if "topic" not in message:
                    continue
                levels = message["topic"].split("/")
                kind, node = levels[2], levels[3] if len(levels) > 3 else ""
                if "CMD" in kind or kind == "STATE" or "error" in message:
                    gaps += "error" in message
                    continue
                got[1 if kind == "NDEATH" else 0] += 1
                if kind == "NDEATH":
                    continue
                seq = message["payload"]["seq"]
                if kind != "NBIRTH" and node in last_seq and seq != (last_seq[node] + 1) % 256:
                    gaps += 1
                last_seq[node] = seq
                if kind == "DDATA" and begun * 1000 <= message["at"] <= ended * 1000:
                    for metric in message["payload"]["metrics"]:
                        in_window += 1
                        lags.append(message["at"] / 1000 - metric["timestamp"] / 1000)
        return {"got": got, "gaps": gaps, "metrics_per_s": in_window / (ended - begun),
                "lag_p50_ms": percentile(lags, 0.50) * 1000, "lag_p99_ms": percentile(lags, 0.99) * 1000}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vmrgw", required=True)
    parser.add_argument("--vmrsim", required=True)
    parser.add_argument("--mosquitto", default=shutil.which("mosquitto") or "/usr/sbin/mosquitto")
    parser.add_argument("--mosquitto-sub", dest="mosquitto_sub", default=shutil.which("mosquitto_sub"))
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--gateways", default="1,4,16")
    parser.add_argument("--node", default=shutil.which("node") or "/usr/bin/node")
    parser.add_argument("--no-sparkplug", dest="sparkplug", action="store_false",
                        help="only the plain topics")
    arguments = parser.parse_args()
    modules = os.path.join(os.path.dirname(SPARKPLUG_HOST), "node_modules")
    if arguments.sparkplug and not (os.path.isdir(os.path.join(modules, "sparkplug-payload")) and
                                    os.path.isfile(arguments.node)):
        print(f"mqtt_scale_bench.py: the Sparkplug runs need node and {modules}: run scripts/ensure-deps gateway "
              "(or give --no-sparkplug)", file=sys.stderr)
        return 2
    print(f"=== the gateway on MQTT: N gateways x {BOARDS} boards x {AXES} points (at {EVERY_MS} ms for N = 1, "
          f"{SCALE_EVERY_MS} ms beyond), every axis moving, one mosquitto, one subscriber ({arguments.seconds:g} s "
          "each; cpu and broker: % of one core)")
    print(f"{'N':>3} {'published':>10} {'delivered':>10} {'per s':>8} {'QoS0 lost':>10} {'QoS1 lost':>10} "
          f"{'lag p50':>9} {'lag p99':>9} {'cpu/gw':>8} {'cpu max':>8} {'broker':>8}")
    for count in [int(n) for n in arguments.gateways.split(",")]:
        with tempfile.TemporaryDirectory(prefix="vmr-mqtt-bench-") as directory:
            figures = Run(arguments, count, directory).run()
        lost0 = figures["published"][0] - figures["got"][0]
        lost1 = figures["published"][1] - figures["got"][1]
        print(f"{count:>3} {sum(figures['published']):>10} {sum(figures['got']):>10} "
              f"{figures['delivered_per_s']:>8.0f} {lost0:>10} {lost1:>10} "
              f"{figures['lag_p50_ms']:>7.1f}ms {figures['lag_p99_ms']:>7.1f}ms {100 * figures['cpu_mean']:>7.1f}% "
              f"{100 * figures['cpu_max']:>7.1f}% {100 * figures['broker_cpu']:>7.1f}%")
        print(f"    N={count}: subscriber {100 * figures['subscriber_cpu']:.1f} %, this script (the mover) "
              f"{100 * figures['mover_cpu']:.1f} % of a core; {figures['asked_per_s']:.0f} moves asked per s")
        sys.stdout.flush()
        if count == 1:
            goals = [("every change delivered (QoS 0 lost)", lost0, "== 0", lost0 == 0),
                     ("lag p99", f"{figures['lag_p99_ms']:.1f} ms", "<= 50 ms", figures["lag_p99_ms"] <= 50),
                     ("the gateway's CPU", f"{100 * figures['cpu_max']:.1f} %", "<= 10 % of a core",
                      figures["cpu_max"] <= 0.10)]
            print(f"    N=1: the same gateway's polls alone (no [mqtt], beside it): "
                  f"{100 * figures['polls_alone']:.1f} % of a core; MQTT's part: "
                  f"{100 * (figures['cpu_max'] - figures['polls_alone']):.1f} %")
        elif count == 16:
            goals = [("QoS 1 messages lost", lost1, "== 0", lost1 == 0)]
        else:
            goals = []
        for what, figure, goal, met in goals:
            print(f"    N={count}: {what}: {figure} (goal {goal}) {'met' if met else 'MISSED'}")
        sys.stdout.flush()
        if arguments.sparkplug:
            with tempfile.TemporaryDirectory(prefix="vmr-sparkplug-bench-") as directory:
                edge = Run(arguments, count, directory, sparkplug=True).run()
            host = edge["sparkplug"]
            lost = edge["sparkplug_published"][0] - host["got"][0]
            ratio = edge["cpu_max"] / figures["cpu_max"]
            print(f"    N={count} Sparkplug (the plain topics beside it): {sum(edge['sparkplug_published'])} "
                  f"published, {sum(host['got'])} received, {host['metrics_per_s']:.0f} metrics per s, "
                  f"lag p50 {host['lag_p50_ms']:.1f} ms p99 {host['lag_p99_ms']:.1f} ms, cpu/gw "
                  f"{100 * edge['cpu_mean']:.1f} % max {100 * edge['cpu_max']:.1f} %, broker "
                  f"{100 * edge['broker_cpu']:.1f} %")
            goals = [("QoS 0 lost", lost, "== 0", lost == 0),
                     ("gaps in seq (or payloads not decoded)", host["gaps"], "== 0", host["gaps"] == 0),
                     ("lag p99", f"{host['lag_p99_ms']:.1f} ms", "<= 50 ms", host["lag_p99_ms"] <= 50),
                     ("a gateway's CPU to the plain run's", f"{ratio:.2f}", "<= 1.2", ratio <= 1.2)]
            for what, figure, goal, met in goals:
                print(f"    N={count} Sparkplug: {what}: {figure} (goal {goal}) {'met' if met else 'MISSED'}")
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
