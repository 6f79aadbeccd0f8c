// One callback of the stream, called on the stream's thread. Once Set
// returns on another thread, the old callback is not running and is never
// called again (Set waits for a call in progress); set from inside its own
// call, the change applies after that call.
#ifndef ENTTECDMXUSB_CALLBACK_SLOT_H
#define ENTTECDMXUSB_CALLBACK_SLOT_H

#include <functional>
#include <mutex>
#include <utility>

namespace enttec {

template <class T>
class CallbackSlot {
public:
    using Fn = std::function<void(const T&)>;

    // onCallingThread: the caller is the thread that calls the slot.
    void Set(Fn cb, bool onCallingThread)
    {
        if (onCallingThread && calling_) {
            // mu_ is held by this very thread, in Call.
            pending_ = std::move(cb);
            hasPending_ = true;
            return;
        }
        std::lock_guard<std::mutex> lock(mu_);
        cb_ = std::move(cb);
    }

    void Call(const T& value)
    {
        std::lock_guard<std::mutex> lock(mu_);
        calling_ = true;
        if (cb_)
            cb_(value);
        calling_ = false;
        if (hasPending_) {
            cb_ = std::move(pending_);
            pending_ = nullptr;
            hasPending_ = false;
        }
    }

private:
    std::mutex mu_;
    Fn cb_;
    // The calling thread only.
    bool calling_ = false;
    Fn pending_;
    bool hasPending_ = false;
};

}  // namespace enttec

#endif
