// The emulator's RDM responders, request by request: what the line gives
// back for each behaviour, discovery answers alone and garbled together, and
// the JSON list dmxemu reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "enttecdmxusb.h"
#include "rdm_responders.h"
#include "run_program.h"
#include "test_support.h"
#include <enttec/rdm/rdm_codec.h>

using namespace enttec::rdm;
using testbench::RdmBehaviour;
using testbench::RdmLine;
using testbench::RdmResponder;

namespace {

using Bytes = std::vector<uint8_t>;

const Uid kController{0x7FF0, 0x12345678};
// A and B differ in one bit only (0x10 and 0x11), which makes their simultaneous discovery answers
// the hard case for collision detection.
const Uid kUidA{0x4D41, 0x00000010};
const Uid kUidB{0x4D41, 0x00000011};

// Encodes one request as the controller above would send it. The frame points into data, which is
// a by-value parameter and so lives until EncodeFrame has run; the length EncodeFrame returns
// marks the end of the bytes copied out.
Bytes Request(Uid to, CommandClass cc, uint16_t pid, Bytes data = {}, uint8_t tn = 1)
{
    enttec::rdm::Frame f;
    f.destination = to;
    f.source = kController;
    f.transaction = tn;
    f.commandClass = cc;
    f.pid = pid;
    f.data = data.data();
    f.dataLength = int(data.size());
    uint8_t out[kMaxFrame];
    return Bytes(out, out + EncodeFrame(f, out, sizeof out));
}

// Drops the parser's fault, so it suits only requests known to be well formed, such as those from
// Request().
enttec::rdm::Frame RequestFrame(const Bytes& b) { return ParseFrame(b.data(), b.size()).frame; }

// What the steps put on the wire after the label 5 header and status byte;
// empty when nothing comes back (the widget's label 12 says so, once the
// line's 2.8 ms have passed).
Bytes Answer(const std::vector<testbench::Step>& steps)
{
    if (steps.empty())
        return {};
    EXPECT_EQ(steps.size(), 1u);
    // Byte 1 of a widget message is its label, which separates the widget's own "no answer"
    // message from received bytes. Both that message and no step at all end as an empty result, so
    // a test that must tell them apart has to look at the steps itself.
    if (steps[0].bytes.size() > 1 && steps[0].bytes[1] == PKT_RDM_TIMEOUT) {
        EXPECT_EQ(steps[0].bytes, testbench::Frame(PKT_RDM_TIMEOUT, {}));
        EXPECT_GE(steps[0].delayUs, 2800);
        return {};
    }
    // A received message is 0x7E, the label, two length bytes, the status byte, the line's bytes
    // and 0xE7. Cutting 5 bytes in front and 1 behind leaves what was on the wire; the minimum of
    // 6 is a message with nothing in between.
    const Bytes& m = steps[0].bytes;
    EXPECT_GE(m.size(), 6u);
    EXPECT_EQ(m[0], 0x7E);
    EXPECT_EQ(m[1], PKT_DMXIN);
    EXPECT_EQ(m[4], 0x00) << "status byte";
    EXPECT_EQ(m.back(), 0xE7);
    EXPECT_GT(steps[0].delayUs, 0) << "the line takes time";
    return Bytes(m.begin() + 5, m.end() - 1);
}

// The raw bytes stay beside the decoded frame because the tests read the frame's data pointer
// after Ask() has returned.
struct Exchange {
    Decoded d;
    Bytes raw;
};

// One ordinary request and its response, decoded against the request that caused it. Discovery
// branches go through line.Handle() with PKT_RDM_DISCOVERY instead, since their answers are not
// normal frames.
Exchange Ask(RdmLine& line, const Bytes& request)
{
    Exchange e;
    e.raw = Answer(line.Handle(PKT_DMX_RDM, request));
    e.d = DecodeResponse(RequestFrame(request), e.raw.data(), e.raw.size());
    return e;
}

// Reads a big-endian field: the bytes 0x00 0x06 of a NACK give reason 6.
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Three personalities with different footprints, so a change of personality shows in DEVICE_INFO:
// personality 1 takes 4 slots, personality 2 takes 8.
RdmResponder Make(Uid uid, RdmBehaviour b = RdmBehaviour::Normal)
{
    RdmResponder r;
    r.uid = uid;
    r.behaviour = b;
    r.footprints = {4, 8, 12};
    r.startAddress = 10;
    return r;
}

// A discovery request for the UIDs from lower to upper, both included: with lower equal to upper
// it reaches exactly one UID. The 12 bytes are the two 6-byte bounds.
Bytes Branch(Uid lower, Uid upper)
{
    uint8_t range[12];
    WriteBranchRange(lower, upper, range);
    return Request(kBroadcast, CommandClass::Discovery, kPidDiscUniqueBranch, Bytes(range, range + 12));
}

// The responders' answers byte for byte, written out by hand from the frame
// layout (slots, message length, big-endian fields, the 16-bit sum): the
// responders build them without the library's codec, and the codec takes
// them, so a fault on either side shows here.
TEST(RdmResponders, AnswersByteForByte)
{
    RdmLine line;
    line.Add(Make(kUidA));  // footprints 4, 8, 12; start address 10
    RdmResponder late = Make(kUidB, RdmBehaviour::Late);
    late.ackTimerMs = 250;
    line.Add(late);
    // In the first answer the length byte 0x2B is 43: 24 bytes of header and 19 (0x13) of data,
    // without the checksum. The 43 bytes add up to 1221, which is 0x04C5, the last two bytes. An
    // edit to any byte therefore changes the sum as well.
    struct Case {
        const char* name;
        Bytes request;
        Bytes answer;
    } cases[] = {
        {"GET DEVICE_INFO",
         Request(kUidA, CommandClass::Get, kPidDeviceInfo, {}, 1),
         {0xCC, 0x01, 0x2B, 0x7F, 0xF0, 0x12, 0x34, 0x56, 0x78, 0x4D, 0x41, 0x00, 0x00, 0x00, 0x10,
          0x01, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x60, 0x13, 0x01, 0x00, 0x00, 0x01, 0x01, 0x01,
          0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x01, 0x03, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x04, 0xC5}},
        {"SET DMX_START_ADDRESS 0: NACK data out of range",
         Request(kUidA, CommandClass::Set, kPidDmxStartAddress, {0x00, 0x00}, 2),
         {0xCC, 0x01, 0x1A, 0x7F, 0xF0, 0x12, 0x34, 0x56, 0x78, 0x4D, 0x41, 0x00, 0x00, 0x00,
          0x10, 0x02, 0x02, 0x00, 0x00, 0x00, 0x31, 0x00, 0xF0, 0x02, 0x00, 0x06, 0x05, 0x35}},
        {"GET QUEUED_MESSAGE, nothing queued: STATUS_MESSAGES",
         Request(kUidB, CommandClass::Get, kPidQueuedMessage, {0x04}, 4),
         {0xCC, 0x01, 0x18, 0x7F, 0xF0, 0x12, 0x34, 0x56, 0x78, 0x4D, 0x41, 0x00, 0x00,
          0x00, 0x11, 0x04, 0x00, 0x00, 0x00, 0x00, 0x21, 0x00, 0x30, 0x00, 0x04, 0x5C}},
    };
    for (const Case& c : cases) {
        const Exchange e = Ask(line, c.request);
        // The bytes are compared before the decoder's verdict, so a mismatch shows whether the
        // responder or the codec has moved.
        EXPECT_EQ(e.raw, c.answer) << c.name;
        EXPECT_EQ(e.d.fault, Fault::None) << c.name << ": " << FaultText(e.d.fault);
    }
    // ACK_TIMER 250 ms: 3 tenths, and the queued answer counted.
    const Bytes timer = Answer(line.Handle(
        PKT_DMX_RDM, Request(kUidB, CommandClass::Set, kPidDmxStartAddress, {0x00, 0x20}, 3)));
    EXPECT_EQ(timer, (Bytes{0xCC, 0x01, 0x1A, 0x7F, 0xF0, 0x12, 0x34, 0x56, 0x78, 0x4D,
                            0x41, 0x00, 0x00, 0x00, 0x11, 0x03, 0x01, 0x01, 0x00, 0x00,
                            0x31, 0x00, 0xF0, 0x02, 0x00, 0x03, 0x05, 0x34}));
    // The discovery answer of 4D41:00000010 with 7 bytes of preamble.
    line.Clear();
    // Alone on the line, so that its discovery answer is not mixed with that of the late
    // responder.
    line.Add(Make(kUidA));
    const Bytes disc =
        Answer(line.Handle(PKT_RDM_DISCOVERY, Branch(Uid{0, 0}, Uid{0xFFFF, 0xFFFFFFFE})));
    // After the preamble and the 0xAA separator each byte is sent twice, once ORed with 0xAA and
    // once with 0x55: 0x4D becomes 0xEF 0x5D. The 12 bytes that carry the UID add up to 0x0698,
    // which is coded the same way: 0x06 as 0xAE 0x57 and 0x98 as 0xBA 0xDD.
    EXPECT_EQ(disc, (Bytes{0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xAA, 0xEF, 0x5D, 0xEB, 0x55,
                           0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xBA, 0x55, 0xAE, 0x57, 0xBA, 0xDD}));
    const DiscoveryDecoded d = DecodeDiscoveryAnswer(disc.data(), disc.size());
    EXPECT_EQ(d.outcome, DiscoveryOutcome::Answer);
    EXPECT_EQ(d.uid, kUidA);
}

// One responder keeps its state through the whole test, so the order of the steps matters: the
// later checks read what the earlier SETs left behind.
TEST(RdmResponders, NormalResponderGetSetAndNacks)
{
    RdmLine line;
    line.Add(Make(kUidA));

    Exchange e = Ask(line, Request(kUidA, CommandClass::Get, kPidDeviceInfo));
    ASSERT_EQ(e.d.fault, Fault::None) << FaultText(e.d.fault);
    EXPECT_EQ(e.d.frame.Type(), ResponseType::Ack);
    auto info = DecodeDeviceInfo(e.d.frame.data, e.d.frame.dataLength);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->footprint, 4);
    EXPECT_EQ(info->personalityCount, 3);
    EXPECT_EQ(info->startAddress, 10);

