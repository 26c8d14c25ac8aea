"""The web console's server through the real vmrgw: who may do what (Basic credentials
from a users file made with --hash-password, roles, the page's own Origin, commands =
false), the limits (headers, bodies, slow and many clients, guessed passwords), paths
that reach the disk, the event stream, TLS, and the [web] table's errors."""

import json
import os
import re
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import (Served, WebGateway, board_table, gateway_file, packets, run_vmrgw, wait_until, web_table,
                      write_users)
from web_support import Events, basic, call, connect

POSITION = {"name": "axis1/position", "read": "get_real_52", "axis": 1, "every_ms": 20, "register": 100}
MOVE = {"name": "axis1/move", "write": "ax_real_15", "axis": 1, "register": 1000}
BOARDS = [board_table(0, [POSITION, MOVE]).replace("number = 0\n", "number = 0\ntext = true\n")]


@pytest.fixture
def board(tmp_path):
    served = Served(tmp_path / "region", options=("--transcript", str(tmp_path / "transcript")))
    yield served
    served.stop()


@pytest.fixture
def console(tmp_path, board):
    gateway = WebGateway(tmp_path, BOARDS, board.path, commands=True)
    yield gateway
    gateway.stop()


def test_a_session_says_who_the_user_is_and_what_they_may_do(console):
    assert call(console, "GET", "/api/session", user="olga").json() == {
        "user": "olga", "role": "operator", "commands": True}
    assert call(console, "GET", "/api/session", user="vera").json() == {
        "user": "vera", "role": "viewer", "commands": True}


def test_pages_are_served_with_their_headers_and_nothing_else_reaches_the_disk(console):
    for path, kind in [("/", "text/html"), ("/chart", "text/html"), ("/boards/0", "text/html"),
                       ("/static/console.js", "text/javascript"), ("/static/console.css", "text/css")]:
        answer = call(console, "GET", path, user="vera")
        assert (path, answer.status, answer.headers["Content-Type"].split(";")[0]) == (path, 200, kind)
        assert answer.headers["Content-Security-Policy"].startswith("default-src 'self'")
        assert answer.headers["X-Content-Type-Options"] == "nosniff"
        assert answer.headers["Referrer-Policy"] == "no-referrer"
    for path in ["/boards/7", "/boards/00", "/static/Console.js", "/static/console.html", "/static/.js",
                 "/overview.html", "/static/", "/index.html"]:
        answer = call(console, "GET", path, user="vera")
        assert (path, answer.status, answer.json()["status"]) == (path, 404, "not_found")


@pytest.mark.parametrize("path", ["/static/../overview.html", "/static/%2e%2e/overview.html",
                                  "/static/%2E%2e%2fgateway.toml", "/api/boards/0/%2e%2e/0/text",
                                  "/api/boards%2f0", "/static/a%00.js", "/static/%zz.js", "/./chart"])
def test_a_path_that_climbs_or_hides_a_slash_is_refused(console, path):
    answer = call(console, "GET", path, user="olga")
    assert (answer.status, answer.json()["status"]) == (400, "bad_request")


def test_the_event_stream_starts_with_a_snapshot_and_is_kept_alive(console):
    events = Events(console, user="vera", timeout=60)
    assert events.status == 200
    assert (events.headers["Content-Type"], events.headers["Cache-Control"],
            events.headers["X-Accel-Buffering"]) == ("text/event-stream", "no-store", "no")
    name, data = events.next()
    assert name == "snapshot" and "boards" in data
    # Open with nothing to tell: a comment every 15 s.
    assert events.comment() == "keep-alive"
    events.close()


def test_a_stream_the_client_closed_frees_its_place(console):
    # More streams one after another than the server takes at once.
    for _ in range(520):
        events = Events(console, user="vera")
        assert events.next()[0] == "snapshot"
        events.close()
    assert call(console, "GET", "/api/session", user="vera").status == 200


def test_other_api_paths_go_to_the_api(console):
    answer = call(console, "GET", "/api/no/such/thing", user="vera")
    assert answer.status == 404 and answer.headers["Content-Type"] == "application/json"


