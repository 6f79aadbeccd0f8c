/*
 * Turns wakes from other threads into a readable eventfd that ppoll can watch beside a second
 * descriptor, with pending_ letting one write stand for every wake until a wait takes it.
 */
#include "stream_waker.h"

#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "monotonic_clock.h"

namespace enttec {

StreamWaker::StreamWaker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

StreamWaker::~StreamWaker()
{
    if (fd_ >= 0)
        close(fd_);
}

void StreamWaker::Wake()
{
    if (pending_.exchange(true))
        return;
    const uint64_t one = 1;
    while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

StreamWaker::Woke StreamWaker::WaitUntil(int64_t untilNs, int fd)
{
    Woke w;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        // Worked out afresh on each pass, so a 10 ms wait interrupted after 4 ms goes on for 6,
        // not 10.
        const int64_t left = untilNs - monotonic::NowNs();
        const timespec limit = monotonic::ToTimespec(left);
        const int n = ppoll(fds, fd >= 0 ? 2 : 1, &limit, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        // A timeout or a failed poll returns with both flags false.
        if (n <= 0)
            return w;
        break;
    }
    if (fds[0].revents & POLLIN) {
        // Cleared before the read: a wake that comes meanwhile stays in the
        // eventfd for the next wait instead of being lost.
        pending_.store(false);
        uint64_t count;
        (void)!read(fd_, &count, sizeof count);
        w.woken = true;
    }
    w.readable = fd >= 0 && fds[1].revents != 0;
    return w;
}

}  // namespace enttec
