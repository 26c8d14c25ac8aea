"""What the Sparkplug tests (and the scale benchmark) share: a Sparkplug host on the
published decoder, the npm package sparkplug-payload (tests/sparkplug_host/host.js, run by
node), which prints each message it receives as one JSON line, and sends commands."""

import json
import os
import pathlib
import subprocess
import threading
import time

NODE = os.environ.get("VMR_TEST_NODE") or "/usr/bin/node"
HOST_SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "sparkplug_host" / "host.js"


def node_environment():
    """The test's environment without the sanitizer runtime that a sanitized build preloads
    for its Python module: node is an outside program, not ours to check."""
    environment = dict(os.environ)
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"):
        environment.pop(name, None)
    return environment


def sparkplug_table(group_id, edge_node_id, primary_host_id=None):
    lines = ["[sparkplug]", f'group_id = "{group_id}"', f'edge_node_id = "{edge_node_id}"']
    if primary_host_id is not None:
        lines.append(f'primary_host_id = "{primary_host_id}"')
    return "\n".join(lines) + "\n"


class Host:
    """host.js listening to spBv1.0/# on the broker at 127.0.0.1:PORT: `messages` holds
    each one decoded (a dict: topic, retain, size, payload or error, arrived)."""

    def __init__(self, port, track=None):
        self.url = f"mqtt://127.0.0.1:{port}"
        self.messages = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen([NODE, str(HOST_SCRIPT), "listen", self.url], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=node_environment())
        if track:
            track(self.process)
        self.reader = threading.Thread(target=self._gather, daemon=True)
        self.reader.start()
        with self.changed:
            assert self.changed.wait_for(lambda: self.subscribed is not None, 60), "the host never started"
        assert self.subscribed, "the host could not subscribe: " + self.process.stderr.read()

    subscribed = None

    def _gather(self):
        for line in self.process.stdout:
            message = json.loads(line)
            with self.changed:
                if "subscribed" in message:
                    self.subscribed = True
                else:
                    message["arrived"] = time.time()
                    self.messages.append(message)
                self.changed.notify_all()
        with self.changed:
            if self.subscribed is None:
                self.subscribed = False
            self.changed.notify_all()

    def wait_for(self, condition, what, timeout=30, after=0):
        """The first message from index `after` on for which condition(message) holds."""
        deadline = time.monotonic() + timeout
        with self.changed:
            index = after
            while True:
                while index < len(self.messages):
                    if condition(self.messages[index]):
                        return self.messages[index]
                    index += 1
                left = deadline - time.monotonic()
                assert left > 0, f"{what}: " + "\n".join(json.dumps(m)[:300] for m in self.messages[-10:])
                self.changed.wait(left)

    def wait_on(self, kind, timeout=30, after=0, device=None):
        """The first message of `kind` (NBIRTH, DDATA, ...), of `device` when given."""
        def matches(message):
            levels = message["topic"].split("/")
            return len(levels) >= 4 and levels[2] == kind and (device is None or levels[-1] == device)
        return self.wait_for(matches, f"no {kind}" + (f" of {device}" if device else ""), timeout, after)

    def count(self):
        with self.changed:
            return len(self.messages)

    def since(self, index=0):
        with self.changed:
            return list(self.messages[index:])

    def send(self, topic, payload=None, text=None, raw=None, size=None, retain=False):
        """Publishes one message at QoS 1: a payload dict encoded by sparkplug-payload, a
        text as it is, raw bytes, or `size` bytes of 0xFF."""
        arguments = [NODE, str(HOST_SCRIPT), "send", self.url, topic]
        if retain:
            arguments.append("--retain")
        if payload is not None:
            arguments += ["--payload", json.dumps(payload)]
        elif text is not None:
            arguments += ["--json", text]
        elif raw is not None:
            arguments += ["--bytes", raw.hex()]
        else:
            arguments += ["--size", str(size)]
        done = subprocess.run(arguments, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
                              env=node_environment())
        assert done.returncode == 0 and done.stdout.strip() == "sent", done.stderr

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def metrics_of(message):
    return message["payload"]["metrics"]


def seq_of(message):
    return message["payload"].get("seq")
