"""dmxusb bridge --http against the emulator and loopback sACN, inside a
network namespace of its own: the API's levels and state, and the page in
headless Chromium (the output and its source, an sACN level in the grid, a
lost interface, the page live again after the bridge restarts)."""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import json

import pytest

DMXUSB = os.environ.get("WEB_DMXUSB", "")
DMXEMU = os.environ.get("WEB_DMXEMU", "")
SOURCE_NAME = "web-test desk"


def test_in_namespace():
    """The cases below, run again inside `unshare -n` with loopback up."""
    if os.environ.get("WEB_NETNS"):
        pytest.skip("inside the namespace already")
    setup = "ip link set lo up"
    if subprocess.run(["unshare", "-n", "sh", "-c", setup]).returncode != 0:
        pytest.skip("no network namespace here (unshare -n)")
    r = subprocess.run(["unshare", "-n", "sh", "-c", setup + ' && exec "$0" -m pytest -q -p no:cacheprovider "$1"',
                        sys.executable, __file__], env=dict(os.environ, WEB_NETNS="1"),
                       capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stdout + r.stderr
    summary = r.stdout.strip().split("\n")[-1]
    assert " passed" in summary and "failed" not in summary and "error" not in summary, r.stdout


def sacn(universe, slots, seq):
    dmp = (struct.pack(">H", 0x7000 | (11 + len(slots))) + bytes([0x02, 0xA1]) +
           struct.pack(">HHH", 0, 1, 1 + len(slots)) + b"\0" + bytes(slots))
    frame = (struct.pack(">H", 0x7000 | (77 + len(dmp))) + struct.pack(">I", 2) +
             SOURCE_NAME.encode().ljust(64, b"\0") + bytes([100]) + struct.pack(">H", 0) +
             bytes([seq & 255, 0]) + struct.pack(">H", universe) + dmp)
    cid = bytes(range(1, 17))
    return (struct.pack(">HH", 0x0010, 0) + b"ASC-E1.17\0\0\0" + struct.pack(">H", 0x7000 | (22 + len(frame))) +
            struct.pack(">I", 4) + cid + frame)


class Sender:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.seq = 0

    def send(self, slots, count=5):
        levels = [0] * 512
        for slot, level in slots.items():
            levels[slot - 1] = level
        for _ in range(count):
            self.sock.sendto(sacn(1, levels, self.seq), ("127.0.0.1", 5568))
            self.seq += 1
            time.sleep(0.02)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Emulator:
    def __init__(self, args=()):
        self.root = tempfile.mkdtemp(prefix="web-emu-")
        self.log = os.path.join(self.root, "stderr")
        with open(self.log, "w") as err:
            self.proc = subprocess.Popen([DMXEMU, "--dev-root", self.root, "--levels", *args],
                                         stdout=subprocess.PIPE, stderr=err, text=True)
        self.node = self.proc.stdout.readline().strip()
        assert self.node

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def shows(self, slot, level):
        """The last level the emulator's output gave `slot` is `level`."""
        last = None
        with open(self.log) as f:
            for line in f:
                if line.startswith("dmxemu: dmx ") and ": " in line[12:]:
                    for item in line.split(": ", 2)[-1].split():
                        where, _, value = item.partition("=")
                        first, _, end = where.partition("-")
                        if value and first.isdigit() and int(first) <= slot <= int(end or first):
                            last = int(value)
                    if "all 0" in line:
                        last = 0
        return last == level


class Bridge:
    def __init__(self, node, port):
        self.port = port
        self.proc = subprocess.Popen([DMXUSB, "bridge", node, "--sacn", "1", "--bind", "127.0.0.1",
                                      "--http", "127.0.0.1:%d" % port], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                self.get("/api/state")
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("the page did not come up")

    def get(self, path):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.port, path), timeout=5) as r:
            return json.loads(r.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        assert self.proc.returncode == 0


def until(check, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return False


@pytest.fixture
def rig():
    if not os.environ.get("WEB_NETNS"):
        pytest.skip("runs inside the namespace (test_in_namespace)")
    emu = Emulator()
    port = free_port()
    bridge = Bridge(emu.node, port)
    yield emu, bridge
    bridge.stop()
    emu.stop()


def test_api_against_the_emulator(rig):
    emu, bridge = rig
    Sender().send({1: 200, 2: 100})
    assert until(lambda: bridge.get("/api/outputs/0/levels")["levels"][:2] == [200, 100])
    state = bridge.get("/api/state")
    out = state["outputs"][0]
    assert out["kind"] == "pro" and out["sacn"] == 1 and out["state"] == "running"
    assert [s["name"] for s in out["sources"]] == [SOURCE_NAME]
    emu.stop()
    assert until(lambda: bridge.get("/api/state")["outputs"][0]["state"] == "lost")


def test_page_against_the_emulator(rig):
    from test_page import browser_for, css, text_is, wait
    emu, bridge = rig
    with browser_for() as d:
        d.get("http://127.0.0.1:%d/" % bridge.port)
        wait(d, text_is('[data-field="connection"]', "live"))
        sender = Sender()
        sender.send({1: 200})
        wait(d, text_is('[data-output="0"] [data-slot="1"]', "200"))
        wait(d, lambda d: css(d, '[data-output="0"] [data-source="%s"]' % SOURCE_NAME) is not None)
        emu.stop()
        wait(d, text_is('[data-output="0"] [data-field="state"]', "lost"))
        # The bridge restarts: the page is live again by itself.
        bridge.stop()
        wait(d, text_is('[data-field="connection"]', "reconnecting"))
        again = Emulator()
        bridge.__init__(again.node, bridge.port)
        try:
            wait(d, text_is('[data-field="connection"]', "live"), timeout=20)
            wait(d, text_is('[data-output="0"] [data-field="state"]', "running"), timeout=20)
            sender.send({1: 77})
            wait(d, text_is('[data-output="0"] [data-slot="1"]', "77"))
        finally:
            bridge.stop()
            again.stop()
            bridge.proc = subprocess.Popen(["true"])
            bridge.proc.wait()


def test_config_http_and_reload(tmp_path):
    if not os.environ.get("WEB_NETNS"):
        pytest.skip("runs inside the namespace (test_in_namespace)")
    emu = Emulator()
    config = tmp_path / "bridge.json"
    port, other = free_port(), free_port()

    def write(listen):
        config.write_text(json.dumps({"bind": "127.0.0.1", "outputs": [{"device": emu.node, "sacn": 1}],
                                      "http": {"listen": listen}}))
    write("127.0.0.1:%d" % port)
    proc = subprocess.Popen([DMXUSB, "bridge", "--config", str(config)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert until(lambda: reachable(port)), "the file's page did not come up"
        stream = socket.create_connection(("127.0.0.1", port), timeout=10)
        stream.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        assert b"200 OK" in stream.recv(4096)
        # A reload with the same settings: the page goes on, its stream too.
        proc.send_signal(signal.SIGHUP)
        time.sleep(1.0)
        stream.settimeout(8)
        assert b"event: state" in read_for(stream, 6.5)
        # New settings: the page moves.
        write("127.0.0.1:%d" % other)
        proc.send_signal(signal.SIGHUP)
        assert until(lambda: reachable(other)) and until(lambda: not reachable(port))
        stream.close()
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        emu.stop()
    assert "web page on http://127.0.0.1:%d/" % port in proc.stderr.read()


def reachable(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/api/state" % port, timeout=2):
            return True
    except OSError:
        return False


def read_for(sock, seconds):
    got = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        got += chunk
    return got


def test_status_line_names_the_page():
    if not os.environ.get("WEB_NETNS"):
        pytest.skip("runs inside the namespace (test_in_namespace)")
    import pty
    import select
    port = free_port()
    master, slave = pty.openpty()
    env = dict(os.environ, TERM="xterm", COLUMNS="160")
    env.pop("JOURNAL_STREAM", None)
    env.pop("INVOCATION_ID", None)
    proc = subprocess.Popen([DMXUSB, "bridge", "/tmp/web-test-no-node", "--sacn", "1", "--bind", "127.0.0.1",
                             "--http", str(port)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=slave, env=env)
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + 10
    try:
        while b"page 127.0.0.1:%d" % port not in seen and time.monotonic() < deadline:
            if select.select([master], [], [], 0.2)[0]:
                seen += os.read(master, 65536)
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        os.close(master)
    assert b"web page on http://127.0.0.1:%d/" % port in seen
    assert b"page 127.0.0.1:%d  bridge:" % port in seen


def test_rdm_through_the_gateway(tmp_path):
    if not os.environ.get("WEB_NETNS"):
        pytest.skip("runs inside the namespace (test_in_namespace)")
    responders = tmp_path / "responders.json"
    responders.write_text(json.dumps([
        {"uid": "454e:00000001", "manufacturer": "Enttec test", "model": "Par", "label": "front wash"},
        {"uid": "454e:00000002", "label": "back spot"}]))
    emu = Emulator(["--rdm", str(responders)])
    tokens = tmp_path / "token"
    tokens.write_text("rdm-test-token-0123456789\n")
    os.chmod(tokens, 0o600)
    config = tmp_path / "bridge.json"
    port = free_port()
    config.write_text(json.dumps({"bind": "127.0.0.1", "outputs": [{"device": emu.node, "artnet": 1, "rdm": True}],
                                  "http": {"listen": "127.0.0.1:%d" % port, "token_file": str(tokens)}}))
    proc = subprocess.Popen([DMXUSB, "bridge", "--config", str(config)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    auth = {"Authorization": "Bearer rdm-test-token-0123456789"}

    def post(path, body):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=json.dumps(body).encode(),
                                     headers=auth, method="POST")
        with urllib.request.urlopen(req, timeout=20) as r:
            return r.status

    def rdm():
        with urllib.request.urlopen("http://127.0.0.1:%d/api/outputs/0/rdm" % port, timeout=30) as r:
            return json.loads(r.read())
    try:
        assert until(lambda: reachable(port))
        # The gateway's own discovery at the start finds both.
        assert until(lambda: len(rdm()["responders"]) == 2, timeout=30)
        front = [x for x in rdm()["responders"] if x["uid"] == "454e:00000001"][0]
        assert front["label"] == "front wash" and front["manufacturer"] == "Enttec test"
        assert post("/api/outputs/0/rdm/454e:00000001/identify", {"on": True}) == 200
        assert post("/api/outputs/0/rdm/454e:00000001/address", {"address": 100}) == 200
        front = [x for x in rdm()["responders"] if x["uid"] == "454e:00000001"][0]
        assert front["identify"] is True and front["start_address"] == 100
        assert post("/api/outputs/0/rdm/discover", {}) == 202
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        emu.stop()


def test_console_takes_sets_and_releases(tmp_path):
    if not os.environ.get("WEB_NETNS"):
        pytest.skip("runs inside the namespace (test_in_namespace)")
    emu = Emulator()
    tokens = tmp_path / "token"
    tokens.write_text("console-test-token-0123456789\n")
    os.chmod(tokens, 0o600)
    port = free_port()
    proc = subprocess.Popen([DMXUSB, "bridge", emu.node, "--sacn", "1", "--bind", "127.0.0.1", "--http",
                             str(port), "--http-token-file", str(tokens)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    auth = {"Authorization": "Bearer console-test-token-0123456789"}

    def post(path, body):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=json.dumps(body).encode(),
                                     headers=auth, method="POST")
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def get(path):
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=10) as r:
            return json.loads(r.read())
    try:
        assert until(lambda: reachable(port))
        sender = Sender()
        sender.send({1: 200})
        assert until(lambda: emu.shows(1, 200))
        # Opening the page sends no level: writes wait for the console.
        assert post("/api/outputs/0/levels", {"slots": {"5": 77}}) == 409
        assert post("/api/outputs/0/console", {"take": True}) == 200
        out = get("/api/state")["outputs"][0]
        assert out["console"] == {"taken": True, "priority": 100}
        assert "web" in [s["protocol"] for s in out["sources"]]
        assert post("/api/outputs/0/levels", {"slots": {"5": 77}}) == 200
        assert until(lambda: emu.shows(5, 77)) and emu.shows(1, 200)   # merged HTP with the network
        # Held past a network source's loss time: the console is no network source.
        time.sleep(3)
        sender.send({1: 200})
        assert get("/api/outputs/0/levels")["levels"][4] == 77
        assert post("/api/outputs/0/console", {"take": False}) == 200
        assert until(lambda: emu.shows(5, 0)) and emu.shows(1, 200)
        assert get("/api/state")["outputs"][0]["console"]["taken"] is False
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        emu.stop()
