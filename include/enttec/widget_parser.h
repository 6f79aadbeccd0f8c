// WidgetParser: takes widget messages from a DMX USB PRO's byte stream
// incrementally. Bytes may come in chunks of any size; the parser keeps
// fixed-size state, allocates nothing and prints nothing.
//
// Two modes:
//  - ParseMode::Reader takes exactly what EnttecDMXUSB::recieve takes, with
//    its rules: the same hunt for PKT_SOM, the same header, the same handling
//    of labels 3, 10, 5 and 9 (every other label's payload goes to the hunt)
//    and the same input universe afterwards.
//  - ParseMode::Framed takes every message whole, whatever its label: the
//    header, the payload its length gives and the end byte, which must be
//    PKT_EOM (else the message is given up). A label 5 whose start code is
//    not 0 (an RDM response, a discovery answer) is taken but not applied to
//    the input universe.
#ifndef ENTTECDMXUSB_WIDGET_PARSER_H
#define ENTTECDMXUSB_WIDGET_PARSER_H

#include <cstddef>
#include <cstdint>

#include <enttecdmxusb/enttecdmxusb.h>

namespace enttec {

enum class ParseMode { Reader, Framed };

// One message taken from the byte stream.
struct WidgetMessage {
    int label = 0;  // Reader: PKT_GETCFG, PKT_GETSERIAL, PKT_DMXIN, PKT_DMXIN_UPDATE;
        // Framed: any
    int length = 0;  // the header's payload length
    uint8_t config[5] = {};  // PKT_GETCFG: firmware LSB, MSB, break, MAB, rate
    uint8_t serial[4] = {};  // PKT_GETSERIAL
    int status = -1;  // PKT_DMXIN: the status byte (when length > 0)
    bool changed = false;  // PKT_DMXIN: a level differed; PKT_DMXIN_UPDATE: always
        // (recieve marks its input changed for every label 9)
    // The payload bytes, valid only during the sink call. Framed: the
    // payload, cut to WidgetParser::kMaxPayload. Reader: the bytes the
    // reader keeps (label 3: 5, label 10: 4, label 5: the status byte and at
    // most 513 frame bytes, label 9: at most 46).
    const uint8_t* payload = nullptr;
    int payloadLength = 0;
};

class WidgetParser {
public:
    // The largest payload a DMX USB PRO message carries, and what the
    // Framed view keeps of a longer one.
    static constexpr int kMaxPayload = 600;

    explicit WidgetParser(ParseMode mode = ParseMode::Reader);

    // Feeds bytes; applies input messages to Universe() and calls
    // sink(const WidgetMessage&) for each message taken, in order.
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
    // same (Framed: the header, then the payload with its end byte), taking
    // bytes fed after Tick(t) as having come at t. Call it just before
    // feeding what a read brought, and when a wait ends with nothing.
    // Without any call of Tick no message is ever given up.
    void Tick(int64_t nowMs);
    // Drops a message in progress (not counted) and goes back to the hunt;
    // the universe and the count of resynchronisations are kept.
    void Reset();

    ParseMode Mode() const { return mode_; }
    // 513 bytes: start code, slots 1..512. Zero at construction.
    const uint8_t* Universe() const { return universe_; }
    // Resynchronisations: each run of bytes the hunt passed over (one or
    // more bytes outside any message, counted once per run; the bytes a
    // configuration reply leaves after its five, as recieve leaves them, do
    // not count), and each message given up (a reply without its end byte,
    // or a part that timed out).
    uint64_t Resyncs() const { return resyncs_; }
    // True while a message has been started and not yet taken or given up.
    bool InMessage() const { return state_ != State::Hunt; }

private:
    enum class State { Hunt, Header, Config, Serial, SerialEnd, Status, Frame, Update, Body, End };

    // Consumes bytes up to and including one that completes a message
    // (*took set, message_ filled) or all of them; returns the count used
    // (0 only when a state change leaves the byte to the next state).
    size_t Consume(const uint8_t* data, size_t n, bool* took);
    size_t Hunt(const uint8_t* data, size_t n);
    size_t Header(uint8_t byte);
    size_t ReaderPart(const uint8_t* data, size_t n, bool* took);
    size_t FramedPart(const uint8_t* data, size_t n, bool* took);
    void Begin(State next);
    void Abandon();
    void Take(int label, const uint8_t* payload, int payloadLength);
    void FinishFrame();
    void FinishUpdate();
    void FinishFramed();

    ParseMode mode_;
    State state_ = State::Hunt;
    WidgetMessage message_;
    uint8_t header_[3] = {};
    int length_ = 0;
    // Bytes of the current part read so far.
    int got_ = 0;
    // Reader: label 3 and 10 bytes; a label 5 status byte and frame (start
    // code and levels) until it is whole; label 9 payload bytes past the
    // changed bits and 40 levels are never used. Framed: the payload.
    uint8_t payload_[kMaxPayload] = {};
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
size_t EncodeWidgetMessage(int label, const uint8_t* payload, int length, uint8_t* out, size_t cap);

}  // namespace enttec

#endif
