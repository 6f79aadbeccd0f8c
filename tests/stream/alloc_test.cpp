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
    static thread_local const long self = syscall(SYS_gettid);
    if (self == gWatched.load(std::memory_order_relaxed))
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
void* operator new[](size_t n)
{
    return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    Note();
    return malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept
{
    return operator new(n, t);
}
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

class AllocTest : public StreamFixture, public ::testing::WithParamInterface<_EnttecInterfaces> {
protected:
    void TearDown() override
    {
        gWatched = 0;
        StreamFixture::TearDown();
    }
};

TEST_P(AllocTest, StreamThreadAllocatesNothingOnceRunning)
{
    standin::Detach();
    const std::set<long> before = Tasks();
    ASSERT_EQ(GetParam() == OPEN_DMX_USB ? OpenOpen() : OpenPro(), StreamResult::Ok);
    const long tid = NewTask(before);
    ASSERT_NE(tid, 0);
    std::atomic<bool> stop{false};
    // Changes and, for a PRO, input: every path of the frame loop runs.
    std::thread feeder([&] {
        for (int i = 0; !stop.load(); ++i) {
            stream.SetSlot(1 + i % 512, uint8_t(i));
            if (GetParam() == DMX_USB_PRO && i % 4 == 0)
                emu.PushMessage(PKT_DMXIN, bench::DmxInPayload(0, DmxFrame(Pattern(512, i))));
            SleepMs(5);
        }
    });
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
    if (GetParam() == DMX_USB_PRO) {
        EXPECT_GE(to.inputFrames - from.inputFrames, 20u);
    }
    EXPECT_EQ(gCount.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AllocTest, ::testing::Values(OPEN_DMX_USB, DMX_USB_PRO),
                         [](const ::testing::TestParamInfo<_EnttecInterfaces>& i) {
                             return std::string(i.param == OPEN_DMX_USB ? "Open" : "Pro");
                         });

}  // namespace
}  // namespace streamtest
