// A thread's one wake-up: an eventfd that other threads set (a change, a
// queued message, Stop) and the thread waits on, alone or beside one
// descriptor (WaitUntil), or in an epoll set of its own (Fd, then Take).
// Used by the stream's thread and the bridge's loop.
#ifndef ENTTECDMXUSB_EVENT_WAKER_H
#define ENTTECDMXUSB_EVENT_WAKER_H

#include <atomic>
#include <cstdint>

namespace enttec {

class EventWaker {
public:
    // Makes the eventfd; a failure is kept for Open to tell.
    EventWaker();
    ~EventWaker();
    EventWaker(const EventWaker&) = delete;
    EventWaker& operator=(const EventWaker&) = delete;

    // 0 when the eventfd is there (made now when the constructor's failed),
    // else the errno of the failed eventfd (EMFILE, ENFILE, ENOMEM). Until it
    // is there, Wake does nothing and a wait sees no wake: a thread must not
    // start on a waker that is not open. From the owner's thread, while no
    // other thread uses the waker.
    int Open();
    bool IsOpen() const { return fd_ >= 0; }
    // For an epoll set: readable while a wake is not taken; -1 when not open.
    int Fd() const { return fd_; }

    // From any thread; a wake not yet taken makes further ones free.
    void Wake();
    // Takes a wake (the descriptor was readable); true when there was one.
    bool Take();

    // What a wait came back with.
    struct Woke {
        bool woken = false;  // Wake was called (and is now taken)
        bool readable = false;  // the descriptor is readable, hung up or failed
    };
    // Waits until the CLOCK_MONOTONIC time untilNs, a Wake, or (fd >= 0)
    // the descriptor readable. A signal does not cut the wait short.
    Woke WaitUntil(int64_t untilNs, int fd = -1);

private:
    int fd_ = -1;
    std::atomic<bool> pending_{false};
};

}  // namespace enttec

#endif
