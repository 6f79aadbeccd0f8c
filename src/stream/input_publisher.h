// What a DMX USB PRO stream takes from the line, handed on: every widget
// message to the message callback and the subscribers, and DMX input (a label 5 with start code
// 0, a label 9) as a numbered DmxInputFrame to waiters and the input
// callback.
#ifndef ENTTECDMXUSB_INPUT_PUBLISHER_H
#define ENTTECDMXUSB_INPUT_PUBLISHER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "callback_slot.h"
#include "message_subscribers.h"
#include "monotonic_clock.h"
#include <enttec/dmx_stream.h>
#include <enttec/widget_parser.h>

namespace enttec {

class InputPublisher {
public:
    // A fresh sequence; waiters wait until Close.
    void Open();
    // Waiters give up at once, now and until the next Open.
    void Close();
    // The stream's thread, for each message taken, with the parser's input
    // universe after it; true when it was DMX input (and published).
    bool Take(const WidgetMessage& m, const uint8_t* universe);
    bool Wait(uint64_t afterSequence, int timeoutMs, DmxInputFrame* out) const;

    void SetInputCallback(std::function<void(const DmxInputFrame&)> cb, bool onStreamThread);
    void SetMessageCallback(std::function<void(const WidgetMessage&)> cb, bool onStreamThread);
    // Shared with each subscription, which holds it weakly.
    const std::shared_ptr<MessageSubscribers>& Subscribers() const { return subscribers_; }

private:
    void Publish(const WidgetMessage& m, const uint8_t* universe);

    mutable std::mutex mu_;
    mutable monotonic::CondVar cv_;
    DmxInputFrame published_;
    bool open_ = false;
    // The stream's thread only.
    DmxInputFrame local_;
    CallbackSlot<DmxInputFrame> inputSlot_;
    CallbackSlot<WidgetMessage> messageSlot_;
    const std::shared_ptr<MessageSubscribers> subscribers_ = std::make_shared<MessageSubscribers>();
};

}  // namespace enttec

#endif
