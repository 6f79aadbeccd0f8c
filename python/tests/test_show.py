"""dmxusb.Show on files laid out here from dmxusb-show(5) alone (varints,
zlib's CRC-32), whole, cut and of a newer major version."""
import struct
import time
import zlib

import pytest

import dmxusb


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def text(s):
    return varint(len(s)) + s.encode()


def record(tag, body, sync=False):
    framed = bytes([tag]) + varint(len(body)) + body
    return (b"\xa5KEY" if sync else b"") + framed + struct.pack("<I", zlib.crc32(framed))


def show(major=1, end=True):
    body = varint(1700000000000) + varint(2)
    body += bytes([1]) + varint(1) + varint(512) + text("sacn:1") + text("0.0.0.0")
    body += bytes([2]) + varint(0x123) + varint(24) + text("artnet:1.2.3") + text("")
    head = b"\x89DMXSHOW" + bytes([major, 0]) + varint(len(body)) + body
    out = head + struct.pack("<I", zlib.crc32(head))
    out += record(2, varint(0) + varint(0), sync=True) + record(2, varint(0) + varint(1), sync=True)
    # Slot 1 to 10 at 100 ms, slots 2-3 to 20, 30 at 250 ms; universe 2's slot 5 at 400 ms.
    out += record(1, varint(100) + varint(0) + varint(0) + varint(1) + bytes([10]))
    out += record(1, varint(150) + varint(0) + varint(1) + varint(2) + bytes([20, 30]))
    out += record(1, varint(150) + varint(1) + varint(4) + varint(1) + bytes([77]))
    if end:
        out += record(3, varint(1000))
    return out


def test_a_whole_file_gives_its_summary_and_its_changes_in_order(tmp_path):
    path = tmp_path / "a.dmxshow"
    path.write_bytes(show())
    s = dmxusb.Show(path)
    assert s.duration == 1.0 and s.changes == 3 and s.complete and s.cut_at_byte is None
    assert s.bytes == len(show())
    assert s.universes == [{"name": "sacn:1", "source": "0.0.0.0", "slots": 512, "changes": 2},
                           {"name": "artnet:1.2.3", "source": "", "slots": 24, "changes": 1}]
    changes = list(s)
    assert [(t, u) for t, u, _ in changes] == [(0.1, 0), (0.25, 0), (0.4, 1)]
    assert changes[0][2] == bytes([10]) + bytes(511)
    assert changes[1][2][:4] == bytes([10, 20, 30, 0]) and len(changes[1][2]) == 512
    assert changes[2][2] == bytes(4) + bytes([77]) + bytes(19)


def test_a_cut_file_reads_to_its_cut_and_a_newer_major_is_refused(tmp_path):
    cut = tmp_path / "cut.dmxshow"
    data = show(end=False)[:-3]
    cut.write_bytes(data)
    s = dmxusb.Show(str(cut))
    assert not s.complete and s.cut_at_byte == len(data)
    assert [t for t, _, _ in s] == [0.1, 0.25]
    newer = tmp_path / "newer.dmxshow"
    newer.write_bytes(show(major=2))
    with pytest.raises(dmxusb.Error, match=r"show format 2\.0; this reader reads 1\.x"):
        dmxusb.Show(newer)
    with pytest.raises(dmxusb.Error, match="No such file"):
        dmxusb.Show(tmp_path / "none.dmxshow")


def test_a_player_plays_to_the_emulator_and_ends_on_the_last_look(emulator, tmp_path):
    emu = emulator("--levels")
    path = tmp_path / "a.dmxshow"
    path.write_bytes(show())
    p = dmxusb.Player(path, [emu.path, None])
    start = time.monotonic()
    p.start()
    assert p.wait(10)
    took = time.monotonic() - start
    assert p.position == 1.0 and p.loops == 0
    assert 0.9 < took < 5
    levels = emu.wait_levels({1: 10, 2: 20, 3: 30})
    assert [levels[i] for i in (1, 2, 3)] == [10, 20, 30]
    p.stop()


def test_a_looping_player_counts_its_passes_and_stops(emulator, tmp_path):
    emu = emulator()
    path = tmp_path / "a.dmxshow"
    path.write_bytes(show())
    p = dmxusb.Player(str(path), [("pro", emu.path)], loop=True)
    p.start()
    assert not p.wait(2.5)
    assert p.loops >= 1
    p.stop()
    with pytest.raises(dmxusb.NoSuchNode):
        dmxusb.Player(path, [str(tmp_path / "none")]).start()
    with pytest.raises(ValueError):
        dmxusb.Player(path, [("dmx", emu.path)])
