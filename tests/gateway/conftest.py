"""What the gateway's tests share: vmrgw started on a configuration of the test's own and
a free loopback port, its log gathered as it comes, and Modbus clients to it; the boards
are vmrsim serve on a private region file (the Python module's tests' Served)."""

import atexit
import importlib.util
import os
import pathlib
import re
import signal
import struct
import subprocess
import threading
import time

import pytest
from pymodbus.client import ModbusTcpClient

VMRGW = os.environ["VMR_TEST_VMRGW"]
VMRSIM = os.environ["VMR_TEST_VMRSIM"]
ONEMOVE = os.environ["VMR_TEST_ONEMOVE"]
SOURCE_DIR = pathlib.Path(os.environ["VMR_TEST_SOURCE_DIR"])

_spec = importlib.util.spec_from_file_location("python_conftest", SOURCE_DIR / "tests/python/conftest.py")
_python_conftest = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_python_conftest)

# Every process a test starts, so that one the test did not stop (it failed first) is
# killed at its end, and none outlives the run.
_started = []


def _kill(process):
    if process.poll() is None:
        process.kill()
        process.wait(timeout=30)


def track(process):
    """Kills `process` at the end of the test if it is still running."""
    _started.append(process)
    return process


atexit.register(lambda: [_kill(process) for process in _started])


@pytest.fixture(autouse=True)
def _no_process_left():
    before = len(_started)
    yield
    for process in _started[before:]:
        _kill(process)


class Served(_python_conftest.Served):
    """vmrsim serve on a region file of its own until stop()."""

    def __init__(self, *arguments, **options):
        super().__init__(*arguments, **options)
        _started.append(self.process)


def environment(memory=None, extra=None):
    env = dict(os.environ)
    env.pop("VMR_MEMORY", None)
    env.pop("NOTIFY_SOCKET", None)
    env.pop("WATCHDOG_USEC", None)
    if memory is not None:
        env["VMR_MEMORY"] = str(memory)
    env.update(extra or {})
    return env


def run_vmrgw(*arguments, memory=None, timeout=60):
    return subprocess.run([VMRGW, *arguments], env=environment(memory), capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def board_table(number, points, unit=None):
    """A [[board]] with its [[board.point]] tables; each point a dict of its keys."""
    lines = ["[[board]]", f"number = {number}"]
    if unit is not None:
        lines.append(f"unit = {unit}")
    for point in points:
        lines.append("  [[board.point]]")
        for key, value in point.items():
            lines.append(f"  {key} = {value!r}".replace("'", '"') if isinstance(value, str)
                         else f"  {key} = {value}")
    return "\n".join(lines) + "\n"


def gateway_file(boards, wait_limit_ms=500, modbus=None):
    """The text of a configuration: [gateway], [modbus] on port 0 (any free port), boards."""
    settings = {"listen": "127.0.0.1:0", "write_from": ["127.0.0.1/32"]}
    settings.update(modbus or {})
    lines = ["[gateway]", f"wait_limit_ms = {wait_limit_ms}", "", "[modbus]"]
    for key, value in settings.items():
        if isinstance(value, str):
            lines.append(f'{key} = "{value}"')
        elif isinstance(value, list):
            lines.append(f"{key} = [" + ", ".join(f'"{item}"' for item in value) + "]")
        else:
            lines.append(f"{key} = {value}")
    return "\n".join(lines) + "\n\n" + "".join(boards)


class Gateway:
    """vmrgw on a configuration written into `directory`, until stop()."""

    def __init__(self, directory, text, memory, extra_environment=None, wait_ready=True):
        self.config = pathlib.Path(directory) / "gateway.toml"
        self.config.write_text(text)
        self.config.chmod(0o644)  # whatever the umask: a file others may write is not taken
        self.lines = []
        self.changed = threading.Condition()
        self.process = subprocess.Popen([VMRGW, "--config", str(self.config)], env=environment(memory,
                                        extra_environment), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        _started.append(self.process)
        self.reader = threading.Thread(target=self._gather, daemon=True)
        self.reader.start()
        started = self.wait_for_log(r"started: .* on 127\.0\.0\.1:(\d+)")
        self.port = int(started.group(1))
        if wait_ready:
            self.wait_for_log(r"^vmrgw: ready$")

    def _gather(self):
        for line in self.process.stderr:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)  # the end
            self.changed.notify_all()

    def wait_for_log(self, pattern, timeout=30, after=0):
        """The first log line from index `after` on that matches `pattern`."""
        deadline = time.monotonic() + timeout
        with self.changed:
            index = after
            while True:
                while index < len(self.lines):
                    line = self.lines[index]
                    assert line is not None, "vmrgw ended: " + "\n".join(filter(None, self.lines))
                    match = re.search(pattern, line)
                    if match:
                        return match
                    index += 1
                left = deadline - time.monotonic()
                assert left > 0, f"no log line like {pattern!r}: " + "\n".join(filter(None, self.lines))
                self.changed.wait(left)

    def log(self):
        with self.changed:
            return [line for line in self.lines if line is not None]

    def client(self, timeout=10):
        client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=timeout, retries=0)
        assert client.connect()
        return client

    def stop(self, expect=0):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        assert self.process.wait(timeout=30) == expect
        self.reader.join(timeout=10)


