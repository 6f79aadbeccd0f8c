#!/usr/bin/env python3
"""Writes the starting corpora of fuzz_artnet_rdm and fuzz_sacn_discovery
(fuzz/seeds-TARGET/): one file per kind of packet. Run it again after
changing it."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def art(op, body):
    return b"Art-Net\0" + bytes([op & 0xFF, op >> 8, 0, 14]) + bytes(body)


def rdm_frame(head):
    s = sum(head)
    return bytes(head) + bytes([s >> 8 & 0xFF, s & 0xFF])


GET_INFO = rdm_frame([0xCC, 1, 24, 0x4D, 0x41, 1, 2, 3, 4, 0x7F, 0xF0, 0, 0, 0, 9,
                      5, 1, 0, 0, 0, 0x20, 0, 0x60, 0])
SET_LABEL = rdm_frame([0xCC, 1, 28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xF0, 0, 0, 0, 9,
                       6, 1, 0, 0, 0, 0x30, 0, 0x82, 4] + list(b"left"))


def art_rdm(frame, avail=0, most=0):
    return art(0x8300, [1, 0, 0, 0, 0, 0, 0, avail, most, 0, 0, 1] + list(frame[1:]))


def universes(cid, name, page, last, us):
    n = 120 + 2 * len(us)
    b = bytearray(n)
    b[0:16] = bytes([0, 0x10, 0, 0]) + b"ASC-E1.17\0\0\0"
    b[16:18] = (0x7000 | (n - 16)).to_bytes(2, "big")
    b[18:22] = (8).to_bytes(4, "big")
    b[22:38] = bytes([cid] * 16)
    b[38:40] = (0x7000 | (n - 38)).to_bytes(2, "big")
    b[40:44] = (2).to_bytes(4, "big")
    b[44:44 + len(name)] = name
    b[112:114] = (0x7000 | (n - 112)).to_bytes(2, "big")
    b[114:118] = (1).to_bytes(4, "big")
    b[118], b[119] = page, last
    for i, u in enumerate(us):
        b[120 + 2 * i:122 + 2 * i] = u.to_bytes(2, "big")
    return bytes(b)


uids = [0x7F, 0xF0, 0, 0, 0, 1, 0x4D, 0x41, 1, 2, 3, 4]
SEEDS = {
    "fuzz_artnet_rdm": {
        "tod-request": art(0x8000, [0] * 9 + [0, 0, 2, 0x10, 0x11] + [0] * 30),
        "tod-request-short": art(0x8000, [0] * 9 + [1, 0, 1, 0x05]),
        "tod-data": art(0x8100, [1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x23, 0, 2, 0, 2] + uids),
        "tod-nak": art(0x8100, [1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0xFF, 0, 0, 0, 0, 0]),
        "tod-control-flush": art(0x8200, [0] * 9 + [0, 1, 0x23]),
        "rdm-get": art_rdm(GET_INFO),
        "rdm-set-broadcast": art_rdm(SET_LABEL, 7, 8),
    },
    "fuzz_sacn_discovery": {
        "empty": universes(0x11, b"desk", 0, 0, []),
        "four": universes(0x22, b"media server", 0, 0, [1, 2, 300, 63999]),
        "page-two": universes(0x33, b"pixels", 1, 1, list(range(513, 1025))),
    },
}

for target, seeds in SEEDS.items():
    folder = os.path.join(HERE, "seeds-" + target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name + ".bin"), "wb") as f:
            f.write(data)