def test_no_credentials_or_wrong_ones_are_answered_401_with_the_realm(console):
    for user, password in [(None, None), ("olga", "wrong"), ("nobody", "olga's secret"), ("olga", "")]:
        answer = call(console, "GET", "/api/session", user=user, password=password)
        assert (user, password, answer.status, answer.json()["status"]) == (user, password, 401, "unauthorized")
        assert answer.headers["WWW-Authenticate"] == 'Basic realm="vmrgw", charset="UTF-8"'
    for value in ["Basic", "Basic !!!!", "Bearer abc", basic("olga").replace("Basic ", "Digest "),
                  "Basic " + "b2xnYQ=="]:  # "olga" without a password
        answer = call(console, "GET", "/", headers={"Authorization": value})
        assert (value, answer.status) == (value, 401)


def test_refusals_before_the_api_send_nothing_to_the_board(tmp_path, board):
    gateway = WebGateway(tmp_path, BOARDS, board.path, commands=False)
    move = {"value": 10.0}
    cases = [
        # (user, path, origin, status)
        ("vera", "/api/boards/0/points/axis1/move", True, 403),    # a viewer
        ("olga", "/api/boards/0/points/axis1/move", False, 403),   # no Origin
        ("olga", "/api/boards/0/points/axis1/move", "http://evil.example:8080", 403),
        ("olga", "/api/boards/0/points/axis1/move", gateway.url.replace("http:", "https:"), 403),
        ("olga", "/api/boards/0/points/axis1/move", True, 403),    # commands = false
        ("olga", "/api/boards/0/points/%61xis1/move", True, 403),  # the same, percent-encoded
        ("olga", "/api/boards/0/text", True, 403),
        ("olga", "/api/boards/0/text/", True, 403),
        ("olga", "/api/boards/0/download", True, 403),
        ("olga", "/api/boards/0/%64ownload", True, 403),
        (None, "/api/boards/0/points/axis1/move", True, 401),
    ]
    for user, path, origin, status in cases:
        answer = call(gateway, "POST", path, body=move, user=user, origin=origin)
        assert (user, path, origin, answer.status, answer.json()["status"]) == (
            user, path, origin, status, "forbidden" if status == 403 else "unauthorized")
    # A preview is no command: it reaches the API with commands = false.
    assert call(gateway, "POST", "/api/plot", body=b"IN;", user="olga").status not in (401, 403, 413)
    gateway.stop()
    assert packets(tmp_path / "transcript", 0x15) == []
    # The board's text channel saw the gateway take it (Ctrl-X), and no line after.
    typed = {line.split()[3] for line in (tmp_path / "transcript").read_text().splitlines() if " char " in line}
    assert typed <= {"18"}


def test_without_a_users_file_everyone_is_a_viewer(tmp_path, board):
    gateway = WebGateway(tmp_path, BOARDS, board.path, users=None, commands=True)
    assert call(gateway, "GET", "/api/session").json() == {"user": None, "role": "viewer", "commands": True}
    assert call(gateway, "POST", "/api/boards/0/points/axis1/move", body={"value": 1.0}).status == 403
    gateway.stop()


def raw_exchange(gateway, data, timeout=30):
    """Sends `data` and reads until the server closes; returns what it answered."""
    with socket.create_connection(("127.0.0.1", gateway.web_port), timeout=timeout) as connection:
        try:
            connection.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        received = b""
        while True:
            try:
                chunk = connection.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
        return received


def status_of(raw):
    return int(raw.split(b" ", 2)[1]) if raw.startswith(b"HTTP/1.1 ") else None


def request_bytes(gateway, method, path, headers=(), body=b""):
    lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{gateway.web_port}",
             f"Authorization: {basic('olga')}", f"Origin: {gateway.url}", "Connection: close", *headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def chunked(body, size=65536):
    pieces = [body[i:i + size] for i in range(0, len(body), size)]
    return b"".join(b"%x\r\n" % len(piece) + piece + b"\r\n" for piece in pieces) + b"0\r\n\r\n"


@pytest.mark.parametrize("path, limit", [("/api/boards/0/points/axis1/move", 4096), ("/api/history", 4096),
                                         ("/api/plot", 1 << 20), ("/api/boards/0/download", 1 << 20)])
