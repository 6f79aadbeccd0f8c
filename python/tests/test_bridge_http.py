"""A Bridge's "http": the web page dmxusb bridge serves, on loopback here."""
import json
import socket
import urllib.error
import urllib.request

import pytest

import dmxusb


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def state(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/api/state" % port, timeout=5) as r:
        return json.loads(r.read())


def serves(port):
    try:
        state(port)
        return True
    except OSError:
        return False


def test_http_serves_the_page_and_a_reload_keeps_or_moves_it():
    port, other = free_port(), free_port()
    b = dmxusb.Bridge({"name": "py page", "outputs": [], "http": {"listen": "127.0.0.1:%d" % port}})
    assert not serves(port)   # nothing listens before start
    b.start()
    try:
        s = state(port)
        assert s["name"] == "py page" and s["outputs"] == []
        # The same settings: the same page goes on (an open stream stays open).
        stream = socket.create_connection(("127.0.0.1", port), timeout=10)
        stream.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        assert b"200 OK" in stream.recv(4096)
        b.reload({"name": "py page", "outputs": [], "http": {"listen": "127.0.0.1:%d" % port}})
        stream.settimeout(10)
        assert b"event: state" in stream.recv(65536)
        stream.close()
        b.reload({"name": "moved", "outputs": [], "http": {"listen": "127.0.0.1:%d" % other}})
        assert state(other)["name"] == "moved" and not serves(port)
        b.reload({"outputs": []})
        assert not serves(other)
    finally:
        b.stop()


def test_http_refused_off_loopback_without_a_token():
    b = dmxusb.Bridge({"outputs": [], "http": {"listen": "0.0.0.0:%d" % free_port()}})
    with pytest.raises(dmxusb.BadConfig) as e:
        b.start()
    assert e.value.field == "http" and "token" in str(e.value)