    // The data is big-endian: 0x00 0x65 is address 101, and 0x02 0x01 is 513, one past the last
    // slot. Each refused value comes after an accepted one for the same PID, so a NACK that still
    // changed something would show in the state read after the loop.
    struct Case {
        const char* name;
        CommandClass cc;
        uint16_t pid;
        Bytes data;
        ResponseType type;
        uint16_t reason;  // NACK only
    } cases[] = {
        {"set address 101", CommandClass::Set, kPidDmxStartAddress, {0x00, 0x65}, ResponseType::Ack, 0},
        {"address 0",
         CommandClass::Set,
         kPidDmxStartAddress,
         {0x00, 0x00},
         ResponseType::NackReason,
         0x0006},
        {"address 513",
         CommandClass::Set,
         kPidDmxStartAddress,
         {0x02, 0x01},
         ResponseType::NackReason,
         0x0006},
        {"address, one byte",
         CommandClass::Set,
         kPidDmxStartAddress,
         {0x01},
         ResponseType::NackReason,
         0x0001},
        {"personality 2", CommandClass::Set, kPidDmxPersonality, {0x02}, ResponseType::Ack, 0},
        {"personality 4 of 3",
         CommandClass::Set,
         kPidDmxPersonality,
         {0x04},
         ResponseType::NackReason,
         0x0006},
        {"unknown PID", CommandClass::Get, 0x8123, {}, ResponseType::NackReason, 0x0000},
        {"set DEVICE_INFO", CommandClass::Set, kPidDeviceInfo, {}, ResponseType::NackReason, 0x0005},
        {"identify on", CommandClass::Set, kPidIdentifyDevice, {0x01}, ResponseType::Ack, 0},
        {"identify 2", CommandClass::Set, kPidIdentifyDevice, {0x02}, ResponseType::NackReason, 0x0006},
        {"label", CommandClass::Set, kPidDeviceLabel, {'s', 't', 'a', 'g', 'e'}, ResponseType::Ack, 0},
    };
    for (const Case& c : cases) {
        e = Ask(line, Request(kUidA, c.cc, c.pid, c.data));
        ASSERT_EQ(e.d.fault, Fault::None) << c.name;
        EXPECT_EQ(e.d.frame.Type(), c.type) << c.name;
        // Only a NACK is sure to carry a reason in its first two data bytes, so the field is not
        // read for the other types.
        if (c.type == ResponseType::NackReason) {
            EXPECT_EQ(Be16(e.d.frame.data), c.reason) << c.name;
        }
    }
    RdmResponder now;
    // Get() fills in a copy, so it has to be called again after later requests to see their
    // effect.
    ASSERT_TRUE(line.Get(kUidA, &now));
    EXPECT_EQ(now.startAddress, 101);
    EXPECT_EQ(now.personality, 2);
    EXPECT_TRUE(now.identify);
    EXPECT_EQ(now.label, "stage");
    e = Ask(line, Request(kUidA, CommandClass::Get, kPidDeviceInfo));
    info = DecodeDeviceInfo(e.d.frame.data, e.d.frame.dataLength);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->footprint, 8) << "the footprint of personality 2";
    EXPECT_EQ(info->startAddress, 101);

    // Someone else's UID, a broadcast (applied, unanswered), a bad frame.
    EXPECT_TRUE(
        Answer(line.Handle(PKT_DMX_RDM, Request(kUidB, CommandClass::Get, kPidDeviceInfo))).empty());
    EXPECT_TRUE(Answer(line.Handle(PKT_DMX_RDM, Request(kBroadcast, CommandClass::Set,
                                                        kPidDmxStartAddress, {0x00, 0x07})))
                    .empty());
    ASSERT_TRUE(line.Get(kUidA, &now));
    // The broadcast brought no response, yet its address 7 replaced the 101 set before.
    EXPECT_EQ(now.startAddress, 7);
    Bytes bad = Request(kUidA, CommandClass::Get, kPidDeviceInfo);
    // The last byte is the low half of the checksum; flipping one bit makes the sum wrong while
    // the rest of the request stays valid.
    bad.back() ^= 1;
    EXPECT_TRUE(Answer(line.Handle(PKT_DMX_RDM, bad)).empty());
    // The request to the other UID and the broadcast also brought nothing back, but only the
    // damaged frame is counted here.
    EXPECT_EQ(line.Counts().badFrames, 1);
}

