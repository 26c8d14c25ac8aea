"""The configuration file: --check on broken files (one line per error, naming the line,
exit code 2, nothing opened), files that are not taken at all, --print-map as a table and
as CSV, and the command line."""

import configparser
import os

import pytest

from conftest import SOURCE_DIR, run_vmrgw

GOOD = """\
[gateway]
wait_limit_ms = 500

[modbus]
listen = "127.0.0.1:1502"
write_from = ["127.0.0.1/32", "10.1.0.0/16"]

[[board]]
number = 0

  [[board.point]]
  name = "axis1/position"
  read = "get_real_52"
  axis = 1
  register = 100

  [[board.point]]
  name = "axis1/move"
  write = "ax_real_15"
  axis = 1
  register = 1000

  [[board.point]]
  name = "axis1/zero"
  write = "ax_none_13"
  axis = 1
  register = 0

[[board]]
number = 3
unit = 9

  [[board.point]]
  name = "speed"
  read = "get_long_53"
  axis = 2
  type = "int16"
  every_ms = 20
  register = 10
"""

# A point of board 0 whose lines stand in for `{point}`; its table starts on line 4.
POINT_FILE = """\
[[board]]
number = 0
  [[board.point]]
{point}
"""

def point(*lines):
    return POINT_FILE.format(point="\n".join(lines))

BASE = ('name = "p"', 'read = "get_real_52"', 'axis = 1', 'register = 100')

def settled(inline):
    """BASE and, on lines 8 to 11, a settled point "s" with `inline` as its table."""
    return point(*BASE, '[[board.point]]', 'name = "s"', 'settled = { ' + inline + ' }', 'register = 10')

