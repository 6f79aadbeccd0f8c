// OPEN DMX USB streams through the receiver model: rate over ten seconds,
// break and mark never under their settings, no frame ever cut, slots exact,
// options refused, batches whole under concurrent updaters.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "stream_fixture.h"

using namespace enttec;

namespace streamtest {
namespace {

// Every frame whole, with its break and mark at or above the settings and the
// given slot count.
void ExpectWholeFrames(const std::vector<testbench::ReceivedFrame>& frames, int breakUs, int mabUs,
                       size_t slots)
{
    for (size_t i = 0; i < frames.size(); ++i) {
        const testbench::ReceivedFrame& f = frames[i];
        ASSERT_FALSE(f.cut) << "frame " << i << " faults " << f.faults;
        ASSERT_GE(f.breakNs, int64_t(breakUs) * 1000) << "frame " << i;
        ASSERT_GE(f.mabNs, int64_t(mabUs) * 1000) << "frame " << i;
        ASSERT_EQ(f.startCode, 0) << "frame " << i;
        ASSERT_EQ(f.slots.size(), slots) << "frame " << i;
    }
}

using OpenStreamTest = StreamFixture;

TEST_F(OpenStreamTest, TenSecondsAtFortyFramesGiveAtMostAFrameAPeriodAllWhole)
{
    const Bytes levels = Pattern(512, 3);
    ASSERT_TRUE(stream.SetSlots(1, levels.data(), 512));  // before Open: the first frame has it
    ASSERT_EQ(OpenOpen(), StreamResult::Ok);
    EXPECT_EQ(standin::LineBaud(), 250000);
    SleepMs(10300);
    stream.Stop();

    const auto frames = Received();
    ASSERT_GE(frames.size(), 2u);
    ExpectWholeFrames(frames, 176, 16, 512);
    const int64_t first = frames.front().startNs;
    size_t inTenSeconds = 0;
    for (const auto& f : frames) {
        inTenSeconds += f.startNs - first < 10000000000LL;
        EXPECT_EQ(f.slots, levels);
    }
    // Never faster than the rate, whatever the load (401: the 400th frame
    // after the first is on its deadline, the first may have been late); a
    // loaded machine may make late frames, which start the grid again (the
    // rate held is the benchmarks' figure), but a stream that stalls shows.
    EXPECT_LE(inTenSeconds, 401u);
    EXPECT_GE(inTenSeconds, 100u);
    EXPECT_EQ(stream.Stats().framesSent, frames.size());
}

// A receiver holds the last frame it got: a batch set just before Stop goes
// out in one last frame, whole, instead of waiting for a deadline that never
// comes.
TEST_F(OpenStreamTest, BatchSetJustBeforeStopGoesOutInALastFrame)
{
    DmxStreamOptions opt;
    opt.rate = 1;
    ASSERT_EQ(OpenOpen(opt), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([] { return !Received().empty(); }, 2000));
    SleepMs(100);  // between frames: the next one is due in 0.9 s
    const Bytes levels = Pattern(512, 11);
    ASSERT_TRUE(stream.SetSlots(1, levels.data(), 512));
    const int64_t t0 = NowNs();
    stream.Stop();
    EXPECT_LT(NowNs() - t0, 100000000LL) << "Stop's bound";
    const auto frames = Received();
    ASSERT_GE(frames.size(), 2u);
    ExpectWholeFrames(frames, 176, 16, 512);
    EXPECT_EQ(frames.back().slots, levels);
    EXPECT_EQ(stream.Stats().framesSent, frames.size());
}

struct Timing {
    const char* name;
    int rate, breakUs, mabUs, slots;
};
void PrintTo(const Timing& t, std::ostream* os) { *os << t.name; }

// The most slots that 44 frames a second with the shortest break and mark hold.
int TightestSlots()
{
    int slots = kSlotsMax;
    while (OpenMaxRate(kBreakUsMin, kMabUsMin, slots) < kOpenRateMax)
        --slots;
    return slots;
}

class OpenTimingTest : public StreamFixture, public ::testing::WithParamInterface<Timing> {};

// The tightest fit (44/s, shortest break and mark, as many slots as fit) and
// the longest break and mark.
TEST_P(OpenTimingTest, FramesAreWholeAndNeverShort)
{
    const Timing t = GetParam();
    DmxStreamOptions opt;
    opt.rate = t.rate;
    opt.breakUs = t.breakUs;
    opt.mabUs = t.mabUs;
    opt.slots = t.slots;
    const Bytes levels = Pattern(t.slots, 11);
    stream.SetSlots(1, levels.data(), t.slots);
    ASSERT_EQ(OpenOpen(opt), StreamResult::Ok);
    SleepMs(1200);
    stream.Stop();
    const auto frames = Received();
    ASSERT_GE(frames.size(), 20u);
    ExpectWholeFrames(frames, t.breakUs, t.mabUs, size_t(t.slots));
    EXPECT_EQ(frames.back().slots, levels);
    // Before each break after the first: tcdrain, called once the modelled
    // wire is idle (it never has to wait for slots).
    int breaks = 0;
    const standin::Event* drain = nullptr;
    for (const standin::Event& e : standin::Trace()) {
        if (e.req == standin::Req::Drain)
            drain = &e;
        if (e.req != standin::Req::BreakOn)
            continue;
        if (breaks++ > 0) {
            ASSERT_NE(drain, nullptr) << "break " << breaks;
            EXPECT_EQ(drain->outq, 0) << "break " << breaks;
        }
        drain = nullptr;
    }
    const DmxStreamStats st = stream.Stats();
    EXPECT_GE(st.lastBreakNs, int64_t(t.breakUs) * 1000);
    EXPECT_GE(st.lastMabNs, int64_t(t.mabUs) * 1000);
}

INSTANTIATE_TEST_SUITE_P(Settings, OpenTimingTest,
                         ::testing::Values(Timing{"Tightest44PerSecond", 44, 92, 12, TightestSlots()},
                                           Timing{"LongBreakAndMark", 44, 1000, 1000, 24},
                                           Timing{"FewSlotsAt30", 30, 176, 16, 1}),
                         [](const ::testing::TestParamInfo<Timing>& i) {
                             return std::string(i.param.name);
                         });

struct Refusal {
    const char* name;
    _EnttecInterfaces kind;
    std::function<void(DmxStreamOptions&)> change;
    StreamResult result;
    const char* field;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RefusedOptionsTest : public StreamFixture, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedOptionsTest, NothingIsOpenedOrWritten)
{
    DmxStreamOptions opt;
    GetParam().change(opt);
    EXPECT_EQ(CheckStreamOptions(GetParam().kind, opt), GetParam().result);
    const StreamOptionsCheck check = CheckStreamOptionFields(GetParam().kind, opt);
    EXPECT_EQ(check.result, GetParam().result);
    ASSERT_NE(check.field, nullptr);
    EXPECT_STREQ(check.field, GetParam().field);
    // Open's result carries the same field and range.
    const StreamOpenResult opened = stream.Open(emu.NodePath(), GetParam().kind, opt);
    EXPECT_EQ(opened.result, GetParam().result);
    ASSERT_NE(opened.field, nullptr);
    EXPECT_STREQ(opened.field, check.field);
    EXPECT_EQ(opened.min, check.min);
    EXPECT_EQ(opened.max, check.max);
    EXPECT_EQ(opened.err, 0);
    EXPECT_EQ(stream.OpenErrno(), 0);
    EXPECT_EQ(stream.State(), StreamState::Stopped);
    EXPECT_EQ(standin::WriteCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Options, RefusedOptionsTest,
    ::testing::Values(
        // 1000 + 16 + 513 x 44 us = 23588 us > 22727 us.
        Refusal{"Rate44WithLongBreak", OPEN_DMX_USB,
                [](DmxStreamOptions& o) {
                    o.rate = 44;
                    o.breakUs = 1000;
                },
                StreamResult::RateTooHigh, "rate"},
        Refusal{"Rate44WithDefaults", OPEN_DMX_USB, [](DmxStreamOptions& o) { o.rate = 44; },
                StreamResult::RateTooHigh, "rate"},
        // 100 + 12 + 513 x 44 us = 22684 us < 22727 us, but not with the frame's own overhead.
        Refusal{"Rate44WithoutRoomForTheOverhead", OPEN_DMX_USB,
                [](DmxStreamOptions& o) {
                    o.rate = 44;
                    o.breakUs = 100;
                    o.mabUs = 12;
                },
                StreamResult::RateTooHigh, "rate"},
        Refusal{"OneAboveTheHighestRate", OPEN_DMX_USB,
                [](DmxStreamOptions& o) { o.rate = OpenMaxRate(o.breakUs, o.mabUs, o.slots) + 1; },
                StreamResult::RateTooHigh, "rate"},
        Refusal{"RateZero", OPEN_DMX_USB, [](DmxStreamOptions& o) { o.rate = 0; },
                StreamResult::BadOptions, "rate"},
        Refusal{"Rate45", OPEN_DMX_USB, [](DmxStreamOptions& o) { o.rate = 45; },
                StreamResult::BadOptions, "rate"},
        Refusal{"ProRate41", DMX_USB_PRO, [](DmxStreamOptions& o) { o.rate = 41; },
                StreamResult::BadOptions, "rate"},
        Refusal{"Break91", OPEN_DMX_USB, [](DmxStreamOptions& o) { o.breakUs = 91; },
                StreamResult::BadOptions, "breakUs"},
        Refusal{"Break1001", OPEN_DMX_USB, [](DmxStreamOptions& o) { o.breakUs = 1001; },
                StreamResult::BadOptions, "breakUs"},
        Refusal{"Mark11", OPEN_DMX_USB, [](DmxStreamOptions& o) { o.mabUs = 11; },
                StreamResult::BadOptions, "mabUs"},
        Refusal{"ProGivenABreak", DMX_USB_PRO, [](DmxStreamOptions& o) { o.breakUs = 999; },
                StreamResult::BadOptions, "breakUs"},
        Refusal{"ProGivenAMark", DMX_USB_PRO, [](DmxStreamOptions& o) { o.mabUs = 20; },
                StreamResult::BadOptions, "mabUs"},
        Refusal{"NoSlots", OPEN_DMX_USB, [](DmxStreamOptions& o) { o.slots = 0; },
                StreamResult::BadOptions, "slots"},
        Refusal{"Slots513", DMX_USB_PRO, [](DmxStreamOptions& o) { o.slots = 513; },
                StreamResult::BadOptions, "slots"},
        Refusal{"DetectTooShort", DMX_USB_PRO, [](DmxStreamOptions& o) { o.detectMs = 49; },
                StreamResult::BadOptions, "detectMs"},
        Refusal{"OpenWithoutOutput", OPEN_DMX_USB, [](DmxStreamOptions& o) { o.output = false; },
                StreamResult::BadOptions, "output"},
        Refusal{"StartLostWithoutReconnect", DMX_USB_PRO,
                [](DmxStreamOptions& o) {
                    o.startLost = true;
                    o.reconnect = false;
                },
                StreamResult::BadOptions, "startLost"},
        Refusal{"OtherKind", _EnttecInterfaces(2), [](DmxStreamOptions&) {}, StreamResult::BadOptions,
                "kind"}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

struct BadNode {
    const char* name;
    _EnttecInterfaces kind;
    std::string (*path)();  // made for the case, "" for none
    StreamResult result;
    int err;  // OpenErrno
};
void PrintTo(const BadNode& c, std::ostream* os) { *os << c.name; }

// A regular file of its own; removed by the test.
std::string RegularFile()
{
    char file[] = "/tmp/dmxstream-file-XXXXXX";
    const int fd = mkstemp(file);
    if (fd < 0)
        return "";
    close(fd);
    return file;
}

class BadNodeTest : public StreamFixture, public ::testing::WithParamInterface<BadNode> {};

TEST_P(BadNodeTest, IsNamedAndLeavesNoDescriptorOpen)
{
    const std::string path = GetParam().path();
    ASSERT_FALSE(path.empty());
    const int descriptors = OpenDescriptors();
    const StreamOpenResult opened = stream.Open(path, GetParam().kind);
    EXPECT_EQ(opened.result, GetParam().result);
    EXPECT_EQ(opened.err, GetParam().err);
    EXPECT_EQ(opened.field, nullptr);
    EXPECT_EQ(stream.OpenErrno(), GetParam().err);
    EXPECT_EQ(stream.State(), StreamState::Stopped);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    if (path.rfind("/tmp/dmxstream-file-", 0) == 0)
        unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, BadNodeTest,
    ::testing::Values(BadNode{"Missing", OPEN_DMX_USB,
                              [] { return std::string("/tmp/no-such-dmx-node"); },
                              StreamResult::NoSuchNode, ENOENT},
                      BadNode{"UnderAFile", DMX_USB_PRO, [] { return std::string("/dev/null/ttyUSB0"); },
                              StreamResult::NoSuchNode, ENOTDIR},
                      BadNode{"RegularFile", OPEN_DMX_USB, RegularFile, StreamResult::NotATerminal, 0},
                      BadNode{"Folder", OPEN_DMX_USB, [] { return std::string("/tmp"); },
                              StreamResult::OpenFailed, EISDIR},
                      BadNode{"DevNullOpen", OPEN_DMX_USB, [] { return std::string("/dev/null"); },
                              StreamResult::NotATerminal, ENOTTY},
                      BadNode{"DevNullPro", DMX_USB_PRO, [] { return std::string("/dev/null"); },
                              StreamResult::NotATerminal, ENOTTY}),
    [](const ::testing::TestParamInfo<BadNode>& i) { return std::string(i.param.name); });

// The one map from a failed open's errno to a result (the tool's too).
TEST(StreamResultOfErrno, NamesEachErrnoOfAFailedOpen)
{
    const struct {
        int err;
        StreamResult result;
    } cases[] = {{0, StreamResult::Ok},
                 {ENOENT, StreamResult::NoSuchNode},
                 {ENOTDIR, StreamResult::NoSuchNode},
                 {EACCES, StreamResult::PermissionDenied},
                 {EPERM, StreamResult::PermissionDenied},
                 {EROFS, StreamResult::PermissionDenied},
                 {EBUSY, StreamResult::Busy},
                 {EMFILE, StreamResult::NoResources},
                 {ENFILE, StreamResult::NoResources},
                 {ENOMEM, StreamResult::NoResources},
                 {EAGAIN, StreamResult::NoResources},
                 {EISDIR, StreamResult::OpenFailed},
                 {EIO, StreamResult::OpenFailed},
                 {ENXIO, StreamResult::OpenFailed}};
    for (const auto& c : cases)
        EXPECT_EQ(StreamResultOfErrno(c.err), c.result) << c.err;
}

// Each Open's result stands alone: no errno left over from an earlier one.
TEST_F(OpenStreamTest, OpenWhileRunningIsAlreadyOpen)
{
    EXPECT_EQ(stream.Open("/tmp/no-such-dmx-node", OPEN_DMX_USB).err, ENOENT);
    ASSERT_EQ(OpenOpen(), StreamResult::Ok);
    EXPECT_EQ(stream.OpenErrno(), 0);
    EXPECT_EQ(stream.State(), StreamState::Running);
    const StreamOpenResult again = OpenOpen();
    EXPECT_EQ(again, StreamResult::AlreadyOpen);
    EXPECT_EQ(again.err, 0);
    EXPECT_EQ(stream.State(), StreamState::Running);
    EXPECT_EQ(stream.OpenErrno(), 0);
}

TEST(StreamLimits, HighestRateIsTheFrameTimeFormulas)
{
    // 176 + 16 + 513 x 44 us and the overhead: 43 frames fit in a second, not 44.
    EXPECT_EQ(OpenFrameNs(176, 16, 512), 192000 + 513 * 44000 + kOpenFrameOverheadNs);
    EXPECT_EQ(OpenMaxRate(176, 16, 512), int(1000000000LL / OpenFrameNs(176, 16, 512)));
    EXPECT_EQ(OpenMaxRate(92, 12, 24), kOpenRateMax);
    EXPECT_EQ(OpenMaxRate(91, 12, 24), 0);
    EXPECT_EQ(OpenMaxRate(92, 12, 513), 0);
    for (int slots : {1, 100, 510, 512}) {
        DmxStreamOptions o;
        o.slots = slots;
        o.rate = OpenMaxRate(o.breakUs, o.mabUs, slots);
        EXPECT_EQ(CheckStreamOptions(OPEN_DMX_USB, o), StreamResult::Ok) << slots << " slots";
    }
}

// Each updater owns a span and sets all of it to one counter value per call;
// the whole-universe updater does the same across every slot between them.
// A frame that carried half a batch has a span with two values in it.
void RunUpdaters(DmxStream& stream, std::atomic<bool>& stop, std::vector<std::thread>& threads)
{
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&stream, &stop, k] {
            uint8_t v = 1;
            uint8_t span[128];
            while (!stop.load()) {
                memset(span, v, sizeof span);
                stream.SetSlots(1 + 128 * k, span, 128);
                v = uint8_t(v % 250 + 1);
                std::this_thread::yield();
            }
        });
    }
}

// Index of the first span (128 slots each) that is not uniform, -1 if none.
int TornSpan(const uint8_t* slots, size_t n)
{
    for (size_t k = 0; k * 128 < n; ++k)
        for (size_t i = k * 128 + 1; i < std::min(n, (k + 1) * 128); ++i)
            if (slots[i] != slots[k * 128])
                return int(k);
    return -1;
}

class BatchTest : public StreamFixture, public ::testing::WithParamInterface<_EnttecInterfaces> {};

TEST_P(BatchTest, EveryFrameCarriesWholeBatches)
{
    DmxStreamOptions opt;
    if (GetParam() == DMX_USB_PRO)
        opt.input = InputMode::Off;
    ASSERT_EQ(GetParam() == OPEN_DMX_USB ? OpenOpen(opt) : OpenPro(opt), StreamResult::Ok);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    RunUpdaters(stream, stop, threads);
    std::thread reader([&] {
        uint8_t out[512];
        while (!stop.load()) {
            stream.GetOutput(out);
            EXPECT_EQ(TornSpan(out, 512), -1) << "read-back";
        }
    });
    SleepMs(1500);
    stop = true;
    for (auto& t : threads)
        t.join();
    reader.join();
    stream.Stop();

    size_t frames = 0;
    std::set<uint8_t> seen;
    for (const Output& o : Outputs(GetParam(), emu)) {
        ASSERT_TRUE(o.whole) << "output " << frames;
        ASSERT_EQ(o.slots.size(), 512u);
        ASSERT_EQ(TornSpan(o.slots.data(), 512), -1) << "output " << frames;
        seen.insert(o.slots[0]);
        ++frames;
    }
    EXPECT_GE(frames, 20u);
    // The updaters did change the levels between frames.
    EXPECT_GE(seen.size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BatchTest, ::testing::Values(OPEN_DMX_USB, DMX_USB_PRO),
                         [](const ::testing::TestParamInfo<_EnttecInterfaces>& i) {
                             return std::string(i.param == OPEN_DMX_USB ? "Open" : "Pro");
                         });

TEST_F(OpenStreamTest, UpdatesAreValidatedAndReadBack)
{
    const uint8_t one = 9;
    EXPECT_FALSE(stream.SetSlot(0, one));
    EXPECT_FALSE(stream.SetSlot(513, one));
    EXPECT_FALSE(stream.SetSlots(512, Pattern(2, 0).data(), 2));
    EXPECT_FALSE(stream.SetSlots(1, nullptr, 1));
    EXPECT_TRUE(stream.SetSlot(512, one));
    EXPECT_TRUE(stream.SetSlots(1, Pattern(512, 5).data(), 511));
    uint8_t out[512];
    stream.GetOutput(out);
    Bytes want = Pattern(512, 5);
    want[511] = one;
    EXPECT_EQ(Bytes(out, out + 512), want);
    stream.Blackout();
    stream.GetOutput(out);
    EXPECT_EQ(Bytes(out, out + 512), Bytes(512, 0));
}

}  // namespace
}  // namespace streamtest
