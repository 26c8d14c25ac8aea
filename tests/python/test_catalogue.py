"""The module's entry points against the command tables themselves: every row, and
nothing else, under its own name, with the arguments of the C++ entry points."""

import re

import pytest
import vmrkq500

from conftest import catalogue_rows

CMDLIB_ROWS = catalogue_rows()
CMDUNIT_ROWS = catalogue_rows("cmdunit/include/cmdunit/commands.def", "CMDUNIT")

# The parameters and result of each family, as the C++ declarations give them.
FAMILY_SIGNATURES = {
    "ax_real": ("board: int, axis: int, value: float", "None"),
    "ax_none": ("board: int, axis: int", "None"),
    "ax_int": ("board: int, axis: int, value: int", "None"),
    "ax_long": ("board: int, axis: int, value: int", "None"),
    "ax_one": ("board: int, axis: int", "None"),
    "bd_int": ("board: int, value: int", "None"),
    "bd_long": ("board: int, value: int", "None"),
    "bd_single": ("board: int, value: float", "None"),
    "bd_real": ("board: int, value: float", "None"),
    "get_long": ("board: int, axis: int", "int"),
    "get_single": ("board: int, axis: int", "float"),
    "get_real": ("board: int, axis: int", "float"),
}
CMDLIB_TRANSFER = {
    "send_command": "board: int, data: bytes",
    "send_command_block": "board: int, data: bytes",
    "receive_reply": "board: int, capacity: int",
}
CMDUNIT_TRANSFER = {"put_packet": "board: int, data: bytes", "take_reply": "board: int, maximum: int"}


def public_names(module):
    return {name for name in dir(module) if not name.startswith("_")}


def signature(function):
    return function.__doc__.splitlines()[0]


def test_the_tables_are_whole():
    assert len(CMDLIB_ROWS) == 155
    assert len(CMDUNIT_ROWS) == 7


@pytest.mark.parametrize("module, rows, transfer", [
    (vmrkq500.cmdlib, CMDLIB_ROWS, CMDLIB_TRANSFER),
    (vmrkq500.checked, CMDLIB_ROWS, CMDLIB_TRANSFER),
    (vmrkq500.cmdunit, CMDUNIT_ROWS, CMDUNIT_TRANSFER),
], ids=["cmdlib", "checked", "cmdunit"])
def test_a_module_holds_exactly_its_tables_entry_points_with_their_arguments(module, rows, transfer):
    entry_points = {f"{family}_{opcode}": family for family, opcode, _ in rows}
    assert public_names(module) == set(entry_points) | set(transfer)
    for name, family in entry_points.items():
        parameters, result = FAMILY_SIGNATURES[family]
        assert signature(getattr(module, name)) == f"{name}({parameters}) -> {result}"
    for name, parameters in transfer.items():
        assert signature(getattr(module, name)).startswith(f"{name}({parameters}) -> ")


@pytest.mark.parametrize("family, opcode, request_family", CMDLIB_ROWS, ids=lambda value: str(value))
def test_each_docstring_tells_its_own_packet(family, opcode, request_family):
    doc = getattr(vmrkq500.cmdlib, f"{family}_{opcode}").__doc__
    assert re.search(rf"0x{opcode}\b", doc)
    if request_family is not None:
        assert f"{request_family}_{opcode}" in doc
    assert "Ctrl-C" in doc
    assert "wait limit" in getattr(vmrkq500.checked, f"{family}_{opcode}").__doc__


def test_the_submodules_import_by_their_dotted_names():
    from vmrkq500.cmdlib import ax_real_15
    import vmrkq500.boardtext

    assert ax_real_15 is vmrkq500.cmdlib.ax_real_15
    assert signature(vmrkq500.boardtext.command) == "command(board: int, line: str) -> str"
    assert signature(vmrkq500.boardtext.download) == \
        "download(board: int, path: object, command: str = '') -> str"


def test_the_exceptions():
    assert issubclass(vmrkq500.BoardTimeout, vmrkq500.BoardError)
    assert issubclass(vmrkq500.BoardTimeout, TimeoutError)
    assert not issubclass(vmrkq500.BoardError, TimeoutError)


@pytest.mark.parametrize("seconds, kept", [(0.5, 0.5), (0, 0.0), (0.0001, 0.001), (-1, -1.0), (-0.25, -0.25), (-0.0001, -0.001)])
def test_the_wait_limit_is_kept_in_milliseconds(seconds, kept):
    before = vmrkq500.wait_limit()
    try:
        vmrkq500.set_wait_limit(seconds)
        assert vmrkq500.wait_limit() == kept
    finally:
        vmrkq500.set_wait_limit(before)


@pytest.mark.parametrize("seconds", [float("nan"), float("inf"), 1e300])
def test_a_wait_limit_that_is_no_number_of_milliseconds_is_refused(seconds):
    before = vmrkq500.wait_limit()
    with pytest.raises(ValueError):
        vmrkq500.set_wait_limit(seconds)
    assert vmrkq500.wait_limit() == before