BROKEN = [
    # (file, [(line, words the message holds), ...])
    ("[gateway]\nwait_limit_ms = = 3\n", [(2, "")]),  # TOML syntax: the parser's own words
    ("[gateway]\nwait_limit_ms = -1\n", [(2, "wait_limit_ms must be an integer from 0 to 60000")]),
    ("[gateway]\nwait_limit = 100\n", [(2, "unknown key 'wait_limit'")]),
    ("[modbus]\nlisten = \"127.0.0.1\"\n", [(2, "listen must be HOST:PORT")]),
    ("[modbus]\nlisten = \":1502\"\n", [(2, "listen must be HOST:PORT")]),
    ("[modbus]\nmax_connections = 0\n", [(2, "max_connections must be an integer from 1 to 1000")]),
    ("[modbus]\nidle_timeout_s = \"60\"\n", [(2, "idle_timeout_s must be an integer")]),
    ("[modbus]\nframe_timeout_ms = 99\n", [(2, "frame_timeout_ms must be an integer from 100 to 60000")]),
    ("[modbus]\nmax_connections_per_address = 0\n", [(2, "max_connections_per_address must be an integer from 1 to 1000")]),
    ("[modbus]\nwrite_from = [\n  \"10.0.0.0/8\",\n  \"10.0.0.0/33\",\n]\n", [(4, "\"10.0.0.0/33\" is not an address prefix")]),
    ("[modbus]\nwrite_from = [\"::ffff:10.0.0.1/128\"]\n", [(2, 'IPv4-mapped IPv6 address: write "10.0.0.1/32"')]),
    ("[modbus]\nwrite_from = [\"::ffff:10.1.0.0/112\"]\n", [(2, 'write "10.1.0.0/16"')]),
    ("[modbus]\nwrite_from = [\"::ffff:0:0/80\"]\n", [(2, "write an IPv4 prefix")]),
    ("[modbus]\nword_order = \"middle\"\n", [(2, "word_order must be \"big\" or \"little\"")]),
    ("[[board]]\nnumber = 16\n", [(2, "number must be an integer from 0 to 15")]),
    ("[[board]]\nunit = 3\n", [(1, "a board needs its number")]),
    ("[[board]]\nnumber = 1\nunit = 248\n", [(3, "unit must be an integer from 1 to 247")]),
    ("[[board]]\nnumber = 1\n[[board]]\nnumber = 1\n", [(3, "board 1 is configured twice (first on line 1)")]),
    ("[[board]]\nnumber = 0\n[[board]]\nnumber = 4\nunit = 1\n", [(5, "unit 1 is used twice")]),
    (point('name = "p"', 'read = "get_real_99"', 'axis = 1', 'register = 100'), [(5, "unknown entry point \"get_real_99\"")]),
    (point('name = "p"', 'read = "ax_real_15"', 'axis = 1', 'register = 100'), [(5, "a read point needs a reporting one")]),
    (point('name = "p"', 'write = "get_real_52"', 'axis = 1', 'register = 100'), [(5, "a write point needs a sending one")]),
    (point('name = "p"', 'axis = 1', 'register = 100'), [(3, "needs read (a reporting entry point) or write")]),
    (point(*BASE, 'write = "ax_real_15"'), [(8, "has both read and write")]),
    (point('name = "p"', 'read = "get_real_52"', 'register = 100'), [(3, "needs an axis (0 to 31)")]),
    (point('name = "p"', 'read = "get_real_52"', 'axis = 32', 'register = 100'), [(6, "axis must be an integer from 0 to 31")]),
    (point('name = "p"', 'write = "bd_int_1E"', 'axis = 1', 'register = 100'), [(6, "takes no axis")]),
    (point('name = "P Q"', 'read = "get_real_52"', 'axis = 1', 'register = 100'), [(4, "must be made of a-z")]),
    (point('read = "get_real_52"', 'axis = 1', 'register = 100'), [(3, "a point needs a name")]),
    (point(*BASE, 'every_ms = 0'), [(8, "every_ms must be an integer from 1 to 60000")]),
    (point(*BASE, 'every_ms = 60001'), [(8, "every_ms must be an integer from 1 to 60000")]),
    (point('name = "p"', 'write = "ax_real_15"', 'axis = 1', 'register = 100', 'every_ms = 50'), [(8, "every_ms belongs to read points")]),
    (point('name = "p"', 'read = "get_real_52"', 'axis = 1'), [(3, "needs a register")]),
    (point(*BASE[:3], 'register = 65534'), [(7, "run past 65535")]),
    (point(*BASE[:3], 'register = 2'), [(7, "input registers 0 to 4 are the status registers")]),
    (point(*BASE, 'type = "float16"'), [(8, "type must be float64, float32, int32 or int16")]),
    (point('name = "p"', 'write = "ax_none_13"', 'axis = 1', 'register = 5', 'type = "int16"'), [(8, "takes no type")]),
    (point(*BASE, 'colour = "red"'), [(8, "unknown key 'colour'")]),
    (settled('commanded = "nothere", measured = "p", tolerance = 0.5, settle_ms = 200'), [(10, 'board 0 has no point "nothere"')]),
    (settled('commanded = "p", measured = "s", tolerance = 0.5, settle_ms = 200'), [(10, '"s" is not a read point')]),
    (settled('commanded = "p", measured = "p", tolerance = -0.5, settle_ms = 200'), [(10, "tolerance must be a number, 0 or more")]),
    (settled('commanded = "p", measured = "p", tolerance = 1, settle_ms = 60001'), [(10, "settle_ms must be an integer from 0 to 60000")]),
    (settled('commanded = "p", measured = "p", settle_ms = 200'), [(10, "settled needs tolerance")]),
    (point(*BASE[:1], 'settled = 3', BASE[3]), [(5, "settled must be a table")]),
    (point(*BASE, 'settled = { commanded = "p", measured = "p", tolerance = 0, settle_ms = 0 }'), [(5, "is settled: it takes no read")]),
    ("[mqtt]\nbroker = \"x\"\n", [(2, "broker must be HOST:PORT")]),
    ("[mqtt]\nbroker = \"127.0.0.1:0\"\n", [(2, "broker must be HOST:PORT")]),
    ("[mqtt]\nkeepalive_s = 2\n", [(2, "keepalive_s must be an integer from 5 to 65535")]),
    ("[mqtt]\nheartbeat_s = 0\n", [(2, "heartbeat_s must be an integer from 1 to 86400")]),
    ("[mqtt]\nprefix = \"plant/+/gw\"\n", [(2, "without '+', '#'")]),
    ("[mqtt]\nprefix = \"plant/gw/\"\n", [(2, "an empty level")]),
    ("[mqtt]\ncommands = \"yes\"\n", [(2, "commands must be true or false")]),
    ("[mqtt]\nusername = \"gw\"\npassword_file = \"/no/such/file\"\n", [(3, "cannot be read")]),
    ("[mqtt]\nca_file = \"/no/such/ca.pem\"\n", [(2, "ca_file \"/no/such/ca.pem\" cannot be read")]),
    ("[mqtt]\ncert_file = \"/etc/hostname\"\n", [(2, "cert_file and key_file go together")]),
    ("[mqtt]\ncert_file = \"/etc/hostname\"\nkey_file = \"{secret}\"\n", [(2, "needs ca_file")]),
    ("[mqtt]\nresponse_topics = \"replies/#\"\n", [(2, "response_topics must be a list")]),
    ("[mqtt]\nresponse_topics = [\"replies/#/more\"]\n", [(2, "not \"replies/#/more\"")]),
    ("[mqtt]\nqos = 1\n", [(2, "unknown key 'qos' in [mqtt]")]),
    ("mqtt = 1\n", [(1, "mqtt must be a table")]),
    ("[mqtt]\n" + point('name = "state"', *BASE[1:]), [(5, "one of the board's own")]),
    ("[mqtt]\n" + point('name = "axis1/set"', *BASE[1:]), [(5, "one of the board's own")]),
]