// Follows a discovery as a controller would run it: one UID alone, two at once, one muted so that
// the other is heard, then everyone unmuted. The states build on each other, so steps cannot be
// moved freely.
TEST(RdmResponders, MuteAndDiscoveryAnswers)
{
    RdmLine line;
    line.Add(Make(kUidA));
    RdmResponder b = Make(kUidB);
    b.preamble = 7;
    line.Add(b);
    // A third responder that must not disturb the branches for A alone. It leaves the line at the
    // first Clear() below.
    RdmResponder silent = Make(Uid{0x4D41, 0x00000100}, RdmBehaviour::Silent);
    line.Add(silent);

    // A branch as an ordinary request gets nothing back.
    EXPECT_TRUE(Answer(line.Handle(PKT_DMX_RDM, Branch(kUidA, kUidA))).empty());

    // The same branch as above, now sent with the discovery label, gets its answer: the label
    // decides, not the content.
    Bytes one = Answer(line.Handle(PKT_RDM_DISCOVERY, Branch(kUidA, kUidA)));
    DiscoveryDecoded d = DecodeDiscoveryAnswer(one.data(), one.size());
    EXPECT_EQ(d.outcome, DiscoveryOutcome::Answer);
    EXPECT_EQ(d.uid, kUidA);

    // A and B differ only in the last bit: the AND of their answers alone
    // would decode as A, a clean frame the line never gives for two.
    for (int preambleA : {7, 3, 0}) {
        line.Clear();
        RdmResponder a = Make(kUidA);
        // B always sends 7 preamble bytes. Lined up from their first bytes, the two answers agree
        // in step at 7, but with 3 the separator of A meets the fourth preamble byte of B, and
        // with 0 it meets the first.
        a.preamble = preambleA;
        line.Add(a);
        line.Add(b);
        Bytes both = Answer(line.Handle(PKT_RDM_DISCOVERY, Branch(Uid{0, 0}, Uid::FromValue(kUidMax))));
        EXPECT_EQ(DecodeDiscoveryAnswer(both.data(), both.size()).outcome, DiscoveryOutcome::Collision)
            << preambleA;
    }
    // One collision for each of the three passes. Clear() ran in each of them, so it must leave
    // the counts as they are.
    EXPECT_GE(line.Counts().collisions, 3);

    // Muted by a request to its UID (confirmed), A no longer answers.
    Exchange e = Ask(line, Request(kUidA, CommandClass::Discovery, kPidDiscMute));
    ASSERT_EQ(e.d.fault, Fault::None);
    EXPECT_EQ(e.d.frame.commandClass, CommandClass::DiscoveryResponse);
    EXPECT_EQ(e.d.frame.dataLength, 2);
    EXPECT_TRUE(line.Muted(kUidA));
    // The range that collided before now gives a clean answer, because the muted A stays quiet and
    // B is alone.
    Bytes rest = Answer(line.Handle(PKT_RDM_DISCOVERY, Branch(Uid{0, 0}, Uid::FromValue(kUidMax))));
    d = DecodeDiscoveryAnswer(rest.data(), rest.size());
    EXPECT_EQ(d.outcome, DiscoveryOutcome::Answer);
    EXPECT_EQ(d.uid, kUidB);
    // Broadcast UN_MUTE: no response, everyone unmuted.
    EXPECT_TRUE(
        Answer(line.Handle(PKT_DMX_RDM, Request(kBroadcast, CommandClass::Discovery, kPidDiscUnMute)))
            .empty());
    EXPECT_FALSE(line.Muted(kUidA));

    // Out of range, vanished: silence.
    EXPECT_TRUE(Answer(line.Handle(PKT_RDM_DISCOVERY, Branch(Uid{0x4D42, 0}, Uid{0x4D43, 0}))).empty());
    // Both were unmuted just before, so the silence that follows can only come from their absence,
    // not from a mute still in force.
    line.SetPresent(kUidA, false);
    line.SetPresent(kUidB, false);
    EXPECT_TRUE(
        Answer(line.Handle(PKT_RDM_DISCOVERY, Branch(Uid{0, 0}, Uid::FromValue(kUidMax)))).empty());
    EXPECT_TRUE(
        Answer(line.Handle(PKT_DMX_RDM, Request(kUidA, CommandClass::Get, kPidDeviceInfo))).empty());
    // The counts are of requests, not of responders: the one broadcast UN_MUTE reached both A and
    // B and counts once.
    const testbench::RdmLineCounts counts = line.Counts();
    EXPECT_EQ(counts.mutes, 1);
    EXPECT_EQ(counts.unmutes, 1);
}