def test_a_body_over_its_paths_limit_is_refused_413(console, path, limit):
    # Told in advance: refused before the body is read.
    told = raw_exchange(console, request_bytes(console, "POST", path, [f"Content-Length: {limit + 1}"]))
    assert status_of(told) == 413 and b'"too_large"' in told
    # Chunked: refused once the body passes the limit.
    sent = raw_exchange(console, request_bytes(console, "POST", path, ["Transfer-Encoding: chunked"],
                                               chunked(b"x" * (limit + 1))))
    assert status_of(sent) == 413
    # At the limit: the API answers (a JSON body of that length, a plot file loader refuses
    # at once rather than one the board would take minutes to download).
    body = b"{\"value\": 1" + b" " * (limit - 12) + b"}" if limit == 4096 else b"\x1b%" + b"x" * (limit - 2)
    whole = raw_exchange(console, request_bytes(console, "POST", path, [f"Content-Length: {limit}"], body))
    assert status_of(whole) not in (413, 400, None)


def test_a_body_is_asked_for_with_100_continue_once_the_request_may_send_it(console):
    with socket.create_connection(("127.0.0.1", console.web_port), timeout=30) as connection:
        connection.sendall(request_bytes(console, "POST", "/api/plot", ["Content-Length: 3", "Expect: 100-continue"]))
        assert connection.recv(4096).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
        connection.sendall(b"IN;")
        answer = b""
        while chunk := connection.recv(65536):
            answer += chunk
        assert status_of(answer) not in (100, 400, 413, None)
    # Refused: no 100, the refusal at once.
    refused = raw_exchange(console, request_bytes(console, "POST", "/api/plot",
                                                  ["Content-Length: 2000000", "Expect: 100-continue"]))
    assert status_of(refused) == 413


@pytest.mark.parametrize("request_text", [
    "GET /" + "a" * 9000 + " HTTP/1.1\r\nHost: x\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + "a" * 9000 + "\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: x\r\n" + "".join(f"X-{i}: {'a' * 90}\r\n" for i in range(100)) + "\r\n",
])
def test_a_request_line_or_headers_over_8_kib_are_refused_431(console, request_text):
    answer = raw_exchange(console, request_text.encode())
    assert status_of(answer) == 431 and b'"headers_too_large"' in answer
    assert call(console, "GET", "/api/session", user="vera").status == 200


def test_other_methods_are_refused_405(console):
    for method in ["PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"]:
        answer = raw_exchange(console, request_bytes(console, method, "/api/boards"))
        assert (method, status_of(answer)) == (method, 405)


def test_a_slow_client_is_closed_while_others_are_served(console):
    request = request_bytes(console, "GET", "/api/session")
    slow = socket.create_connection(("127.0.0.1", console.web_port), timeout=60)
    started = time.monotonic()
    closed = False
    served = 0
    for byte in request:
        try:
            slow.sendall(bytes([byte]))
        except (BrokenPipeError, ConnectionResetError):
            closed = True
            break
        assert call(console, "GET", "/api/session", user="vera").status == 200
        served += 1
        time.sleep(0.5)
        # What the server sent once it gave up: nothing but the end.
        slow.setblocking(False)
        try:
            closed = slow.recv(1024) == b""
        except BlockingIOError:
            pass
        except ConnectionResetError:
            closed = True
        slow.setblocking(True)
        if closed:
            break
    slow.close()
    assert closed, "the slow client was served its whole request"
    assert time.monotonic() - started >= 9  # its 10 s, less a timer's grain
    assert served > 10


def test_500_connections_at_once_leave_room_for_a_good_client(console):
    idle = [socket.create_connection(("127.0.0.1", console.web_port), timeout=30) for _ in range(500)]
    try:
        assert call(console, "GET", "/api/session", user="vera").status == 200
        # Up to the limit of 512, then one more: told and closed.
        idle += [socket.create_connection(("127.0.0.1", console.web_port), timeout=30) for _ in range(12)]
        with socket.create_connection(("127.0.0.1", console.web_port), timeout=30) as extra:
            told = extra.recv(4096)
        assert status_of(told) == 503 and b'"busy"' in told
    finally:
        for connection in idle:
            connection.close()
    assert call(console, "GET", "/api/session", user="vera").status == 200


