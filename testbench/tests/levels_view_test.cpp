// The readable view of the levels an emulated DMX USB PRO received: one line
// per message that changed something, ranges of equal levels folded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "levels_view.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The defaults give a complete DMX output message, label 6 with a good end, so a case names the
// label or the end only when it wants something else.
testbench::Message Dmx(Bytes payload, int label = 6, bool endOk = true)
{
    testbench::Message m;
    m.label = label;
    m.payload = std::move(payload);
    m.endOk = endOk;
    return m;
}

// Start code 0 and `n` slots of `level`.
Bytes Universe(int n, uint8_t level)
{
    // One byte more than the slots, so that an index into the payload is the slot number. The fill
    // also covers the start code, which is why b[0] is reset afterwards.
    Bytes b(size_t(n) + 1, level);
    b[0] = 0;
    return b;
}

struct Step {
    testbench::Message message;
    const char* line;  // "" for none
};

struct ViewCase {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class LevelsViewTest : public ::testing::TestWithParam<ViewCase> {};

TEST_P(LevelsViewTest, GivesOneLinePerChange)
{
    // One view takes the case's messages in order, because each line depends on the levels, slot
    // count and start code seen before it.
    testbench::LevelsView view;
    int n = 0;
    for (const Step& s : GetParam().steps)
        EXPECT_EQ(view.Take(s.message), s.line) << "message " << ++n;
}

// Slots are numbered from 1, and index 0 reaches the start code: {0, 0xCC} sets that. An index
// past the payload is not checked.
Bytes With(Bytes b, std::vector<std::pair<int, uint8_t>> slots)
{
    for (const auto& s : slots)
        b[size_t(s.first)] = s.second;
    return b;
}

// A silent repeat is still counted, so the change after it is "dmx 3". The slot count appears on
// the first message and when it differs from the one before, the start code when it changes. Going
// from 512 slots to 1 reads "levels as before" because the slots dropped were at 0.
const ViewCase kCases[] = {
    {"FirstAllZero", {{Dmx(Universe(512, 0)), "dmx 1 (512 slots): all 0"}}},
    {"FirstShowsLevelsAboveZero",
     {{Dmx(With(Universe(512, 0), {{1, 255}, {2, 128}, {3, 128}, {512, 7}})),
       "dmx 1 (512 slots): 1=255 2-3=128 512=7"}}},
    {"RepeatShowsNothing",
     {{Dmx(With(Universe(8, 0), {{4, 9}})), "dmx 1 (8 slots): 4=9"},
      {Dmx(With(Universe(8, 0), {{4, 9}})), ""},
      {Dmx(With(Universe(8, 0), {{4, 10}})), "dmx 3: 4=10"}}},
    // A run stops where a slot keeps its level, even with the same new level.
    {"RunsEndAtAnUnchangedSlot",
     {{Dmx(With(Universe(6, 0), {{3, 50}})), "dmx 1 (6 slots): 3=50"},
      {Dmx(Universe(6, 50)), "dmx 2: 1-2=50 4-6=50"}}},
    {"WholeUniverseInOneRange",
     {{Dmx(Universe(512, 0)), "dmx 1 (512 slots): all 0"},
      {Dmx(Universe(512, 255)), "dmx 2: 1-512=255"}}},
    {"CountAndStartCode",
     {{Dmx(Universe(24, 0)), "dmx 1 (24 slots): all 0"},
      {Dmx(Universe(512, 0)), "dmx 2 (512 slots): levels as before"},
      {Dmx(With(Universe(1, 0), {{0, 0xCC}})), "dmx 3 (1 slot) start code 0xCC: levels as before"},
      {Dmx(Universe(1, 0)), "dmx 4 start code 0x00: levels as before"}}},
    {"OtherMessagesAndBadEndsAreNotCounted",
     {{Dmx({}, 3), ""},
      {Dmx(Universe(2, 5), 6, false), ""},
      {Dmx(Universe(2, 5)), "dmx 1 (2 slots): 1-2=5"}}},
};

// The name field becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Messages, LevelsViewTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ViewCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
