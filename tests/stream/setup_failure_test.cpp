// A stream whose wake-up descriptor or thread cannot be made: Open says so
// as a result with its errno (never an exception, never a stream that
// cannot be stopped), leaves nothing open, and the next Open works.
#include <cerrno>

#include "fail_inject.h"
#include "stream_fixture.h"

using namespace enttec;

namespace streamtest {
namespace {

using failinject::Call;

class SetupFailureTest : public StreamFixture, public ::testing::WithParamInterface<_EnttecInterfaces> {
protected:
    void TearDown() override
    {
        failinject::Clear();
        StreamFixture::TearDown();
    }
    StreamResult OpenKind(DmxStream& s)
    {
        DmxStreamOptions opt;
        opt.input = InputMode::Off;
        if (GetParam() == OPEN_DMX_USB)
            emu.SetSilent(true);
        return s.Open(emu.NodePath(), GetParam(), opt);
    }
    // The stream runs: a level set now reaches the line, and Stop ends it
    // within its bound.
    void ExpectRunsAndStops(DmxStream& s)
    {
        ASSERT_EQ(s.State(), StreamState::Running);
        ASSERT_TRUE(s.SetSlot(1, 77));
        EXPECT_TRUE(WaitFor(
            [&] {
                for (const Output& o : Outputs(GetParam(), emu))
                    if (o.whole && !o.slots.empty() && o.slots[0] == 77)
                        return true;
                return false;
            },
            3000));
        const int64_t t0 = NowNs();
        s.Stop();
        EXPECT_LT(NowNs() - t0, 100 * 1000000LL);
        EXPECT_EQ(s.State(), StreamState::Stopped);
    }
};

TEST_P(SetupFailureTest, NoWakeUpDescriptorIsNoResourcesAndNothingStarts)
{
    // The stream's own eventfd at construction, and again at Open.
    failinject::Fail(Call::Eventfd, 0, 2);
    DmxStream s;
    const int descriptors = OpenDescriptors();
    standin::ClearTrace();
    EXPECT_EQ(OpenKind(s), StreamResult::NoResources);
    EXPECT_EQ(s.OpenErrno(), EMFILE);
    EXPECT_EQ(failinject::Failures(Call::Eventfd), 2);
    EXPECT_EQ(s.State(), StreamState::Stopped);
    EXPECT_EQ(standin::WriteCount(), 0u);  // the node was never opened
    EXPECT_EQ(OpenDescriptors(), descriptors);
    const int64_t t0 = NowNs();
    s.Stop();
    EXPECT_LT(NowNs() - t0, 100 * 1000000LL);
    // The descriptor comes at the next Open.
    ASSERT_EQ(OpenKind(s), StreamResult::Ok);
    EXPECT_EQ(s.OpenErrno(), 0);
    ExpectRunsAndStops(s);
}

TEST_P(SetupFailureTest, ConstructionWithoutDescriptorIsMendedByOpen)
{
    failinject::Fail(Call::Eventfd, 0, 1);
    DmxStream s;
    EXPECT_EQ(failinject::Failures(Call::Eventfd), 1);
    ASSERT_EQ(OpenKind(s), StreamResult::Ok);
    ExpectRunsAndStops(s);
}

TEST_P(SetupFailureTest, ThreadThatCannotStartIsNoResourcesAndFreesTheNode)
{
    const int descriptors = OpenDescriptors();
    failinject::Fail(Call::PthreadCreate, 0, 1);
    EXPECT_EQ(OpenKind(stream), StreamResult::NoResources);
    EXPECT_EQ(stream.OpenErrno(), EAGAIN);
    EXPECT_EQ(failinject::Failures(Call::PthreadCreate), 1);
    EXPECT_EQ(stream.State(), StreamState::Stopped);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    // The node's lock went with it: the same stream, and another, open it.
    DmxStream other;
    ASSERT_EQ(OpenKind(other), StreamResult::Ok);
    other.Stop();
    ASSERT_EQ(OpenKind(stream), StreamResult::Ok);
    ExpectRunsAndStops(stream);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SetupFailureTest, ::testing::Values(OPEN_DMX_USB, DMX_USB_PRO),
                         [](const ::testing::TestParamInfo<_EnttecInterfaces>& i) {
                             return std::string(i.param == OPEN_DMX_USB ? "Open" : "Pro");
                         });

}  // namespace
}  // namespace streamtest
