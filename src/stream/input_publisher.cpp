#include "input_publisher.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace enttec {

void InputPublisher::Open()
{
    local_ = DmxInputFrame();
    std::lock_guard<std::mutex> lock(mu_);
    published_ = DmxInputFrame();
    open_ = true;
}

void InputPublisher::Close()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = false;
    }
    // open_ changed under mu_, so a waiter either sees it in its test or is already asleep and
    // gets this wake-up.
    cv_.NotifyAll();
}

bool InputPublisher::Take(const WidgetMessage& m, const uint8_t* universe)
{
    messageSlot_.Call(m);
    subscribers_->Call(m);
    // Only DMX is input: an RDM response or a discovery answer is not.
    const bool dmx = m.label == PKT_DMXIN && (m.payloadLength < 2 || m.payload[1] == 0);
    if (!dmx && m.label != PKT_DMXIN_UPDATE)
        return false;
    Publish(m, universe);
    return true;
}

void InputPublisher::Publish(const WidgetMessage& m, const uint8_t* universe)
{
    // Otherwise the frame keeps the status of an earlier message.
    if (m.label == PKT_DMXIN && m.status >= 0)
        local_.status = m.status;
    local_.length = m.length;
    local_.sequence += 1;
    local_.startCode = universe[0];
    memcpy(local_.slots, universe + 1, sizeof local_.slots);
    {
        std::lock_guard<std::mutex> lock(mu_);
        published_ = local_;
    }
    cv_.NotifyAll();
    // Called after mu_ is released, so the callback can itself call Wait.
    inputSlot_.Call(local_);
}

bool InputPublisher::Wait(uint64_t afterSequence, int timeoutMs, DmxInputFrame* out) const
{
    std::unique_lock<std::mutex> lock(mu_);
    const int64_t until = monotonic::NowNs() + int64_t(std::max(timeoutMs, 0)) * 1000000;
    cv_.WaitUntil(lock, until, [&] { return published_.sequence > afterSequence || !open_; });
    if (published_.sequence <= afterSequence)
        return false;
    if (out)
        *out = published_;
    return true;
}

void InputPublisher::SetInputCallback(std::function<void(const DmxInputFrame&)> cb, bool onStreamThread)
{
    inputSlot_.Set(std::move(cb), onStreamThread);
}

void InputPublisher::SetMessageCallback(std::function<void(const WidgetMessage&)> cb,
                                        bool onStreamThread)
{
    messageSlot_.Set(std::move(cb), onStreamThread);
}

}  // namespace enttec
