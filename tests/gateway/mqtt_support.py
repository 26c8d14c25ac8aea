"""What the MQTT tests (and the scale benchmark) share: a mosquitto broker of their own on
a free loopback port, a paho-mqtt client that gathers what it receives, and the [mqtt]
table of a gateway's configuration."""

import getpass
import json
import os
import shutil
import socket
import subprocess
import threading
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

MOSQUITTO = os.environ.get("VMR_TEST_MOSQUITTO") or shutil.which("mosquitto") or "/usr/sbin/mosquitto"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Broker:
    """mosquitto on 127.0.0.1:PORT (a listener of its own, loopback only), until stop().
    start() again after kill() or stop() gives a new broker on the same port."""

    def __init__(self, directory, port=None, track=None, settings=("allow_anonymous true",)):
        self.port = port or free_port()
        self.config = os.path.join(str(directory), f"mosquitto-{self.port}.conf")
        with open(self.config, "w") as file:
            # Started by root, mosquitto would become the user "mosquitto", who cannot read
            # the test's files; as anyone else it stays who it is.
            file.write(f"listener {self.port} 127.0.0.1\npersistence false\nuser {getpass.getuser()}\n" +
                       "".join(f"{line}\n" for line in settings))
        self.track = track
        self.process = None
        self.start()

    def start(self):
        self.process = subprocess.Popen([MOSQUITTO, "-c", self.config], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.track:
            self.track(self.process)
        deadline = time.monotonic() + 30
        while True:
            assert self.process.poll() is None, "mosquitto ended at start"
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                assert time.monotonic() < deadline, "mosquitto never listened"
                time.sleep(0.02)

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=30)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)


class Message:
    def __init__(self, message):
        self.topic = message.topic
        self.payload = message.payload
        self.retain = bool(message.retain)
        self.arrived = time.time()
        self.properties = getattr(message, "properties", None)

    def json(self):
        return json.loads(self.payload)

    @property
    def correlation(self):
        return getattr(self.properties, "CorrelationData", None)


class Watcher:
    """A paho-mqtt client (MQTT 5) subscribed to `topics`, gathering every message."""

    def __init__(self, port, *topics, client_id=""):
        self.messages = []
        self.changed = threading.Condition()
        self.client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
        self.client.on_message = self._on_message
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *arguments: subscribed.set()
        self.client.connect("127.0.0.1", port, keepalive=30)
        self.client.loop_start()
        self.client.subscribe([(topic, 1) for topic in topics])
        assert subscribed.wait(30), "the broker never acknowledged the subscription"

    def _on_message(self, client, userdata, message):
        with self.changed:
            self.messages.append(Message(message))
            self.changed.notify_all()

    def on(self, topic):
        with self.changed:
            return [message for message in self.messages if message.topic == topic]

    def wait_for(self, condition, what, timeout=30):
        """The first message from the start for which condition(message) holds."""
        deadline = time.monotonic() + timeout
        with self.changed:
            index = 0
            while True:
                while index < len(self.messages):
                    if condition(self.messages[index]):
                        return self.messages[index]
                    index += 1
                left = deadline - time.monotonic()
                assert left > 0, f"{what}: " + "; ".join(f"{m.topic} {m.payload[:80]!r}" for m in self.messages[-20:])
                self.changed.wait(left)

    def topic_says(self, topic, payload, timeout=30, after=0.0):
        return self.wait_for(lambda m: m.topic == topic and m.payload == payload and m.arrived >= after,
                             f"{topic} never said {payload!r}", timeout)

    def publish(self, topic, payload, response_topic=None, correlation=None, retain=False):
        properties = None
        if response_topic is not None:
            properties = Properties(PacketTypes.PUBLISH)
            properties.ResponseTopic = response_topic
            if correlation is not None:
                properties.CorrelationData = correlation
        self.client.publish(topic, payload, qos=1, retain=retain, properties=properties).wait_for_publish(30)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def mqtt_table(port, **settings):
    """The [mqtt] table for a broker on 127.0.0.1:PORT; strings quoted, booleans lower case, lists of strings."""
    lines = ["[mqtt]", f'broker = "127.0.0.1:{port}"']
    for key, value in settings.items():
        if isinstance(value, bool):
            lines.append(f"{key} = {str(value).lower()}")
        elif isinstance(value, str):
            lines.append(f'{key} = "{value}"')
        elif isinstance(value, list):
            lines.append(f"{key} = [" + ", ".join(f'"{item}"' for item in value) + "]")
        else:
            lines.append(f"{key} = {value}")
    return "\n".join(lines) + "\n"