OVERLAPS = """\
[[board]]
number = 0
  [[board.point]]
  name = "a"
  read = "get_real_52"
  axis = 1
  register = 100
  [[board.point]]
  name = "b"
  read = "get_long_53"
  axis = 1
  register = 103
  [[board.point]]
  name = "a"
  write = "ax_real_15"
  axis = 1
  register = 100
  [[board.point]]
  name = "c"
  write = "ax_int_14"
  axis = 1
  register = 102
  [[board.point]]
  name = "d"
  write = "ax_none_13"
  axis = 1
  register = 100
"""


def check(tmp_path, text):
    # {secret}: a file that only its owner may read, as a private key must be. A file
    # without a board gets one at its end, which moves no line: it has an error of its own.
    secret = tmp_path / "secret"
    secret.write_text("s3cret\n")
    secret.chmod(0o600)
    if "[[board]]" not in text:
        text += "\n[[board]]\nnumber = 15\n"
    path = tmp_path / "gateway.toml"
    path.write_text(text.replace("{secret}", str(secret)))
    path.chmod(0o644)
    return path, run_vmrgw("--check", "--config", str(path))


@pytest.mark.parametrize("text, expected", BROKEN, ids=[f"case{i}" for i in range(len(BROKEN))])
def test_each_error_of_a_file_is_one_line_that_names_its_line(tmp_path, text, expected):
    path, done = check(tmp_path, text)
    assert done.returncode == 2, done.stderr
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == len(expected), done.stderr
    for line, (number, words) in zip(lines, expected):
        assert line.startswith(f"vmrgw: {path}:{number}: "), line
        assert words in line


def test_every_error_of_a_file_is_reported_in_one_run(tmp_path):
    path, done = check(tmp_path, OVERLAPS)
    assert done.returncode == 2
    lines = done.stderr.splitlines()
    assert lines == [
        f'vmrgw: {path}:12: point "b": input registers 103 to 104 overlap those of "a" (line 7)',
        f'vmrgw: {path}:13: point "a" is named twice on board 0 (first on line 3)',
        f'vmrgw: {path}:22: point "c": holding registers 102 to 102 overlap those of "a" (line 17)',
    ]


