// The widget-message parser against the interface object's reader: the same
// byte streams, fed to the parser whole and in every chunking, pushed to the
// object from the emulator; the same messages and the same input universe.
// Then what only the parser has: its clock, its count of
// resynchronisations, and the encoder.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "parser_fixture.h"
#include <enttec/widget_rules.h>

using namespace enttec;

namespace parsertest {
namespace {

using testbench::ChangePayload;
using testbench::DmxInPayload;
using testbench::Frame;
using testbench::Step;

// Five bytes, as many as the reader keeps of a configuration reply. No byte is 0x7E, so what is
// left of a broken reply is not mistaken for a new message.
const Bytes kConfig = {0x2C, 0x01, 9, 1, 40};
// Printed as text in this same byte order: 1234AB09.
const Bytes kSerial = {0x12, 0x34, 0xAB, 0x09};
// Ends the stream for the reader: a label 5 header whose status never comes
// gives 0 after D_TIMEOUT, where a stream ending between messages would keep
// it waiting for D_RECV_TIMEOUT. The parser is given the same bytes.
const Bytes kEnd = {0x7E, 0x05, 0x02, 0x02};

// Fills up with zeros, which are never mistaken for a start byte, or cuts the payload when size is
// smaller. It works on its own copy, so the shared constants can be passed in.
Bytes Padded(Bytes payload, size_t size)
{
    payload.resize(size, 0);
    return payload;
}

// Bytes of every value, start bytes and labels more often than chance.
Bytes Noise(unsigned seed, size_t size)
{
    // The standard fixes what mt19937 gives for a seed, so a failing noise stream comes back the
    // same on the next run.
    std::mt19937 rng(seed);
    const uint8_t likely[] = {0x7E, 0x7E, 0xE7, 3, 5, 9, 10, 0, 2};
    Bytes out(size);
    for (uint8_t& b : out)
        b = rng() % 4 == 0 ? likely[rng() % sizeof likely] : uint8_t(rng());
    return out;
}

struct Case {
    const char* name;
    Bytes bytes;
    std::vector<int> labels;  // what both must take; not checked when empty and noisy
    bool noisy = false;
};
// GoogleTest finds this by the type's namespace and prints the case's name in place of its raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases()
{
    // Some results need tracing. In SerialBadEndEatsStartByte the configuration frame's 0x7E is
    // used as the end byte, so that frame is lost and only the last serial reply counts. In
    // UpdatesPastTheUniverse, block 63 starts at slot 504: bit 8 is slot 512, the last one, and
    // bit 9 falls outside. In GarbageAndUnhandledLabels, {0x7E, 0x07} takes the serial reply's
    // 0x7E, 0x0A as its length, so that reply is lost and the configuration after it is taken.
    return {
        {"Config", Frame(PKT_GETCFG, kConfig), {PKT_GETCFG}},
        // The reader takes five bytes and hunts through the rest, where a
        // message may sit.
        {"ConfigTailHoldsSerial",
         Frame(PKT_GETCFG, Cat({kConfig, Frame(PKT_GETSERIAL, kSerial)})),
         {PKT_GETCFG, PKT_GETSERIAL}},
        {"Serial", Frame(PKT_GETSERIAL, kSerial), {PKT_GETSERIAL}},
        // The byte in the end byte's place is used up, a start byte too.
        {"SerialBadEndEatsStartByte",
         Cat({{0x7E, 0x0A, 0x04, 0x00, 0x12, 0x34, 0xAB, 0x09},
              Frame(PKT_GETCFG, kConfig),
              Frame(PKT_GETSERIAL, {1, 2, 3, 4})}),
         {PKT_GETSERIAL}},
        {"FullFramesRepeatedAndChanged",
         Cat({Frame(PKT_DMXIN, DmxInPayload(0, Levels(513, 1))),
              Frame(PKT_DMXIN, DmxInPayload(0, Levels(513, 1))),
              Frame(PKT_DMXIN, DmxInPayload(0, Levels(513, 2)))}),
         {PKT_DMXIN, PKT_DMXIN, PKT_DMXIN}},
        {"ShortFramesStatusAndStartCode",
         Cat({Frame(PKT_DMXIN, {}), Frame(PKT_DMXIN, {0x00}),
              Frame(PKT_DMXIN, DmxInPayload(3, {0xCC, 1, 2})), Frame(PKT_DMXIN, {0x00})}),
         {PKT_DMXIN, PKT_DMXIN, PKT_DMXIN, PKT_DMXIN}},
        {"FrameCarriesStartBytes",
         Cat({Frame(PKT_DMXIN, DmxInPayload(0, {0, 0x7E, 0x7E, 0x7E, 5})), Frame(PKT_GETCFG, kConfig)}),
         {PKT_DMXIN, PKT_GETCFG}},
        {"Updates",
         Cat({Frame(PKT_DMXIN_UPDATE, ChangePayload(0, {{1, 0x11}, {39, 0x22}})),
              Frame(PKT_DMXIN_UPDATE, ChangePayload(2, {{0, 1}, {39, 2}})),
              Frame(PKT_DMXIN_UPDATE, {0, 0, 0, 0, 0, 0}), Frame(PKT_DMXIN_UPDATE, {})}),
         {PKT_DMXIN_UPDATE, PKT_DMXIN_UPDATE, PKT_DMXIN_UPDATE, PKT_DMXIN_UPDATE}},
        {"UpdatesPastTheUniverse",
         Cat({Frame(PKT_DMXIN_UPDATE, ChangePayload(63, {{0, 1}, {8, 2}, {9, 3}})),
              Frame(PKT_DMXIN_UPDATE, ChangePayload(255, {{0, 4}}))}),
         {PKT_DMXIN_UPDATE, PKT_DMXIN_UPDATE}},
        // Sixteen bits set, two levels; then bits with no level at all.
        {"UpdatesShortOfLevels",
         Cat({Frame(PKT_DMXIN_UPDATE, {0, 0xFF, 0xFF, 0, 0, 0, 0x31, 0x32}),
              Frame(PKT_DMXIN_UPDATE, {1, 0x01}), Frame(PKT_DMXIN_UPDATE, {1, 0x03, 0, 0, 0, 0, 7})}),
         {PKT_DMXIN_UPDATE, PKT_DMXIN_UPDATE, PKT_DMXIN_UPDATE}},
        {"OversizeFrames",
         Cat({Frame(PKT_DMXIN, DmxInPayload(0, Levels(600, 3))),
              Frame(PKT_DMXIN, DmxInPayload(0, Levels(4300, 4))), Frame(PKT_GETCFG, kConfig)}),
         {PKT_DMXIN, PKT_DMXIN, PKT_GETCFG}},
        {"OversizeUpdate",
         Cat({Frame(PKT_DMXIN_UPDATE, Padded(ChangePayload(1, {{0, 9}, {3, 8}}), 5000)),
              Frame(PKT_GETCFG, kConfig)}),
         {PKT_DMXIN_UPDATE, PKT_GETCFG}},
        // Bytes outside messages, unhandled labels, a start byte whose header
        // swallows the next message's start.
        {"GarbageAndUnhandledLabels",
         Cat({{0x00, 0xE7, 0x55},
              Frame(PKT_DMXOUT, {0, 1, 2}),
              Frame(PKT_DMXIN_MODE, {1}),
              Frame(0xFF, {}),
              Frame(PKT_DMXIN, DmxInPayload(0, Levels(20, 5))),
              {0x7E, 0x07},
              Frame(PKT_GETSERIAL, kSerial),
              Frame(PKT_GETCFG, kConfig)}),
         {PKT_DMXIN, PKT_GETCFG}},
        {"Noise", Noise(7, 3000), {}, true},
        {"NoiseAroundFrames",
         Cat({Noise(8, 300), Frame(PKT_DMXIN, DmxInPayload(0, Levels(513, 6))), Noise(9, 300),
              Frame(PKT_DMXIN_UPDATE, ChangePayload(4, {{5, 0x7E}})), Noise(10, 300)}),
         {},
         true},
        // Streams that end inside a message.
        {"CutHeader", Cat({Frame(PKT_GETCFG, kConfig), {0x7E, 0x05}}), {PKT_GETCFG}},
        {"CutFramePayload",
         Cat({Frame(PKT_DMXIN_UPDATE, ChangePayload(0, {{2, 2}})),
              {0x7E, 0x05, 0x02, 0x02, 0x00},
              Levels(100, 7)}),
         {PKT_DMXIN_UPDATE}},
        {"CutSerial",
         Cat({Frame(PKT_DMXIN, DmxInPayload(0, Levels(8, 8))), {0x7E, 0x0A, 0x04, 0x00, 0x12}}),
         {PKT_DMXIN}},
    };
}

// Adds the parameter through WithParamInterface, as ReaderFixture already brings the test base
// class, which TestWithParam would bring in a second time.
class ReaderAgreement : public ReaderFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(ReaderAgreement, SameMessagesAndUniverseInEveryChunking)
{
    const Case& c = GetParam();
    const Bytes bytes = Cat({c.bytes, kEnd});
    // Must be read before the push: the first message's status and change are judged against this
    // state.
    const Taken before = Observe();
    emu.Push(bytes);
    // The object reads the stream once, and every chunking below is compared with this one result.
    const std::vector<Taken> read = ReadAll();

