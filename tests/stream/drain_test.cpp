// OPEN DMX USB against a driver that puts a write's bytes on the wire only
// some time after the write returned: the host's own clock then says the
// frame is out while the driver still holds it.
#include "stream_fixture.h"

namespace streamtest {
namespace {

using DrainTest = StreamFixture;

TEST_F(DrainTest, TheBreakWaitsForTheDriversQueueAndTcdrainFindsItEmpty)
{
    // Far beyond the slots' own time (24 slots: about 1.1 ms), well within
    // what the stream waits for the queue before it calls the node lost.
    standin::StartWireAfterWrite(5 * 1000000);
    DmxStreamOptions opt;
    opt.slots = 24;
    const Bytes levels = Pattern(opt.slots, 5);
    stream.SetSlots(1, levels.data(), opt.slots);
    ASSERT_EQ(OpenOpen(opt), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([] { return standin::Trace(standin::Req::BreakOn).size() >= 12; }, 10000));
    EXPECT_EQ(stream.State(), StreamState::Running) << "the late wire is no lost node";
    stream.Stop();

    const auto frames = Received();
    ASSERT_GE(frames.size(), 10u);
    // Every frame, the last one before Stop included: the close waits for
    // what the driver still holds instead of dropping it.
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_FALSE(frames[i].cut) << "frame " << i << " faults " << frames[i].faults;
        ASSERT_EQ(frames[i].slots, levels) << "frame " << i;
    }
    // Every break after the first: the queue was seen empty before it, and
    // tcdrain (which has no limit) came only then.
    int breaks = 0, drains = 0;
    for (const standin::Event& e : standin::Trace()) {
        if (e.req == standin::Req::Drain) {
            ++drains;
            EXPECT_EQ(e.outq, 0) << "tcdrain " << drains << " with the driver's queue still full";
        }
        if (e.req == standin::Req::BreakOn) {
            if (breaks++ > 0) {
                EXPECT_EQ(e.outq, 0) << "break " << breaks << " on slots still queued";
            }
        }
    }
    EXPECT_GE(drains, 10);
}

// Every tcdrain and every break after the first came with the driver's
// queue empty; the number of tcdrain calls.
int ExpectDrainsOnAnEmptyQueue()
{
    int breaks = 0, drains = 0;
    for (const standin::Event& e : standin::Trace()) {
        if (e.req == standin::Req::Drain) {
            ++drains;
            EXPECT_EQ(e.outq, 0) << "tcdrain " << drains << " with the driver's queue still full";
        }
        if (e.req == standin::Req::BreakOn && breaks++ > 0) {
            EXPECT_EQ(e.outq, 0) << "break " << breaks << " on slots still queued";
        }
    }
    return drains;
}

TEST_F(DrainTest, AQueueThatEmptiesOneByteAtATimeIsWaitedOutBeforeTcdrain)
{
    // 2 ms a byte: the stream's own estimate of the slots' time runs out
    // long before the queue does, and it sees the queue at every count down
    // to 1; the 5 bytes take 10 ms, well within what it allows the queue.
    standin::SlowWire(2 * 1000000);
    DmxStreamOptions opt;
    opt.slots = 4;
    ASSERT_EQ(OpenOpen(opt), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([] { return standin::Trace(standin::Req::BreakOn).size() >= 8; }, 10000));
    EXPECT_EQ(stream.State(), StreamState::Running) << "a slow queue is no lost node";
    stream.Stop();
    EXPECT_GE(ExpectDrainsOnAnEmptyQueue(), 6);
}

TEST_F(DrainTest, AQueueThatNeverEmptiesLosesTheNodeWithoutTcdrain)
{
    DmxStreamOptions opt;
    opt.slots = 4;
    opt.reconnect = false;
    ASSERT_EQ(OpenOpen(opt), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([&] { return stream.Stats().framesSent >= 3; }, 5000));
    // Stuck while a frame's write is under way: the stream cannot be between
    // its last look at the queue and a tcdrain then.
    standin::HoldWrites(5 * 1000000);
    ASSERT_TRUE(WaitFor([] { return standin::WritesInFlight() > 0; }, 5000));
    standin::StickQueue(1);
    standin::HoldWrites(0);
    const int64_t stuck = NowNs();
    // The stream allows the queue 100 ms; tcdrain, which has no limit, must
    // never be called on it.
    ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Lost; }, 1500))
        << "the stuck queue was waited on without end";
    EXPECT_GE(NowNs() - stuck, 100 * 1000000LL) << "given up before the queue's limit";
    stream.Stop();
    ExpectDrainsOnAnEmptyQueue();
}

TEST_F(DrainTest, StopDuringAFramesWriteStillDeliversThatFrameWhole)
{
    // The driver starts the wire 5 ms after each write, and each write takes
    // 20 ms: a Stop that comes during a write is seen as soon as it returns,
    // with the whole frame still queued, and a close that does not wait for
    // the queue throws it away.
    standin::StartWireAfterWrite(5 * 1000000);
    standin::HoldWrites(20 * 1000000);
    DmxStreamOptions opt;
    opt.slots = 24;
    const Bytes levels = Pattern(opt.slots, 9);
    stream.SetSlots(1, levels.data(), opt.slots);
    for (int round = 0; round < 3; ++round) {
        standin::ClearTrace();
        ASSERT_EQ(OpenOpen(opt), StreamResult::Ok);
        ASSERT_TRUE(
            WaitFor([] { return standin::WriteCount() >= 2 && standin::WritesInFlight() > 0; }, 5000));
        stream.Stop();
        const auto frames = Received();
        size_t written = 0;
        for (const standin::Event& e : standin::Trace(standin::Req::Write))
            written += e.result > 0;
        ASSERT_GE(written, 3u);
        ASSERT_EQ(frames.size(), written) << "round " << round;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_FALSE(frames[i].cut) << "round " << round << " frame " << i << " of " << frames.size()
                                        << " faults " << frames[i].faults;
            ASSERT_EQ(frames[i].slots, levels) << "round " << round << " frame " << i;
        }
    }
}

}  // namespace
}  // namespace streamtest
