#include <enttec/widget_parser.h>
#include <enttec/widget_rules.h>

#include <algorithm>
#include <cstring>

namespace enttec {

namespace {

// recieve reads a label 9 payload into its 4096-byte buffer and looks at no
// more of it than that.
const int RX_BUFFER_SIZE = 4096;
// Start byte, five bytes of changed bits, at most 40 levels.
const int kUpdateUsed = 46;

}  // namespace

WidgetParser::WidgetParser(ParseMode mode) : mode_(mode) {}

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

void WidgetParser::Take(int label, const uint8_t* payload, int payloadLength)
{
    message_ = WidgetMessage();
    message_.label = label;
    message_.length = length_;
    message_.payload = payloadLength > 0 ? payload : nullptr;
    message_.payloadLength = payloadLength;
    state_ = State::Hunt;
}

size_t WidgetParser::Hunt(const uint8_t* data, size_t n)
{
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

size_t WidgetParser::Header(uint8_t byte)
{
    header_[got_++] = byte;
    if (got_ < 3)
        return 1;
    length_ = EnttecDMXUSB::makeword16(header_[1], header_[2]);
    if (mode_ == ParseMode::Framed) {
        Begin(length_ > 0 ? State::Body : State::End);
        return 1;
    }
    switch (header_[0]) {
    case PKT_GETCFG: Begin(State::Config); break;
    case PKT_GETSERIAL: Begin(State::Serial); break;
    case PKT_DMXIN: Begin(State::Status); break;
    case PKT_DMXIN_UPDATE: Begin(State::Update); break;
    default:
        // Not handled: its payload and end byte go to the hunt.
        state_ = State::Hunt;
        break;
    }
    return 1;
}

size_t WidgetParser::Consume(const uint8_t* data, size_t n, bool* took)
{
    switch (state_) {
    case State::Hunt: return Hunt(data, n);
    case State::Header: return Header(data[0]);
    case State::Body:
    case State::End: return FramedPart(data, n, took);
    default: return ReaderPart(data, n, took);
    }
}

size_t WidgetParser::FramedPart(const uint8_t* data, size_t n, bool* took)
{
    if (state_ == State::Body) {
        const size_t take = std::min(n, size_t(length_ - got_));
        if (got_ < kMaxPayload)
            memcpy(payload_ + got_, data, std::min(take, size_t(kMaxPayload - got_)));
        got_ += int(take);
        if (got_ == length_)
            state_ = State::End;
        return take;
    }
    if (data[0] != PKT_EOM) {
        // The byte is left to the hunt: it may start the next message.
        Abandon();
        return 0;
    }
    FinishFramed();
    *took = true;
    return 1;
}

void WidgetParser::FinishFramed()
{
    const int kept = std::min(length_, kMaxPayload);
    const int label = header_[0];
    Take(label, payload_, kept);
    if (label == PKT_GETCFG) {
        std::copy(payload_, payload_ + std::min(kept, 5), message_.config);
    } else if (label == PKT_GETSERIAL) {
        std::copy(payload_, payload_ + std::min(kept, 4), message_.serial);
    } else if (label == PKT_DMXIN && kept > 0) {
        message_.status = payload_[0];
        // Only DMX (start code 0) is input; an RDM response is not.
        if (kept < 2 || payload_[1] == 0)
            message_.changed = ApplyDmxInFrame(payload_ + 1, std::min(kept - 1, 513), universe_);
    } else if (label == PKT_DMXIN_UPDATE) {
        ApplyDmxInUpdate(payload_, kept, universe_);
        message_.changed = true;
    }
}

size_t WidgetParser::ReaderPart(const uint8_t* data, size_t n, bool* took)
{
    switch (state_) {
    case State::Config:
        // Each reply byte has a limit of its own.
        payload_[got_++] = data[0];
        deadlineMs_ = nowMs_ + D_TIMEOUT;
        if (got_ == 5) {
            Take(PKT_GETCFG, payload_, 5);
            std::copy(payload_, payload_ + 5, message_.config);
            // Further payload bytes and the end byte are left to the hunt.
            quietTail_ = std::max(length_ - 5, 0) + 1;
            *took = true;
        }
        return 1;
    case State::Serial:
        payload_[got_++] = data[0];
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
        Take(PKT_GETSERIAL, payload_, 4);
        std::copy(payload_, payload_ + 4, message_.serial);
        *took = true;
        return 1;
    case State::Status:
        if (length_ == 0) {
            // The byte read was the end byte: no status and no frame.
            Take(PKT_DMXIN, nullptr, 0);
            *took = true;
            return 1;
        }
        payload_[0] = data[0];
        // One limit for the whole rest of the payload and the end byte.
        Begin(State::Frame);
        return 1;
    case State::Frame: {
        // length_ bytes: start code and levels, then the end byte at
        // position length_ - 1, which never enters the universe.
        const size_t take = std::min(n, size_t(length_ - got_));
        const int kept = std::min(length_ - 1, 513);
        if (got_ < kept)
            memcpy(payload_ + 1 + got_, data, size_t(std::min(kept - got_, int(take))));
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
        if (got_ < kUpdateUsed)
            memcpy(payload_ + got_, data, size_t(std::min(kUpdateUsed - got_, int(take))));
        got_ += int(take);
        if (got_ == length_ + 1) {
            FinishUpdate();
            *took = true;
        }
        return take;
    }
    default: return n;
    }
}

void WidgetParser::FinishFrame()
{
    const int kept = std::min(length_ - 1, 513);
    const bool changed = ApplyDmxInFrame(payload_ + 1, kept, universe_);
    Take(PKT_DMXIN, payload_, 1 + kept);
    message_.status = payload_[0];
    message_.changed = changed;
}

void WidgetParser::FinishUpdate()
{
    ApplyDmxInUpdate(payload_, std::min(length_, RX_BUFFER_SIZE), universe_);
    Take(PKT_DMXIN_UPDATE, payload_, std::min(length_, kUpdateUsed));
    message_.changed = true;
}

}  // namespace enttec
