// The stream's output universe: start code 0 and slots 1..512, changed by
// any thread in whole batches, with a count of changes; a line driver that
// wants to hear of a change arms a waker.
#ifndef ENTTECDMXUSB_OUTPUT_UNIVERSE_H
#define ENTTECDMXUSB_OUTPUT_UNIVERSE_H

#include <cstdint>
#include <mutex>

#include "event_waker.h"

namespace enttec {

class OutputUniverse {
public:
    // Slots first..first+n-1; false (nothing changed) when out of range.
    bool Set(int first, const uint8_t* levels, int n);
    void Get(uint8_t out[512]) const;
    // Counts the changes.
    uint64_t Version() const;
    // Copies the 513 bytes and gives the version they are.
    uint64_t Snapshot(uint8_t frame[513]) const;
    // Wakes `waker` on each change from now on; nullptr stops it.
    void WakeOnChange(EventWaker* waker);

private:
    mutable std::mutex mu_;
    uint8_t universe_[513] = {};
    uint64_t version_ = 0;
    EventWaker* waker_ = nullptr;
};

}  // namespace enttec

#endif
