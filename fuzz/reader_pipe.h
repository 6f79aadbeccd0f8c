// For the fuzz targets: an interface object whose descriptor reads a byte
// stream from a pipe. An OPEN DMX USB on /dev/null is available at once, with
// no exchange; the read end of a pipe holding the stream then replaces its
// descriptor, and the write end is closed so the stream ends in end of file.
#ifndef DMX_FUZZ_READER_PIPE_H
#define DMX_FUZZ_READER_PIPE_H

#include "enttecdmxusb.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzzpipe {

// The target's name, for its failure messages.
inline const char*& Target()
{
    static const char* name = "fuzz";
    return name;
}

[[noreturn]] inline void Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    fprintf(stderr, "%s: ", Target());
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    abort();
}

// Names the target; the reader prints diagnostics on standard output, so it
// goes to /dev/null.
inline void Init(const char* target)
{
    Target() = target;
    fflush(stdout);
    const int nul = open("/dev/null", O_WRONLY);
    if (nul == -1 || dup2(nul, STDOUT_FILENO) == -1)
        Fail("cannot send standard output to /dev/null");
    close(nul);
}

// A fresh object reading `data` then end of file; *fd is its descriptor.
inline std::unique_ptr<EnttecDMXUSB> ObjectReading(const uint8_t* data, size_t size, int* fd)
{
    static struct stat devNull;
    static const bool statted = stat("/dev/null", &devNull) == 0;
    if (!statted)
        Fail("cannot stat /dev/null");

    // open gives the lowest free descriptor: the one the object will get.
    const int objectFd = open("/dev/null", O_RDONLY);
    if (objectFd == -1)
        Fail("cannot open /dev/null");
    close(objectFd);

    std::unique_ptr<EnttecDMXUSB> dev(new EnttecDMXUSB(OPEN_DMX_USB, "/dev/null"));
    struct stat st;
    if (!dev->IsAvailable() || !dev->IsPortOpen() || fstat(objectFd, &st) != 0 || !S_ISCHR(st.st_mode) ||
        st.st_rdev != devNull.st_rdev || (fcntl(objectFd, F_GETFL) & O_ACCMODE) != O_WRONLY)
        Fail("the object did not open /dev/null on descriptor %d", objectFd);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == -1)
        Fail("pipe2: %s", strerror(errno));
    if (size > 65536 && fcntl(fds[1], F_SETPIPE_SZ, int(size)) == -1)
        Fail("F_SETPIPE_SZ %zu: %s (lower -max_len)", size, strerror(errno));
    // Non-blocking, so an input larger than the pipe cannot hang the writer.
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    while (written < size) {
        const ssize_t r = write(fds[1], data + written, size - written);
        if (r <= 0)
            Fail("input of %zu bytes does not fit the pipe (%zu written)", size, written);
        written += size_t(r);
    }
    close(fds[1]);
    if (dup2(fds[0], objectFd) == -1)
        Fail("dup2: %s", strerror(errno));
    close(fds[0]);
    *fd = objectFd;
    return dev;
}

}  // namespace fuzzpipe

#endif
