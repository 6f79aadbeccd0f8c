// The fades of an output universe: for each fading slot, the level it
// started from and the one it goes to, and the batch (one Fade call) it
// moves with: the batch's start and duration. Fixed arrays, no allocation.
// Not locked: the output universe calls it under its own lock.
#ifndef ENTTECDMXUSB_FADE_TABLE_H
#define ENTTECDMXUSB_FADE_TABLE_H

#include <cstdint>

#include <enttec/dmx_stream.h>

namespace enttec {

class FadeTable {
public:
    // Fading slots; 0 when no fade runs.
    int Slots() const { return slots_; }
    bool Fading(int slot) const { return batchOf_[slot] != 0; }

    // One batch from the universe's levels now (universe[slot], slot 1..512)
    // to the targets, over durationNs from nowNs; a slot that was fading
    // first takes its old fade's level at nowNs (true when that moved a
    // level of the universe). The targets are checked.
    bool Begin(uint8_t universe[513], const FadeTarget* targets, int n, int64_t nowNs,
               int64_t durationNs);
    // The slot's fade ends where it is.
    void End(int slot);
    void EndAll();
    // Every fading slot to its level at nowNs (FadeLevel); a fade whose time
    // is over ends at its target. True when a level changed.
    bool Step(uint8_t universe[513], int64_t nowNs);

private:
    struct Batch {
        int64_t startNs = 0;
        int64_t durationNs = 0;
        int slots = 0;  // 0: free
    };
    uint8_t Level(int slot, int64_t nowNs) const;

    Batch batches_[512];
    // Per slot (index = slot number): batch index + 1, 0 when not fading.
    uint16_t batchOf_[513] = {};
    uint8_t from_[513] = {};
    uint8_t to_[513] = {};
    int slots_ = 0;
};

}  // namespace enttec

#endif
