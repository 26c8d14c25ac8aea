"""What reaches the board from Python is what reaches it from C++, byte for byte; and
the example script runs from a build as the README shows."""

import os
import re
import subprocess
import sys

import pytest

from conftest import SOURCE_DIR, VMRSIM, python_environment

ONEMOVE = os.environ["VMR_TEST_ONEMOVE"]
BUILD_DIR = os.environ["VMR_TEST_BUILD_DIR"]

# onemove's calls, from Python.
ONEMOVE_IN_PYTHON = """
from vmrkq500 import {library} as library
library.ax_none_13(0, 1)
library.ax_real_15(0, 1, 10000.0)
library.ax_real_69(0, 1, 0.5)
library.get_real_52(0, 1)
"""


def board_events(transcript):
    """The events of a vmrsim transcript without their times and remarks."""
    events = []
    for line in transcript.read_text().splitlines():
        if line.startswith("#"):
            continue
        fields = line.split(" ; ")[0].split()
        events.append(" ".join(fields[1:]))
    return events


def run_under_vmrsim(transcript, *program):
    done = subprocess.run([VMRSIM, "run", "--transcript", str(transcript), "--", *program],
                          env=python_environment(), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return board_events(transcript)


@pytest.mark.parametrize("library", ["cmdlib", "checked"])
def test_the_board_sees_from_python_what_it_sees_from_onemove(tmp_path, library):
    expected = run_under_vmrsim(tmp_path / "onemove.txt", ONEMOVE)
    assert "0 packet 15 21 00 00 00 00 00 88 C3 40" in expected
    assert run_under_vmrsim(tmp_path / "python.txt", sys.executable, "-c",
                            ONEMOVE_IN_PYTHON.format(library=library)) == expected


def test_the_readme_line_runs_the_example_from_a_build(tmp_path):
    """The README's line, word for word but for this build's folder, with no PYTHONPATH of
    the caller's and a python3 first on PATH that is not the one the module is for."""
    lines = [line for line in (SOURCE_DIR / "README.md").read_text().splitlines()
             if re.fullmatch(r"PYTHONPATH=build/programs/python \S+ run -- \S+ examples/move\.py", line)]
    assert len(lines) == 1, lines
    line = lines[0].replace("build/programs/", BUILD_DIR + "/").replace(" /usr/bin/python3 ", f" {sys.executable} ")
    decoy = tmp_path / "python3"
    decoy.write_text("#!/bin/sh\necho 'another python3' >&2\nexit 9\n")
    decoy.chmod(0o755)
    environment = python_environment()
    environment.pop("PYTHONPATH", None)
    environment["PATH"] = f"{tmp_path}:{environment['PATH']}"
    done = subprocess.run(["/bin/sh", "-c", line], cwd=SOURCE_DIR, env=environment, capture_output=True, text=True,
                          timeout=60)
    assert (done.stdout, done.stderr, done.returncode) == (
        "axis 1 of board 0: commanded 10000, measured 10000\n", "", 0)
