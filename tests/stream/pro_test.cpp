// DMX USB PRO streams against the emulator: detection, receive mode,
// coalesced label 6 and the refresh once a second, low latency asked and
// restored, and input that agrees with the interface object's reader.
#include <linux/serial.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "stream_fixture.h"

using namespace enttec;

namespace streamtest {
namespace {

using testbench::ChangePayload;
using testbench::DmxInPayload;
using testbench::Frame;

using ProStreamTest = StreamFixture;

// Each receive mode against a widget that already streams input (detection
// passes over it): the label 8 requests sent, with their payloads.
struct ModeCase {
    const char* name;
    InputMode mode;
    // The label 8 payloads in the order sent, one byte each: 0 for all frames, 1 for changes only.
    // An empty list means that not one label 8 request may go out.
    std::vector<Bytes> requests;
};
// Without this GoogleTest would print the parameter as raw bytes when a case fails.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ReceiveModeTest : public StreamFixture, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ReceiveModeTest, DetectsAWidgetThatStreamsInputAndAsksForTheMode)
{
    emu.SetSerialNumber({0x00, 0x0F, 0xA0, 0x01});
    // Queued before Open, so the detection has to find its replies although input messages arrive
    // first. Each payload is 513 bytes, the start code and 512 slots, filled with i.
    for (int i = 0; i < 20; ++i)
        emu.PushMessage(PKT_DMXIN, DmxInPayload(0, Bytes(513, uint8_t(i))));
    DmxStreamOptions opt;
    opt.input = GetParam().mode;
    ASSERT_EQ(OpenPro(opt), StreamResult::Ok);
    EXPECT_EQ(stream.Info().serialNumber, "000FA001");
    EXPECT_EQ(stream.Info().firmwareMSB, 1);
    ASSERT_TRUE(emu.WaitForRequests(PKT_DMXOUT, 1, 1000));  // the first, the look
    stream.Stop();
    // Collected only after Stop, so the comparison also catches a second label 8 request or one
    // sent while stopping.
    std::vector<Bytes> requests;
    for (const testbench::Message& m : emu.Messages())
        if (m.label == PKT_DMXIN_MODE)
            requests.push_back(m.payload);
    EXPECT_EQ(requests, GetParam().requests);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReceiveModeTest,
                         ::testing::Values(ModeCase{"AllFrames", InputMode::AllFrames, {{0}}},
                                           ModeCase{"ChangesOnly", InputMode::ChangesOnly, {{1}}},
                                           ModeCase{"Off", InputMode::Off, {}}),
                         [](const ::testing::TestParamInfo<ModeCase>& i) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, and they must be unique within the suite.
                             return std::string(i.param.name);
                         });

TEST_F(ProStreamTest, SilentNodeIsNoAnswerAndLeavesLowLatencyAsFound)
{
    emu.SetSilent(true);
    DmxStreamOptions opt;
    // Bounds the wait for an answer that never comes.
    opt.detectMs = 150;
    EXPECT_EQ(OpenPro(opt), StreamResult::NoAnswer);
    EXPECT_EQ(stream.State(), StreamState::Stopped);
    EXPECT_EQ(standin::Serial().flags & ASYNC_LOW_LATENCY, 0);
    // It was asked for on the way.
    bool asked = false;
    // The flag being clear at the end would also hold if it had never been set, so the trace has
    // to show a request that carried it.
    for (const standin::Event& e : standin::Trace(standin::Req::SetSerial))
        asked |= (e.serial.flags & ASYNC_LOW_LATENCY) != 0;
    EXPECT_TRUE(asked);
}

TEST_F(ProStreamTest, LowLatencyIsTakenWhileRunningAndRestoredAtStop)
{
    ASSERT_EQ(OpenPro(), StreamResult::Ok);
    EXPECT_TRUE(stream.Stats().lowLatency);
    EXPECT_TRUE(stream.Info().lowLatency) << "the detection ran in low latency";
    EXPECT_NE(standin::Serial().flags & ASYNC_LOW_LATENCY, 0);
    stream.Stop();
    EXPECT_EQ(standin::Serial().flags & ASYNC_LOW_LATENCY, 0);
}

// Whether it cannot read the flags or refuses to set them: the open goes on.
TEST_F(ProStreamTest, NodeThatRefusesLowLatencyStillStreams)
{
    // Each round sends its own level, 71 and then 72, so a message from the first round cannot
    // satisfy the wait of the second.
    int level = 70;
    for (const standin::Req refused : {standin::Req::GetSerial, standin::Req::SetSerial}) {
        standin::Reset();
        standin::FailErrno(refused, ENOTTY);
        ASSERT_EQ(OpenPro(), StreamResult::Ok) << standin::ReqName(refused);
        EXPECT_FALSE(stream.Stats().lowLatency);
        EXPECT_FALSE(stream.Info().lowLatency);
        stream.SetSlot(1, uint8_t(++level));
        ASSERT_TRUE(WaitFor(
            [&] {
                // back() on an empty vector is undefined, hence the check first. Index 0 of
                // universe is the start code, so index 1 is slot 1.
                auto m = DmxMessages(emu);
                return !m.empty() && m.back().universe[1] == level;
            },
            2000))
            << standin::ReqName(refused);
        stream.Stop();
    }
}

// Listening only, a widget keeps the look it holds: no label 6 at all, the
// detection's none either, through Stop and a reconnect.
TEST_F(ProStreamTest, ListenOnlySendsNoOutputMessage)
{
    UseDevRoot();
    DmxStreamOptions opt;
    opt.output = false;
    ASSERT_EQ(OpenPro(opt, emu.LinkPath()), StreamResult::Ok);
    stream.SetSlot(1, 5);
    // Longer than the one second refresh, so a stream that did send output would have sent both
    // the change and a refresh by now.
    SleepMs(1200);
    emu.Unplug();
    ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Lost; }, 2000));
    ASSERT_TRUE(emu.Replug());
    ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Running; }, 3000));
    stream.SetSlot(1, 6);
    SleepMs(300);
    stream.Stop();
    // Proves that the detection ran again after the replug; without it the zero below would say
    // nothing about the reconnect.
    EXPECT_GE(emu.Requests(PKT_GETCFG), 2) << "detected twice";
    EXPECT_EQ(emu.Requests(PKT_DMXOUT), 0);
    EXPECT_EQ(stream.Stats().framesSent, 0u);
}

