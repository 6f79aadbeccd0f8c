// Levels and batch lines of dmxusb send: what is taken and what is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "levels.h"

namespace {

using dmxusb::SlotLevel;

// One line and its outcome: either the batch it parses to, or the start of the error it gives.
struct LineCase {
    const char* name;
    const char* line;
    bool ok;
    std::vector<SlotLevel> batch;  // when ok
    // A prefix is enough, which lets a case leave out the rest of a long message; it stays empty
    // when ok.
    const char* error;  // start of the error when not
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

// The tests here find this operator, but std::vector's own comparison would look in SlotLevel's
// namespace and miss it. That is why the batches are compared element by element.
bool operator==(const SlotLevel& a, const SlotLevel& b)
{
    return a.first == b.first && a.last == b.last && a.level == b.level;
}

class BatchLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(BatchLineTest, TakesOrRefuses)
{
    const LineCase& c = GetParam();
    std::vector<SlotLevel> batch;
    std::string error;
    ASSERT_EQ(dmxusb::ParseBatchLine(c.line, &batch, &error), c.ok) << error;
    if (c.ok) {
        // Has to stop the test on a mismatch, since the loop indexes both vectors by the same i.
        ASSERT_EQ(batch.size(), c.batch.size());
        // Order counts: the batch keeps the fields in line order, as in BlanksAroundEquals, where
        // slots 6, 7 and 8 come before 1-2.
        for (size_t i = 0; i < batch.size(); ++i)
            EXPECT_TRUE(batch[i] == c.batch[i])
                << i << ": " << batch[i].first << "-" << batch[i].last << "=" << int(batch[i].level);
    } else {
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

const LineCase kLines[] = {
    {"OneSlot", "1=255", true, {{1, 1, 255}}, ""},
    {"SpanAndPercent", "2-4=50% 512=0", true, {{2, 4, 128}, {512, 512, 0}}, ""},
    {"PercentRounds", "1=0% 2=100% 3=33.3%", true, {{1, 1, 0}, {2, 2, 255}, {3, 3, 85}}, ""},
    {"CommasBetweenFields", "1=1,2=2", true, {{1, 1, 1}, {2, 2, 2}}, ""},
    {"LevelsFromSlotOne", "255, 0 ,50%", true, {{1, 1, 255}, {2, 2, 0}, {3, 3, 128}}, ""},
    {"OneBareLevel", "7", true, {{1, 1, 7}}, ""},
    {"WholeUniverseSpan", "1-512=9", true, {{1, 512, 9}}, ""},
    {"EmptyLine", "  \t", true, {}, ""},
    {"Comment", "# scene 1", true, {}, ""},
    {"CarriageReturn", "1=3\r", true, {{1, 1, 3}}, ""},
    {"BlanksAroundEquals",
     "6 = 3, 7 =4\t8=\t5 1-2 = 50%",
     true,
     {{6, 6, 3}, {7, 7, 4}, {8, 8, 5}, {1, 2, 128}},
     ""},
    {"EqualsWithoutLevel", "6 = ", false, {}, "'6=': a level is 0 to 255"},
    {"EqualsWithoutSlots", " = 3", false, {}, "'=3': slots are"},
    {"SlotZero", "0=1", false, {}, "'0=1': slots are N or N-M, from 1 to 512"},
    {"Slot513", "513=1", false, {}, "'513=1': slots are"},
    {"BackwardSpan", "5-2=1", false, {}, "'5-2=1': a span N-M needs N <= M"},
    {"Level256", "1=256", false, {}, "'1=256': a level is 0 to 255"},
    {"Percent101", "1=101%", false, {}, "'1=101%': a level is"},
    // A percentage is a plain decimal, 0 to 100, with at most one fractional part.
    {"PercentFraction", "1=100.0% 2=0.4%", true, {{1, 1, 255}, {2, 2, 1}}, ""},
    {"PercentJustAbove100", "1=100.4%", false, {}, "'1=100.4%': a level is"},
    {"PercentHex", "1=0x10%", false, {}, "'1=0x10%': a level is"},
    {"PercentExponent", "1=1e2%", false, {}, "'1=1e2%': a level is"},
    {"PercentPointAlone", "1=50.%", false, {}, "'1=50.%': a level is"},
    {"PercentNoWhole", "1=.5%", false, {}, "'1=.5%': a level is"},
    {"PercentTwoPoints", "1=1.2.3%", false, {}, "'1=1.2.3%': a level is"},
    {"PercentSign", "1=+5%", false, {}, "'1=+5%': a level is"},
    {"NegativeLevel", "1=-1", false, {}, "'1=-1': a level is"},
    {"SignedSlot", "+1=1", false, {}, "'+1=1': slots are"},
    {"EmptyLevel", "1=", false, {}, "'1=': a level is"},
    {"Mixed", "1=2 3", false, {}, "mixes SLOTS=LEVEL fields and bare levels"},
    {"EmptyFieldBetweenCommas", "1,,3", false, {}, "level 2 '': a level is"},
    {"TrailingComma", "1,2,", false, {}, "level 3 '': a level is"},
    {"Word", "bogus", false, {}, "level 1 'bogus'"},
};

INSTANTIATE_TEST_SUITE_P(Lines, BatchLineTest, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<LineCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(BatchLineTest, MoreThan512LevelsIsRefused)
{
    std::string line = "0";
    // One level is there already and the loop adds 512 more, which makes 513, the smallest count
    // that is refused.
    for (int i = 1; i < 513; ++i)
        line += ",0";
    std::vector<SlotLevel> batch;
    std::string error;
    EXPECT_FALSE(dmxusb::ParseBatchLine(line, &batch, &error));
    EXPECT_EQ(error, "more than 512 levels");
}

TEST(ApplyBatchTest, LaterFieldsWinAndTheSpanCoversTheBatch)
{
    uint8_t u[512] = {};
    u[99] = 42;  // slot 100, outside the batch, untouched
    int first = 0, last = 0;
    // Slot N is u[N - 1]. Slot 15 is set to 5 by the first field and then to 9 by the second. The
    // span runs from the lowest to the highest slot named, 3 to 20, and so takes in slots 4 to 9,
    // which no field sets.
    ASSERT_TRUE(dmxusb::ApplyBatch({{10, 20, 5}, {15, 15, 9}, {3, 3, 1}}, u, &first, &last));
    EXPECT_EQ(first, 3);
    EXPECT_EQ(last, 20);
    EXPECT_EQ(u[2], 1);
    EXPECT_EQ(u[9], 5);
    EXPECT_EQ(u[14], 9);
    EXPECT_EQ(u[19], 5);
    EXPECT_EQ(u[20], 0);
    EXPECT_EQ(u[99], 42);
    // An empty batch has no span to report, hence false.
    EXPECT_FALSE(dmxusb::ApplyBatch({}, u, &first, &last));
}

TEST(BatchTextTest, RunsOfOneLevelAreSpans)
{
    EXPECT_EQ(dmxusb::BatchText({}), "");
    // Slots come out in ascending order whatever order they are listed in here, and a slot at
    // level 0 is still written.
    EXPECT_EQ(dmxusb::BatchText({{7, 0}, {1, 5}, {3, 5}, {2, 5}}), "1-3=5 7=0");
    // Slots 2 and 4 share level 6 but do not join: slot 3 is not in the batch, and "2-4=6" would
    // set it.
    EXPECT_EQ(dmxusb::BatchText({{1, 5}, {2, 6}, {4, 6}}), "1=5 2=6 4=6");
}

}  // namespace
