// What RDM and the network bridge build on: every widget message to a
// callback of its own (an RDM response never as DMX input), queued messages
// written whole between label 6 messages, the state callback, a stream that
// starts Lost and opens on its thread, a movable stream, and the node's
// descriptor closed on exec.
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "stream_fixture.h"

using namespace enttec;

namespace streamtest {
namespace {

using testbench::DmxInPayload;

using HooksTest = StreamFixture;

// A copy of one delivered message: the callback gets a pointer and a length, and the bytes are
// compared after it has returned.
struct Taken {
    int label;
    Bytes payload;
};

TEST_F(HooksTest, EveryMessageReachesTheMessageCallbackAndOnlyDmxIsInput)
{
    std::mutex mu;
    std::vector<Taken> messages;
    std::atomic<int> inputs{0};
    StopOnExit stopFirst{stream};
    stream.SetMessageCallback([&](const WidgetMessage& m) {
        std::lock_guard<std::mutex> lock(mu);
        messages.push_back({m.label, Bytes(m.payload, m.payload + m.payloadLength)});
    });
    stream.SetInputCallback([&](const DmxInputFrame&) { ++inputs; });
    DmxStreamOptions opt;
    opt.input = InputMode::Off;
    ASSERT_EQ(OpenPro(opt), StreamResult::Ok);
    const Bytes dmx = DmxInPayload(0, DmxFrame(Pattern(512, 4)));
    Bytes rdm = DmxInPayload(0, Bytes(26, 0x11));
    rdm[1] = 0xCC;
    const Bytes other = {1, 2, 3};
    emu.PushMessage(PKT_DMXIN, dmx);
    emu.PushMessage(PKT_DMXIN, rdm);
    emu.PushMessage(0xC8, other);
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mu);
            return messages.size() >= 3;
        },
        3000));
    stream.Stop();
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].payload, dmx);
    EXPECT_EQ(messages[1].label, PKT_DMXIN);
    EXPECT_EQ(messages[1].payload, rdm);
    EXPECT_EQ(messages[2].label, 0xC8);
    EXPECT_EQ(messages[2].payload, other);
    // The RDM response left the input universe and the sequence alone.
    EXPECT_EQ(inputs.load(), 1);
    EXPECT_EQ(stream.Stats().inputFrames, 1u);
    DmxInputFrame f;
    ASSERT_TRUE(stream.WaitInput(0, 0, &f));
    EXPECT_EQ(f.sequence, 1u);
    EXPECT_EQ(f.startCode, 0);
    EXPECT_EQ(Bytes(f.slots, f.slots + 512), Pattern(512, 4));
}

TEST_F(HooksTest, QueuedMessagesGoOutWholeAndInOrderBetweenLabel6Messages)
{
    DmxStreamOptions opt;
    opt.input = InputMode::Off;
    ASSERT_EQ(OpenPro(opt), StreamResult::Ok);
    std::atomic<bool> stop{false};
    StopOnExit stopFirst{stream};
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i) {
            stream.SetSlots(1, Pattern(512, i).data(), 512);
            SleepMs(1);
        }
    });
    const int count = 60;
    for (int i = 0; i < count; ++i) {
        Bytes payload(size_t(1 + i * 9), uint8_t(i));
        payload[0] = 0xCC;
        ASSERT_TRUE(WaitFor(
            [&] { return stream.SendMessage(PKT_DMX_RDM, payload.data(), int(payload.size())); }, 2000))
            << "message " << i;
        SleepMs(4);  // spread over several label 6 periods
    }
    ASSERT_TRUE(emu.WaitForRequests(PKT_DMX_RDM, count, 3000));
    stop = true;
    changer.join();
    stream.Stop();
    int rdm = 0, dmx = 0;
    for (const testbench::Message& m : emu.Messages()) {
        ASSERT_TRUE(m.endOk) << "label " << m.label;
        if (m.label == PKT_DMXOUT) {
            ASSERT_EQ(m.payload.size(), 513u);
            ++dmx;
        } else if (m.label == PKT_DMX_RDM) {
            ASSERT_EQ(m.payload.size(), size_t(1 + rdm * 9)) << "message " << rdm;
            EXPECT_EQ(m.payload.back(), rdm == 0 ? 0xCC : uint8_t(rdm)) << "message " << rdm;
            ++rdm;
        }
    }
    EXPECT_EQ(rdm, count);
    EXPECT_GE(dmx, 3);
}

