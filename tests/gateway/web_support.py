"""Clients of the web console for the tests: requests with a user's Basic credentials and
the console's own Origin, and an event stream read event by event."""

import base64
import http.client
import json
import ssl

from conftest import WEB_USERS


def basic(user, password=None):
    """The Authorization value of `user` (a WEB_USERS name unless `password` is given)."""
    if password is None:
        password = WEB_USERS[user][1]
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def connect(gateway, timeout=30, context=None):
    if gateway.scheme == "https":
        return http.client.HTTPSConnection("127.0.0.1", gateway.web_port, timeout=timeout,
                                           context=context or ssl._create_unverified_context())
    return http.client.HTTPConnection("127.0.0.1", gateway.web_port, timeout=timeout)


class Answer:
    def __init__(self, response):
        self.status = response.status
        self.headers = response.headers
        self.body = response.read()

    def json(self):
        return json.loads(self.body)


def call(gateway, method, path, body=None, user=None, password=None, headers=None, origin=True, connection=None):
    """One request; a POST carries the console's own Origin unless `origin` is False or a
    text of its own."""
    sent = dict(headers or {})
    if user is not None:
        sent["Authorization"] = basic(user, password)
    if method == "POST" and origin is not False:
        sent["Origin"] = gateway.url if origin is True else origin
    if isinstance(body, (dict, list)):
        body = json.dumps(body).encode()
        sent.setdefault("Content-Type", "application/json")
    own = connection is None
    connection = connection or connect(gateway)
    try:
        connection.request(method, path, body=body, headers=sent)
        return Answer(connection.getresponse())
    finally:
        if own:
            connection.close()


class Events:
    """GET /api/events, read one event at a time: (name, data as JSON)."""

    def __init__(self, gateway, user=None, timeout=30):
        self.connection = connect(gateway, timeout=timeout)
        headers = {"Authorization": basic(user)} if user else {}
        self.connection.request("GET", "/api/events", headers=headers)
        self.response = self.connection.getresponse()
        self.status = self.response.status
        self.headers = self.response.headers

    def comment(self):
        """The next comment line's text (": keep-alive" gives "keep-alive")."""
        while True:
            line = self.response.fp.readline()
            assert line, "the event stream ended"
            if line.startswith(b":"):
                return line[1:].decode().strip()

    def next(self):
        name, data = None, []
        while True:
            line = self.response.fp.readline()
            assert line, "the event stream ended"
            line = line.decode().rstrip("\n")
            if line == "":
                if name is not None or data:
                    return name, json.loads("\n".join(data)) if data else None
                continue
            if line.startswith(":"):
                continue
            field, _, value = line.partition(":")
            value = value[1:] if value.startswith(" ") else value
            if field == "event":
                name = value
            elif field == "data":
                data.append(value)

    def close(self):
        self.connection.close()