// The line's models: on a wired AND 7A70:00000065 and ...66 make exactly
// the clean answer of ...64, checksum included; drivers of the same bytes
// (two responders with one UID) make those bytes on either line; and two
// responses to one mute are never a good frame. Label 12 comes after what
// heard nothing, unless the line is told not to send it.
TEST(RdmResponders, LineModelsAndTheWidgetsNoAnswer)
{
    // 0x65 AND 0x66 is 0x64, and the checksums follow: the coded bytes of the three UIDs add up to
    // 0x0748, 0x0749 and 0x074A, and 0x0749 AND 0x074A is 0x0748. That makes the mixed answer
    // valid throughout, with no trace of a collision.
    const Uid u64{0x7A70, 0x64}, u65{0x7A70, 0x65}, u66{0x7A70, 0x66};
    uint8_t clean[kDiscoveryAnswerMax];
    // The 7 preamble bytes match what a responder from Make() sends, so whole answers can be
    // compared byte for byte.
    const size_t n64 = EncodeDiscoveryAnswer(u64, 7, clean, sizeof clean);
    const Bytes whole = Branch(Uid{0, 0}, Uid::FromValue(kUidMax));
    for (testbench::RdmLineModel model :
         {testbench::RdmLineModel::Mixed, testbench::RdmLineModel::WiredAnd}) {
        const bool wired = model == testbench::RdmLineModel::WiredAnd;
        RdmLine line;
        line.SetModel(model);
        line.Add(Make(u65));
        line.Add(Make(u66));
        const Bytes mix = Answer(line.Handle(PKT_RDM_DISCOVERY, whole));
        // Equal to the clean answer on the wired line and different on the other; comparing with
        // the flag checks both directions at once.
        EXPECT_EQ(mix == Bytes(clean, clean + n64), wired) << wired;
        EXPECT_EQ(DecodeDiscoveryAnswer(mix.data(), mix.size()).outcome,
                  wired ? DiscoveryOutcome::Answer : DiscoveryOutcome::Collision);

        line.Clear();
        line.Add(Make(u64));
        line.Add(Make(u64));
        const Bytes twins = Answer(line.Handle(PKT_RDM_DISCOVERY, whole));
        // Identical bytes hide the second responder on both models, so discovery alone cannot show
        // that two share a UID. The mute below can.
        EXPECT_EQ(twins, Bytes(clean, clean + n64)) << wired;
        const Exchange mute = Ask(line, Request(u64, CommandClass::Discovery, kPidDiscMute));
        EXPECT_FALSE(mute.raw.empty()) << wired;
        EXPECT_EQ(mute.d.fault, Fault::Checksum) << wired;
        // The response was unreadable but the mute took effect, so a checksum fault after a mute
        // does not mean that the responder is still unmuted.
        EXPECT_TRUE(line.Muted(u64)) << "both took it";
        // Only the mute counts as garbled; the two discovery answers before it do not.
        EXPECT_EQ(line.Counts().garbled, 1);
    }
    RdmLine line;
    line.Add(Make(kUidA));
    std::vector<testbench::Step> steps =
        line.Handle(PKT_DMX_RDM, Request(kUidB, CommandClass::Get, kPidDeviceInfo));
    ASSERT_EQ(steps.size(), 1u);
    // Checked on the steps themselves, since Answer() would return the same empty result with or
    // without this message.
    EXPECT_EQ(steps[0].bytes, testbench::Frame(PKT_RDM_TIMEOUT, {}));
    steps = line.Handle(PKT_RDM_DISCOVERY, Branch(kUidB, kUidB));
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].bytes, testbench::Frame(PKT_RDM_TIMEOUT, {}));
    // Both kinds of request count: the one to a UID that is not there and the branch that nobody
    // is in.
    EXPECT_EQ(line.Counts().noAnswer, 2);
    line.SetNoAnswerMessages(false);
    EXPECT_TRUE(line.Handle(PKT_DMX_RDM, Request(kUidB, CommandClass::Get, kPidDeviceInfo)).empty());
    EXPECT_TRUE(line.Handle(PKT_RDM_DISCOVERY, Branch(kUidB, kUidB)).empty());
}