TEST_F(ProStreamTest, ChangeJustBeforeStopReachesTheWidget)
{
    DmxStreamOptions opt;
    opt.rate = 1;  // the next message would be due in a second
    opt.input = InputMode::Off;
    ASSERT_EQ(OpenPro(opt), StreamResult::Ok);
    ASSERT_TRUE(emu.WaitForRequests(PKT_DMXOUT, 1, 1000));
    stream.SetSlot(3, 99);
    stream.Stop();
    // The emulator may read the message only after Stop has returned, so this polls. back() is
    // valid because the wait above already saw a first message.
    ASSERT_TRUE(WaitFor([&] { return DmxMessages(emu).back().universe[3] == 99; }, 1000));
    // Exactly the opening look and the change: Stop sends what is pending once and adds no further
    // message.
    EXPECT_EQ(DmxMessages(emu).size(), 2u);
}

TEST_F(ProStreamTest, StopEndsAWaitForInputInAnotherThread)
{
    ASSERT_EQ(OpenPro(), StreamResult::Ok);
    std::atomic<int64_t> returned{0};
    // Starts as true, so the false expected below can only come from WaitInput returning it.
    std::atomic<bool> got{true};
    std::thread waiter([&] {
        got = stream.WaitInput(0, 3000, nullptr);
        returned = NowNs();
    });
    SleepMs(100);  // inside its wait
    const int64_t stopped = NowNs();
    stream.Stop();
    waiter.join();
    EXPECT_FALSE(got.load());
    // About 2900 ms of the wait's own limit remain when Stop is called, so a return within 100 ms
    // is owed to Stop and not to the timeout.
    EXPECT_LT(returned.load() - stopped, 100000000LL);
}

