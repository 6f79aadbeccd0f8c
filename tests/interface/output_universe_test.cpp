// The output universe: bounds of SetCanalDMX, SetNbCanauxDMX, ResetCanauxDMX
// and SendDatasDMX, read back through GetDMXOut and GetNbCanauxDMX, and what
// the sends put on the line.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "interface_fixture.h"

namespace ifacetest {
namespace {

// Levels set before each case: never 0, never kSetLevel or kBlockLevel.
uint8_t Pattern(int channel) { return uint8_t(channel % 200 + 20); }
// Index 0 is the start code and stays 0, so a channel's level sits at the index equal to its
// number. Pattern gives levels from 20 to 219: channel 1 holds 21, channel 200 wraps to 20,
// channel 512 holds 132.
Bytes PatternUniverse()
{
    Bytes u(513, 0);
    for (int ch = 1; ch <= 512; ++ch)
        u[size_t(ch)] = Pattern(ch);
    return u;
}

const uint8_t kSetLevel = 0xF0;  // SetCanalDMX's level
const uint8_t kBlockLevel = 0xFA;  // every level of SendDatasDMX's block
const int kCountBefore = 300;  // nbCanauxDMX before each case

enum class Op { SetCanal, SetNb, Reset, SendDatas, SendDatasNull };

// SetCanal reads only a, the channel. SetNb and SendDatas take a as the first channel and b as how
// many; Reset takes a as the first channel and b as the one to stop before.
struct UniverseCase {
    const char* name;
    Op op;
    int a;
    int b;
    int result;
    int countAfter;
    int first;  // channels first..last hold `level` afterwards; none when first > last
    int last;
    uint8_t level;
};

// GoogleTest finds this by argument lookup and prints the name in failure messages in place of the
// struct's raw bytes.
void PrintTo(const UniverseCase& c, std::ostream* os) { *os << c.name; }

// SetNb and SendDatas accept a row when a and b are both at least 1 and a + b is at most 512; the
// count then becomes a + b. So 1 and 511 give 512, while 1 and 512 are refused. Row 513 with -1
// adds up to 512 yet is refused, as each value is bounded by itself. With 2 and INT_MAX - 1 the
// sum no longer fits an int, so the limit has to be tested without adding first.
const UniverseCase kUniverseCases[] = {
    {"SetChannel1", Op::SetCanal, 1, 0, 1, kCountBefore, 1, 1, kSetLevel},
    {"SetChannel512", Op::SetCanal, 512, 0, 1, kCountBefore, 512, 512, kSetLevel},
    {"SetChannel0", Op::SetCanal, 0, 0, 0, kCountBefore, 1, 0, 0},
    {"SetChannel513", Op::SetCanal, 513, 0, 0, kCountBefore, 1, 0, 0},
    {"SetChannelMinus1", Op::SetCanal, -1, 0, 0, kCountBefore, 1, 0, 0},
    {"SetChannelIntMin", Op::SetCanal, INT_MIN, 0, 0, kCountBefore, 1, 0, 0},

    {"Count1_511", Op::SetNb, 1, 511, 1, 512, 1, 0, 0},
    {"Count511_1", Op::SetNb, 511, 1, 1, 512, 1, 0, 0},
    {"Count1_1", Op::SetNb, 1, 1, 1, 2, 1, 0, 0},
    {"Count1_512", Op::SetNb, 1, 512, 0, kCountBefore, 1, 0, 0},
    {"Count512_1", Op::SetNb, 512, 1, 0, kCountBefore, 1, 0, 0},
    {"Count0_10", Op::SetNb, 0, 10, 0, kCountBefore, 1, 0, 0},
    {"Count10_0", Op::SetNb, 10, 0, 0, kCountBefore, 1, 0, 0},
    {"Count10_Minus1", Op::SetNb, 10, -1, 0, kCountBefore, 1, 0, 0},
    {"Count513_Minus1", Op::SetNb, 513, -1, 0, kCountBefore, 1, 0, 0},
    {"CountMinus5_10", Op::SetNb, -5, 10, 0, kCountBefore, 1, 0, 0},
    {"Count2_NearIntMax", Op::SetNb, 2, INT_MAX - 1, 0, kCountBefore, 1, 0, 0},
    {"Count1_IntMax", Op::SetNb, 1, INT_MAX, 0, kCountBefore, 1, 0, 0},
    {"CountIntMax_1", Op::SetNb, INT_MAX, 1, 0, kCountBefore, 1, 0, 0},

    {"Reset5_5", Op::Reset, 5, 5, 1, kCountBefore, 1, 0, 0},
    {"Reset10_3", Op::Reset, 10, 3, 1, kCountBefore, 1, 0, 0},
    {"Reset512_512", Op::Reset, 512, 512, 1, kCountBefore, 1, 0, 0},
    {"Reset1_2", Op::Reset, 1, 2, 1, kCountBefore, 1, 1, 0},
    {"Reset1_512", Op::Reset, 1, 512, 1, kCountBefore, 1, 511, 0},
    {"Reset511_512", Op::Reset, 511, 512, 1, kCountBefore, 511, 511, 0},
    {"Reset1_513", Op::Reset, 1, 513, 0, kCountBefore, 1, 0, 0},
    {"Reset0_10", Op::Reset, 0, 10, 0, kCountBefore, 1, 0, 0},
    {"Reset10_0", Op::Reset, 10, 0, 0, kCountBefore, 1, 0, 0},
    {"Reset513_600", Op::Reset, 513, 600, 0, kCountBefore, 1, 0, 0},
    {"ResetMinus5_10", Op::Reset, -5, 10, 0, kCountBefore, 1, 0, 0},

    {"Send1_511", Op::SendDatas, 1, 511, 1, 512, 1, 511, kBlockLevel},
    {"Send511_1", Op::SendDatas, 511, 1, 1, 512, 511, 511, kBlockLevel},
    {"Send100_10", Op::SendDatas, 100, 10, 1, 110, 100, 109, kBlockLevel},
    {"Send1_1", Op::SendDatas, 1, 1, 1, 2, 1, 1, kBlockLevel},
    {"Send1_512", Op::SendDatas, 1, 512, 0, kCountBefore, 1, 0, 0},
    {"Send512_1", Op::SendDatas, 512, 1, 0, kCountBefore, 1, 0, 0},
    {"Send0_10", Op::SendDatas, 0, 10, 0, kCountBefore, 1, 0, 0},
    {"Send10_0", Op::SendDatas, 10, 0, 0, kCountBefore, 1, 0, 0},
    {"Send10_Minus1", Op::SendDatas, 10, -1, 0, kCountBefore, 1, 0, 0},
    {"Send2_NearIntMax", Op::SendDatas, 2, INT_MAX - 1, 0, kCountBefore, 1, 0, 0},
    {"SendNullLevels", Op::SendDatasNull, 1, 10, 0, kCountBefore, 1, 0, 0},
};

class UniverseTest : public InterfaceTest, public ::testing::WithParamInterface<UniverseCase> {};

TEST_P(UniverseTest, BoundsAndEffect)
{
    const UniverseCase& c = GetParam();
    OpenDetected();
    for (int ch = 1; ch <= 512; ++ch)
        ASSERT_EQ(dev->SetCanalDMX(ch, Pattern(ch)), 1);
    ASSERT_EQ(dev->SetNbCanauxDMX(1, kCountBefore - 1), 1);
    ASSERT_EQ(dev->GetNbCanauxDMX(), kCountBefore);
    // Covers the largest accepted count, 511. The INT_MAX - 1 row would read far beyond it, so the
    // refusal has to come before any level is copied.
    const Bytes block(512, kBlockLevel);

    int result = -1;
    switch (c.op) {
    case Op::SetCanal: result = dev->SetCanalDMX(c.a, kSetLevel); break;
    case Op::SetNb: result = dev->SetNbCanauxDMX(c.a, c.b); break;
    // The end channel is left out: 1 to 512 clears 1 to 511 and leaves 512 at its level. An empty
    // or reversed range such as 10 to 3 still returns 1 and clears nothing.
    case Op::Reset: result = dev->ResetCanauxDMX(c.a, c.b); break;
    case Op::SendDatas: result = dev->SendDatasDMX(block.data(), c.a, c.b); break;
    case Op::SendDatasNull: result = dev->SendDatasDMX(nullptr, c.a, c.b); break;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(dev->GetNbCanauxDMX(), c.countAfter);
    // Rows that change no level have first 1 and last 0, so the loop does not run. Comparing all
    // 513 bytes also catches a write outside the range.
    Bytes expected = PatternUniverse();
    for (int ch = c.first; ch <= c.last; ++ch)
        expected[size_t(ch)] = c.level;
    EXPECT_EQ(Universe(), expected);

    if (c.op == Op::SendDatas && c.result == 1) {
        // One label 6 message of the first countAfter universe bytes.
        const Bytes payload(expected.begin(), expected.begin() + c.countAfter);
        // The length goes low byte first: 512 becomes 00 02 and 110 becomes 6E 00. It counts the
        // start code and leaves out the five framing bytes.
        const Bytes header = {0x7E, 0x06, uint8_t(c.countAfter & 0xFF), uint8_t(c.countAfter >> 8)};
        EXPECT_EQ(standin::WrittenBytes(), Cat({header, payload, {0xE7}}));
        ASSERT_TRUE(emu.WaitForMessages(1, 1000));
        EXPECT_EQ(emu.Messages().at(0).payload, payload);
    } else {
        EXPECT_EQ(Shape(standin::Trace()), std::vector<std::string>{}) << "nothing sent";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UniverseTest, ::testing::ValuesIn(kUniverseCases),
                         [](const ::testing::TestParamInfo<UniverseCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(InterfaceTest, SendDatasSetsTheCountForLaterSends)
{
    OpenDetected();
    for (int ch = 1; ch <= 512; ++ch)
        ASSERT_EQ(dev->SetCanalDMX(ch, Pattern(ch)), 1);
    const uint8_t levels[10] = {0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89, 0x9A};

    ASSERT_EQ(dev->SendDatasDMX(levels, 100, 10), 1);
    dev->SendDMX();

    // Start code, channels 1 to 99 as they were, then the ten new levels.
    const Bytes universe = PatternUniverse();
    const Bytes frame =
        Cat({Bytes(universe.begin(), universe.begin() + 100), Bytes(levels, levels + 10)});
    const Bytes message = Cat({{0x7E, 0x06, 110, 0x00}, frame, {0xE7}});
    EXPECT_EQ(standin::WrittenBytes(), Cat({message, message}));
    ASSERT_TRUE(emu.WaitForMessages(2, 1000));
    const std::vector<testbench::Message> got = emu.Messages();
    ASSERT_EQ(Labels(got), (std::vector<int>{6, 6}));
    EXPECT_EQ(got[0].payload, frame);
    EXPECT_EQ(got[1].payload, frame);
    const Bytes after = Universe();
    EXPECT_EQ(Bytes(after.begin() + 110, after.end()), Bytes(universe.begin() + 110, universe.end()))
        << "channels above the block keep their levels";
}

TEST_F(InterfaceTest, UniverseWorksWithoutAnOpenPort)
{
    OpenRejected();
    EXPECT_EQ(dev->GetNbCanauxDMX(), 513);
    const uint8_t levels[4] = {0x0C, 0x0D, 0x0E, 0x0F};

    // The result tells that the levels were stored, not that they were sent: with the port closed
    // it is still 1, and the count becomes 20 + 4 = 24.
    EXPECT_EQ(dev->SendDatasDMX(levels, 20, 4), 1);
    EXPECT_EQ(dev->GetNbCanauxDMX(), 24);
    Bytes expected(513, 0);
    for (int i = 0; i < 4; ++i)
        expected[size_t(20 + i)] = levels[i];
    EXPECT_EQ(Universe(), expected);
    EXPECT_EQ(dev->SetCanalDMX(512, 0x33), 1);
    // Clears 21 and 22 only; channel 23 is the end and keeps 0x0F.
    EXPECT_EQ(dev->ResetCanauxDMX(21, 23), 1);
    expected[512] = 0x33;
    expected[21] = expected[22] = 0;
    EXPECT_EQ(Universe(), expected);
    ExpectNothingSent();
}

}  // namespace
}  // namespace ifacetest