// The life of a delayed answer: the SET is met with a timer, asking too early gives the timer
// again, then the queue hands over the answer once and is empty.
TEST(RdmResponders, LateAnswersThroughTheQueue)
{
    RdmLine line;
    RdmResponder late = Make(kUidA, RdmBehaviour::Late);
    late.ackTimerMs = 150;
    line.Add(late);

    Exchange e = Ask(line, Request(kUidA, CommandClass::Set, kPidDmxStartAddress, {0x00, 0x21}, 3));
    ASSERT_EQ(e.d.fault, Fault::None);
    ASSERT_EQ(e.d.frame.Type(), ResponseType::AckTimer);
    EXPECT_EQ(Be16(e.d.frame.data), 2) << "150 ms in 100 ms units, rounded up";

    // Sent three times unchanged; the differing responses come from the responder's state and the
    // time passed alone.
    const Bytes queued = Request(kUidA, CommandClass::Get, kPidQueuedMessage, {kStatusError}, 4);
    e = Ask(line, queued);
    ASSERT_EQ(e.d.fault, Fault::None);
    EXPECT_EQ(e.d.frame.Type(), ResponseType::AckTimer) << "asked too early";

    // Longer than the 150 ms set above but shorter than the 200 ms announced: the answer is ready
    // after the exact delay, while the rounding affects only what the timer says. A sleep under
    // 150 ms would get the timer again.
    std::this_thread::sleep_for(std::chrono::milliseconds(170));
    e = Ask(line, queued);
    ASSERT_EQ(e.d.fault, Fault::None) << FaultText(e.d.fault);
    EXPECT_EQ(e.d.frame.Type(), ResponseType::Ack);
    // The queued response carries the PID and class of the SET that caused it, not those of the
    // QUEUED_MESSAGE request, and the decoder has to accept that.
    EXPECT_EQ(e.d.frame.pid, kPidDmxStartAddress);
    EXPECT_EQ(e.d.frame.commandClass, CommandClass::SetResponse);
    RdmResponder now;
    line.Get(kUidA, &now);
    EXPECT_EQ(now.startAddress, 0x21);

    e = Ask(line, queued);
    ASSERT_EQ(e.d.fault, Fault::None);
    EXPECT_EQ(e.d.frame.pid, 0x0030) << "an empty queue: STATUS_MESSAGES";
    EXPECT_EQ(e.d.frame.dataLength, 0);
}