def registers_of(value, layout="float64", order="big"):
    """A value as the gateway lays it out: words high first ("big") or low first."""
    code = {"float64": ">d", "float32": ">f", "int32": ">i", "int16": ">h"}[layout]
    raw = struct.pack(code, value)
    words = list(struct.unpack(f">{len(raw) // 2}H", raw))
    return words if order == "big" else words[::-1]


def value_of(registers, layout="float64", order="big"):
    code = {"float64": ">d", "float32": ">f", "int32": ">i", "int16": ">h"}[layout]
    words = list(registers) if order == "big" else list(registers)[::-1]
    return struct.unpack(code, struct.pack(f">{len(words)}H", *words))[0]


def packets(transcript, opcode):
    """The packets of `opcode` the board took, as lists of bytes."""
    found = []
    for line in transcript.read_text().splitlines():
        words = line.split(";")[0].split()
        if len(words) > 3 and words[2] == "packet" and int(words[3], 16) == opcode:
            found.append([int(word, 16) for word in words[3:]])
    return found


def wait_until(condition, what, timeout=30, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, what
        time.sleep(interval)


# The web console: a users file made with vmrgw --hash-password, and vmrgw with a [web]
# table on a free loopback port.
WEB_USERS = {"olga": ("operator", "olga's secret"), "vera": ("viewer", "vera's secret")}


def hash_password(password):
    made = subprocess.run([VMRGW, "--hash-password"], input=password + "\n", capture_output=True, text=True,
                          timeout=60, env=environment())
    assert made.returncode == 0, made.stderr
    return made.stdout.strip()


_hashes = {}


def write_users(path, users=None):
    """A users file at `path` (mode 600) of `users`, {name: (role, password)}; the hashes
    are made once per run."""
    lines = []
    for name, (role, password) in (WEB_USERS if users is None else users).items():
        if password not in _hashes:
            _hashes[password] = hash_password(password)
        lines.append(f"{name}:{role}:{_hashes[password]}\n")
    path = pathlib.Path(path)
    path.write_text("".join(lines))
    path.chmod(0o600)
    return path


def web_table(**settings):
    """A [web] table listening on any free loopback port unless `listen` says otherwise."""
    settings = {"listen": "127.0.0.1:0", **settings}
    lines = ["[web]"]
    for key, value in settings.items():
        if isinstance(value, bool):
            lines.append(f"{key} = {'true' if value else 'false'}")
        elif isinstance(value, (str, pathlib.Path)):
            lines.append(f'{key} = "{value}"')
        else:
            lines.append(f"{key} = {value}")
    return "\n".join(lines) + "\n\n"


class WebGateway(Gateway):
    """vmrgw with a [web] table: `url` is where its console listens, `web_port` its port."""

    def __init__(self, directory, boards, memory, users=True, wait_ready=True, extra_environment=None, **web):
        directory = pathlib.Path(directory)
        if users is True:
            users = write_users(directory / "web.users")
        if users:
            web.setdefault("users_file", users)
        text = gateway_file([web_table(**web), *boards])
        super().__init__(directory, text, memory, extra_environment=extra_environment, wait_ready=wait_ready)
        found = self.wait_for_log(r"web console on (https?)://127\.0\.0\.1:(\d+)$")
        self.scheme = found.group(1)
        self.web_port = int(found.group(2))
        self.url = f"{self.scheme}://127.0.0.1:{self.web_port}"
