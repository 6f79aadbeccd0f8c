#!/usr/bin/env python3
"""Writes the starting corpus of fuzz_recieve into fuzz/seeds/: one small file
per kind of message the reader meets. Run it again after changing it."""
import os

SOM, EOM = 0x7E, 0xE7


def msg(label, payload, length=None, end=EOM):
    """A widget message; `length` overrides the header, `end` the end byte."""
    if length is None:
        length = len(payload)
    out = bytes([SOM, label, length & 0xFF, length >> 8]) + bytes(payload)
    return out if end is None else out + bytes([end])


def frame(levels, status=0, start=0, length=None):
    return msg(5, bytes([status, start]) + bytes(levels), length)


def update(start, bits, levels, length=None):
    return msg(9, bytes([start]) + bytes(bits) + bytes(levels), length)


ramp = bytes(i & 0xFF for i in range(512))
seeds = {
    "cfg-5": msg(3, [0x2C, 0x01, 9, 1, 40]),
    "cfg-long": msg(3, [0x2C, 0x01, 9, 1, 40, 0x7E, 0xAA, 0x55]),
    "cfg-cut": msg(3, [0x2C, 0x01], length=5, end=None),
    "serial-good": msg(10, [0x12, 0x34, 0xAB, 0x09]),
    "serial-bad-end": msg(10, [0x12, 0x34, 0xAB, 0x09], end=0x00) + msg(10, [1, 2, 3, 4]),
    "dmx-514": frame(ramp),
    "dmx-514-status-rdm": frame(ramp, status=1, start=0xCC),
    "dmx-len1": msg(5, [0]),
    "dmx-len0": msg(5, []),
    "dmx-600": frame(bytes(598 * [0x80])),
    "dmx-4100": frame(bytes((i * 7) & 0xFF for i in range(4098))),
    "dmx-cut": frame(ramp, length=514)[:300],
    "update-example": update(0, [0x02, 0, 0, 0, 0x80], [0x11, 0x22]),
    "update-start59": update(59, [0xFF, 0, 0, 0, 0], range(1, 9)),
    "update-start60": update(60, [0x01, 0, 0, 0, 0], [0x33]),
    "update-start255": update(255, [0xFF, 0xFF, 0, 0, 0], range(16)),
    "update-all-clear": update(2, [0, 0, 0, 0, 0], []),
    "update-cut-levels": update(0, [0xFF, 0xFF, 0xFF, 0xFF, 0xFF], [1, 2, 3]),
    "update-short": msg(9, [0, 0xFF]),
    "update-cut-stream": update(0, [0x02, 0, 0, 0, 0x80], [0x11, 0x22])[:9],
    "update-4100": update(1, [0xFF] * 5, range(40), length=4100) + bytes(4100 - 45),
    "header-cut": bytes([SOM, 5, 0x02]),
    "unknown-labels": msg(4, [1, 2]) + msg(6, ramp[:20]) + msg(7, [0x7E]) + msg(8, [1])
    + msg(0xFF, []) + msg(3, [1, 0, 9, 1, 40]),
    "garbage-before": bytes([0, 0xE7, 0x55, 0x7F, 0x03, 0x0A]) + msg(10, [0xDE, 0xAD, 0xBE, 0xEF]),
    "back-to-back": msg(3, [0x2C, 0x01, 9, 1, 40]) + msg(10, [0, 1, 2, 3])
    + frame(ramp[:24]) + update(0, [0x02, 0, 0, 0, 0x80], [0x11, 0x22])
    + msg(5, []) + frame(ramp[:24]),
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name + ".bin"), "wb") as f:
        f.write(data)
