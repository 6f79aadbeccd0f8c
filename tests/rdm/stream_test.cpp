// The controller on a running DMX USB PRO stream against the emulator and its
// responders: requests through the stream's outbox, answers through a
// subscription to its messages (shared with other listeners), and the DMX
// output going on meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rdm_responders.h"
#include "test_support.h"
#include "widget_emulator.h"
#include <enttec/dmx_stream.h>
#include <enttec/rdm/rdm_controller.h>

using namespace enttec;
using namespace enttec::rdm;
using testbench::RdmBehaviour;
using testbench::RdmResponder;

namespace {

// Members are destroyed in reverse order, so the stream goes first, then the line, then the
// emulator. The destructor stops the stream and then the emulator by hand, so that the emulator is
// no longer running when the line attached to it is destroyed.
struct Rig {
    testbench::WidgetEmulator emu;
    testbench::RdmLine line;
    DmxStream stream;

    Rig() { line.Attach(emu); }
    ~Rig()
    {
        stream.Stop();
        emu.Stop();
    }

    // With reconnect off, a stream that loses its node is not opened again behind the test's back.
    // The output flag decides whether label 6 traffic runs beside the RDM requests.
    StreamResult Open(bool output)
    {
        DmxStreamOptions o;
        o.output = output;
        o.input = InputMode::Off;
        o.reconnect = false;
        return stream.Open(emu.NodePath(), DMX_USB_PRO, o);
    }

