// Levels for dmxusb send: SLOTS=LEVEL tokens (a slot N or a span N-M, 1 to
// 512; a level 0 to 255 or a percentage such as 50%) and batch lines.
#ifndef DMXUSB_LEVELS_H
#define DMXUSB_LEVELS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dmxusb {

struct SlotLevel {
    int first = 1, last = 1;  // 1 <= first <= last <= 512
    uint8_t level = 0;
};

// "255" or "P%" (P a plain decimal 0 to 100 with at most one fractional
// part, such as 33.3; rounded to the nearest level).
bool ParseLevel(const std::string& text, uint8_t* out);
// "N=LEVEL" or "N-M=LEVEL"; on failure *error says what is wrong.
bool ParseSlotLevel(const std::string& token, SlotLevel* out, std::string* error);

// One batch as a line of standard input: SLOTS=LEVEL fields, or levels only
// (slot 1 onwards); fields apart by commas and/or blanks. An empty line (or
// one starting with #) is an empty batch. On failure *error says why.
bool ParseBatchLine(const std::string& line, std::vector<SlotLevel>* out, std::string* error);

// "SECONDS" of a fade: a plain decimal 0 to kFadeSecondsMax (such as 2.5),
// as whole milliseconds (rounded to the nearest).
constexpr int kFadeSecondsMax = 86400;
bool ParseFadeSeconds(const std::string& text, int64_t* ms);

// One line of send --stdin: a batch (as ParseBatchLine), "fade SECONDS
// BATCH" (the batch faded in over SECONDS) or "wait SECONDS" (the next line
// taken that much later: a plain decimal above 0, at most 86400). The word
// and SECONDS are apart by blanks. On failure *error says why, and nothing
// of the line is to be applied.
struct InputLine {
    enum Kind { Batch, Fade, Wait } kind = Batch;
    std::vector<SlotLevel> batch;
    int64_t ms = 0;  // Fade: its duration; Wait: how long
};
bool ParseInputLine(const std::string& line, InputLine* out, std::string* error);

// The batch's slots and levels, slot by slot in its order (a later field
// for a slot wins when they are applied in order).
std::vector<std::pair<int, uint8_t>> BatchSlots(const std::vector<SlotLevel>& batch);

// Slots and levels as SLOTS=LEVEL fields, in slot order, a run of slots
// with one level as a span: {1,5} {2,5} {3,5} {7,0} is "1-3=5 7=0".
std::string BatchText(std::vector<std::pair<int, uint8_t>> slots);

// Applies the batch to a 512-slot universe (index 0 is slot 1); gives the
// span the batch covers as [*first, *last] (slots), or false for an empty one.
bool ApplyBatch(const std::vector<SlotLevel>& batch, uint8_t universe[512], int* first, int* last);

}  // namespace dmxusb

#endif
