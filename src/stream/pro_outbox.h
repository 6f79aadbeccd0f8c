// Widget messages queued by any thread for a DMX USB PRO stream's thread to
// write between its label 6 messages: a fixed ring, no allocation.
#ifndef ENTTECDMXUSB_PRO_OUTBOX_H
#define ENTTECDMXUSB_PRO_OUTBOX_H

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace enttec {

class ProOutbox {
public:
    static constexpr int kMessages = 8;
    static constexpr int kMaxPayload = 600;
    // One encoded message: start byte, label, length, payload, end byte.
    static constexpr size_t kMaxEncoded = 5 + kMaxPayload;

    // False when full, or label / length out of range (label 0..255, length
    // 0..kMaxPayload, payload non-null when length > 0).
    bool Push(int label, const uint8_t* payload, int length);
    // Takes the oldest message, encoded, into out (kMaxEncoded bytes); its
    // size, 0 when empty.
    size_t Pop(uint8_t* out);
    bool Empty() const;
    // Drops what is queued (counted as dropped).
    void Clear();

    // The stream's thread after each write of a popped message: written
    // whole, or dropped (the write failed).
    void Written();
    void Dropped();
    // Messages pushed since construction, those dealt with (written or
    // dropped, in the order pushed) and those dropped: every message pushed
    // up to the `pushed`-th is dealt with once `done` reaches that count.
    struct Tally {
        uint64_t pushed = 0;
        uint64_t done = 0;
        uint64_t dropped = 0;
    };
    Tally Count() const;

private:
    mutable std::mutex mu_;
    uint8_t encoded_[kMessages][kMaxEncoded] = {};
    size_t size_[kMessages] = {};
    int head_ = 0;
    int count_ = 0;
    Tally tally_;
};

}  // namespace enttec

#endif
