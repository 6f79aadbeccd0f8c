// What the reader benchmarks share: a quiet standard output and the input
// universes they send.
#ifndef DMX_BENCH_READER_BENCH_UTIL_H
#define DMX_BENCH_READER_BENCH_UTIL_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

// Standard output goes to /dev/null while one lives. The interface object's
// reader prints a line per label 5 message; a reader benchmark silences it so
// the benchmark's own report stays readable.

class QuietStdout {
public:
    QuietStdout()
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0)
            dup2(null, STDOUT_FILENO);
        if (null >= 0)
            close(null);
    }
    ~QuietStdout()
    {
        fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

// Start code 0, levels never 0x7E, differing with `seed`.
inline std::vector<uint8_t> Universe(int seed)
{
    std::vector<uint8_t> u(513, 0);
    for (int i = 1; i <= 512; ++i) {
        const uint8_t v = uint8_t(i * 31 + seed);
        u[size_t(i)] = v == 0x7E ? 0x7F : v;
    }
    return u;
}

#endif
