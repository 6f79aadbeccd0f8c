/*
 * Encodes each message as it is pushed and holds it in a ring that Pop empties oldest first. Pop
 * leaves the tally alone, so whoever pops must then call Written or Dropped, or `done` never
 * catches up with `pushed`. One mutex guards both ring and tally.
 */
#include "pro_outbox.h"

#include <cstring>

#include <enttec/widget_parser.h>

namespace enttec {

bool ProOutbox::Push(int label, const uint8_t* payload, int length)
{
    if (label < 0 || label > 255 || length < 0 || length > kMaxPayload ||
        (payload == nullptr && length > 0))
        return false;
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ == kMessages)
        return false;
    // The first free slot, wrapping round: head_ 6 with 3 queued gives (6 + 3) % 8 = 1.
    const int at = (head_ + count_) % kMessages;
    size_[at] = EncodeWidgetMessage(label, payload, length, encoded_[at], kMaxEncoded);
    ++count_;
    ++tally_.pushed;
    return true;
}

void ProOutbox::Written()
{
    std::lock_guard<std::mutex> lock(mu_);
    ++tally_.done;
}

void ProOutbox::Dropped()
{
    std::lock_guard<std::mutex> lock(mu_);
    ++tally_.done;
    ++tally_.dropped;
}

ProOutbox::Tally ProOutbox::Count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return tally_;
}

size_t ProOutbox::Pop(uint8_t* out)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ == 0)
        return 0;
    const size_t size = size_[head_];
    memcpy(out, encoded_[head_], size);
    head_ = (head_ + 1) % kMessages;
    --count_;
    return size;
}

bool ProOutbox::Empty() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return count_ == 0;
}

void ProOutbox::Clear()
{
    std::lock_guard<std::mutex> lock(mu_);
    // A message already popped is not in count_, so its own Written or Dropped still counts it,
    // once.
    tally_.done += uint64_t(count_);
    tally_.dropped += uint64_t(count_);
    head_ = 0;
    count_ = 0;
}

}  // namespace enttec
