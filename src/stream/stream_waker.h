// The stream thread's one wake-up: an eventfd that a level change, a queued
// message or Stop sets, waited on alone or beside the node.
#ifndef ENTTECDMXUSB_STREAM_WAKER_H
#define ENTTECDMXUSB_STREAM_WAKER_H

#include <atomic>
#include <cstdint>

namespace enttec {

class StreamWaker {
public:
    StreamWaker();
    ~StreamWaker();
    StreamWaker(const StreamWaker&) = delete;
    StreamWaker& operator=(const StreamWaker&) = delete;

    // From any thread; a wake not yet taken makes further ones free.
    void Wake();
    // What a wait came back with.
    struct Woke {
        bool woken = false;     // Wake was called (and is now taken)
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
