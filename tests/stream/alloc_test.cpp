// No allocation per frame on the stream's thread: operator new is counted
// for one chosen thread (found as the task that Open added), with the
// stand-in detached (its trace allocates inside the calls it records).
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <thread>

#include "stream_fixture.h"

using namespace enttec;

namespace {

std::atomic<long> gWatched{0};
std::atomic<uint64_t> gCount{0};

void Note()
{
    static thread_local const long kSelf = syscall(SYS_gettid);
    if (kSelf == gWatched.load(std::memory_order_relaxed))
        gCount.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void* operator new(size_t n)
{
    Note();
    if (void* p = malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    Note();
    return malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// The replacements pair new with malloc and delete with free; GCC cannot see
// that and warns about a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace streamtest {
namespace {

// The frame loop's paths: changes from another thread (and for a PRO,
// input), or all 512 slots fading.
enum class Load { Changes, FadingAll };
struct AllocCase {
    _EnttecInterfaces kind;
    Load load;
};

class AllocTest : public StreamFixture, public ::testing::WithParamInterface<AllocCase> {
protected:
    void TearDown() override
    {
        gWatched = 0;
        StreamFixture::TearDown();
    }
};

TEST_P(AllocTest, StreamThreadAllocatesNothingOnceRunning)
{
    const _EnttecInterfaces kind = GetParam().kind;
    const bool fading = GetParam().load == Load::FadingAll;
    standin::Detach();
    const std::set<long> before = Tasks();
    ASSERT_EQ(kind == OPEN_DMX_USB ? OpenOpen() : OpenPro(), StreamResult::Ok);
    const long tid = NewTask(before);
    ASSERT_NE(tid, 0);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (int i = 0; !stop.load() && !fading; ++i) {
            stream.SetSlot(1 + i % 512, uint8_t(i));
            if (kind == DMX_USB_PRO && i % 4 == 0)
                emu.PushMessage(PKT_DMXIN, testbench::DmxInPayload(0, DmxFrame(Pattern(512, i))));
            SleepMs(5);
        }
    });
    if (fading) {
        // Long enough to run through the whole count, with a step each frame.
        const Bytes up(512, 255);
        ASSERT_TRUE(stream.Fade(1, up.data(), 512, 10000));
    }
    SleepMs(300);
    const DmxStreamStats from = stream.Stats();
    gCount = 0;
    gWatched = tid;
    SleepMs(1000);
    gWatched = 0;
    const DmxStreamStats to = stream.Stats();
    stop = true;
    feeder.join();
    EXPECT_GE(to.framesSent - from.framesSent, 20u);
    if (kind == DMX_USB_PRO && !fading) {
        EXPECT_GE(to.inputFrames - from.inputFrames, 20u);
    }
    if (fading) {
        EXPECT_TRUE(stream.FadesRunning());
    }
    EXPECT_EQ(gCount.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AllocTest,
                         ::testing::Values(AllocCase{OPEN_DMX_USB, Load::Changes},
                                           AllocCase{DMX_USB_PRO, Load::Changes},
                                           AllocCase{OPEN_DMX_USB, Load::FadingAll},
                                           AllocCase{DMX_USB_PRO, Load::FadingAll}),
                         [](const ::testing::TestParamInfo<AllocCase>& i) {
                             return std::string(i.param.kind == OPEN_DMX_USB ? "Open" : "Pro") +
                                    (i.param.load == Load::FadingAll ? "Fading512" : "");
                         });

}  // namespace
}  // namespace streamtest