// A second Open starts from nothing: no resynchronisation carried over, no
// input frame, an input universe of zeros.
TEST_F(ProStreamTest, OpenAfterStopStartsTheParserAndTheInputClean)
{
    ASSERT_EQ(OpenPro(), StreamResult::Ok);
    // Bytes that form no message, pushed so that the first session counts a resynchronisation and
    // the second has something to start clean from.
    emu.Push({0x01, 0x02, 0x03});
    emu.PushMessage(PKT_DMXIN, DmxInPayload(0, DmxFrame(Pattern(512, 2))));
    DmxInputFrame f;
    ASSERT_TRUE(WaitFor([&] { return stream.WaitInput(0, 50, &f); }, 3000));
    ASSERT_TRUE(WaitFor([&] { return stream.Stats().resyncs >= 1; }, 1000));
    stream.Stop();

    ASSERT_EQ(OpenPro(), StreamResult::Ok);
    EXPECT_EQ(stream.Stats().resyncs, 0u);
    EXPECT_EQ(stream.Stats().inputFrames, 0u);
    EXPECT_FALSE(stream.WaitInput(0, 0, &f));
    // A change message carries only the slots that changed, the rest coming from the universe held
    // so far. Slot 1 at 200 over zeros shows that the pattern of the first session is gone.
    emu.PushMessage(PKT_DMXIN_UPDATE, testbench::ChangePayload(0, {{1, 200}}));
    ASSERT_TRUE(WaitFor([&] { return stream.WaitInput(0, 50, &f); }, 3000));
    EXPECT_EQ(f.sequence, 1u);
    Bytes want(512, 0);
    // f.slots leaves out the start code, so slot 1 is at index 0 here, unlike in the 513 byte
    // universes.
    want[0] = 200;
    EXPECT_EQ(Bytes(f.slots, f.slots + 512), want);
}

// Stopped from the callback, the stream says Stopped and opens again at once:
// State and Open agree.
TEST_F(ProStreamTest, StopFromTheCallbackEndsTheThreadAndOpenAgreesWithState)
{
    std::atomic<bool> stopOnInput{true};
    // Declared after the flag that the callback reads, so it is destroyed before the flag, also
    // when a failed ASSERT leaves the test early.
    StopOnExit stopFirst{stream};
    stream.SetInputCallback([&](const DmxInputFrame&) {
        if (stopOnInput)
            stream.Stop();
    });
    ASSERT_EQ(OpenPro(), StreamResult::Ok);
    emu.PushMessage(PKT_DMXIN, DmxInPayload(0, DmxFrame(Bytes(24, 1))));
    ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Stopped; }, 2000));
    EXPECT_EQ(stream.Stats().inputFrames, 1u);
    // Cleared while the stream is stopped, so the next frame cannot stop the second session.
    stopOnInput = false;
    ASSERT_EQ(OpenPro(), StreamResult::Ok);
    EXPECT_EQ(stream.State(), StreamState::Running);
    emu.PushMessage(PKT_DMXIN, DmxInPayload(0, DmxFrame(Bytes(24, 2))));
    DmxInputFrame f;
    EXPECT_TRUE(WaitFor([&] { return stream.WaitInput(0, 50, &f); }, 2000));
}