TEST_F(HooksTest, OutboxRefusesWhatItCannotCarry)
{
    const uint8_t byte = 0xCC;
    // One byte over the limit. The same buffer, passed with one byte less, is accepted further
    // down.
    const Bytes big(size_t(DmxStream::kMaxMessagePayload + 1), 1);
    EXPECT_FALSE(stream.SendMessage(PKT_DMX_RDM, &byte, 1)) << "stopped";
    ASSERT_EQ(OpenOpen(), StreamResult::Ok);
    // Refused although the stream is running: this kind sends bare DMX frames and has no labelled
    // messages.
    EXPECT_FALSE(stream.SendMessage(PKT_DMX_RDM, &byte, 1)) << "OPEN DMX USB";
    stream.Stop();

    // Started Lost on a node that never comes: nothing drains the outbox.
    DmxStreamOptions opt;
    opt.startLost = true;
    // Without startLost the same path gives NoSuchNode.
    ASSERT_EQ(stream.Open("/tmp/no-such-dmx-node", DMX_USB_PRO, opt), StreamResult::Ok);
    // These four refusals (too long, label above a byte, negative label, null with a length) must
    // take no place in the outbox, or the count below would come out short.
    EXPECT_FALSE(stream.SendMessage(PKT_DMX_RDM, big.data(), int(big.size())));
    EXPECT_FALSE(stream.SendMessage(256, &byte, 1));
    EXPECT_FALSE(stream.SendMessage(-1, &byte, 1));
    EXPECT_FALSE(stream.SendMessage(PKT_DMX_RDM, nullptr, 1));
    // The first entry; the loop starts at 1, so kOutboxMessages entries are queued in all. A null
    // payload is accepted when its length is 0.
    EXPECT_TRUE(stream.SendMessage(PKT_DMX_RDM, big.data(), DmxStream::kMaxMessagePayload));
    for (int i = 1; i < DmxStream::kOutboxMessages; ++i)
        EXPECT_TRUE(stream.SendMessage(PKT_DMX_RDM, nullptr, 0)) << i;
    EXPECT_FALSE(stream.SendMessage(PKT_DMX_RDM, nullptr, 0)) << "full";
    stream.Stop();
    EXPECT_FALSE(stream.SendMessage(PKT_DMX_RDM, nullptr, 0)) << "stopped again";
}