def test_a_thousand_guesses_are_slowed_logged_once_a_second_and_a_good_user_is_served(console):
    guessers, guesses_each = 250, 4
    answers = []  # (when answered, how long it took, status)
    lock = threading.Lock()

    def guess(number):
        connection = connect(console, timeout=120)
        for attempt in range(guesses_each):
            started = time.monotonic()
            answer = call(console, "GET", "/api/session", user="olga", password=f"guess {number}.{attempt}",
                          connection=connection)
            with lock:
                answers.append((time.monotonic(), time.monotonic() - started, answer.status))
        connection.close()

    threads = [threading.Thread(target=guess, args=(number,)) for number in range(guessers)]
    began = time.monotonic()
    for thread in threads:
        thread.start()
    # Another address, another user: served while the guesses go on.
    good = connect(console)
    good.source_address = ("127.0.0.2", 0)
    for _ in range(5):
        assert call(console, "GET", "/api/session", user="vera", connection=good).status == 200
        time.sleep(0.2)
    assert any(thread.is_alive() for thread in threads), "the guesses were over before the good user was served"
    good.close()
    for thread in threads:
        thread.join(timeout=240)
    ended = time.monotonic()
    assert len(answers) == guessers * guesses_each and {status for _, _, status in answers} == {401}
    # The first failures are answered soon, the later ones after the longest delay.
    answers.sort()
    assert max(took for _, took, _ in answers[-100:]) >= 7.5
    assert min(took for _, took, _ in answers[:10]) < 4
    # Told in lines at most a second apart, which count every failure.
    told = [re.search(r"web console: (?:a wrong password|(\d+) wrong passwords)", line)
            for line in console.log()]
    told = [int(found.group(1) or 1) for found in told if found]
    assert sum(told) == guessers * guesses_each
    assert len(told) <= (ended - began) + 2


@pytest.fixture
def certificate(tmp_path):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=60)
    key.chmod(0o600)
    return cert, key


