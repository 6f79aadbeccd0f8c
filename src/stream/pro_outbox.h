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
    // Drops what is queued (not counted as written).
    void Clear();

    // Messages pushed since construction, and those the stream's thread
    // wrote whole (Written, after each write): a message pushed as the
    // Pushed()-th is out once Written() reaches that count.
    uint64_t Pushed() const;
    void Written();
    uint64_t WrittenCount() const;

private:
    mutable std::mutex mu_;
    uint8_t encoded_[kMessages][kMaxEncoded] = {};
    size_t size_[kMessages] = {};
    int head_ = 0;
    int count_ = 0;
    uint64_t pushed_ = 0;
    uint64_t written_ = 0;
};

}  // namespace enttec

#endif
