// Drives a node the way the library drives an interface, and prints what
// each request gave, one "name result [value]" line each. Run by the preload
// tests under dmxemu: on a bare pseudo-terminal the serial and modem requests
// fail, with the stand-in preloaded they succeed.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Reads until `count` bytes came or 500 ms passed without any.
std::string ReadHex(int fd, size_t count)
{
    std::string hex;
    for (size_t got = 0; got < count;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0)
            break;
        unsigned char b;
        if (read(fd, &b, 1) != 1)
            break;
        char buf[4];
        std::snprintf(buf, sizeof buf, "%s%02x", got ? " " : "", b);
        hex += buf;
        ++got;
    }
    return hex.empty() ? "-" : hex;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: standin_probe NODE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY);
    std::printf("open %d\n", fd < 0 ? -1 : 0);
    if (fd < 0)
        return 1;

    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cflag |= CSTOPB | CLOCAL;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    std::printf("setattr %d\n", tcsetattr(fd, TCSANOW, &t));

    serial_struct ss{};
    int rc = ioctl(fd, TIOCGSERIAL, &ss);
    std::printf("getserial %d %d\n", rc, rc == 0 ? ss.baud_base : 0);
    if (rc == 0) {
        ss.flags = (ss.flags & ~ASYNC_SPD_MASK) | ASYNC_SPD_CUST;
        ss.custom_divisor = ss.baud_base / 250000;
    }
    std::printf("setserial %d\n", ioctl(fd, TIOCSSERIAL, &ss));

    int lines = 0;
    rc = ioctl(fd, TIOCMGET, &lines);
    std::printf("modemget %d 0x%x\n", rc, rc == 0 ? unsigned(lines) : 0u);

    int on = ioctl(fd, TIOCSBRK);
    usleep(200);
    int off = ioctl(fd, TIOCCBRK);
    std::printf("break %d %d\n", on, off);

    const unsigned char config[] = {0x7E, 0x03, 0x00, 0x00, 0xE7};
    std::printf("write %d\n", int(write(fd, config, sizeof config)));
    std::printf("flushout %d\n", tcflush(fd, TCOFLUSH));
    std::printf("config %s\n", ReadHex(fd, 10).c_str());

    const unsigned char serial[] = {0x7E, 0x0A, 0x00, 0x00, 0xE7};
    for (unsigned char b : serial)
        if (write(fd, &b, 1) != 1)
            break;
    std::printf("serial %s\n", ReadHex(fd, 9).c_str());
    std::printf("close %d\n", close(fd));
    return 0;
}