def test_a_write_point_that_holds_the_mailbox_is_a_warning_line(tmp_path):
    wait = point('name = "axis1/wait"', 'write = "ax_real_69"', 'axis = 1', 'register = 1010')
    path, done = check(tmp_path, wait)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{path}: ok, 1 board, 1 points\n"
    assert done.stderr == (f'vmrgw: {path}:3: warning: point "axis1/wait" (ax_real_69) holds board 0\'s mailbox '
                           "until the axis has stopped: the board's polls wait behind it, and its read points "
                           "answer 0x0B until then\n")


def test_a_file_that_cannot_be_read_is_named(tmp_path):
    done = run_vmrgw("--check", "--config", str(tmp_path / "missing.toml"))
    assert done.returncode == 2
    assert done.stderr == f"vmrgw: {tmp_path / 'missing.toml'}: cannot read: No such file or directory\n"


def test_a_good_file_is_checked_in_one_line(tmp_path):
    path, done = check(tmp_path, GOOD)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == f"{path}: ok, 2 boards, 4 points\n"
    # One board, and a file of exactly 1 MiB, the most that is taken.
    text = "[[board]]\nnumber = 0\n#"
    path, done = check(tmp_path, text + "x" * ((1 << 20) - len(text) - 1) + "\n")
    assert path.stat().st_size == 1 << 20
    assert (done.returncode, done.stdout) == (0, f"{path}: ok, 1 board, 0 points\n")


@pytest.mark.parametrize("every_ms", [1, 60000])
def test_the_fastest_and_the_slowest_rate_are_taken(tmp_path, every_ms):
    path, done = check(tmp_path, point(*BASE, f"every_ms = {every_ms}"))
    assert (done.returncode, done.stdout, done.stderr) == (0, f"{path}: ok, 1 board, 1 points\n", "")


def test_a_file_without_a_board_is_an_error_of_the_file(tmp_path):
    path = tmp_path / "gateway.toml"
    path.write_text("[gateway]\nwait_limit_ms = 500\n")
    done = run_vmrgw("--check", "--config", str(path))
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"vmrgw: {path}: it names no board: give at least one [[board]]\n"


def not_taken(kind, directory):
    """A path whose file is not taken: a kind of file other than a regular one, or one
    that another user could have written; the words of its refusal."""
    path = directory / "gateway.toml"
    if kind in ("directory", "/dev/null", "/dev/zero"):
        return (directory if kind == "directory" else kind), "it is not a regular file"
    if kind == "fifo":
        os.mkfifo(path)  # nobody at its other end: an open that waited would never end
        return path, "it is not a regular file"
    if kind == "larger than 1 MiB":
        # A valid file, a comment line making it 1 byte too many.
        text = point(*BASE) + "#"
        path.write_text(text + "x" * ((1 << 20) + 1 - len(text) - 1) + "\n")
        path.chmod(0o644)
        return path, "it is larger than 1 MiB"
    path.write_text(point(*BASE))
    if kind == "another user's":
        if os.geteuid() != 0:
            pytest.skip("giving a file to another user needs root")
        os.chown(path, 65534, 65534)
        path.chmod(0o644)
        return path, "it belongs to another user (uid 65534)"
    mode = {"world-writable": 0o646, "group-writable": 0o664}[kind]
    path.chmod(mode)
    return path, f"other users may write it (mode {mode:04o}): chmod go-w it"


@pytest.mark.parametrize("kind", ["directory", "/dev/null", "/dev/zero", "fifo", "larger than 1 MiB",
                                  "another user's", "world-writable", "group-writable"])
