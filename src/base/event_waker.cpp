/*
 * Lets threads interrupt another thread's wait through a nonblocking eventfd. Wake writes to it,
 * with pending_ sparing repeated writes; WaitUntil polls it, beside one other descriptor if given,
 * and collects the wake through Take. Open must have succeeded before any of this has an effect.
 */
#include "event_waker.h"

#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "monotonic_clock.h"

namespace enttec {

EventWaker::EventWaker() { Open(); }

EventWaker::~EventWaker()
{
    if (fd_ >= 0)
        close(fd_);
}

int EventWaker::Open()
{
    if (fd_ >= 0)
        return 0;
    fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0)
        return errno;
    pending_.store(false);
    return 0;
}

void EventWaker::Wake()
{
    if (fd_ < 0 || pending_.exchange(true))
        return;
    const uint64_t one = 1;
    while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool EventWaker::Take()
{
    // Cleared before the read: a wake that comes meanwhile stays in the
    // eventfd for the next wait instead of being lost.
    pending_.store(false);
    uint64_t count = 0;
    return fd_ >= 0 && read(fd_, &count, sizeof count) == ssize_t(sizeof count);
}

EventWaker::Woke EventWaker::WaitUntil(int64_t untilNs, int fd)
{
    Woke w;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        // Worked out afresh each round, so a signal does not restart the full wait; a deadline
        // already past becomes a zero timeout, which still polls once.
        const int64_t left = untilNs - monotonic::NowNs();
        const timespec limit = monotonic::ToTimespec(left);
        const int n = ppoll(fds, fd >= 0 ? 2 : 1, &limit, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        // A timeout and a failed ppoll look alike to the caller: both flags false.
        if (n <= 0)
            return w;
        break;
    }
    if (fds[0].revents & POLLIN)
        w.woken = Take();
    w.readable = fd >= 0 && fds[1].revents != 0;
    return w;
}

}  // namespace enttec
