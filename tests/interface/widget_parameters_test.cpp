// SetWidgetParameters: the label 4 message it writes for values in range, and
// every refusal (value out of range, OPEN DMX USB, interface not available),
// which writes nothing.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

#include "interface_fixture.h"
#include <enttec/widget_rules.h>

namespace ifacetest {
namespace {

struct ParamCase {
    const char* name;
    int breakCount;
    int mabCount;
    int rate;
};

void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

std::string CaseName(const ::testing::TestParamInfo<ParamCase>& info) { return info.param.name; }

// The first two rows sit on the limits: breakCount 9 to 127, mabCount 1 to 127, rate 0 to 40. No
// value equals the one kConfig holds for its field (23, 5 and 38), so an object that stored what
// it sent would fail the getter checks.
const ParamCase kAccepted[] = {
    {"Lowest", 9, 1, 0},
    {"Highest", 127, 127, 40},
    {"Typical", 10, 2, 30},
};

class AcceptedParameters : public InterfaceTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(AcceptedParameters, SendOneLabel4MessageByteByByte)
{
    const ParamCase& c = GetParam();
    OpenDetected();
    EXPECT_EQ(dev->SetWidgetParameters(c.breakCount, c.mabCount, c.rate), 1);
    const Bytes payload = {0x00, 0x00, uint8_t(c.breakCount), uint8_t(c.mabCount), uint8_t(c.rate)};
    EXPECT_EQ(standin::WrittenBytes(), Cat({{0x7E, 0x04, 0x05, 0x00}, payload, {0xE7}}));
    EXPECT_EQ(MultiByteWrites(), 0u);
    ASSERT_TRUE(emu.WaitForMessages(1, 1000));
    const testbench::Message m = emu.Messages().at(0);
    EXPECT_EQ(m.label, PKT_SETCFG);
    EXPECT_EQ(m.payload, payload);
    EXPECT_TRUE(m.endOk);
    // What the object holds comes from configuration replies only.
    EXPECT_EQ(dev->GetBreakTime(), kConfig[2]);
    EXPECT_EQ(dev->GetMabTime(), kConfig[3]);
    EXPECT_EQ(dev->GetFrameRate(), kConfig[4]);
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptedParameters, ::testing::ValuesIn(kAccepted), CaseName);

// Each row puts one field out of range and keeps the others at their lowest accepted value, so the
// refusal can come only from that field.
const ParamCase kOutOfRange[] = {
    {"Break8", 8, 1, 0},
    {"Break128", 128, 1, 0},
    {"BreakIntMin", INT_MIN, 1, 0},
    {"Mab0", 9, 0, 0},
    {"Mab128", 9, 128, 0},
    {"MabNegative", 9, -1, 0},
    {"RateMinus1", 9, 1, -1},
    {"Rate41", 9, 1, 41},
    {"Rate296", 9, 1, 296},  // 0x128 would go out as 0x28 = 40
};

class OutOfRangeParameters : public InterfaceTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(OutOfRangeParameters, AreRefusedAndNothingIsSent)
{
    const ParamCase& c = GetParam();
    OpenDetected();
    EXPECT_EQ(dev->SetWidgetParameters(c.breakCount, c.mabCount, c.rate), 0);
    ExpectNothingSent();
}

INSTANTIATE_TEST_SUITE_P(Cases, OutOfRangeParameters, ::testing::ValuesIn(kOutOfRange), CaseName);

// The same message on a port of the caller's own (a line set up for a PRO).
class PortTest : public InterfaceTest {
protected:
    void SetUp() override
    {
        InterfaceTest::SetUp();
        emu.SetSilent(true);
        ASSERT_EQ(port.OpenSerial(emu.NodePath()), 0);
        ASSERT_EQ(enttec::SetUpProLine(port), 0);
        Forget();
    }
    void TearDown() override
    {
        port.CloseSerial();
        InterfaceTest::TearDown();
    }
    CRS232 port;
};

class PortParameters : public PortTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(PortParameters, OutOfRangeIsRefusedAndNothingIsSent)
{
    const ParamCase& c = GetParam();
    // Called without an interface object, so the range check cannot be left to EnttecDMXUSB.
    EXPECT_EQ(enttec::SendWidgetParameters(port, c.breakCount, c.mabCount, c.rate), 0);
    ExpectNothingSent();
}

INSTANTIATE_TEST_SUITE_P(Cases, PortParameters, ::testing::ValuesIn(kOutOfRange), CaseName);

TEST_F(PortTest, WidgetParametersGoOutOnAnOpenPortAndAClosedOneIsRefused)
{
    EXPECT_EQ(enttec::SendWidgetParameters(port, 10, 2, 30), 1);
    EXPECT_EQ(standin::WrittenBytes(),
              (Bytes{0x7E, 0x04, 0x05, 0x00, 0x00, 0x00, 0x0A, 0x02, 0x1E, 0xE7}));
    EXPECT_EQ(MultiByteWrites(), 0u);
    ASSERT_TRUE(emu.WaitForMessages(1, 1000));
    EXPECT_EQ(emu.Messages().at(0).payload, (Bytes{0x00, 0x00, 0x0A, 0x02, 0x1E}));

    Forget();
    standin::Fail(standin::Req::Write, 4);
    EXPECT_EQ(enttec::SendWidgetParameters(port, 10, 2, 30), 0) << "a failed write is not \"sent\"";
    EXPECT_EQ(standin::WrittenBytes().size(), 4u) << "nothing is tried after the failing byte";
    ASSERT_TRUE(emu.WaitForBytes(4, 1000));
    standin::Fail(standin::Req::Write, 0, 0);

    port.CloseSerial();
    Forget();
    EXPECT_EQ(enttec::SendWidgetParameters(port, 10, 2, 30), 0);
    ExpectNothingSent();
}

TEST_F(InterfaceTest, WidgetAnswersLaterConfigurationRequestsWithTheNewParameters)
{
    OpenDetected();
    emu.SetSilent(false);
    ASSERT_EQ(dev->SetWidgetParameters(10, 2, 30), 1);
    const std::string report = dev->GetConfiguration();
    EXPECT_EQ(report, "Firmware: 4.33\nBreakTime: 106.70 ms\nMABTime: 21.34 ms\nFrames Per Second: 30\n"
                      "Serial Number: 1234AB09\n");
    EXPECT_EQ(dev->GetFirmwareLSB(), kConfig[0]);
    EXPECT_EQ(dev->GetFirmwareMSB(), kConfig[1]);
    EXPECT_EQ(dev->GetBreakTime(), 10);
    EXPECT_EQ(dev->GetMabTime(), 2);
    EXPECT_EQ(dev->GetFrameRate(), 30);
}

TEST_F(InterfaceTest, WidgetParametersRefusedOnAnOpenDmxUsb)
{
    // The port is open and the interface available in this case, so the refusal rests on the
    // interface kind.
    OpenLine();
    EXPECT_EQ(dev->SetWidgetParameters(10, 2, 30), 0);
    ExpectNothingSent();
}

TEST_F(InterfaceTest, WidgetParametersRefusedWhenNotAvailable)
{
    OpenRejected();
    EXPECT_EQ(dev->SetWidgetParameters(10, 2, 30), 0);
    ExpectNothingSent();
}

}  // namespace
}  // namespace ifacetest
