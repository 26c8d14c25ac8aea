"""What the module's tests share: vmrsim serve on a private region file, fresh
interpreters for the runs whose region must differ, and a board played by hand on a
region file for the cases that the simulated board does not play."""

import mmap
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

VMRSIM = os.environ["VMR_TEST_VMRSIM"]
SOURCE_DIR = pathlib.Path(os.environ["VMR_TEST_SOURCE_DIR"])
REGION_BYTES = 65536

# Window offsets of a board (board n's window starts at n * 4096).
CHAR_IN, CHAR_OUT, STATUS = 0x800, 0x804, 0x808
CMD_COUNT, CMD_DATA, REPLY_COUNT, REPLY_DATA = 0x900, 0x901, 0xA00, 0xA01
BUSY = 0x10
NOT_STARTED = 0x01  # a STATUS bit the simulated board never sets


def catalogue_rows(path="cmdlib/catalogue/include/cmdlib/catalogue.def", prefix="CMDLIB"):
    """The rows of a command table: (family, opcode, request or None), in order."""
    rows = []
    for line in (SOURCE_DIR / path).read_text().splitlines():
        match = re.fullmatch(prefix + r"_(SEND|REPORT)\((\w+), (\w\w)(?:, (\w+))?\)", line.strip())
        if match:
            rows.append((match[2], match[3], match[4]))
    return rows


def region_file(path, fill=0, window_bytes=()):
    """A 64 KiB region file of `fill` bytes, with ((board, offset), value) set."""
    data = bytearray([fill]) * REGION_BYTES
    for (board, offset), value in window_bytes:
        data[board * 4096 + offset] = value
    path.write_bytes(bytes(data))
    return path


class Served:
    """vmrsim serve on a region file of its own until stop()."""

    def __init__(self, path, boards=(0,), options=()):
        region_file(path, window_bytes=[((b, STATUS), NOT_STARTED) for b in boards])
        self.path = path
        self.process = subprocess.Popen(
            [VMRSIM, "serve", "--memory", str(path), "--boards", ",".join(map(str, boards)), *options])
        with open(path, "rb", buffering=0) as region:
            deadline = time.monotonic() + 30
            while any(read_byte(region, b, STATUS) == NOT_STARTED for b in boards):
                assert self.process.poll() is None, "vmrsim serve ended at start"
                assert time.monotonic() < deadline, "vmrsim serve did not start its boards"
                time.sleep(0.01)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        assert self.process.wait(timeout=30) == 0


def read_byte(region, board, offset):
    region.seek(board * 4096 + offset)
    return region.read(1)[0]


@pytest.fixture(scope="session")
def vmrkq500(tmp_path_factory):
    """The module, pointed at vmrsim serve with boards 0 and 1 on a private file.

    VMR_MEMORY is read at the module's first access to the board, so it is set before
    any call; a test that needs another region runs a fresh interpreter (run_python)."""
    served = Served(tmp_path_factory.mktemp("board") / "region", boards=(0, 1))
    os.environ["VMR_MEMORY"] = str(served.path)
    import vmrkq500 as module

    yield module
    served.stop()


def python_environment(memory=None):
    environment = dict(os.environ)
    environment.pop("VMR_MEMORY", None)
    if memory is not None:
        environment["VMR_MEMORY"] = str(memory)
    return environment


def run_python(code, memory=None, vmrsim_options=None, timeout=60, input=None):
    """Runs `code` in a fresh interpreter: under `vmrsim run OPTIONS --` when
    vmrsim_options is a list, else with VMR_MEMORY=memory (unset if None)."""
    command = [sys.executable, "-c", code]
    if vmrsim_options is not None:
        command = [VMRSIM, "run", *vmrsim_options, "--", *command]
    return subprocess.run(command, env=python_environment(memory), capture_output=True, text=True,
                          timeout=timeout, input=input)


def start_python(code, memory):
    """`code` in a fresh interpreter on `memory`, its standard streams as pipes."""
    return subprocess.Popen([sys.executable, "-c", code], env=python_environment(memory), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class HandBoard:
    """A board played by the test itself on a region file: its bytes read and written
    one at a time, as the other party of the window."""

    def __init__(self, path):
        self.file = open(path, "r+b")
        self.bytes = mmap.mmap(self.file.fileno(), REGION_BYTES)

    def read(self, offset, board=0):
        return self.bytes[board * 4096 + offset]

    def write(self, offset, value, board=0):
        self.bytes[board * 4096 + offset] = value

    def wait_for(self, done, what, timeout=30):
        deadline = time.monotonic() + timeout
        while not done():
            assert time.monotonic() < deadline, "the host never " + what

    def close(self):
        self.bytes.close()
        self.file.close()