def test_tls_serves_the_console_and_takes_no_plain_http(tmp_path, board, certificate):
    cert, key = certificate
    gateway = WebGateway(tmp_path, BOARDS, board.path, cert_file=cert, key_file=key, commands=True)
    assert gateway.url.startswith("https://")
    context = ssl.create_default_context(cafile=str(cert))
    answer = call(gateway, "GET", "/api/session", user="olga", connection=connect(gateway, context=context))
    assert answer.json()["user"] == "olga"
    # The Origin of a TLS console is https.
    refused = call(gateway, "POST", "/api/boards/0/points/axis1/move", body={"value": 1.0}, user="olga",
                   origin=gateway.url.replace("https:", "http:"))
    assert refused.status == 403
    events = Events(gateway, user="vera")
    assert events.next()[0] == "snapshot"
    events.close()
    # A plain request gets no answer.
    assert status_of(raw_exchange(gateway, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")) is None
    gateway.stop()


KEY = "-----BEGIN PRIVATE KEY-----\n"


@pytest.mark.parametrize("web, files, line, message", [
    ({"listen": "0.0.0.0:8080"}, {}, 2, 'listen "0.0.0.0" is not loopback: it needs users_file'),
    ({"listen": "192.0.2.7:8080", "users_file": "users"}, {}, 2,
     r'listen "192.0.2.7" is not loopback: it needs TLS \(cert_file and key_file\)'),
    ({"listen": "[::]:8080", "users_file": "users"}, {}, 2, "it needs TLS"),
    ({"cert_file": "cert"}, {}, 3, "cert_file and key_file go together"),
    ({"key_file": "key"}, {}, 3, "cert_file and key_file go together"),
    ({"cert_file": "cert", "key_file": "open-key"}, {"open-key": 0o644}, 4,
     'key_file ".*open-key" may be read by others than its owner \\(mode 0644\\): chmod 600 it'),
    ({"users_file": "open-users"}, {"open-users": 0o640}, 3, "may be read by others than its owner"),
    ({"users_file": "missing"}, {}, 3, 'users_file ".*missing" cannot be read: No such file'),
    ({"users_file": "bad-users"}, {}, 3, "users_file .*bad-users:2: the role must be viewer or operator"),
    ({"users_file": "bad-users"}, {}, 3, "users_file .*bad-users:3: not NAME:ROLE:HASH"),
    ({"users_file": "bad-users"}, {}, 3, "users_file .*bad-users:4: the hash must be a yescrypt"),
    ({"users_file": "bad-users"}, {}, 3, "users_file .*bad-users:5: the name must be"),
    ({"users_file": "bad-users"}, {}, 3, 'users_file .*bad-users:7: user "ana" is named twice'),
    ({"history_s": 5}, {}, 3, "history_s must be an integer from 10 to 86400"),
    ({"listen": "localhost"}, {}, 2, "listen must be HOST:PORT"),
    ({"commands": "yes"}, {}, 3, "commands must be true or false"),
    ({"port": 8080}, {}, 3, r"unknown key 'port' in \[web\]"),
])
def test_web_table_errors_name_their_line(tmp_path, web, files, line, message):
    good_hash = write_users(tmp_path / "users").read_text().splitlines()[0].split(":", 2)[2]
    (tmp_path / "bad-users").write_text(f"# the console's users\nolga:admin:{good_hash}\nvera\n"
                                        f"ivan:viewer:plain\nbad name:viewer:{good_hash}\n"
                                        f"ana:viewer:{good_hash}\nana:operator:{good_hash}\n")
    (tmp_path / "bad-users").chmod(0o600)
    (tmp_path / "cert").write_text("-----BEGIN CERTIFICATE-----\n")
    (tmp_path / "key").write_text(KEY)
    (tmp_path / "key").chmod(0o600)
    for name, mode in files.items():
        (tmp_path / name).write_text(KEY)
        (tmp_path / name).chmod(mode)
    web = {key: str(tmp_path / value) if key.endswith("_file") else value for key, value in web.items()}
    text = web_table(**web)
    config = tmp_path / "gateway.toml"
    config.write_text(text + board_table(0, [POSITION]))
    checked = run_vmrgw("--check", "--config", str(config))
    assert checked.returncode == 2
    assert re.search(rf"^vmrgw: {re.escape(str(config))}:{line}: .*{message}", checked.stderr, re.M), checked.stderr


@pytest.mark.parametrize("given, made", [
    ("pass word\n", True), ("no end of line", True), ("two\nlines\n", True), ("\n", False), ("", False),
    ("x" * 1025 + "\n", False),
])
def test_hash_password_reads_one_line_from_a_pipe(given, made):
    done = subprocess.run([os.environ["VMR_TEST_VMRGW"], "--hash-password"], input=given, capture_output=True,
                          text=True, timeout=60)
    if not made:
        assert done.returncode == 1 and done.stdout == "" and done.stderr.startswith("vmrgw: ")
        return
    assert done.returncode == 0 and re.fullmatch(r"\$y\$[./0-9A-Za-z$]+\n", done.stdout), done
    assert done.stderr == ""


def test_a_hashed_password_logs_in(tmp_path, board):
    users = tmp_path / "users"
    made = subprocess.run([os.environ["VMR_TEST_VMRGW"], "--hash-password"], input="s3cret\n",
                          capture_output=True, text=True, timeout=60)
    users.write_text(f"ana:operator:{made.stdout}")
    users.chmod(0o600)
    gateway = WebGateway(tmp_path, BOARDS, board.path, users=users)
    assert call(gateway, "GET", "/api/session", user="ana", password="s3cret").json()["user"] == "ana"
    assert call(gateway, "GET", "/api/session", user="ana", password="s3cret ").status == 401
    gateway.stop()


def test_a_port_already_taken_ends_it_with_one_line(tmp_path, board):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        config = tmp_path / "gateway.toml"
        config.write_text(gateway_file([web_table(listen=f"127.0.0.1:{port}"), *BOARDS]))
        done = subprocess.run([os.environ["VMR_TEST_VMRGW"], "--config", str(config)], capture_output=True,
                              text=True, timeout=60, env={**os.environ, "VMR_MEMORY": str(board.path)},
                              stdin=subprocess.DEVNULL)
    assert done.returncode == 1
    assert done.stderr == f"vmrgw: web console: cannot listen on 127.0.0.1:{port}: Address already in use\n"
