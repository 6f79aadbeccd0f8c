// What the DMX output messages (label 6) an emulated DMX USB PRO received did
// to its universe, as one short line for each message that changed something:
//   dmx 1 (512 slots): 1=255 2=128 3=64       the first: its levels above 0
//   dmx 57: 1=0 2-4=200                       slots that changed, as ranges of
//                                             consecutive slots with one level
//   dmx 80 (24 slots) start code 0xCC: ...    count or start code changed
// The first message of all zero levels gives "dmx 1 (512 slots): all 0";
// a count or start code that changed alone gives "...: levels as before".
#ifndef DMX_TESTBENCH_LEVELS_VIEW_H
#define DMX_TESTBENCH_LEVELS_VIEW_H

#include <cstdint>
#include <string>
#include <vector>

#include "widget_emulator.h"

namespace testbench {

class LevelsView {
public:
    // The line for `m`; "" when it changed nothing or is not a label 6
    // message with a good end byte.
    std::string Take(const Message& m);
    // Label 6 messages taken so far.
    uint64_t Count() const { return count_; }

private:
    std::vector<uint8_t> levels_ = std::vector<uint8_t>(513, 0);  // slot k at k
    int slots_ = -1;  // slot count of the last message; -1: none yet
    int startCode_ = 0;
    uint64_t count_ = 0;
};

}  // namespace testbench

#endif
