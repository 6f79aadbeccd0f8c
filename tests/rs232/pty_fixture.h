// A pseudo-terminal pair for serial-port tests; the test plays the device on
// the master side.
#ifndef DMX_TESTS_PTY_FIXTURE_H
#define DMX_TESTS_PTY_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

// A pseudo-terminal pair; the test plays the device on the master side.
class Pty {
public:
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            path = ptsname(master);
        termios tio;
        if (master >= 0 && tcgetattr(master, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(master, TCSANOW, &tio);
        }
    }
    ~Pty() { closeMaster(); }
    void closeMaster()
    {
        if (master >= 0)
            close(master);
        master = -1;
    }
    void send(const std::string& bytes)
    {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Everything the program side wrote, waiting up to `ms` for `n` bytes.
    std::string take(size_t n, int ms = 1000)
    {
        std::string got;
        const auto start = std::chrono::steady_clock::now();
        while (got.size() < n &&
               std::chrono::steady_clock::now() - start < std::chrono::milliseconds(ms)) {
            pollfd pfd = {master, POLLIN, 0};
            if (poll(&pfd, 1, 20) == 1 && (pfd.revents & POLLIN)) {
                char buf[256];
                const ssize_t r = read(master, buf, sizeof buf);
                if (r > 0)
                    got.append(buf, size_t(r));
            }
        }
        return got;
    }

    int master = -1;
    std::string path;
};

#endif
