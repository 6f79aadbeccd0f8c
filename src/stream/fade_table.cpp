#include "fade_table.h"

namespace enttec {

uint8_t FadeTable::Level(int slot, int64_t nowNs) const
{
    const Batch& b = batches_[batchOf_[slot] - 1];
    return FadeLevel(from_[slot], to_[slot], nowNs - b.startNs, b.durationNs);
}

void FadeTable::End(int slot)
{
    if (batchOf_[slot] == 0)
        return;
    --batches_[batchOf_[slot] - 1].slots;
    batchOf_[slot] = 0;
    --slots_;
}

void FadeTable::EndAll()
{
    if (slots_ == 0)
        return;
    for (int s = 1; s <= 512; ++s)
        batchOf_[s] = 0;
    for (Batch& b : batches_)
        b.slots = 0;
    slots_ = 0;
}

bool FadeTable::Begin(uint8_t universe[513], const FadeTarget* targets, int n, int64_t nowNs,
                      int64_t durationNs)
{
    // Where the slots are now: a slot that was fading starts from its old
    // fade's level, and leaves that fade.
    bool moved = false;
    for (int i = 0; i < n; ++i) {
        const int s = targets[i].slot;
        if (batchOf_[s] != 0) {
            const uint8_t level = Level(s, nowNs);
            moved |= level != universe[s];
            universe[s] = level;
            End(s);
        }
    }
    // Each busy batch holds at least one slot, and at least one slot has
    // just left them all: one is free.
    int free = 0;
    while (batches_[free].slots != 0)
        ++free;
    Batch& b = batches_[free];
    b.startNs = nowNs;
    b.durationNs = durationNs;
    for (int i = 0; i < n; ++i) {
        const int s = targets[i].slot;
        if (batchOf_[s] == 0) {
            ++b.slots;
            ++slots_;
        }
        batchOf_[s] = uint16_t(free + 1);
        from_[s] = universe[s];
        to_[s] = targets[i].level;
    }
    return moved;
}

bool FadeTable::Step(uint8_t universe[513], int64_t nowNs)
{
    if (slots_ == 0)
        return false;
    bool changed = false;
    for (int s = 1; s <= 512; ++s) {
        if (batchOf_[s] == 0)
            continue;
        const Batch& b = batches_[batchOf_[s] - 1];
        const uint8_t level = Level(s, nowNs);
        changed |= level != universe[s];
        universe[s] = level;
        if (nowNs - b.startNs >= b.durationNs)
            End(s);
    }
    return changed;
}

}  // namespace enttec