// WaitMessagesWritten is true only once the queued messages' writes have
// returned whole: never while a write is stalled, never for one that failed,
// and never on a stream that is not running.
TEST_F(HooksTest, WaitMessagesWrittenHoldsOnlyForWholeWrites)
{
    DmxStream never;
    EXPECT_FALSE(never.WaitMessagesWritten(0)) << "never opened";
    EXPECT_FALSE(never.WaitMessagesWritten(50)) << "never opened";
    DmxStreamOptions opt;
    opt.input = InputMode::Off;
    opt.output = false;  // the outbox's messages are the only writes
    ASSERT_EQ(OpenPro(opt), StreamResult::Ok);
    const uint8_t byte = 0xCC;
    ASSERT_TRUE(stream.SendMessage(PKT_DMX_RDM, &byte, 1));
    ASSERT_TRUE(stream.WaitMessagesWritten(2000));

    // A stalled write: not written until it returns.
    standin::HoldWrites(400 * 1000000LL);
    ASSERT_TRUE(stream.SendMessage(PKT_DMX_RDM, &byte, 1));
    ASSERT_TRUE(WaitFor([] { return standin::WritesInFlight() > 0; }, 2000));
    EXPECT_FALSE(stream.WaitMessagesWritten(100)) << "while its write is stalled";
    standin::HoldWrites(0);
    EXPECT_TRUE(stream.WaitMessagesWritten(3000));

    // A write that stalls, then fails: never written, and the node is lost.
    standin::HoldWrites(200 * 1000000LL);
    standin::Fail(standin::Req::Write, 0, 1);
    ASSERT_TRUE(stream.SendMessage(PKT_DMX_RDM, &byte, 1));
    EXPECT_FALSE(stream.WaitMessagesWritten(1000)) << "a failed write";
    standin::HoldWrites(0);
    // The loss first (a slow machine may not have seen it yet), then the return.
    ASSERT_TRUE(WaitFor([&] { return stream.Stats().lostCount >= 1u; }, 3000));
    ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Running; }, 3000));
    // Back: the dropped message answers for no later one.
    ASSERT_TRUE(stream.SendMessage(PKT_DMX_RDM, &byte, 1));
    EXPECT_TRUE(stream.WaitMessagesWritten(2000)) << "after a dropped message";

    stream.Stop();
    EXPECT_FALSE(stream.WaitMessagesWritten(0)) << "after Stop";
    EXPECT_FALSE(stream.WaitMessagesWritten(50)) << "after Stop";
    // Messages Stop dropped answer for nothing after the next Open.
    DmxStreamOptions lost = opt;
    lost.startLost = true;
    ASSERT_EQ(stream.Open("/tmp/no-such-dmx-node", DMX_USB_PRO, lost), StreamResult::Ok);
    ASSERT_TRUE(stream.SendMessage(PKT_DMX_RDM, &byte, 1));
    stream.Stop();
    ASSERT_EQ(OpenPro(opt), StreamResult::Ok);
    ASSERT_TRUE(stream.SendMessage(PKT_DMX_RDM, &byte, 1));
    EXPECT_TRUE(stream.WaitMessagesWritten(2000)) << "after an Open that dropped a message";
}

class KindTest : public StreamFixture, public ::testing::WithParamInterface<_EnttecInterfaces> {
protected:
    StreamResult OpenKind(DmxStreamOptions opt, const std::string& path)
    {
        // Overrides whatever input mode the caller chose, so both kinds run as output streams.
        opt.input = InputMode::Off;
        return GetParam() == OPEN_DMX_USB ? OpenOpen(opt, path) : OpenPro(opt, path);
    }
    // Whether the latest output carries `levels` in slots 1..n.
    bool OutputHas(const Bytes& levels)
    {
        // Looks at the newest output alone. One that is still incomplete counts as no match, so
        // callers poll this through WaitFor.
        const std::vector<Output> out = Outputs(GetParam(), emu);
        return !out.empty() && out.back().whole && out.back().slots == levels;
    }
};

long ThreadId() { return long(syscall(SYS_gettid)); }

TEST_P(KindTest, StateCallbackSeesEveryChangeOnTheStreamsThread)
{
    UseDevRoot();
    std::mutex mu;
    std::vector<StreamState> states;
    std::atomic<bool> onCaller{false};
    const long caller = ThreadId();
    StopOnExit stopFirst{stream};
    stream.SetStateCallback([&](StreamState s) {
        std::lock_guard<std::mutex> lock(mu);
        states.push_back(s);
        onCaller = onCaller || ThreadId() == caller;
    });
    ASSERT_EQ(OpenKind(DmxStreamOptions(), emu.KernelPath()), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([&] { return stream.Stats().framesSent >= 1; }, 2000));
    emu.Unplug();
    ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Lost; }, 1000));
    ASSERT_TRUE(emu.Replug());
    ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Running; }, 3000));
    stream.Stop();
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(states, (std::vector<StreamState>{StreamState::Running, StreamState::Lost,
                                                StreamState::Running, StreamState::Stopped}));
    EXPECT_FALSE(onCaller.load());
}