@pytest.mark.parametrize("mode", ["--check", "run"])
def test_a_file_that_is_not_taken_is_one_line_and_opens_nothing(tmp_path, kind, mode):
    path, why = not_taken(kind, tmp_path)
    arguments = ["--check", "--config", str(path)] if mode == "--check" else ["--config", str(path)]
    # Nothing waits: a FIFO or /dev/zero read would outlast this limit.
    done = run_vmrgw(*arguments, memory=tmp_path / "region", timeout=20)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"vmrgw: {path}: cannot read: {why}\n"
    assert not (tmp_path / "region").exists()


def test_the_map_as_a_table_and_as_csv(tmp_path):
    path, _ = check(tmp_path, GOOD)
    table = run_vmrgw("--print-map", "--config", str(path))
    assert table.returncode == 0, table.stderr
    rows = [line.split() for line in table.stdout.splitlines()]
    assert rows[0] == ["unit", "table", "first", "registers", "type", "board", "point", "entry", "point", "access"]
    assert ["1", "input", "100", "4", "float64", "0", "axis1/position", "get_real_52", "read"] in rows
    csv = run_vmrgw("--print-map", "--csv", "--config", str(path))
    lines = csv.stdout.splitlines()
    assert lines[0] == "unit,table,first,registers,type,board,point,entry_point,access"
    assert lines[1:] == [
        "1,input,0,1,uint16,0,(map version),-,read",
        "1,input,1,1,uint16,0,(board state),-,read",
        "1,input,2,1,uint16,0,(heartbeat s),-,read",
        "1,input,3,1,uint16,0,(oldest value age ms),-,read",
        "1,input,4,1,uint16,0,(points),-,read",
        "1,input,100,4,float64,0,axis1/position,get_real_52,read",
        "1,holding,1000,4,float64,0,axis1/move,ax_real_15,write",
        "1,coil,0,1,coil,0,axis1/zero,ax_none_13,write",
        "9,input,0,1,uint16,3,(map version),-,read",
        "9,input,1,1,uint16,3,(board state),-,read",
        "9,input,2,1,uint16,3,(heartbeat s),-,read",
        "9,input,3,1,uint16,3,(oldest value age ms),-,read",
        "9,input,4,1,uint16,3,(points),-,read",
        "9,input,10,1,int16,3,speed,get_long_53,read",
    ]


def test_a_broken_file_opens_nothing(tmp_path):
    # The board memory it would map does not exist and stays so; no port is bound.
    path, _ = check(tmp_path, "[modbus]\nlisten = \"127.0.0.1:0\"\n[[board]]\nnumber = 99\n")
    done = run_vmrgw("--config", str(path), memory=tmp_path / "region")
    assert done.returncode == 2
    assert "number must be" in done.stderr
    assert not (tmp_path / "region").exists()


@pytest.mark.parametrize("arguments", [["--help"], ["-h"], ["/?"]])
def test_help_is_on_standard_output(arguments):
    done = run_vmrgw(*arguments)
    assert done.returncode == 0
    assert done.stdout.startswith("Usage: vmrgw --config FILE")
    assert done.stderr == ""


def test_the_version():
    done = run_vmrgw("--version")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.startswith("vmrgw ") and done.stdout.count("\n") == 1


@pytest.mark.parametrize("arguments", [[], ["--config"], ["--check"], ["--bogus", "--config", "x"],
                                       ["--csv", "--config", "x"]])
def test_a_bad_command_line_is_the_usage_and_exit_code_2(arguments):
    done = run_vmrgw(*arguments)
    assert done.returncode == 2
    assert done.stdout == ""
    assert "Usage: vmrgw" in done.stderr


def test_the_service_starts_once_the_network_is_online():
    # A listen address on the plant network exists only then.
    unit = configparser.ConfigParser(strict=False, interpolation=None)
    unit.read(os.path.join(SOURCE_DIR, "debian", "vmrkq500-gateway.vmrgw.service"))
    for key in ("After", "Wants"):
        assert "network-online.target" in unit["Unit"][key].split(), key


def test_the_example_file_checks():
    done = run_vmrgw("--check", "--config", str(SOURCE_DIR / "gateway/gateway.toml"))
    assert done.returncode == 0, done.stderr
