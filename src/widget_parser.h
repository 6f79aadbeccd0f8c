// WidgetParser: takes widget messages from a DMX USB PRO's byte stream
// incrementally, with exactly the rules of EnttecDMXUSB::recieve: the same
// hunt for PKT_SOM, the same header, the same handling of each label and the
// same input universe afterwards. Bytes may come in chunks of any size; the
// parser keeps fixed-size state, allocates nothing and prints nothing.
#ifndef ENTTECDMXUSB_WIDGET_PARSER_H
#define ENTTECDMXUSB_WIDGET_PARSER_H

#include <cstddef>
#include <cstdint>

#include "enttecdmxusb.h"

namespace enttec {

// One message taken from the byte stream, with the same rules as
// EnttecDMXUSB::recieve.
struct WidgetMessage {
    int label = 0;           // PKT_GETCFG, PKT_GETSERIAL, PKT_DMXIN, PKT_DMXIN_UPDATE
    int length = 0;          // the header's payload length
    uint8_t config[5] = {};  // PKT_GETCFG: firmware LSB, MSB, break, MAB, rate
    uint8_t serial[4] = {};  // PKT_GETSERIAL
    int status = -1;         // PKT_DMXIN: the status byte (when length > 0)
    bool changed = false;    // PKT_DMXIN: a level differed; PKT_DMXIN_UPDATE: always
                             // (recieve marks its input changed for every label 9)
};

class WidgetParser {
public:
    WidgetParser();

    // Feeds bytes; applies input messages to Universe() as recieve applies
    // them to its input universe, and calls sink(const WidgetMessage&) for
    // each message taken, in order. No allocation, no print.
    template <class Sink>
    void Feed(const uint8_t* data, size_t n, Sink&& sink)
    {
        while (n > 0) {
            bool took = false;
            const size_t used = Consume(data, n, &took);
            data += used;
            n -= used;
            if (took)
                sink(static_cast<const WidgetMessage&>(message_));
        }
    }

    // The time, from a monotonic millisecond clock. recieve gives up a
    // message when a part of it (the header, each reply byte, a DMX payload)
    // does not come within D_TIMEOUT of the part before; the parser does the
    // same, taking bytes fed after Tick(t) as having come at t. Call it just
    // before feeding what a read brought, and when a wait ends with nothing.
    // Without any call of Tick no message is ever given up.
    void Tick(int64_t nowMs);
    // Drops a message in progress (not counted) and goes back to the hunt;
    // the universe and the count of resynchronisations are kept.
    void Reset();

    // 513 bytes: start code, slots 1..512. Zero at construction.
    const uint8_t* Universe() const { return universe_; }
    // Resynchronisations: each run of bytes the hunt passed over (one or
    // more bytes outside any message, counted once per run; the bytes a
    // configuration reply leaves after its five, as recieve leaves them, do
    // not count), and each message given up (a serial-number reply without
    // its end byte, or a part that timed out).
    uint64_t Resyncs() const { return resyncs_; }
    // True while a message has been started and not yet taken or given up.
    bool InMessage() const { return state_ != State::Hunt; }

private:
    enum class State { Hunt, Header, Config, Serial, SerialEnd, Status, Frame, Update };

    // Consumes bytes up to and including one that completes a message
    // (*took set, message_ filled) or all of them; returns the count used.
    size_t Consume(const uint8_t* data, size_t n, bool* took);
    void Begin(State next);
    void Abandon();
    void FinishFrame();
    void FinishUpdate();

    State state_ = State::Hunt;
    WidgetMessage message_;
    uint8_t header_[3] = {};
    int length_ = 0;
    uint8_t config_[5] = {};
    uint8_t serial_[4] = {};
    int status_ = -1;
    // Bytes of the current part read so far.
    int got_ = 0;
    // A label 5 frame (start code and levels) until it is whole; label 9
    // payload bytes past the changed bits and 40 levels are never used.
    uint8_t frame_[513] = {};
    uint8_t update_[46] = {};
    uint8_t universe_[513] = {};
    uint64_t resyncs_ = 0;
    bool skipping_ = false;
    // Bytes after a configuration reply's five that the hunt drops quietly.
    int quietTail_ = 0;
    bool clocked_ = false;
    int64_t nowMs_ = 0;
    int64_t deadlineMs_ = 0;
};

// Encodes one widget message (7E label lenLo lenHi payload E7) into out;
// returns its size, or 0 when it does not fit / length out of 0..32767
// (or payload null with a length above 0).
size_t EncodeWidgetMessage(int label, const uint8_t* payload, int length, uint8_t* out,
                           size_t cap);

}  // namespace enttec

#endif