TEST(RdmResponders, OverflowComesInChunksOfTheSameRequest)
{
    RdmLine line;
    RdmResponder o = Make(kUidA, RdmBehaviour::Overflow);
    // 32 characters in chunks of 10 come as 10, 10, 10 and 2, hence three ACK_OVERFLOW and a
    // closing ACK. Changing the text or the chunk size changes the number of passes below.
    o.model = "A model description of 32 bytes!";
    o.overflowChunk = 10;
    line.Add(o);
    const Bytes get = Request(kUidA, CommandClass::Get, kPidDeviceModelDescription);
    std::string joined;
    std::vector<ResponseType> types;
    for (int k = 0; k < 4; ++k) {
        Exchange e = Ask(line, get);
        ASSERT_EQ(e.d.fault, Fault::None);
        types.push_back(e.d.frame.Type());
        joined.append(reinterpret_cast<const char*>(e.d.frame.data), size_t(e.d.frame.dataLength));
    }
    // Joined in order, the chunks must give the whole text, so neither a lost nor a repeated byte
    // gets through.
    EXPECT_EQ(joined, o.model);
    EXPECT_EQ(types, (std::vector<ResponseType>{ResponseType::AckOverflow, ResponseType::AckOverflow,
                                                ResponseType::AckOverflow, ResponseType::Ack}));
    // Another request in between starts the answer again.
    Ask(line, get);
    Ask(line, Request(kUidA, CommandClass::Get, kPidDeviceInfo));
    Exchange e = Ask(line, get);
    // Had the DEVICE_INFO request not reset the position, this would be the second chunk,
    // "scription ", instead of the first.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.d.frame.data), 10), "A model de");
}