TEST_F(ProStreamTest, BurstOfUpdatesIsCoalescedToTheRate)
{
    DmxStreamOptions opt;
    opt.rate = 10;
    opt.input = InputMode::Off;
    ASSERT_EQ(OpenPro(opt), StreamResult::Ok);
    // The opening message has to arrive before the clock starts, or it would count as part of the
    // burst.
    ASSERT_TRUE(emu.WaitForRequests(PKT_DMXOUT, 1, 1000));
    const int64_t from = NowNs();
    std::thread burst([&] {
        for (int i = 1; i <= 1000; ++i) {
            // Runs through slots 1 to 512 and wraps: i = 512 is slot 1 again, and the last change,
            // i = 1000, sets slot 489 to 232, which is 1000 modulo 256.
            stream.SetSlot(1 + i % 512, uint8_t(i));
            std::this_thread::sleep_for(std::chrono::microseconds(800));
        }
    });
    burst.join();
    const int64_t to = NowNs();
    uint8_t want[512];
    // Read after the join, when nothing changes the output any more, so this is the final look
    // that the widget must end up with.
    stream.GetOutput(want);
    // The last change goes out within a period.
    ASSERT_TRUE(WaitFor(
        [&] {
            auto m = DmxMessages(emu);
            return memcmp(m.back().universe.data() + 1, want, 512) == 0;
        },
        1000));
    size_t during = 0;
    for (const DmxOut& m : DmxMessages(emu))
        during += m.ns >= from && m.ns <= to;
    const double seconds = double(to - from) / 1e9;
    // The burst sleeps at least 0.8 s in all, for which this allows 10 messages against 1000
    // changes. The 2 extra cover messages at either edge of the interval.
    EXPECT_LE(double(during), 10 * seconds + 2) << "over " << seconds << " s";
    // Output has to keep flowing during the burst; a stream that waited for the changes to end
    // would fail here.
    EXPECT_GE(during, 2u);
}

TEST_F(ProStreamTest, WithoutChangesOneMessageASecond)
{
    DmxStreamOptions opt;
    opt.input = InputMode::Off;
    ASSERT_EQ(OpenPro(opt), StreamResult::Ok);
    ASSERT_TRUE(emu.WaitForRequests(PKT_DMXOUT, 1, 1000));
    // Refreshes fall due about 1, 2 and 3 s after the first message, which makes four in all; the
    // bounds below leave one to either side.
    SleepMs(3300);
    stream.Stop();
    const auto msgs = DmxMessages(emu);
    // The first, the look, then one a second.
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_LE(msgs.size(), 5u);
    for (size_t i = 1; i < msgs.size(); ++i)
        EXPECT_GE(msgs[i].ns - msgs[i - 1].ns, 900000000LL) << "message " << i;
}

// What one input message left, as the stream publishes it or as the
// interface object holds it after recieve.
struct Seen {
    // 513 bytes with the start code at index 0, so a slot's number is its index.
    Bytes universe;
    int status;
    int length;
    bool operator==(const Seen& o) const
    {
        return universe == o.universe && status == o.status && length == o.length;
    }
};
// Prints slot 1 only, or -1 when the universe is too short to have one. Two values that differ in
// a later slot therefore print alike.
std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    return os << "status " << s.status << " length " << s.length << " slot1 "
              << int(s.universe.size() > 1 ? s.universe[1] : -1);
}

