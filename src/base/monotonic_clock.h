// CLOCK_MONOTONIC in nanoseconds, and an absolute sleep on it, for the
// library's own files (not installed). Deadlines are absolute so that a
// signal, which cuts any sleep short, never shortens a wait: the sleep is
// simply made again to the same time.
#ifndef ENTTECDMXUSB_MONOTONIC_CLOCK_H
#define ENTTECDMXUSB_MONOTONIC_CLOCK_H

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>

#include <pthread.h>

namespace monotonic {

inline int64_t NowNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A time or duration in nanoseconds as a timespec; negative values give 0.
inline timespec ToTimespec(int64_t ns)
{
    if (ns < 0)
        ns = 0;
    timespec t;
    t.tv_sec = time_t(ns / 1000000000);
    t.tv_nsec = long(ns % 1000000000);
    return t;
}

// Returns at or after the CLOCK_MONOTONIC time `ns`.
inline void SleepUntilNs(int64_t ns)
{
    const timespec until = ToTimespec(ns);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// A condition variable whose timed waits run on CLOCK_MONOTONIC, used with
// a std::mutex held in a std::unique_lock.
class CondVar {
public:
    CondVar()
    {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&cond_, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~CondVar() { pthread_cond_destroy(&cond_); }
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void NotifyAll() { pthread_cond_broadcast(&cond_); }
    // Waits until done() or the CLOCK_MONOTONIC time untilNs; done()'s value.
    template <class Done>
    bool WaitUntil(std::unique_lock<std::mutex>& lock, int64_t untilNs, Done done)
    {
        const timespec until = ToTimespec(untilNs);
        while (!done()) {
            if (pthread_cond_timedwait(&cond_, lock.mutex()->native_handle(), &until) == ETIMEDOUT)
                return done();
        }
        return true;
    }

private:
    pthread_cond_t cond_;
};

}  // namespace monotonic

#endif