    // An empty list feeds everything in one call. Otherwise the sizes are used in turn and start
    // over, so 2, 3, 517 cuts headers and payloads at shifting places.
    std::vector<std::pair<std::string, std::vector<size_t>>> chunkings = {
        {"whole", {}}, {"one byte", {1}}, {"2,3,517", {2, 3, 517}}};
    for (unsigned seed = 1; seed <= 3; ++seed) {
        std::mt19937 rng(seed);
        std::vector<size_t> sizes(64);
        for (size_t& s : sizes)
            s = 1 + rng() % 700;
        chunkings.push_back({"random " + std::to_string(seed), sizes});
    }
    for (const auto& chunking : chunkings) {
        SCOPED_TRACE(chunking.first);
        // A new parser each time, so no universe or half-read message carries over from the
        // chunking before.
        WidgetParser parser;
        const std::vector<Taken> parsed = ParseInChunks(bytes, chunking.second, &parser);
        ExpectSameAsReader(parsed, read, before);
        // Nobody worked out by hand what noise yields, so there the agreement with the reader is
        // the whole test.
        if (!c.noisy) {
            std::vector<int> labels;
            for (const Taken& t : parsed)
                labels.push_back(t.label);
            EXPECT_EQ(labels, c.labels);
        }
        // The comparison above looks at the universe as each message is taken. This one also
        // covers what follows the last message: a cut message must leave both universes alike,
        // even in a stream where nothing was taken.
        EXPECT_EQ(Bytes(parser.Universe(), parser.Universe() + 513), Observe().universe);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ReaderAgreement, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the list and made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// A pause inside a message: the emulator sends `first`, waits, then sends
// `second`; the parser is told the time before each part.
struct TimedCase {
    const char* name;
    Bytes first;
    int gapMs;
    Bytes second;
    std::vector<int> labels;
};
void PrintTo(const TimedCase& c, std::ostream* os) { *os << c.name; }

// Head and Tail with the same n split b in two without loss or overlap. n must not be greater than
// b.size().
Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }
Bytes Tail(const Bytes& b, size_t n) { return Bytes(b.begin() + long(n), b.end()); }

std::vector<TimedCase> TimedCases()
{
    const Bytes frame = Frame(PKT_DMXIN, DmxInPayload(0, Levels(513, 9)));
    const Bytes update = Frame(PKT_DMXIN_UPDATE, ChangePayload(3, {{0, 1}, {20, 2}}));
    // A pause of 250 ms is over the limit. In InFramePayload the frame is 519 bytes; the first 200
    // are given up, and the other 319 are hunted through until the update starts. That works
    // because Levels never yields 0x7E, so the remainder holds no false start. In BeforeStatus
    // only the 4 header bytes come before the pause, and the whole frame is then sent anew.
    return {
        {"AfterStartByte", {0x7E}, 250, Frame(PKT_GETCFG, kConfig), {PKT_GETCFG}},
        {"InConfigReply",
         {0x7E, 0x03, 0x05, 0x00, 0x2C, 0x01},
         250,
         Cat({{9, 1, 40, 0xE7}, Frame(PKT_GETSERIAL, kSerial)}),
         {PKT_GETSERIAL}},
        {"BeforeStatus", Head(frame, 4), 250, frame, {PKT_DMXIN}},
        {"InFramePayload", Head(frame, 200), 250, Cat({Tail(frame, 200), update}), {PKT_DMXIN_UPDATE}},
        {"InUpdate",
         Head(update, 7),
         250,
         Cat({Tail(update, 7), Frame(PKT_GETCFG, kConfig)}),
         {PKT_GETCFG}},
        // Well within the limit: nothing is given up.
        {"ShortPauseInFrame", Head(frame, 200), 20, Tail(frame, 200), {PKT_DMXIN}},
    };
}

class TimedAgreement : public ReaderFixture, public ::testing::WithParamInterface<TimedCase> {};

TEST_P(TimedAgreement, MessageGivenUpAsTheReaderGivesItUp)
{
    const TimedCase& c = GetParam();
    const Taken before = Observe();
    // The step's delay is in microseconds, the case's gap in milliseconds.
    emu.Play({Step::Bytes(c.first), Step::Bytes(c.second, c.gapMs * 1000)});
    // Every part has come once a call waits its whole limit in vain.
    const std::vector<Taken> read = ReadAll(D_RECV_TIMEOUT - 100);

    // 0 stands for the whole part in one call; the step is worked out below from each part's size.
    for (size_t chunk : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(chunk ? "one byte" : "whole");
        WidgetParser parser;
        std::vector<Taken> parsed;
        auto sink = [&](const WidgetMessage& m) { parsed.push_back(FromParser(m, parser)); };
        const int64_t t0 = 5000;
        // The parser needs a time before the first bytes, since without a clock it gives nothing
        // up.
        parser.Tick(t0);
        for (const Bytes* part : {&c.first, &c.second}) {
            if (part == &c.second)
                parser.Tick(t0 + c.gapMs);
            const size_t step = chunk ? chunk : part->size();
            for (size_t at = 0; at < part->size(); at += step)
                parser.Feed(part->data() + at, std::min(step, part->size() - at), sink);
        }
        ExpectSameAsReader(parsed, read, before);
        std::vector<int> labels;
        for (const Taken& t : parsed)
            labels.push_back(t.label);
        EXPECT_EQ(labels, c.labels);
    }
}

INSTANTIATE_TEST_SUITE_P(Pauses, TimedAgreement, ::testing::ValuesIn(TimedCases()),
                         [](const ::testing::TestParamInfo<TimedCase>& info) {
                             return std::string(info.param.name);
                         });

// A stream and the number of resynchronisations it must cause. What is taken from it is not
// checked here.
struct ResyncCase {
    const char* name;
    Bytes bytes;
    uint64_t resyncs;
};
void PrintTo(const ResyncCase& c, std::ostream* os) { *os << c.name; }

class Resyncs : public ::testing::TestWithParam<ResyncCase> {};

TEST_P(Resyncs, CountedOncePerRunAndPerMessageGivenUp)
{
    const ResyncCase& c = GetParam();
    // The count must not depend on the chunking: a run of stray bytes fed one at a time is still
    // one run.
    for (size_t chunk : {c.bytes.size(), size_t(1)}) {
        WidgetParser parser;
        ParseInChunks(c.bytes, {chunk}, &parser);
        EXPECT_EQ(parser.Resyncs(), c.resyncs) << "chunks of " << chunk;
    }
}

// A message given up counts one, and so does a run of bytes hunted through, however long. In
// SerialWithoutEndByte the last 0x7E is used up in the end byte's place, which makes 1. In
// SerialWithoutEndByteThenRun the 5 is used up the same way, and the 6 then starts a run, which
// makes 2.
INSTANTIATE_TEST_SUITE_P(
    Streams, Resyncs,
    ::testing::Values(
        ResyncCase{"CleanMessages",
                   Cat({Frame(PKT_GETCFG, kConfig), Frame(PKT_GETSERIAL, kSerial),
                        Frame(PKT_DMXIN, DmxInPayload(0, Levels(513, 1))),
                        Frame(PKT_DMXIN_UPDATE, ChangePayload(0, {{1, 1}}))}),
                   0},
        // The reader leaves the rest of a longer configuration reply behind.
        ResyncCase{"ConfigTailIsNoResync",
                   Cat({Frame(PKT_GETCFG, Padded(kConfig, 9)), Frame(PKT_GETCFG, kConfig)}), 0},
        ResyncCase{"GarbageAfterConfigTail",
                   Cat({Frame(PKT_GETCFG, kConfig), {0x01}, Frame(PKT_GETCFG, kConfig)}), 1},
        ResyncCase{"OneRun", Cat({{1, 2, 3, 4, 5}, Frame(PKT_GETCFG, kConfig)}), 1},
        ResyncCase{"TwoRuns", Cat({{1}, Frame(PKT_GETCFG, kConfig), {2, 3}, Frame(PKT_GETCFG, kConfig)}),
                   2},
        ResyncCase{"UnhandledLabel", Frame(PKT_DMXOUT, {0, 1, 2}), 1},
        ResyncCase{"SerialWithoutEndByte", {0x7E, 0x0A, 0x04, 0x00, 1, 2, 3, 4, 0x7E}, 1},
        ResyncCase{"SerialWithoutEndByteThenRun", {0x7E, 0x0A, 0x04, 0x00, 1, 2, 3, 4, 5, 6}, 2}),
    [](const ::testing::TestParamInfo<ResyncCase>& info) { return std::string(info.param.name); });

TEST(ParserClock, PartLateByMoreThanTheLimitIsGivenUpAndCounted)
{
    WidgetParser parser;
    int taken = 0;
    auto sink = [&](const WidgetMessage&) { ++taken; };
    const Bytes frame = Frame(PKT_DMXIN, DmxInPayload(0, Levels(513, 3)));

    // Without a clock nothing is given up, however long the pause.
    parser.Feed(frame.data(), 100, sink);
    // The 100 bytes are the 4 header bytes, the status and 95 levels, so the parser is in the
    // middle of the payload.
    EXPECT_TRUE(parser.InMessage());
    parser.Feed(frame.data() + 100, frame.size() - 100, sink);
    EXPECT_EQ(taken, 1);

    // The payload has one limit from the status byte on, not one per chunk.
    parser.Tick(1000);
    parser.Feed(frame.data(), 100, sink);
    parser.Tick(1000 + D_TIMEOUT / 2);
    // More bytes do not move the deadline. If they did, the message would still be open at the
    // last Tick below.
    parser.Feed(frame.data() + 100, 100, sink);
    // Exactly at the limit the message is still kept; one millisecond later it is given up and
    // counted.
    parser.Tick(1000 + D_TIMEOUT);
    EXPECT_TRUE(parser.InMessage());
    EXPECT_EQ(parser.Resyncs(), 0u);
    parser.Tick(1000 + D_TIMEOUT + 1);
    EXPECT_FALSE(parser.InMessage());
    EXPECT_EQ(parser.Resyncs(), 1u);
    // The rest of it is hunted through; the next message is taken whole.
    parser.Feed(frame.data() + 200, frame.size() - 200, sink);
    parser.Feed(frame.data(), frame.size(), sink);
    // One frame was taken before the clock was set, and one just now. The frame that was given up
    // is not among them.
    EXPECT_EQ(taken, 2);
    // The second count is the single run of 319 leftover bytes.
    EXPECT_EQ(parser.Resyncs(), 2u);
}

TEST(ParserReset, DropsTheMessageInProgressAndKeepsTheUniverse)
{
    WidgetParser parser;
    int taken = 0;
    auto sink = [&](const WidgetMessage&) { ++taken; };
    const Bytes frame = Frame(PKT_DMXIN, DmxInPayload(0, Levels(513, 4)));
    parser.Feed(frame.data(), frame.size(), sink);
    // A copy, because the parser goes on writing to its own universe.
    const Bytes held(parser.Universe(), parser.Universe() + 513);
    ASSERT_EQ(held, Levels(513, 4));

    const Bytes other = Frame(PKT_DMXIN, DmxInPayload(0, Levels(513, 5)));
    // Stops inside the payload, after 295 of the 513 levels. Those must not show in the universe,
    // which still has to equal the copy after Reset.
    parser.Feed(other.data(), 300, sink);
    parser.Reset();
    EXPECT_FALSE(parser.InMessage());
    // A reset is the caller's choice and not lost synchronisation, so it adds nothing to the
    // count.
    EXPECT_EQ(parser.Resyncs(), 0u);
    EXPECT_EQ(Bytes(parser.Universe(), parser.Universe() + 513), held);
    // The frame is sent again from its start byte and is taken whole, which shows that nothing of
    // the first 300 bytes was left behind.
    parser.Feed(other.data(), other.size(), sink);
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(Bytes(parser.Universe(), parser.Universe() + 513), Levels(513, 5));
}

// What the Framed mode took of one message.
struct Seen {
    int label;
    int length;
    Bytes payload;
    bool operator==(const Seen& o) const
    {
        return label == o.label && length == o.length && payload == o.payload;
    }
};
// Prints the payload's size only, so that a failure does not fill the log with hundreds of bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    return os << "label " << s.label << " length " << s.length << " payload " << s.payload.size()
              << " bytes";
}

// The payload is copied inside the callback, so the results do not hang on the parser's buffer
// during later calls. chunk must not be 0, or the loop would never advance.
std::vector<Seen> FramedInChunks(const Bytes& bytes, size_t chunk, WidgetParser* parser)
{
    std::vector<Seen> out;
    auto sink = [&](const WidgetMessage& m) {
        out.push_back({m.label, m.length, Bytes(m.payload, m.payload + m.payloadLength)});
    };
    for (size_t at = 0; at < bytes.size(); at += chunk)
        parser->Feed(bytes.data() + at, std::min(chunk, bytes.size() - at), sink);
    return out;
}

struct FramedCase {
    const char* name;
    Bytes bytes;
    std::vector<Seen> taken;
    uint64_t resyncs;
};
void PrintTo(const FramedCase& c, std::ostream* os) { *os << c.name; }

Bytes Rdm(size_t n)
{
    Bytes b(n);
    // Values run from 0x80 to 0xDF after the first byte. That 0xCC stands where a DMX frame has
    // its start code 0, which is how an RDM response is told apart.
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i == 0 ? 0xCC : 0x80 + i % 0x60);  // never 7E or E7
    return b;
}

std::vector<FramedCase> FramedCases()
{
    const Bytes dmx = DmxInPayload(0, Levels(513, 1));
    const Bytes change = ChangePayload(0, {{1, 1}});
    const Bytes rdm = DmxInPayload(0, Rdm(26));
    const Bytes big = Padded({}, 700);
    // In this mode a configuration reply of 9 bytes is taken whole, with no tail left over. In
    // BadEndByte the message given up counts one, and the 0x55 is looked at again and starts a
    // run, which makes 2. In StartByteForEndByte the 0x7E in that place starts the serial reply,
    // so nothing is hunted through and the count stays 1.
    return {
        {"EveryLabelWhole",
         Cat({Frame(PKT_GETCFG, Padded(kConfig, 9)), Frame(PKT_GETSERIAL, kSerial),
              Frame(PKT_DMX_RDM, Rdm(26)), Frame(PKT_DMXIN, dmx), Frame(PKT_DMXIN_UPDATE, change),
              Frame(12, {}), Frame(0xC8, Rdm(600))}),
         {{PKT_GETCFG, 9, Padded(kConfig, 9)},
          {PKT_GETSERIAL, 4, kSerial},
          {PKT_DMX_RDM, 26, Rdm(26)},
          {PKT_DMXIN, 514, dmx},
          {PKT_DMXIN_UPDATE, int(change.size()), change},
          {12, 0, {}},
          {0xC8, 600, Rdm(600)}},
         0},
        {"RdmResponse", Frame(PKT_DMXIN, rdm), {{PKT_DMXIN, 27, rdm}}, 0},
        // A bad end byte gives the message up; a start byte there begins the next.
        {"BadEndByte",
         Cat({{0x7E, PKT_DMX_RDM, 2, 0, 0xCC, 1, 0x55}, Frame(PKT_GETSERIAL, kSerial)}),
         {{PKT_GETSERIAL, 4, kSerial}},
         2},
        {"StartByteForEndByte",
         Cat({{0x7E, PKT_DMX_RDM, 1, 0, 0xCC}, Frame(PKT_GETSERIAL, kSerial)}),
         {{PKT_GETSERIAL, 4, kSerial}},
         1},
        {"LongerThanTheView",
         Cat({Frame(0xC9, big), Frame(PKT_GETSERIAL, kSerial)}),
         {{0xC9, 700, Padded({}, 600)}, {PKT_GETSERIAL, 4, kSerial}},
         0},
    };
}

class FramedMode : public ::testing::TestWithParam<FramedCase> {};

TEST_P(FramedMode, EveryMessageWithItsPayloadInEveryChunking)
{
    const FramedCase& c = GetParam();
    // Chunks of 7 cut the messages at places that shift from one to the next, unlike whole or
    // single bytes.
    for (size_t chunk : {c.bytes.size(), size_t(1), size_t(7)}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        WidgetParser parser(ParseMode::Framed);
        EXPECT_EQ(FramedInChunks(c.bytes, chunk, &parser), c.taken);
        EXPECT_EQ(parser.Resyncs(), c.resyncs);
        // Each of these streams ends with a complete message, so the parser must be left waiting
        // for a start byte.
        EXPECT_FALSE(parser.InMessage());
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FramedMode, ::testing::ValuesIn(FramedCases()),
                         [](const ::testing::TestParamInfo<FramedCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(FramedMode, InputUniverseTakesDmxOnlyAndTheRepliesTheirFields)
{
    WidgetParser parser(ParseMode::Framed);
    std::vector<WidgetMessage> taken;
    auto sink = [&](const WidgetMessage& m) { taken.push_back(m); };
    const Bytes levels = Levels(513, 6);
    const Bytes bytes =
        Cat({Frame(PKT_DMXIN, DmxInPayload(0, levels)), Frame(PKT_DMXIN, DmxInPayload(2, Rdm(26))),
             Frame(PKT_GETCFG, kConfig), Frame(PKT_GETSERIAL, kSerial),
             Frame(PKT_DMXIN_UPDATE, ChangePayload(0, {{1, 200}}))});
    parser.Feed(bytes.data(), bytes.size(), sink);
    ASSERT_EQ(taken.size(), 5u);
    EXPECT_TRUE(taken[0].changed);
    // The RDM response: its status, no change, the universe as it was.
    EXPECT_EQ(taken[1].status, 2);
    EXPECT_FALSE(taken[1].changed);
    EXPECT_EQ(0, memcmp(taken[2].config, kConfig.data(), 5));
    EXPECT_EQ(SerialNumberText(taken[3].serial), "1234AB09");
    Bytes want = levels;
    // The update has start block 0 and bit 1, so slot 1 becomes 200 and the others keep their
    // levels. Had the RDM response been written to the universe, its bytes would show here in the
    // first slots.
    want[1] = 200;
    EXPECT_EQ(Bytes(parser.Universe(), parser.Universe() + 513), want);
}

TEST(ReaderMode, PayloadViewIsWhatTheReaderKeeps)
{
    WidgetParser parser;
    ASSERT_EQ(parser.Mode(), ParseMode::Reader);
    std::vector<Bytes> views;
    auto sink = [&](const WidgetMessage& m) {
        views.emplace_back(m.payload, m.payload + m.payloadLength);
    };
    // A payload of 600 bytes: the status and 599 more. The reader keeps the status and 513 slots,
    // so the view ends after 514.
    const Bytes oversize = DmxInPayload(3, Padded(Levels(513, 2), 599));
    const Bytes bytes = Cat({Frame(PKT_GETCFG, Padded(kConfig, 9)), Frame(PKT_DMXIN, oversize),
                             Frame(PKT_DMX_RDM, Rdm(5)), Frame(PKT_DMXIN, {})});
    parser.Feed(bytes.data(), bytes.size(), sink);
    // Four messages go in and three come out, as this mode does not take the RDM label.
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0], kConfig);
    EXPECT_EQ(views[1], Bytes(oversize.begin(), oversize.begin() + 514));
    EXPECT_EQ(views[2], Bytes{});
}

TEST(EncodeWidgetMessage, SameBytesAsTheEmulatorsFramesAndRefusals)
{
    uint8_t out[600];
    for (const Bytes& payload : {Bytes{}, kConfig, DmxInPayload(0, Levels(513, 2))}) {
        // Framing adds five bytes, so the payloads of 0, 5 and 514 bytes need 5, 10 and 519. The
        // room given is exactly that, which shows that an exact fit is accepted.
        const Bytes expected = Frame(PKT_DMXOUT, payload);
        ASSERT_EQ(
            EncodeWidgetMessage(PKT_DMXOUT, payload.data(), int(payload.size()), out, expected.size()),
            expected.size());
        EXPECT_EQ(Bytes(out, out + expected.size()), expected);
    }
    // Only the label's low byte goes on the line.
    ASSERT_EQ(EncodeWidgetMessage(0x106, nullptr, 0, out, sizeof out), 5u);
    EXPECT_EQ(Bytes(out, out + 5), Frame(PKT_DMXOUT, {}));

    std::vector<uint8_t> big(40000, 0);
    EXPECT_EQ(EncodeWidgetMessage(PKT_DMXOUT, kConfig.data(), 5, out, 9), 0u) << "one short";
    // A null payload with a length above 0 is refused, and so is a negative length; both give 0.
    EXPECT_EQ(EncodeWidgetMessage(PKT_DMXOUT, nullptr, 1, out, sizeof out), 0u);
    EXPECT_EQ(EncodeWidgetMessage(PKT_DMXOUT, big.data(), -1, out, sizeof out), 0u);
    std::vector<uint8_t> room(40000);
    // 32767 is the longest payload accepted: with the five framing bytes it makes 32772. One byte
    // more is refused although 32773 would fit in the 40000 bytes of room, so the limit is on the
    // length itself.
    EXPECT_EQ(EncodeWidgetMessage(PKT_DMXOUT, big.data(), 32767, room.data(), room.size()), 32772u);
    EXPECT_EQ(EncodeWidgetMessage(PKT_DMXOUT, big.data(), 32768, room.data(), room.size()), 0u);
}

}  // namespace
}  // namespace parsertest