// Seven messages with two runs of garbage between them: a full universe, a short one, an oversize
// one, an empty one and three change messages. Their order matters, since each change message
// builds on what the earlier ones left.
Bytes InputBytes()
{
    Bytes full(513);
    // Slot values run from 1 to 251 and are never 0, so a slot that was not written stands out.
    // Slot 1 gets 4, and slot 84 gets 252 % 251 + 1 = 2.
    for (int i = 0; i < 513; ++i)
        full[size_t(i)] = uint8_t(i == 0 ? 0 : (i * 3) % 251 + 1);
    Bytes oversize(599, 0x42);
    oversize[0] = 0;
    // The first argument of ChangePayload counts in steps of eight slots and the pairs are offsets
    // from there: 3 with offsets 0 and 39 means slots 24 and 63, and 63 with offset 8 means 63 * 8
    // + 8 = 512.
    std::vector<Bytes> parts = {
        Frame(PKT_DMXIN, DmxInPayload(0, full)),
        {0x01, 0x02, 0xE7, 0x55},  // garbage between messages
        Frame(PKT_DMXIN_UPDATE, ChangePayload(0, {{1, 200}, {5, 7}})),
        Frame(PKT_DMXIN, DmxInPayload(2, DmxFrame(Bytes(24, 9)))),
        Frame(PKT_DMXIN, DmxInPayload(0, oversize)),
        {0x00, 0x10},
        Frame(PKT_DMXIN_UPDATE, ChangePayload(3, {{0, 50}, {39, 60}})),
        Frame(PKT_DMXIN, {}),
        Frame(PKT_DMXIN_UPDATE,
              ChangePayload(63, {{8, 1}, {9, 2}})),  // slot 512, then past the universe
    };
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(ProStreamTest, InputAgreesWithTheInterfaceObjectWithRisingSequence)
{
    const Bytes input = InputBytes();
    std::vector<Seen> byObject;
    {
        EnttecDMXUSB dev(DMX_USB_PRO, emu.NodePath());
        ASSERT_TRUE(dev.IsAvailable());
        emu.Push(input);
        // The object holds one message at a time, so its state is copied out after each success,
        // before the next call changes it.
        while (dev.recieve() == 1)
            byObject.push_back({Bytes(dev.GetDMXIn(), dev.GetDMXIn() + 513), dev.GetDMXInStatus(),
                                dev.GetDMXInLength()});
    }
    ASSERT_EQ(byObject.size(), 7u);

    std::mutex mu;
    std::vector<DmxInputFrame> frames;
    stream.SetInputCallback([&](const DmxInputFrame& f) {
        // The callback appends while the test thread reads the same vector, so both sides take
        // this lock.
        std::lock_guard<std::mutex> lock(mu);
        frames.push_back(f);
    });
    ASSERT_EQ(OpenPro(), StreamResult::Ok);
    emu.Push(input);
    DmxInputFrame last;
    // Asks for a frame newer than number 6, which is the seventh and last. The frames before it
    // are checked through the callback.
    ASSERT_TRUE(WaitFor([&] { return stream.WaitInput(6, 50, &last); }, 3000));
    EXPECT_EQ(last.sequence, 7u);
    // The callback runs after publishing.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mu);
            return frames.size() >= byObject.size();
        },
        1000));
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(frames.size(), byObject.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const DmxInputFrame& f = frames[i];
        EXPECT_EQ(f.sequence, i + 1);
        // The frame keeps the start code apart from its slots; this puts both back into the
        // object's 513 byte layout.
        Bytes universe(513);
        universe[0] = f.startCode;
        memcpy(universe.data() + 1, f.slots, 512);
        EXPECT_EQ((Seen{universe, f.status, f.length}), byObject[i]) << "message " << i;
    }
    EXPECT_EQ(stream.Stats().inputFrames, 7u);
    EXPECT_GE(stream.Stats().resyncs, 2u);
}

TEST_F(ProStreamTest, CallbackReplacedFromInsideAndRemovedFromOutside)
{
    std::atomic<int> first{0}, second{0};
    std::function<void(const DmxInputFrame&)> next = [&](const DmxInputFrame&) { ++second; };
    stream.SetInputCallback([&](const DmxInputFrame&) {
        ++first;
        // Replaces the callback that is running at this moment. The first of the three frames goes
        // to the old one and the other two to the new one.
        stream.SetInputCallback(next);
    });
    ASSERT_EQ(OpenPro(), StreamResult::Ok);
    for (int i = 0; i < 3; ++i)
        emu.PushMessage(PKT_DMXIN, DmxInPayload(0, DmxFrame(Bytes(24, uint8_t(i)))));
    DmxInputFrame f;
    ASSERT_TRUE(WaitFor([&] { return stream.WaitInput(2, 50, &f); }, 3000));
    ASSERT_TRUE(WaitFor([&] { return second.load() == 2; }, 1000));
    EXPECT_EQ(first.load(), 1);
    stream.SetInputCallback(nullptr);
    emu.PushMessage(PKT_DMXIN, DmxInPayload(0, DmxFrame(Bytes(24, 9))));
    ASSERT_TRUE(WaitFor([&] { return stream.WaitInput(3, 50, &f); }, 3000));
    // The fourth frame was published after the removal, so the count must stay at 2.
    EXPECT_EQ(second.load(), 2);
    // No frame: the wait ends at its limit.
    const int64_t t0 = NowNs();
    EXPECT_FALSE(stream.WaitInput(f.sequence, 100, &f));
    // 5 ms of slack below the 100 ms limit; a wait that returned false at once would fail here.
    EXPECT_GE(NowNs() - t0, 95000000LL);
}

}  // namespace
}  // namespace streamtest
