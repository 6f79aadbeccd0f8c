// Drives a node as a program drives an OPEN DMX USB: the line at 250000
// baud 8N2, then frames of break, mark and a universe written in one call.
//   open_sender NODE FRAMES [--no-drain]
// Frame n carries level (n + slot) & 0xFF in each slot; the start code is 0.
// Without --no-drain each frame waits for the wire before the next break;
// with it, the next break comes at once and cuts the frame in flight.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: open_sender NODE FRAMES [--no-drain]\n");
        return 2;
    }
    bool drain = !(argc > 3 && std::strcmp(argv[3], "--no-drain") == 0);
    int frames = std::atoi(argv[2]);
    int fd = open(argv[1], O_WRONLY | O_NOCTTY);
    if (fd < 0) {
        std::perror("open_sender: open");
        return 1;
    }
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0) {
        std::perror("open_sender: TIOCGSERIAL");
        return 1;
    }
    ss.flags = (ss.flags & ~ASYNC_SPD_MASK) | ASYNC_SPD_CUST;
    ss.custom_divisor = ss.baud_base / 250000;
    ioctl(fd, TIOCSSERIAL, &ss);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cflag |= CSTOPB | CLOCAL;
    cfsetospeed(&t, B38400);
    cfsetispeed(&t, B38400);
    tcsetattr(fd, TCSANOW, &t);
    unsigned char universe[513];
    for (int n = 0; n < frames; ++n) {
        universe[0] = 0;
        for (int s = 1; s <= 512; ++s)
            universe[s] = (unsigned char)((n + s) & 0xFF);
        ioctl(fd, TIOCSBRK, 0);
        usleep(120);
        ioctl(fd, TIOCCBRK, 0);
        usleep(20);
        if (write(fd, universe, sizeof universe) != (ssize_t)sizeof universe) {
            std::perror("open_sender: write");
            return 1;
        }
        if (drain)
            tcdrain(fd);
    }
    if (drain)
        tcdrain(fd);
    close(fd);
    return 0;
}