TEST_P(KindTest, StartLostOpensOnTheStreamsThreadOnceTheNodeComes)
{
    UseDevRoot();
    const std::string link = emu.LinkPath();
    emu.Unplug();
    const Bytes levels = Pattern(512, 8);
    // Levels set before Open are kept while the stream is Lost and go out once it runs.
    stream.SetSlots(1, levels.data(), 512);
    DmxStreamOptions opt;
    opt.startLost = true;
    ASSERT_EQ(OpenKind(opt, link), StreamResult::Ok);
    EXPECT_EQ(stream.State(), StreamState::Lost);
    // Time for attempts to open the absent node; none of them may report Running.
    SleepMs(300);
    EXPECT_EQ(stream.State(), StreamState::Lost);
    ASSERT_TRUE(emu.Replug());
    ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Running; }, 3000));
    ASSERT_TRUE(WaitFor([&] { return OutputHas(levels); }, 2000));
    if (GetParam() == DMX_USB_PRO) {
        EXPECT_EQ(stream.Info().serialNumber, "1234AB09");
    }
    // Beginning in Lost is not a loss, so the counter stays at zero.
    EXPECT_EQ(stream.Stats().lostCount, 0u);
}

TEST_P(KindTest, MovedStreamKeepsRunningAndTheMovedFromIsStopped)
{
    ASSERT_EQ(OpenKind(DmxStreamOptions(), emu.NodePath()), StreamResult::Ok);
    std::vector<DmxStream> owned;
    owned.push_back(std::move(stream));
    owned.reserve(8);  // moves it once more
    EXPECT_EQ(stream.State(), StreamState::Stopped);
    EXPECT_FALSE(stream.SetSlot(1, 1));
    EXPECT_EQ(owned[0].State(), StreamState::Running);
    const Bytes levels = Pattern(512, 9);
    owned[0].SetSlots(1, levels.data(), 512);
    EXPECT_TRUE(WaitFor([&] { return OutputHas(levels); }, 2000));
    // Assigned over: the running stream is stopped first.
    owned[0] = DmxStream();
    EXPECT_EQ(owned[0].State(), StreamState::Stopped);
    const uint64_t sent = standin::WrittenBytes().size();
    SleepMs(100);
    EXPECT_EQ(standin::WrittenBytes().size(), sent);
    // The moved-from stream opens again.
    EXPECT_EQ(stream.Open("/tmp/no-such-dmx-node", GetParam()), StreamResult::NoSuchNode);
}

// Descriptors of this process that name `path`.
std::set<int> DescriptorsOf(const std::string& path)
{
    std::set<int> out;
    char target[256];
    // Only numbers below 1024 are looked at. A number that is not open makes readlink fail and is
    // skipped.
    for (int fd = 0; fd < 1024; ++fd) {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // readlink does not terminate the string, so its length comes from the return value.
        if (n > 0 && std::string(target, size_t(n)) == path)
            out.insert(fd);
    }
    return out;
}

// The node's descriptor does not leak into a program the caller starts.
TEST_P(KindTest, NodeIsClosedOnExec)
{
    // Descriptors already open on the node are set aside, so that what remains is what Open added.
    const std::set<int> before = DescriptorsOf(emu.NodePath());
    ASSERT_EQ(OpenKind(DmxStreamOptions(), emu.NodePath()), StreamResult::Ok);
    int found = 0;
    for (int fd : DescriptorsOf(emu.NodePath())) {
        if (before.count(fd))
            continue;
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        std::string key;
        // Stays 0 if no flags line is found, which fails the check instead of passing it.
        unsigned long flags = 0;
        while (info >> key)
            if (key == "flags:")
                info >> std::oct >> flags;
        // fdinfo prints the flags in octal; this bit is close-on-exec.
        EXPECT_NE(flags & 02000000, 0u) << "fd " << fd;
        ++found;
    }
    // Guards against a loop that found nothing to check, and against a second descriptor on the
    // node.
    EXPECT_EQ(found, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindTest, ::testing::Values(OPEN_DMX_USB, DMX_USB_PRO),
                         [](const ::testing::TestParamInfo<_EnttecInterfaces>& i) {
                             return std::string(i.param == OPEN_DMX_USB ? "Open" : "Pro");
                         });

}  // namespace
}  // namespace streamtest