// The two refusing behaviours differ in discovery: Nack refuses the GET but still confirms a mute,
// so it can be found, while Silent answers neither requests, mutes nor branches.
TEST(RdmResponders, NackAndSilent)
{
    RdmLine line;
    RdmResponder n = Make(kUidA, RdmBehaviour::Nack);
    n.nackReason = 0x0002;
    line.Add(n);
    line.Add(Make(kUidB, RdmBehaviour::Silent));
    Exchange e = Ask(line, Request(kUidA, CommandClass::Get, kPidDeviceInfo));
    ASSERT_EQ(e.d.fault, Fault::None);
    EXPECT_EQ(e.d.frame.Type(), ResponseType::NackReason);
    EXPECT_EQ(Be16(e.d.frame.data), 0x0002);
    EXPECT_EQ(Ask(line, Request(kUidA, CommandClass::Discovery, kPidDiscMute)).d.fault, Fault::None);
    EXPECT_TRUE(
        Answer(line.Handle(PKT_DMX_RDM, Request(kUidB, CommandClass::Get, kPidDeviceInfo))).empty());
    EXPECT_TRUE(
        Answer(line.Handle(PKT_DMX_RDM, Request(kUidB, CommandClass::Discovery, kPidDiscMute))).empty());
    EXPECT_TRUE(Answer(line.Handle(PKT_RDM_DISCOVERY, Branch(kUidB, kUidB))).empty());
}

TEST(RdmResponders, GeneratedUidsAreDistinct)
{
    auto random = testbench::RandomRdmResponders(32, 7);
    ASSERT_EQ(random.size(), 32u);
    // Every pair is compared, 32 * 31 / 2 = 496 in all, because a repeated UID would act as two
    // responders sharing one.
    for (size_t i = 0; i < random.size(); ++i)
        for (size_t k = i + 1; k < random.size(); ++k)
            EXPECT_NE(random[i].uid, random[k].uid);
    auto again = testbench::RandomRdmResponders(32, 7);
    EXPECT_EQ(again[5].uid, random[5].uid) << "one seed, one set";
    auto consecutive = testbench::ConsecutiveRdmResponders(8, 0x7FF0, 1);
    // Counting starts at device 1, so the eighth responder, index 7, is device 8.
    EXPECT_EQ(consecutive[7].uid, (Uid{0x7FF0, 8}));
}

TEST(RdmResponders, JsonList)
{
    std::vector<RdmResponder> out;
    std::string problem;
    // Covers the wrapped form with a "responders" key; the faulty texts below mostly use the bare
    // array. The lower-case UID must read the same as an upper-case one.
    ASSERT_TRUE(testbench::ParseRdmResponders(
        R"({"responders": [
             {"uid": "7ff0:0000000a", "manufacturer": "Acme", "footprints": [3, 6],
              "personality": 2, "start_address": 101, "behaviour": "late", "ack_timer_ms": 300},
             {"uid": "7FF0:0000000B", "behaviour": "nack", "nack_reason": 6},
             {"uid": "7FF0:0000000B", "shared_uid": true, "behaviour": "empty"}]})",
        &out, &problem))
        << problem;
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].uid, out[1].uid) << "a second one with that UID, as asked";
    EXPECT_EQ(out[2].behaviour, RdmBehaviour::Empty);
    EXPECT_EQ(out[0].uid, (Uid{0x7FF0, 0x0A}));
    EXPECT_EQ(out[0].manufacturer, "Acme");
    // Personality 2 selects the second entry of [3, 6]; Info() works it out from the list, as
    // DEVICE_INFO does.
    EXPECT_EQ(out[0].Info().footprint, 6);
    EXPECT_EQ(out[0].startAddress, 101);
    EXPECT_EQ(out[0].behaviour, RdmBehaviour::Late);
    EXPECT_EQ(out[0].ackTimerMs, 300);
    EXPECT_EQ(out[1].nackReason, 6);

    // Each text breaks one rule, so a refusal can be traced to it: the broadcast UID, a device
    // part that is too short, an address past 512, a personality beyond the list, a label over 32
    // bytes, a repeated UID without shared_uid, or shared_uid given as a number.
    const char* bad[] = {
        "not json",
        R"({"uid": "7FF0:00000001"})",
        R"([{"manufacturer": "no uid"}])",
        R"([{"uid": "FFFF:FFFFFFFF"}])",
        R"([{"uid": "7FF0:0001"}])",
        R"([{"uid": "7FF0:00000001", "start_address": 513}])",
        R"([{"uid": "7FF0:00000001", "behaviour": "sleepy"}])",
        R"([{"uid": "7FF0:00000001", "colour": "red"}])",
        R"([{"uid": "7FF0:00000001", "personality": 2}])",
        R"([{"uid": "7FF0:00000001", "label": "a label longer than thirty-two bytes"}])",
        R"([{"uid": "7FF0:00000001"}, {"uid": "7FF0:00000001"}])",
        R"([{"uid": "7FF0:00000001"}, {"uid": "7FF0:00000001", "shared_uid": 1}])",
    };
    for (const char* text : bad) {
        // Emptied on each pass; otherwise a message left by the text before would satisfy the
        // check that a problem was reported.
        problem.clear();
        EXPECT_FALSE(testbench::ParseRdmResponders(text, &out, &problem)) << text;
        EXPECT_FALSE(problem.empty()) << text;
    }
}