    // Label 6 messages the emulator took between two CLOCK_MONOTONIC times.
    int DmxBetween(int64_t from, int64_t to) const
    {
        int n = 0;
        // The interval includes its start and excludes its end, so two windows that share a
        // boundary, such as t0 to t1 and t1 to t2, never count one message twice.
        for (const testbench::Message& m : emu.Messages())
            if (m.label == PKT_DMXOUT && m.endOk && m.ns >= from && m.ns < to)
                ++n;
        return n;
    }
};

// A limit for each answer that a loaded machine (or a sanitizer build) never
// reaches: an answer taken late would make a range look empty, and these
// tests are about what discovery finds, not about its time.
ControllerSettings Patient()
{
    ControllerSettings s;
    s.responseLimitMs = 250;
    return s;
}

// Sorted because comparing vectors depends on order, and the tests expect discovery to give its
// UIDs in ascending order.
std::vector<Uid> UidsOf(const std::vector<RdmResponder>& rs)
{
    std::vector<Uid> out;
    for (const RdmResponder& r : rs)
        out.push_back(r.uid);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(RdmOnStream, DiscoveryThroughTheWidget)
{
    struct Case {
        const char* name;
        std::vector<RdmResponder> responders;
    };
    std::vector<RdmResponder> two = testbench::RandomRdmResponders(2, 4);
    const Case cases[] = {
        {"one", testbench::RandomRdmResponders(1, 3)},
        {"two colliding", two},
        {"32 random", testbench::RandomRdmResponders(32, 21)},
        {"8 consecutive", testbench::ConsecutiveRdmResponders(8, 0x7FF0, 0x100)},
    };
    for (const Case& k : cases) {
        // A new rig for each case, so the counts of the line and the emulator start at zero and
        // belong to this set of responders alone.
        Rig rig;
        for (const RdmResponder& r : k.responders)
            rig.line.Add(r);
        ASSERT_EQ(rig.Open(false), StreamResult::Ok) << k.name;
        RdmController c(rig.stream, Patient());
        EXPECT_EQ(c.OwnUid(), (Uid{0x7FF0, 0x1234AB09})) << "the emulator's serial number";
        const Discovery d = c.DiscoverFull();
        EXPECT_TRUE(d.complete) << k.name;
        EXPECT_EQ(d.uids, UidsOf(k.responders)) << k.name;
        const testbench::RdmLineCounts seen = rig.line.Counts();
        // Compares the controller's own tally with what arrived at the line: a branch request sent
        // but not counted, or counted but not received, fails here.
        EXPECT_EQ(seen.branches, d.branches) << k.name;
        EXPECT_EQ(seen.badFrames, 0) << k.name;
        // The limit grows with the responders: 6 requests for one, 12 for two, 192 for 32.
        // Neighbouring UIDs share their high bits, so halving the range takes many steps before it
        // parts them; that case gets 6 * 8 + 80 = 128. The allowance is chosen by the size 8, so
        // another case of eight responders would get it too.
        EXPECT_LE(d.Requests(), 6 * int(k.responders.size()) + (k.responders.size() == 8 ? 80 : 0))
            << k.name;
        // Output off: no label 6 at all, the detection's included.
        EXPECT_EQ(rig.emu.Requests(PKT_DMXOUT), 0) << k.name;
    }
}

TEST(RdmOnStream, IncrementalFindsNewAndDropsVanished)
{
    Rig rig;
    const auto all = testbench::RandomRdmResponders(6, 8);
    for (const RdmResponder& r : all)
        rig.line.Add(r);
    ASSERT_EQ(rig.Open(false), StreamResult::Ok);
    RdmController c(rig.stream, Patient());
    ASSERT_EQ(c.DiscoverFull().uids, UidsOf(all));
    // The responder stays on the line but stops being present. One leaves and one arrives, so
    // there are six before and six after, and only comparing the UIDs themselves shows the change.
    rig.line.SetPresent(all[2].uid, false);
    RdmResponder fresh;
    fresh.uid = Uid{0x0101, 0x01010101};
    rig.line.Add(fresh);
    // Must be the same controller that ran the full discovery: the call takes no list of known
    // UIDs, and the one drop expected below is counted against that earlier result.
    const Discovery d = c.DiscoverIncremental();
    std::vector<RdmResponder> now = all;
    now.erase(now.begin() + 2);
    now.push_back(fresh);
    EXPECT_EQ(d.uids, UidsOf(now));
    EXPECT_EQ(d.dropped, 1);
    EXPECT_EQ(d.unmutes, 0);
}

TEST(RdmOnStream, ResponseTypesThroughTheWidget)
{
    Rig rig;
    RdmResponder normal, late, over, nack, silent;
    normal.uid = Uid{0x4D41, 1};
    late.uid = Uid{0x4D41, 2};
    late.behaviour = RdmBehaviour::Late;
    late.ackTimerMs = 200;
    over.uid = Uid{0x4D41, 3};
    over.behaviour = RdmBehaviour::Overflow;
    over.overflowChunk = 3;
    over.model = "Overflowing model description";
    nack.uid = Uid{0x4D41, 4};
    nack.behaviour = RdmBehaviour::Nack;
    nack.nackReason = 0x0001;
    silent.uid = Uid{0x4D41, 5};
    silent.behaviour = RdmBehaviour::Silent;
    for (const RdmResponder* r : {&normal, &late, &over, &nack, &silent})
        rig.line.Add(*r);
    ASSERT_EQ(rig.Open(true), StreamResult::Ok);
    RdmController c(rig.stream, Patient());

    // The address is written first and read back through the device information. An untouched
    // responder reports 1, so 101 can only come from this SET.
    ASSERT_TRUE(c.SetStartAddress(normal.uid, 101).Ok());
    Typed<DeviceInfo> info = c.GetDeviceInfo(normal.uid);
    ASSERT_TRUE(info.Ok()) << StatusText(info.result.status);
    EXPECT_EQ(info.value.startAddress, 101);

    Result r = c.SetPersonality(late.uid, 1);
    EXPECT_TRUE(r.Ok()) << StatusText(r.status);
    // An acknowledgement that asks for more time counts as one response and the result fetched
    // later as another, so a single response would mean the delay was never exercised.
    EXPECT_GE(r.responses, 2);

    Typed<std::string> text = c.GetText(over.uid, kPidDeviceModelDescription);
    ASSERT_TRUE(text.Ok()) << StatusText(text.result.status);
    // The responder hands its 29 characters out in pieces, so the texts are equal only if the
    // controller joins every piece in order.
    EXPECT_EQ(text.value, "Overflowing model description");

    r = c.GetIdentify(nack.uid).result;
    EXPECT_EQ(r.status, Status::Nack);
    EXPECT_EQ(r.nackReason, 0x0001);

    // Silence: the widget's label 12 ends the wait; without it the
    // controller's own limit does.
    r = c.Get(silent.uid, kPidDeviceInfo);
    EXPECT_EQ(r.status, Status::NoResponse);
    // The statistics cover the controller's whole life, so this also says that the late,
    // overflowing and refusing responders above were not taken for silent ones.
    EXPECT_EQ(c.Stats().noAnswer, 1u);
    rig.line.SetNoAnswerMessages(false);
    const int64_t start = testsupport::NowNs();
    r = c.Get(silent.uid, kPidDeviceInfo);
    EXPECT_EQ(r.status, Status::NoResponse);
    // The limit is widened to 64 bits before it becomes nanoseconds: 250 ms gives 250,000,000, but
    // a limit above 2147 ms would no longer fit in a 32-bit int.
    EXPECT_GE(testsupport::NowNs() - start, int64_t(c.Settings().responseLimitMs) * 1000000);
    // Still 1: this counter records waits ended by the widget's message, and the second silence
    // ended by the time limit instead. Neither kind counts as a fault.
    EXPECT_EQ(c.Stats().noAnswer, 1u);
    EXPECT_EQ(c.Stats().faults, 0u);
}

// RDM responses that reached one listener.
struct Heard {
    // Atomic because the listener counts on the stream's thread while the test reads the number on
    // its own.
    std::atomic<int> responses{0};
    std::function<void(const WidgetMessage&)> Listener()
    {
        return [this](const WidgetMessage& m) {
            // The start code is the second payload byte, so the length is tested before it is
            // read. Ordinary DMX frames arrive under the same label with another start code and
            // are not counted.
            if (m.label == PKT_DMXIN && m.payloadLength > 1 && m.payload[1] == kStartCode)
                ++responses;
        };
    }
};

TEST(RdmOnStream, TwoListenersShareTheStreamsMessages)
{
    Rig rig;
    RdmResponder r;
    r.uid = Uid{0x4D41, 7};
    rig.line.Add(r);
    Heard callback, subscriber;
    // The stream's single callback, as its callers set it, and a subscription.
    rig.stream.SetMessageCallback(callback.Listener());
    // Both listeners are registered before the stream opens and have to stay registered through
    // Open.
    MessageSubscription sub = rig.stream.SubscribeMessages(subscriber.Listener());
    ASSERT_TRUE(sub.Active());
    ASSERT_EQ(rig.Open(false), StreamResult::Ok);
    {
        RdmController c(rig.stream, Patient());
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(c.GetDeviceInfo(r.uid).Ok()) << i;
    }
    EXPECT_EQ(callback.responses.load(), 3) << "the controller left the callback alone";
    EXPECT_EQ(subscriber.responses.load(), 3);
    {
        RdmController again(rig.stream, Patient());
        EXPECT_TRUE(again.GetStartAddress(r.uid).Ok());
        EXPECT_TRUE(again.GetIdentify(r.uid).Ok());
    }
    EXPECT_EQ(subscriber.responses.load(), 5) << "a destroyed controller took no listener along";
    sub.Reset();
    EXPECT_FALSE(sub.Active());
    // A third controller sends one more request after the subscription has ended. The callback
    // then stands at 3 + 2 + 1 = 6 while the subscriber stays at 5.
    RdmController c(rig.stream, Patient());
    EXPECT_TRUE(c.GetDeviceInfo(r.uid).Ok());
    EXPECT_EQ(subscriber.responses.load(), 5) << "an ended subscription hears nothing";
    EXPECT_EQ(callback.responses.load(), 6);
}

TEST(RdmOnStream, SubscriptionsChangeFromInsideACallback)
{
    Rig rig;
    ASSERT_EQ(rig.Open(false), StreamResult::Ok);
    std::atomic<bool> ready{false};
    std::atomic<int> once{0}, later{0};
    MessageSubscription self, added;
    // Ends itself and starts another on its first message, on the stream's
    // thread: neither waits for the call it is in.
    self = rig.stream.SubscribeMessages([&](const WidgetMessage&) {
        // The callback may run before SubscribeMessages has returned and its result is stored in
        // self. Waiting for the flag keeps this thread from touching self while the test's thread
        // is still assigning it.
        while (!ready.load())
            std::this_thread::yield();
        if (!self.Active())
            return;
        self.Reset();
        added = rig.stream.SubscribeMessages([&](const WidgetMessage&) { ++later; });
        // Counted last, because the test waits for this number before it pushes the second
        // message; by then the new subscription is in place to hear it.
        ++once;
    });
    ready = true;
    const std::vector<uint8_t> other = {1, 2, 3};
    rig.emu.PushMessage(0xC8, other);
    ASSERT_TRUE(testsupport::WaitFor([&] { return once.load() == 1; }, 3000));
    rig.emu.PushMessage(0xC8, other);
    ASSERT_TRUE(testsupport::WaitFor([&] { return later.load() == 1; }, 3000));
    // The second message reached the new listener without running the first one's body again.
    EXPECT_EQ(once.load(), 1);
    added.Reset();
}

TEST(RdmOnStreamDeathTest, AControllerThatOutlivesItsStreamIsCaught)
{
#ifdef NDEBUG
    GTEST_SKIP() << "a debug build's check";
#else
    // The threadsafe style runs the test program anew for the child process instead of only
    // forking, which matters in a process that has had other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The stream is destroyed while the controller still refers to it. It was never opened, so the
    // check has to work without a running stream. The text is matched against what the dying
    // process writes to stderr.
    EXPECT_DEATH(
        {
            auto stream = std::make_unique<DmxStream>();
            RdmController c(*stream);
            stream.reset();
        },
        "outlived its DmxStream");
#endif
}

// A broadcast SET goes out once, is taken by every responder it names, and
// waits for no answer; the controller says so only once the request is
// written, so a Stop at once loses nothing. A broadcast GET sends nothing.
TEST(RdmOnStream, BroadcastSetReachesEveryResponder)
{
    Rig rig;
    std::vector<RdmResponder> all = testbench::ConsecutiveRdmResponders(3, 0x4D41, 1);
    // One responder of another manufacturer: the broadcast to everyone must reach it, the one to
    // 0x4D41 must not.
    all.push_back(testbench::ConsecutiveRdmResponders(1, 0x7FF0, 9)[0]);
    for (const RdmResponder& r : all)
        rig.line.Add(r);
    ASSERT_EQ(rig.Open(false), StreamResult::Ok);
    {
        RdmController c(rig.stream, Patient());
        const Result get = c.Get(kBroadcast, kPidDeviceInfo);
        EXPECT_EQ(get.status, Status::BroadcastGet);
        // A device part of all ones addresses every device of that one manufacturer, which makes
        // this a broadcast too, refused like the general one.
        EXPECT_EQ(c.GetStartAddress(Uid{0x4D41, 0xFFFFFFFF}).result.status, Status::BroadcastGet);
        EXPECT_EQ(rig.line.Counts().requests, 0) << "a broadcast GET sent nothing";

        const int64_t start = testsupport::NowNs();
        const Result on = c.SetIdentify(kBroadcast, true);
        EXPECT_TRUE(on.Ok()) << StatusText(on.status);
        EXPECT_TRUE(on.broadcast);
        EXPECT_EQ(on.responses, 0);
        EXPECT_LT(testsupport::NowNs() - start, int64_t(c.Settings().responseLimitMs) * 1000000)
            << "no answer waited for";
        const Result address = c.SetStartAddress(Uid{0x4D41, 0xFFFFFFFF}, 300);
        EXPECT_TRUE(address.Ok() && address.broadcast) << StatusText(address.status);
        rig.stream.Stop();
    }
    // Written before the stream closed; the emulator takes them on its own thread.
    EXPECT_TRUE(rig.emu.WaitForRequests(PKT_DMX_RDM, 2, 2000));
    EXPECT_EQ(rig.line.Counts().requests, 2) << "each broadcast went out once";
    EXPECT_EQ(rig.emu.Requests(PKT_DMX_RDM), 2);
    for (const RdmResponder& r : all) {
        RdmResponder now;
        ASSERT_TRUE(rig.line.Get(r.uid, &now));
        EXPECT_TRUE(now.identify) << r.uid.device;
        // The three 0x4D41 responders took address 300, and the fourth keeps its initial 1
        // although it did take the identify request.
        EXPECT_EQ(now.startAddress, r.uid.manufacturer == 0x4D41 ? 300 : 1) << r.uid.device;
    }
}

TEST(RdmOnStream, DmxOutputKeepsItsRateDuringDiscovery)
{
    Rig rig;
    for (const RdmResponder& r : testbench::RandomRdmResponders(32, 31))
        rig.line.Add(r);
    ASSERT_EQ(rig.Open(true), StreamResult::Ok);
    // A changing universe: the stream sends at its rate (40 a second).
    std::atomic<bool> run{true};
    std::thread levels([&] {
        // The value wraps from 255 to 0 by itself. A change every 5 ms is about 200 a second, so
        // at 40 frames a second each frame finds a new level.
        for (uint8_t v = 0; run; ++v) {
            rig.stream.SetSlot(1, v);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    RdmController c(rig.stream, Patient());
    const int64_t t0 = testsupport::NowNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const int64_t t1 = testsupport::NowNs();
    const Discovery d = c.DiscoverFull();
    const int64_t t2 = testsupport::NowNs();
    run = false;
    // Joined before the first ASSERT, since a failed one returns from the test, and destroying a
    // thread that is still joinable ends the program.
    levels.join();
    ASSERT_TRUE(rig.emu.WaitForRequests(PKT_DMXOUT, 1, 100));
    EXPECT_EQ(d.uids.size(), 32u);
    // Nanoseconds become seconds before dividing: 40 messages in 1,000,000,000 ns give 40.0.
    const double without = rig.DmxBetween(t0, t1) / ((t1 - t0) / 1e9);
    const double during = rig.DmxBetween(t1, t2) / ((t2 - t1) / 1e9);
    std::printf("label 6 a second: %.1f without discovery, %.1f during (%.2f s, %d requests)\n", without,
                during, (t2 - t1) / 1e9, d.Requests());
    // Without this check a stream that sent nothing would pass the comparison below, as 0 is not
    // less than half of 0.
    ASSERT_GT(without, 10.0) << "the stream was sending";
    EXPECT_GE(during, without / 2) << "RDM must not hold the output up";
    // Every widget message the emulator took was whole.
    for (const testbench::Message& m : rig.emu.Messages())
        EXPECT_TRUE(m.endOk) << "label " << m.label;
}

}  // namespace
