#include "widget_parser.h"

#include <algorithm>
#include <cstring>

namespace enttec {

namespace {

// recieve reads a label 9 payload into its 4096-byte buffer and looks at no
// more of it than that.
const int RX_BUFFER_SIZE = 4096;
// Start byte, five bytes of changed bits, at most 40 levels.
const int UPDATE_USED = 46;

}  // namespace

WidgetParser::WidgetParser() = default;

void WidgetParser::Tick(int64_t nowMs)
{
    if (!clocked_) {
        // A message begun before the first tick gets its whole limit from now.
        clocked_ = true;
        deadlineMs_ = nowMs + D_TIMEOUT;
    }
    nowMs_ = nowMs;
    if (state_ != State::Hunt && nowMs_ > deadlineMs_)
        Abandon();
}

void WidgetParser::Reset()
{
    state_ = State::Hunt;
    skipping_ = false;
    quietTail_ = 0;
}

void WidgetParser::Begin(State next)
{
    state_ = next;
    got_ = 0;
    deadlineMs_ = nowMs_ + D_TIMEOUT;
}

void WidgetParser::Abandon()
{
    ++resyncs_;
    state_ = State::Hunt;
    skipping_ = false;
    quietTail_ = 0;
}

size_t WidgetParser::Consume(const uint8_t* data, size_t n, bool* took)
{
    switch (state_) {
    case State::Hunt: {
        const void* som = memchr(data, PKT_SOM, n);
        const size_t skipped = som ? size_t(static_cast<const uint8_t*>(som) - data) : n;
        if (skipped > 0) {
            const size_t quiet = std::min(skipped, size_t(quietTail_));
            quietTail_ -= int(quiet);
            if (skipped > quiet && !skipping_) {
                ++resyncs_;
                skipping_ = true;
            }
        }
        if (!som)
            return n;
        skipping_ = false;
        quietTail_ = 0;
        Begin(State::Header);
        return skipped + 1;
    }
    case State::Header: {
        header_[got_++] = data[0];
        if (got_ < 3)
            return 1;
        length_ = EnttecDMXUSB::makeword16(header_[1], header_[2]);
        switch (header_[0]) {
        case PKT_GETCFG:
            Begin(State::Config);
            break;
        case PKT_GETSERIAL:
            Begin(State::Serial);
            break;
        case PKT_DMXIN:
            Begin(State::Status);
            break;
        case PKT_DMXIN_UPDATE:
            Begin(State::Update);
            break;
        default:
            // Not handled: its payload and end byte go to the hunt.
            state_ = State::Hunt;
            break;
        }
        return 1;
    }
    case State::Config:
        // Each reply byte has a limit of its own.
        config_[got_++] = data[0];
        deadlineMs_ = nowMs_ + D_TIMEOUT;
        if (got_ == 5) {
            message_ = WidgetMessage();
            std::copy(config_, config_ + 5, message_.config);
            message_.label = PKT_GETCFG;
            message_.length = length_;
            // Further payload bytes and the end byte are left to the hunt.
            quietTail_ = std::max(length_ - 5, 0) + 1;
            state_ = State::Hunt;
            *took = true;
        }
        return 1;
    case State::Serial:
        serial_[got_++] = data[0];
        deadlineMs_ = nowMs_ + D_TIMEOUT;
        if (got_ == 4)
            state_ = State::SerialEnd;
        return 1;
    case State::SerialEnd:
        // The byte is used up whatever it is, a start byte included.
        if (data[0] != PKT_EOM) {
            Abandon();
            return 1;
        }
        message_ = WidgetMessage();
        message_.label = PKT_GETSERIAL;
        message_.length = length_;
        std::copy(serial_, serial_ + 4, message_.serial);
        state_ = State::Hunt;
        *took = true;
        return 1;
    case State::Status:
        if (length_ == 0) {
            // The byte read was the end byte: no status and no frame.
            message_ = WidgetMessage();
            message_.label = PKT_DMXIN;
            state_ = State::Hunt;
            *took = true;
            return 1;
        }
        status_ = data[0];
        // One limit for the whole rest of the payload and the end byte.
        Begin(State::Frame);
        return 1;
    case State::Frame: {
        // length_ bytes: start code and levels, then the end byte at
        // position length_ - 1, which never enters the universe.
        const size_t take = std::min(n, size_t(length_ - got_));
        const int kept = std::min(length_ - 1, int(sizeof frame_));
        if (got_ < kept) {
            const int copy = std::min(kept - got_, int(take));
            memcpy(frame_ + got_, data, size_t(copy));
        }
        got_ += int(take);
        if (got_ == length_) {
            FinishFrame();
            *took = true;
        }
        return take;
    }
    case State::Update: {
        // The payload, then the end byte.
        const size_t take = std::min(n, size_t(length_ + 1 - got_));
        if (got_ < UPDATE_USED) {
            const int copy = std::min(UPDATE_USED - got_, int(take));
            memcpy(update_ + got_, data, size_t(copy));
        }
        got_ += int(take);
        if (got_ == length_ + 1) {
            FinishUpdate();
            *took = true;
        }
        return take;
    }
    }
    return n;
}

void WidgetParser::FinishFrame()
{
    message_ = WidgetMessage();
    message_.label = PKT_DMXIN;
    message_.length = length_;
    message_.status = status_;
    message_.changed = ApplyDmxInFrame(frame_, std::min(length_ - 1, int(sizeof frame_)), universe_);
    state_ = State::Hunt;
}

void WidgetParser::FinishUpdate()
{
    ApplyDmxInUpdate(update_, std::min(length_, RX_BUFFER_SIZE), universe_);
    message_ = WidgetMessage();
    message_.label = PKT_DMXIN_UPDATE;
    message_.length = length_;
    message_.changed = true;
    state_ = State::Hunt;
}

size_t EncodeWidgetMessage(int label, const uint8_t* payload, int length, uint8_t* out,
                           size_t cap)
{
    if (length < 0 || length > 32767 || (payload == nullptr && length > 0) || out == nullptr)
        return 0;
    const size_t size = 5 + size_t(length);
    if (cap < size)
        return 0;
    out[0] = uint8_t(PKT_SOM);
    out[1] = uint8_t(label);
    out[2] = uint8_t(length & 0xFF);
    out[3] = uint8_t((length >> 8) & 0xFF);
    if (length > 0)
        memcpy(out + 4, payload, size_t(length));
    out[4 + length] = uint8_t(PKT_EOM);
    return size;
}

}  // namespace enttec