// A fault names the line of its field and the responder, counted from 1.
TEST(RdmResponders, JsonFaultsNameTheirLine)
{
    // The third and fifth cases look alike but differ: the same UID in two responders is a clash
    // between them, while the key twice in one object is a duplicate, even with different values.
    const struct {
        const char* text;
        const char* problem;  // how it starts
    } cases[] = {
        {"{\"responders\": [\n{\"uid\": \"7FF0:00000001\"},\n{\"uid\": \"7FF0:00000002\",\n"
         "\"start_address\": 513}]}",
         "line 4: responder 2: start_address must be a whole number from 1 to 512"},
        {"[{\"uid\": \"7FF0:00000001\",\n\"colour\": 1}]",
         "line 2: responder 1: unknown key \"colour\""},
        {"[{\"uid\": \"7FF0:00000001\"},\n\n{\"uid\": \"7FF0:00000001\"}]",
         "line 3: responder 2: a second responder with the same uid"},
        {"[{\"uid\": \"7FF0:00000001\"},\n{\"label\": \"no uid\"}]", "line 2: responder 2: no uid"},
        {"[{\"uid\": \"7FF0:00000001\",\n\"uid\": \"7FF0:00000002\"}]",
         "line 2: responder 1: uid: duplicate key"},
        {"{\"responders\": {}}", "line 1: responders: expected an array of responders"},
    };
    for (const auto& c : cases) {
        std::vector<RdmResponder> out;
        std::string problem;
        EXPECT_FALSE(testbench::ParseRdmResponders(c.text, &out, &problem)) << c.text;
        // Only the start is compared, so wording may follow it. A message shorter than the
        // expected start gives a nonzero result and fails too.
        EXPECT_EQ(problem.compare(0, std::strlen(c.problem), c.problem), 0) << problem;
    }
}

// Runs the real program with each set of options. With good options the status is that of the
// command it starts, here true, so 0; a faulty option or list gives 2 and a message on the error
// output.
TEST(RdmResponders, DmxemuOptions)
{
    const testsupport::TempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    // One path shared by the cases: a case with JSON overwrites what the case before it wrote.
    const std::string file = dir.Path() + "/responders.json";
    struct Case {
        std::vector<std::string> args;
        const char* json;  // written to `file` first when not null
        int status;
        const char* err;
    } cases[] = {
        {{"--rdm", file, "true"}, R"([{"uid": "7FF0:00000001"}])", 0, ""},
        {{"--rdm-seed", "4", "--rdm-random", "32", "--rdm-consecutive", "8", "true"}, nullptr, 0, ""},
        {{"--rdm-wired-and", "--rdm-no-timeout", "--rdm-random", "4", "true"}, nullptr, 0, ""},
        {{"--rdm", file, "true"},
         R"([{"uid": "7FF0:00000001",
              "colour": 1}])",
         2,
         "responders.json:2: responder 1: unknown key \"colour\""},
        {{"--rdm", file + ".missing", "true"}, nullptr, 2, "cannot read"},
        {{"--rdm-random", "0", "true"}, nullptr, 2, "a count of 1 to 1000"},
        {{"--rdm-consecutive"}, nullptr, 2, "needs a value"},
    };
    for (const Case& c : cases) {
        if (c.json) {
            // The temporary stream is closed at the end of this statement, so the text is on disk
            // before the program starts.
            std::ofstream(file, std::ios::trunc) << c.json;
        }
        std::vector<std::string> argv = {DMXEMU_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const testbench::ProgramResult p = testbench::RunProgram(argv, {}, 10000);
        EXPECT_EQ(p.status, c.status) << c.args[0] << ": " << p.err;
        // Searched for anywhere in the output, because the message about a faulty list begins with
        // the path, whose directory changes from run to run.
        EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
    }
}

}  // namespace
