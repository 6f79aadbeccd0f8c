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

}  // namespace
}  // namespace streamtest
