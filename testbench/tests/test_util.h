// Small helpers shared by the bench's own tests.
#ifndef DMX_TESTBENCH_TESTS_TEST_UTIL_H
#define DMX_TESTBENCH_TESTS_TEST_UTIL_H

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace testutil {

// Reads until `count` bytes came or `timeoutMs` passed; what came.
inline std::vector<uint8_t> ReadUpTo(int fd, size_t count, int timeoutMs)
{
    std::vector<uint8_t> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0)
            break;
        uint8_t buf[4096];
        size_t want = count - got.size() < sizeof buf ? count - got.size() : sizeof buf;
        ssize_t n = read(fd, buf, want);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

inline void WriteAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The line as an OPEN DMX USB sets it up: custom divisor for 250000 baud
// (none with divisor 0: plain 38400), then B38400 with the format given.
inline void SetUpLine(int fd, tcflag_t format, int divisor = 96)
{
    serial_struct ss{};
    ASSERT_EQ(ioctl(fd, TIOCGSERIAL, &ss), 0);
    ss.flags = (ss.flags & ~ASYNC_SPD_MASK) | (divisor ? ASYNC_SPD_CUST : 0);
    ss.custom_divisor = divisor;
    ASSERT_EQ(ioctl(fd, TIOCSSERIAL, &ss), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE | PARENB | CSTOPB)) | format;
    cfsetospeed(&t, B38400);
    cfsetispeed(&t, B38400);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
}

using testsupport::NowNs;
using testsupport::TempDir;

inline bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The path a link chain ends at, "" when it ends nowhere.
inline std::string Resolve(const std::string& path)
{
    char* r = realpath(path.c_str(), nullptr);
    std::string out = r ? r : "";
    std::free(r);
    return out;
}

}  // namespace testutil

#endif
