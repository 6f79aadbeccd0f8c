// The stream's message subscribers (DmxStream::SubscribeMessages): each is
// called on the stream's thread for every widget message, in the order they
// subscribed. Removal from another thread waits for a call in progress;
// from inside a call (the stream's thread) it takes effect at once for the
// rest of the list, and the entry goes after the call. Calls allocate
// nothing.
#ifndef ENTTECDMXUSB_MESSAGE_SUBSCRIBERS_H
#define ENTTECDMXUSB_MESSAGE_SUBSCRIBERS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <enttec/widget_parser.h>

namespace enttec {

class MessageSubscribers {
public:
    using Fn = std::function<void(const WidgetMessage&)>;

    // Every subscription is gone by the time the stream is: one that is not
    // has outlived its stream (a debug build stops here).
    ~MessageSubscribers();

    // Any thread; returns the subscription's id (never 0).
    uint64_t Add(Fn fn);
    void Remove(uint64_t id);
    // The stream's thread.
    void Call(const WidgetMessage& m);

private:
    struct Entry {
        uint64_t id = 0;
        Fn fn;
        bool removed = false;
    };
    bool InCall() const { return caller_.load() == std::this_thread::get_id(); }

    std::mutex mu_;  // held through a call
    std::vector<Entry> entries_;
    // Added from inside a call: joined after it.
    std::vector<Entry> added_;
    bool anyRemoved_ = false;
    uint64_t nextId_ = 1;
    // The thread inside Call, while it is there.
    std::atomic<std::thread::id> caller_{};
};

}  // namespace enttec

#endif
