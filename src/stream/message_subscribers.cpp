#include "message_subscribers.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include <enttec/dmx_stream.h>

namespace enttec {

MessageSubscribers::~MessageSubscribers()
{
    assert(entries_.empty() && added_.empty() &&
           "a message subscription (an RdmController?) outlived its DmxStream");
}

uint64_t MessageSubscribers::Add(Fn fn)
{
    // Appending to entries_ here could reallocate it and move the function that is running, and
    // locking mu_ again would deadlock.
    if (InCall()) {
        // mu_ is held by this very thread, in Call.
        added_.push_back({nextId_, std::move(fn), false});
        return nextId_++;
    }
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back({nextId_, std::move(fn), false});
    return nextId_++;
}

void MessageSubscribers::Remove(uint64_t id)
{
    const auto match = [id](const Entry& e) { return e.id == id; };
    if (InCall()) {
        // The running callback may be this one: it is destroyed after the call.
        const auto it = std::find_if(entries_.begin(), entries_.end(), match);
        if (it != entries_.end()) {
            it->removed = true;
            anyRemoved_ = true;
        }
        // An entry added and removed within the same call never joins the list.
        added_.erase(std::remove_if(added_.begin(), added_.end(), match), added_.end());
        return;
    }
    // Declared before the lock, so the callback is destroyed after mu_ is released.
    Fn gone;
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), match);
    if (it != entries_.end()) {
        gone = std::move(it->fn);
        entries_.erase(it);
    }
}

void MessageSubscribers::Call(const WidgetMessage& m)
{
    std::lock_guard<std::mutex> lock(mu_);
    caller_.store(std::this_thread::get_id());
    for (size_t i = 0; i < entries_.size(); ++i)
        if (!entries_[i].removed && entries_[i].fn)
            entries_[i].fn(m);
    caller_.store(std::thread::id());
    if (anyRemoved_) {
        entries_.erase(
            std::remove_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.removed; }),
            entries_.end());
        anyRemoved_ = false;
    }
    if (!added_.empty()) {
        for (Entry& e : added_)
            entries_.push_back(std::move(e));
        added_.clear();
    }
}

MessageSubscription::MessageSubscription(std::weak_ptr<MessageSubscribers> list, uint64_t id)
    : list_(std::move(list)), id_(id)
{
}

MessageSubscription::~MessageSubscription() { Reset(); }

MessageSubscription::MessageSubscription(MessageSubscription&& other) noexcept
    : list_(std::move(other.list_)), id_(std::exchange(other.id_, 0))
{
}

MessageSubscription& MessageSubscription::operator=(MessageSubscription&& other) noexcept
{
    if (this != &other) {
        Reset();
        list_ = std::move(other.list_);
        // The source's id becomes 0, so its destructor removes nothing.
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void MessageSubscription::Reset()
{
    if (id_ == 0)
        return;
    // A stream already gone has nothing left to remove.
    if (const std::shared_ptr<MessageSubscribers> list = list_.lock())
        list->Remove(id_);
    list_.reset();
    id_ = 0;
}

}  // namespace enttec
