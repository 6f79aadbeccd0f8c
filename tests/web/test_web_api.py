"""The web server's HTTP API and rules, with a real HTTP client, against
web_fake (a bridge of the test's own: output 0 a PRO with two responders,
output 1 an OPEN)."""
import http.client
import json
import os
import socket
import stat
import subprocess
import time

import pytest

FAKE = os.environ.get("WEB_FAKE", "")
TOKEN = "s3cret-token-0123456789"


class Fake:
    def __init__(self, *args):
        self.proc = subprocess.Popen([FAKE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.line = self.proc.stdout.readline().strip()
        if self.line.startswith("listening "):
            self.address = self.line.split()[1]
            self.host, port = self.address.rsplit(":", 1)
            self.port = int(port)

    def started(self):
        return self.line.startswith("listening ")

    def say(self, line, wait=True):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        if wait:
            self.said()

    def said(self):
        assert self.proc.stdout.readline().strip() == "ok"

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=20)
        assert self.proc.returncode in (0, 1)

    def request(self, method, path, body=None, headers=None, token=None, host=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        h = {"Host": self.address if host is None else host}
        if token:
            h["Authorization"] = "Bearer " + token
        h.update(headers or {})
        data = body if isinstance(body, (bytes, str)) or body is None else json.dumps(body)
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        raw = r.read()
        c.close()
        return r, raw


def decoded(raw):
    return json.loads(raw.decode())


def token_file(tmp_path, text=TOKEN + "\n", mode=0o600, name="token"):
    p = tmp_path / name
    p.write_text(text)
    os.chmod(p, mode)
    return str(p)


@pytest.fixture
def fake(tmp_path):
    f = Fake("--token-file", token_file(tmp_path))
    assert f.started(), f.line
    yield f
    f.close()


@pytest.fixture
def readonly():
    f = Fake()
    assert f.started(), f.line
    yield f
    f.close()


def assert_error(r, raw, status, reason):
    assert r.status == status, raw
    body = decoded(raw)
    assert body["reason"] == reason and body["error"], body
    assert r.getheader("Content-Type").startswith("application/json")


def test_reads_and_headers(readonly):
    total = 0
    for path, kind in (("/", "text/html"), ("/app.js", "text/javascript"), ("/style.css", "text/css")):
        r, raw = readonly.request("GET", path)
        assert r.status == 200 and r.getheader("Content-Type").startswith(kind)
        assert r.getheader("Content-Security-Policy") == "default-src 'self'"
        assert not [h for h, _ in r.getheaders() if h.lower().startswith("access-control-")]
        # Nothing from elsewhere: no other host named, no inline script.
        assert len(raw) > 0 and b"://" not in raw and b"<script>" not in raw
        total += len(raw)
    assert total < 200 * 1000
    r, raw = readonly.request("GET", "/api/state")
    state = decoded(raw)
    assert r.status == 200 and [o["kind"] for o in state["outputs"]] == ["pro", "open"]
    r, raw = readonly.request("GET", "/api/outputs/1/levels")
    assert r.status == 200 and decoded(raw)["output"] == 1 and len(decoded(raw)["levels"]) == 512
    r, raw = readonly.request("GET", "/api/outputs/0/rdm")
    assert r.status == 200 and len(decoded(raw)["responders"]) == 2


@pytest.mark.parametrize("method,path,status,reason", [
    ("GET", "/nothing", 404, "not_found"),
    ("GET", "/api/outputs/7/levels", 404, "not_found"),
    ("GET", "/api/outputs/x/levels", 404, "not_found"),
    ("GET", "/api/outputs/1/rdm", 404, "not_found"),
    ("GET", "/api/outputs/0/rdm/zzzz:00000001/identify", 404, "not_found"),
    ("POST", "/api/state", 405, "method"),
    ("GET", "/api/reload", 405, "method"),
    ("DELETE", "/api/outputs/0/levels", 405, "method"),
    ("GET", "/api/events?outputs=a,b", 400, "bad_request"),
])
def test_route_errors(readonly, method, path, status, reason):
    r, raw = readonly.request(method, path)
    assert_error(r, raw, status, reason)
    if status == 405:
        assert r.getheader("Allow")


def test_console_and_levels(fake):
    r, raw = fake.request("POST", "/api/outputs/0/levels", {"slots": {"1": 255}}, token=TOKEN)
    assert_error(r, raw, 409, "not_taken")
    r, _ = fake.request("POST", "/api/outputs/0/console", {"take": True, "priority": 150}, token=TOKEN)
    assert r.status == 200
    r, _ = fake.request("POST", "/api/outputs/0/levels", {"slots": {"1": 255, "512": 7}}, token=TOKEN)
    assert r.status == 200
    levels = decoded(fake.request("GET", "/api/outputs/0/levels")[1])["levels"]
    assert levels[0] == 255 and levels[511] == 7
    state = decoded(fake.request("GET", "/api/state")[1])
    assert state["outputs"][0]["console"] == {"taken": True, "priority": 150}
    r, _ = fake.request("POST", "/api/outputs/0/console", {"take": False}, token=TOKEN)
    assert r.status == 200
    r, raw = fake.request("POST", "/api/outputs/0/levels", {"slots": {"1": 1}}, token=TOKEN)
    assert_error(r, raw, 409, "not_taken")


@pytest.mark.parametrize("path,body", [
    ("/api/outputs/0/console", {"take": "yes"}),
    ("/api/outputs/0/console", {"take": True, "priority": 201}),
    ("/api/outputs/0/console", {"take": True, "priority": 1.5}),
    ("/api/outputs/0/console", {"take": True, "other": 1}),
    ("/api/outputs/0/console", "[true]"),
    ("/api/outputs/0/console", "{\"take\": tru"),
    ("/api/outputs/0/levels", {"slots": {"0": 1}}),
    ("/api/outputs/0/levels", {"slots": {"513": 1}}),
    ("/api/outputs/0/levels", {"slots": {"01": 1}}),
    ("/api/outputs/0/levels", {"slots": {"1": 256}}),
    ("/api/outputs/0/levels", {"slots": {"1": -1}}),
    ("/api/outputs/0/levels", {"slots": {"1": True}}),
    ("/api/outputs/0/levels", {"slots": [1, 2]}),
    ("/api/outputs/0/rdm/454e:00000001/identify", {"on": 1}),
    ("/api/outputs/0/rdm/454e:00000001/address", {"address": 0}),
    ("/api/outputs/0/rdm/454e:00000001/address", {"address": 513}),
    ("/api/reload", {"now": True}),
    ("/api/outputs/0/console", "[" * 17 + "]" * 17),
    ("/api/outputs/0/console", "{\"take\": \"\xff\"}".encode("latin-1")),
])
def test_bad_bodies(fake, path, body):
    r, raw = fake.request("POST", path, body, token=TOKEN)
    assert_error(r, raw, 400, "bad_request")


def test_rdm_and_reload(fake):
    uid = "454e:00000002"
    r, raw = fake.request("POST", "/api/outputs/0/rdm/discover", {}, token=TOKEN)
    assert r.status == 202
    r, _ = fake.request("POST", "/api/outputs/0/rdm/%s/identify" % uid, {"on": True}, token=TOKEN)
    assert r.status == 200
    r, _ = fake.request("POST", "/api/outputs/0/rdm/454E%3A00000002/address", {"address": 100}, token=TOKEN)
    assert r.status == 200
    rdm = decoded(fake.request("GET", "/api/outputs/0/rdm")[1])
    assert [(x["identify"], x["start_address"]) for x in rdm["responders"] if x["uid"] == uid] == [(True, 100)]
    r, raw = fake.request("POST", "/api/outputs/0/rdm/454e:00000009/identify", {"on": True}, token=TOKEN)
    assert_error(r, raw, 404, "not_found")
    r, raw = fake.request("POST", "/api/reload", None, token=TOKEN)
    assert r.status == 200 and decoded(raw) == {"reloaded": True}


def test_token_rules(fake, readonly):
    take = ("POST", "/api/outputs/0/console", {"take": True})
    r, raw = readonly.request(*take, token=TOKEN)
    assert_error(r, raw, 403, "read_only")
    assert "token" in decoded(raw)["error"]
    r, raw = fake.request(*take)
    assert_error(r, raw, 401, "unauthorized")
    assert r.getheader("WWW-Authenticate").startswith("Bearer")
    for wrong in (TOKEN[:-1], TOKEN + "x", "x" * len(TOKEN)):
        r, raw = fake.request(*take, token=wrong)
        assert_error(r, raw, 401, "bad_token")
        assert TOKEN not in raw.decode() and wrong not in raw.decode()
    r, _ = fake.request(*take, token=TOKEN)
    assert r.status == 200
    # Reads stay open on loopback.
    assert fake.request("GET", "/api/state")[0].status == 200


def test_token_files_refused(tmp_path):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo, 0o600)
    cases = [
        token_file(tmp_path, mode=0o640, name="group"),
        token_file(tmp_path, mode=0o604, name="world"),
        token_file(tmp_path, text="short\n", name="short"),
        token_file(tmp_path, text="has a space in it somewhere\n", name="space"),
        str(tmp_path),
        fifo,
        str(tmp_path / "absent"),
    ]
    for path in cases:
        f = Fake("--token-file", path)
        assert not f.started(), path
        assert f.line.startswith("error ") and TOKEN not in f.line
        f.close()
    # The first line, the rest ignored (a newline of either kind).
    f = Fake("--token-file", token_file(tmp_path, text=TOKEN + "\r\nsecond line\n", name="crlf"))
    assert f.started()
    assert f.request("POST", "/api/reload", None, token=TOKEN)[0].status == 200
    f.close()


def test_off_loopback(tmp_path):
    f = Fake("--listen", "0.0.0.0:0")
    assert not f.started() and "token" in f.line
    f.close()
    f = Fake("--listen", "0.0.0.0:0", "--token-file", token_file(tmp_path))
    assert f.started(), f.line
    try:
        host = "bridge.example:%d" % f.port   # the token guards; Host is not checked
        r, raw = f.request("GET", "/api/state", host=host)
        assert_error(r, raw, 401, "unauthorized")
        r, raw = f.request("GET", "/api/events", host=host, token="wrong-token-wrong-token")
        assert_error(r, raw, 401, "bad_token")
        assert f.request("GET", "/api/state", host=host, token=TOKEN)[0].status == 200
        # The page's own files carry nothing of the bridge: they load for the token to be typed.
        assert f.request("GET", "/", host=host)[0].status == 200
    finally:
        f.close()


def test_host_and_origin(fake):
    for host in ("evil.example:%d" % fake.port, "127.0.0.1:1", "localhost", ""):
        r, raw = fake.request("GET", "/api/state", host=host)
        assert_error(r, raw, 421, "wrong_host")
    for host in ("localhost:%d", "LOCALHOST:%d", "[::1]:%d", "127.0.0.1:%d"):
        assert fake.request("GET", "/api/state", host=host % fake.port)[0].status == 200
    take = ("POST", "/api/outputs/0/console", {"take": True})
    r, raw = fake.request(*take, token=TOKEN, headers={"Origin": "http://evil.example"})
    assert_error(r, raw, 403, "wrong_origin")
    r, raw = fake.request(*take, token=TOKEN, headers={"Origin": "http://localhost:%d" % fake.port},
                          host="127.0.0.1:%d" % fake.port)
    assert_error(r, raw, 403, "wrong_origin")
    r, _ = fake.request(*take, token=TOKEN, headers={"Origin": "http://" + fake.address})
    assert r.status == 200


def raw_request(fake, data, timeout=10):
    s = socket.create_connection(("127.0.0.1", fake.port), timeout=timeout)
    s.sendall(data)
    got = b""
    try:
        while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < content_length(got):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except (ConnectionResetError, BrokenPipeError):
        pass
    s.close()
    return got


def content_length(head):
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return int(line.split(b":")[1])
    return 0


def status_of(raw):
    return int(raw.split(b" ", 2)[1]) if raw.startswith(b"HTTP/1.1 ") else 0


def test_sizes(fake):
    head = "POST /api/outputs/0/levels HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n" % (fake.address, TOKEN)
    big = b'{"slots": {"1": 1}, "x": "' + b"y" * (64 * 1024) + b'"}'
    got = raw_request(fake, (head + "Content-Length: %d\r\n\r\n" % len(big)).encode() + big)
    assert status_of(got) == 413 and b"too_large" in got
    # Chunked: no length to judge by, the body itself runs over.
    chunked = b"".join(b"%x\r\n%s\r\n" % (len(big[i:i + 4096]), big[i:i + 4096]) for i in range(0, len(big), 4096))
    got = raw_request(fake, (head + "Transfer-Encoding: chunked\r\n\r\n").encode() + chunked + b"0\r\n\r\n")
    assert status_of(got) == 413
    headers = "GET /api/state HTTP/1.1\r\nHost: %s\r\nX-Pad: %s\r\n\r\n" % (fake.address, "p" * (9 * 1024))
    got = raw_request(fake, headers.encode())
    assert status_of(got) == 431
    # Just under both limits is answered.
    ok = b'{"slots": {"1": 1}}' + b" " * (64 * 1024 - 40)
    got = raw_request(fake, (head + "Content-Length: %d\r\n\r\n" % len(ok)).encode() + ok)
    assert status_of(got) == 409   # not taken: the body was read and judged


def test_slow_request_is_cut(fake):
    request = ("GET /api/state HTTP/1.1\r\nHost: %s\r\nX-Slow: %s\r\n\r\n" % (fake.address, "s" * 20)).encode()
    s = socket.create_connection(("127.0.0.1", fake.port), timeout=30)
    start = time.monotonic()
    step = 20.0 / len(request)
    closed_at = None
    answered = b""
    for i in range(len(request)):
        try:
            s.sendall(request[i:i + 1])
        except (BrokenPipeError, ConnectionResetError):
            closed_at = time.monotonic() - start
            break
        # Others are served meanwhile.
        if i == len(request) // 2:
            assert fake.request("GET", "/api/state")[0].status == 200
        time.sleep(step)
        s.setblocking(False)
        try:
            answered = s.recv(4096)
            if answered == b"":
                closed_at = time.monotonic() - start
                break
        except BlockingIOError:
            pass
        except ConnectionResetError:
            closed_at = time.monotonic() - start
            break
        finally:
            s.setblocking(True)
    s.close()
    assert closed_at is not None and closed_at >= 9.5, closed_at
    assert not answered.startswith(b"HTTP/1.1 200")


def open_stream(fake, query="", rcvbuf=None, token=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect(("127.0.0.1", fake.port))
    auth = "Authorization: Bearer %s\r\n" % token if token else ""
    s.sendall(("GET /api/events%s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (query, fake.address, auth)).encode())
    return s


class Events:
    """An event stream's parsed events (chunked transfer undone)."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.head = None
        self.body = bytearray()
        self.at = 0

    def _more(self, deadline):
        self.sock.settimeout(max(0.05, deadline - time.monotonic()))
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk
        if self.head is None and b"\r\n\r\n" in self.buf:
            self.head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        while self.head is not None:
            line_end = self.buf.find(b"\r\n")
            if line_end < 0:
                break
            size = int(self.buf[:line_end].split(b";")[0], 16)
            if len(self.buf) < line_end + 2 + size + 2:
                break
            self.body += self.buf[line_end + 2:line_end + 2 + size]
            self.buf = self.buf[line_end + 2 + size + 2:]

    def status(self, timeout=10):
        deadline = time.monotonic() + timeout
        while self.head is None:
            self._more(deadline)
        return status_of(self.head + b"\r\n")

    def next(self, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            end = self.body.find(b"\n\n", self.at)
            if end >= 0:
                break
            self._more(deadline)
        block = self.body[self.at:end]
        self.at = end + 2
        if self.at > 1 << 20:
            del self.body[:self.at]
            self.at = 0
        fields = dict(line.split(": ", 1) for line in block.decode().split("\n") if ": " in line)
        return fields

    def until(self, want, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            e = self.next(max(0.05, deadline - time.monotonic()))
            if want(e):
                return e


def test_event_stream(fake):
    ev = Events(open_stream(fake, "?outputs=1"))
    assert ev.status() == 200 and b"text/event-stream" in ev.head
    first = ev.until(lambda e: e.get("event") == "state")
    ids = [int(first["id"])]
    fake.say("net 0 1=9")
    fake.say("net 1 2=33")
    outputs = []

    def levels_33(e):
        if e.get("event") != "levels":
            return False
        outputs.append(json.loads(e["data"])["output"])
        return json.loads(e["data"])["levels"][1] == 33
    e = ev.until(levels_33)
    assert set(outputs) == {1}   # its first look, then the change; never output 0
    ids.append(int(e["id"]))
    fake.say('event {"event":"source","name":"desk"}')
    e = ev.until(lambda e: e.get("event") == "bridge")
    assert e["data"] == '{"event":"source","name":"desk"}'
    ids.append(int(e["id"]))
    r, _ = fake.request("POST", "/api/outputs/0/console", {"take": True}, token=TOKEN)
    e = ev.until(lambda e: e.get("event") == "state" and json.loads(e["data"])["outputs"][0]["console"]["taken"])
    ids.append(int(e["id"]))
    assert ids == sorted(ids) and len(set(ids)) == len(ids)
    ev.sock.close()


def test_levels_rate_and_latest_last(fake):
    ev = Events(open_stream(fake, "?outputs=0"))
    assert ev.status() == 200
    ev.until(lambda e: e.get("event") == "state")
    start = time.monotonic()
    fake.say("flood 250")
    elapsed = time.monotonic() - start
    seen = []
    try:
        while True:
            e = ev.next(timeout=1.0)
            if e.get("event") == "levels":
                seen.append(json.loads(e["data"])["levels"][0])
    except (socket.timeout, TimeoutError):
        pass
    assert seen and seen[-1] == 249
    assert len(seen) <= elapsed * 20 + 3, (len(seen), elapsed)
    ev.sock.close()


def test_state_at_least_every_five_seconds(fake):
    ev = Events(open_stream(fake))
    assert ev.status() == 200
    ev.until(lambda e: e.get("event") == "state")
    start = time.monotonic()
    ev.until(lambda e: e.get("event") == "state", timeout=20)
    assert time.monotonic() - start >= 4.5


def test_connection_limits(fake):
    keep = []
    try:
        for _ in range(64):
            c = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=10)
            c.request("GET", "/api/state", headers={"Host": fake.address})
            r = c.getresponse()
            r.read()
            assert r.status == 200
            keep.append(c)
        r, raw = fake.request("GET", "/api/state")
        assert_error(r, raw, 503, "busy")
        keep.pop().close()
        deadline = time.monotonic() + 10
        while fake.request("GET", "/api/state")[0].status != 200:
            assert time.monotonic() < deadline
            time.sleep(0.1)
    finally:
        for c in keep:
            c.close()


def test_stream_limit(fake):
    streams = []
    try:
        for _ in range(32):
            ev = Events(open_stream(fake))
            assert ev.status() == 200
            streams.append(ev)
        ev = Events(open_stream(fake))
        assert ev.status() == 503 and b"busy" in ev.head + ev.buf + ev.sock.recv(4096)
        ev.sock.close()
        assert fake.request("GET", "/api/state")[0].status == 200
        streams.pop().sock.close()
        deadline = time.monotonic() + 10
        while True:
            ev = Events(open_stream(fake))
            if ev.status() == 200:
                break
            ev.sock.close()
            assert time.monotonic() < deadline
            time.sleep(0.1)
        streams.append(ev)
    finally:
        for ev in streams:
            ev.sock.close()


def test_client_that_stops_reading(fake):
    stalled = open_stream(fake, rcvbuf=4096)
    reader = open_stream(fake)
    # 16 MB over 5 s: more than the socket buffers and a client's queue
    # hold, at a pace a reader keeps up with on a loaded machine.
    count = 1000
    fake.say("events %d 16000 5" % count, wait=False)
    got, tail = 0, b""
    deadline = time.monotonic() + 90
    while got < count:
        assert time.monotonic() < deadline, "the reader got %d of %d" % (got, count)
        chunk = reader.recv(1 << 20)
        assert chunk, "the reading client was dropped"
        got += (tail + chunk).count(b"event: bridge")
        tail = chunk[-12:]   # shorter than the marker: never counted twice
    fake.said()
    # The server went on for others; the stalled one was dropped: what it
    # can still read ends, before all of them.
    assert fake.request("GET", "/api/state")[0].status == 200
    deadline = time.monotonic() + 60
    data = b""
    ended = False
    while time.monotonic() < deadline and not ended:
        stalled.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            chunk = stalled.recv(1 << 20)
        except ConnectionResetError:
            chunk = b""
        ended = not chunk
        data += chunk
    assert ended
    assert data.count(b"event: bridge") < count
    reader.close()
    stalled.close()
