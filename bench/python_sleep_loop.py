"""The usual Python OPEN DMX USB loop, for the Python benchmark's comparison:
the line at 250000 baud (B38400 with a custom divisor), then break, mark and
the frame timed with time.sleep, a frame every 1/40 s, the 512 slots changed
each frame; prints one JSON object.
    python_sleep_loop.py NODE SECONDS"""
import fcntl
import json
import os
import struct
import sys
import termios
import time

TIOCGSERIAL, TIOCSSERIAL, TIOCSBRK, TIOCCBRK = 0x541E, 0x541F, 0x5427, 0x5428
ASYNC_SPD_MASK, ASYNC_SPD_CUST = 0x1030, 0x0030


def open_line(node):
    fd = os.open(node, os.O_RDWR | os.O_NOCTTY)
    # struct serial_struct: flags at 16, custom_divisor at 24, baud_base at 28.
    serial = bytearray(fcntl.ioctl(fd, TIOCGSERIAL, bytes(72)))
    flags, = struct.unpack_from("i", serial, 16)
    baud_base, = struct.unpack_from("i", serial, 28)
    struct.pack_into("i", serial, 16, (flags & ~ASYNC_SPD_MASK) | ASYNC_SPD_CUST)
    struct.pack_into("i", serial, 24, baud_base // 250000)
    fcntl.ioctl(fd, TIOCSSERIAL, bytes(serial))
    attrs = termios.tcgetattr(fd)
    attrs[0:4] = [0, 0, termios.CS8 | termios.CSTOPB | termios.CLOCAL | termios.CREAD | termios.B38400, 0]
    attrs[4] = attrs[5] = termios.B38400
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    return fd


def main(node, seconds):
    fd = open_line(node)
    period, frames = 1 / 40, 0
    start = deadline = time.monotonic()
    cpu0 = time.thread_time()
    while time.monotonic() - start < seconds:
        frame = bytes([0]) + bytes([frames & 0xFF]) * 512
        fcntl.ioctl(fd, TIOCSBRK)
        time.sleep(176e-6)
        fcntl.ioctl(fd, TIOCCBRK)
        time.sleep(16e-6)
        os.write(fd, frame)
        frames += 1
        deadline += period
        time.sleep(max(0.0, deadline - time.monotonic()))
    wall = time.monotonic() - start
    cpu = time.thread_time() - cpu0
    termios.tcdrain(fd)
    os.close(fd)
    print(json.dumps({"program": "python-sleep", "frames_sent": frames, "main_thread_cpu_pct": 100 * cpu / wall}))


if __name__ == "__main__":
    main(sys.argv[1], float(sys.argv[2]))
