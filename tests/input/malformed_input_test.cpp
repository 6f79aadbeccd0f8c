// Oversize and malformed DMX input messages: only positions 0 to 512 are
// written, no level byte comes from outside the message, and the stream is
// still in step for the next good message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input_fixture.h"

namespace inputtest {
namespace {

using testbench::DmxInPayload;
using testbench::Frame;

struct MalformedCase {
    std::string name;
    Bytes wire;
    Writes writes;
    std::string out;
    bool outIsPrefix = false;  // the rest of the text is not settled
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

// Levels that no case and no filler carries, so that a stray write shows.
Universe Held()
{
    Universe u(513, 0);
    for (int i = 1; i <= 512; ++i)
        u[size_t(i)] = uint8_t(1 + i % 100);
    return u;
}

const uint8_t kStale = 0xEE;

// Fills rxBuffer with kStale from byte 6 to its end, and writes nothing.
Bytes Filler()
{
    Bytes payload(4095, kStale);
    for (int i = 0; i < 6; ++i)
        payload[size_t(i)] = 0;
    return Frame(PKT_DMXIN_UPDATE, payload);
}

// Whole short messages, over and over: a reader that lost step inside an
// oversize message would take one of them next.
Bytes Tail(size_t n)
{
    const Bytes m = Frame(PKT_DMXIN, DmxInPayload(0, {0x00, 0x99, 0x99}));
    Bytes t;
    for (size_t i = 0; i < n; ++i)
        t.push_back(m[i % m.size()]);
    return t;
}

MalformedCase Label5(int length)
{
    const Universe u = Levels(150);
    Bytes payload = DmxInPayload(0, u);
    const Bytes tail = Tail(size_t(length) - payload.size());
    payload.insert(payload.end(), tail.begin(), tail.end());
    MalformedCase c;
    c.name = "Label5Length" + std::to_string(length);
    c.wire = Frame(PKT_DMXIN, payload);
    for (int i = 0; i <= 512; ++i)
        c.writes.push_back({i, u[size_t(i)]});
    c.out = "<RX> length : " + std::to_string(length) + "\n";
    return c;
}

// Start byte, all 40 bits set and 40 levels 0xC0.., then padding up to
// `length`.
Bytes FullChange(uint8_t start, size_t length = 46)
{
    Bytes p = {start, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (int k = 0; k < 40; ++k)
        p.push_back(uint8_t(0xC0 + k));
    const Bytes tail = Tail(length - p.size());
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

// What FullChange(start) may write: the positions up to 512.
Writes FullChangeWrites(int start)
{
    Writes w;
    for (int k = 0; k < 40 && 8 * start + k <= 512; ++k)
        w.push_back({8 * start + k, uint8_t(0xC0 + k)});
    return w;
}

MalformedCase Label9(std::string name, const Bytes& payload, Writes writes)
{
    MalformedCase c;
    c.name = std::move(name);
    c.wire = Frame(PKT_DMXIN_UPDATE, payload);
    c.writes = std::move(writes);
    return c;
}

std::vector<MalformedCase> Cases()
{
    std::vector<MalformedCase> cases;
    for (int length : {515, 600, 4100, 65535})
        cases.push_back(Label5(length));
    for (size_t length : {size_t(4095), size_t(4096), size_t(6000), size_t(65535)})
        cases.push_back(
            Label9("Label9Length" + std::to_string(length), FullChange(0, length), FullChangeWrites(0)));
    for (int start : {59, 60, 63, 64, 255})
        cases.push_back(Label9("Label9StartByte" + std::to_string(start), FullChange(uint8_t(start)),
                               FullChangeWrites(start)));
    // Only the bits of byte 5 (positions 512 to 519): 512 alone is written.
    Bytes top = {60, 0x00, 0x00, 0x00, 0x00, 0xFF};
    for (int k = 0; k < 8; ++k)
        top.push_back(uint8_t(0xD0 + k));
    cases.push_back(Label9("Label9StartByte60LastByteOnly", top, {{512, 0xD0}}));

    // Payloads shorter than their set bits claim.
    cases.push_back(Label9("Label9TwoLevelsForFortyBits",
                           {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x51, 0x52}, {{0, 0x51}, {1, 0x52}}));
    cases.push_back(Label9("Label9BitsNoLevels", {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}));
    // The bit array itself is cut: bytes 3 to 5 are the end byte and stale.
    cases.push_back(Label9("Label9CutBitArray", {0x00, 0x01, 0x00}, {}));
    cases.push_back(Label9("Label9StartByteOnly", {0x05}, {}));
    cases.push_back(Label9("Label9Length0", {}, {}));

    MalformedCase statusOnly;
    statusOnly.name = "Label5Length1";
    statusOnly.wire = Frame(PKT_DMXIN, {0x00});
    statusOnly.out = "<RX> length : 1\n";
    cases.push_back(statusOnly);
    // The byte where the status would be is the end byte: whether it counts
    // as a status is not settled, so only the length line is checked.
    MalformedCase empty;
    empty.name = "Label5Length0";
    empty.wire = Frame(PKT_DMXIN, {});
    empty.out = "<RX> length : 0\n";
    empty.outIsPrefix = true;
    cases.push_back(empty);
    return cases;
}

class MalformedInputTest : public InputTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedInputTest, StaysInTheUniverseAndInStep)
{
    const MalformedCase& c = GetParam();
    const Universe held = Held();
    ASSERT_NO_FATAL_FAILURE(Load(held));
    emu.Push(Filler());
    Taken t = Take();
    ASSERT_EQ(t.result, 1);
    ASSERT_EQ(In(), held) << "the filler changed the universe";

    emu.Push(c.wire);
    t = Take();
    EXPECT_EQ(t.result, 1);
    if (c.outIsPrefix) {
        EXPECT_EQ(t.out.substr(0, c.out.size()), c.out) << t.out;
    } else {
        EXPECT_EQ(t.out, c.out);
    }
    EXPECT_EQ(In(), Apply(held, c.writes));
    // A write a few positions past 512 would land in these fields.
    EXPECT_EQ(dev->GetDMXInLength(), int(c.wire[2] | c.wire[3] << 8));
    if (!c.outIsPrefix) {
        EXPECT_EQ(dev->GetDMXInStatus(), 0);
    }

    const Universe next = Levels(3);
    emu.PushMessage(PKT_DMXIN, DmxInPayload(0, next));
    t = Take();
    EXPECT_EQ(t.result, 1) << "the next message was not read";
    EXPECT_EQ(t.out, "<RX> length : 514\n") << "out of step after the message";
    EXPECT_EQ(In(), next);
}

INSTANTIATE_TEST_SUITE_P(Input, MalformedInputTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<MalformedCase>& i) { return i.param.name; });

}  // namespace
}  // namespace inputtest
