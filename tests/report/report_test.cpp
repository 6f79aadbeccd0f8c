// The configuration report of an interface object against the DMX USB PRO
// emulator: GetConfiguration's text and exchanges, DisplayConfig's lines, and
// intToStr.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "../interface/interface_fixture.h"
#include "enttecdmxusb.h"
#include "test_support.h"
#include "usbserial_standin.h"
#include "widget_emulator.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const Bytes kDetectConfig = {0x2C, 0x01, 9, 1, 40};  // firmware 1.44
const Bytes kDetectSerial = {0xDE, 0xAD, 0xBE, 0xEF};

using testsupport::msSince;

// Leaves serialNumber empty without a one-second wait: the reader takes a
// label 9 message with no changed bit as the reply, and it prints nothing.
std::vector<testbench::Step> NoSerialAnswer()
{
    return {testbench::Step::Message(9, testbench::ChangePayload(0, {}))};
}

// The interface fixture, with a widget that keeps answering after the
// detection: a report repeats both exchanges.
class ReportTest : public ifacetest::InterfaceTest {
protected:
    void SetUp() override
    {
        InterfaceTest::SetUp();
        emu.SetConfig(kDetectConfig);
        emu.SetSerialNumber(kDetectSerial);
    }
    // A detected DMX USB PRO on the emulator, with nothing recorded yet.
    void OpenAnswering()
    {
        Open(DMX_USB_PRO, emu.NodePath());
        ASSERT_TRUE(dev->IsAvailable());
        Forget();
    }
    std::string Report(std::string* printed = nullptr)
    {
        ::testing::internal::CaptureStdout();
        std::string report = dev->GetConfiguration();
        fflush(stdout);
        std::string out = ::testing::internal::GetCapturedStdout();
        if (printed)
            *printed = out;
        return report;
    }
    std::string Display()
    {
        ::testing::internal::CaptureStdout();
        dev->DisplayConfig();
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
};

struct ReportCase {
    const char* name;
    Bytes config;  // the widget's reply to the report's configuration request
    Bytes serial;  // its serial-number reply; empty: it never answers one
    const char* report;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class GetConfigurationTest : public ReportTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(GetConfigurationTest, AsksAgainAndFormatsTheNewReplies)
{
    const ReportCase& c = GetParam();
    if (c.serial.empty())
        emu.On(10, 0, {});
    OpenAnswering();
    // Values unlike detection's, so the text can only come from new replies.
    emu.SetConfig(c.config);
    if (!c.serial.empty())
        emu.SetSerialNumber(c.serial);

    std::string printed;
    EXPECT_EQ(Report(&printed), c.report);
    EXPECT_EQ(printed, "");

    std::vector<testbench::Message> sent = emu.Messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].label, 3);
    EXPECT_EQ(sent[1].label, 10);
    for (const testbench::Message& m : sent) {
        EXPECT_TRUE(m.payload.empty());
        EXPECT_TRUE(m.endOk);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, GetConfigurationTest,
    ::testing::Values(ReportCase{"Firmware2_5",
                                 {5, 2, 9, 1, 40},
                                 {0x12, 0x34, 0xAB, 0x09},
                                 "Firmware: 2.5\nBreakTime: 96.03 ms\nMABTime: 10.67 ms\n"
                                 "Frames Per Second: 40\nSerial Number: 1234AB09\n"},
                      ReportCase{"Firmware2_15LargestBreak",
                                 {15, 2, 255, 0, 255},
                                 {0x00, 0x01, 0xFE, 0xFF},
                                 "Firmware: 2.15\nBreakTime: 2720.85 ms\nMABTime: 0.00 ms\n"
                                 "Frames Per Second: 255\nSerial Number: 0001FEFF\n"},
                      ReportCase{"NoSerialNumberFourLines",
                                 {0, 0, 0, 255, 0},
                                 {},
                                 "Firmware: 0.0\nBreakTime: 0.00 ms\nMABTime: 2720.85 ms\n"
                                 "Frames Per Second: 0\n"}),
    [](const ::testing::TestParamInfo<ReportCase>& i) { return std::string(i.param.name); });

TEST_F(ReportTest, ReportTakesWhateverEndsEachWait)
{
    OpenAnswering();
    // The first wait takes a received DMX frame sent ahead of the
    // configuration reply; the second takes that reply, so the serial-number
    // reply is left unread and the one from detection stays.
    emu.SetConfig({9, 4, 20, 3, 25});
    emu.SetSerialNumber({0x11, 0x11, 0x11, 0x11});
    emu.On(
        3, 1,
        {testbench::Step::Message(5, testbench::DmxInPayload(0, {0, 7, 7})), testbench::Step::Answer()});

    std::string printed;
    EXPECT_EQ(Report(&printed), "Firmware: 4.9\nBreakTime: 213.40 ms\nMABTime: 32.01 ms\n"
                                "Frames Per Second: 25\nSerial Number: DEADBEEF\n");
    EXPECT_EQ(printed, "<RX> length : 4\n");
    // The emulator's thread may not have taken the last request yet.
    EXPECT_TRUE(emu.WaitForRequests(10, 1, 1000));
    EXPECT_EQ(emu.Requests(3), 1);
    EXPECT_EQ(emu.Requests(10), 1);
}

TEST_F(ReportTest, ProWithEmptyPathHasNoConfiguration)
{
    Open(DMX_USB_PRO, "");
    EXPECT_FALSE(dev->HasConfig());
    EXPECT_EQ(Report(), "");
    EXPECT_EQ(Display(), "Interface DMX USB PRO : no data config for this interface !\n");
    ExpectNothingSent();
}

// A DMX USB PRO that was not detected is closed, so the report's exchanges are
// refused at once; hasConfig was set when the node was opened for this kind,
// so the report shows the values held: all zero.
struct UndetectedCase {
    const char* name;
    bool onEmulator;  // a silent emulator; otherwise a path that does not exist
};

void PrintTo(const UndetectedCase& c, std::ostream* os) { *os << c.name; }

class UndetectedProTest : public ReportTest, public ::testing::WithParamInterface<UndetectedCase> {};

TEST_P(UndetectedProTest, ReportsTheHeldZerosWithoutAnExchange)
{
    emu.SetSilent(true);
    Open(DMX_USB_PRO, GetParam().onEmulator ? emu.NodePath() : "/nonexistent/ttyUSB9");
    ASSERT_FALSE(dev->IsAvailable());
    ASSERT_FALSE(dev->IsPortOpen());
    Forget();

    const auto start = Clock::now();
    std::string printed;
    EXPECT_EQ(Report(&printed),
              "Firmware: 0.0\nBreakTime: 0.00 ms\nMABTime: 0.00 ms\nFrames Per Second: 0\n");
    EXPECT_LT(msSince(start), 500) << "refused exchanges do not wait";
    EXPECT_EQ(printed, "");
    EXPECT_EQ(Display(), "Interface DMX USB PRO\nFirmware: 0.0\nBreakTime: 0.00 ms\nMABTime: 0.00 ms\n"
                         "Frames Per Second: 0\nwarning: invalid frame rate\n");
    ExpectNothingSent();
}

INSTANTIATE_TEST_SUITE_P(Closed, UndetectedProTest,
                         ::testing::Values(UndetectedCase{"SilentWidget", true},
                                           UndetectedCase{"MissingPath", false}),
                         [](const ::testing::TestParamInfo<UndetectedCase>& i) {
                             return std::string(i.param.name);
                         });

// The OPEN DMX USB, and kinds outside the two, have no configuration.
class NoConfigKindTest : public ReportTest, public ::testing::WithParamInterface<int> {};

TEST_P(NoConfigKindTest, EmptyReportNothingSent)
{
    emu.SetSilent(true);
    Open(_EnttecInterfaces(GetParam()), emu.NodePath());
    Forget();
    std::string printed;
    EXPECT_EQ(Report(&printed), "");
    EXPECT_EQ(printed, "");
    EXPECT_EQ(Display(), "Interface OPEN DMX USB : no data config for this interface !\n");
    EXPECT_FALSE(dev->HasConfig());
    ExpectNothingSent();
    EXPECT_TRUE(standin::Trace().empty()) << "no line request at all";
}

INSTANTIATE_TEST_SUITE_P(Kinds, NoConfigKindTest, ::testing::Values(0, 2, -1),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return i.param == 0  ? std::string("OpenDmxUsb")
                                    : i.param < 0 ? "KindMinus" + std::to_string(-i.param)
                                                  : "Kind" + std::to_string(i.param);
                         });

TEST_F(ReportTest, OpenDmxUsbIsAvailableYetHasNoReport)
{
    Open(OPEN_DMX_USB, emu.NodePath());
    ASSERT_TRUE(dev->IsAvailable());
    Forget();
    EXPECT_EQ(Report(), "");
    ExpectNothingSent();
}

struct DisplayCase {
    const char* name;
    Bytes config;  // LSB, MSB, break, MAB, frames per second
    bool serial;  // the widget answers the serial-number request (DEADBEEF)
    const char* printed;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class DisplayConfigTest : public ReportTest, public ::testing::WithParamInterface<DisplayCase> {};

TEST_P(DisplayConfigTest, PrintsTheHeldValuesAndChecksTheFrameRate)
{
    const DisplayCase& c = GetParam();
    emu.SetConfig(c.config);
    if (!c.serial)
        emu.On(10, 0, NoSerialAnswer());
    OpenAnswering();
    EXPECT_EQ(Display(), c.printed);
    EXPECT_EQ(Display(), c.printed) << "changes nothing";
    ExpectNothingSent();
}

#define DISPLAY_HEAD "Interface DMX USB PRO\nFirmware: 1.44\nBreakTime: 96.03 ms\nMABTime: 10.67 ms\n"
#define WARNING "warning: invalid frame rate\n"
#define SERIAL "Serial Number: DEADBEEF\n"

INSTANTIATE_TEST_SUITE_P(
    FrameRates, DisplayConfigTest,
    ::testing::Values(
        DisplayCase{"Rate40", {0x2C, 1, 9, 1, 40}, true, DISPLAY_HEAD "Frames Per Second: 40\n" SERIAL},
        DisplayCase{
            "Rate0", {0x2C, 1, 9, 1, 0}, true, DISPLAY_HEAD "Frames Per Second: 0\n" WARNING SERIAL},
        DisplayCase{
            "Rate41", {0x2C, 1, 9, 1, 41}, true, DISPLAY_HEAD "Frames Per Second: 41\n" WARNING SERIAL},
        DisplayCase{"Rate255",
                    {0x2C, 1, 9, 1, 255},
                    true,
                    DISPLAY_HEAD "Frames Per Second: 255\n" WARNING SERIAL},
        DisplayCase{
            "Rate40NoSerial", {0x2C, 1, 9, 1, 40}, false, DISPLAY_HEAD "Frames Per Second: 40\n"},
        DisplayCase{
            "Rate0NoSerial", {0x2C, 1, 9, 1, 0}, false, DISPLAY_HEAD "Frames Per Second: 0\n" WARNING},
        DisplayCase{"Rate41NoSerial",
                    {0x2C, 1, 9, 1, 41},
                    false,
                    DISPLAY_HEAD "Frames Per Second: 41\n" WARNING},
        DisplayCase{"Rate255NoSerial",
                    {0x2C, 1, 9, 1, 255},
                    false,
                    DISPLAY_HEAD "Frames Per Second: 255\n" WARNING},
        DisplayCase{"Rate1OtherValues",
                    {15, 2, 255, 0, 1},
                    true,
                    "Interface DMX USB PRO\nFirmware: 2.15\nBreakTime: 2720.85 ms\n"
                    "MABTime: 0.00 ms\nFrames Per Second: 1\n" SERIAL}),
    [](const ::testing::TestParamInfo<DisplayCase>& i) { return std::string(i.param.name); });

#undef DISPLAY_HEAD
#undef WARNING
#undef SERIAL

struct IntCase {
    int value;
    const char* text;
};

TEST(IntToStrTest, WritesDecimalTextAndOneTerminator)
{
    const IntCase cases[] = {
        {0, "0"},
        {9, "9"},
        {10, "10"},
        {1000, "1000"},
        {-1, "-1"},
        {-1234, "-1234"},
        {INT_MAX, "2147483647"},
        {INT_MIN, "-2147483648"},
    };
    for (const IntCase& c : cases) {
        char out[16];
        memset(out, '#', sizeof out);
        EnttecDMXUSB::intToStr(c.value, out);
        EXPECT_STREQ(out, c.text) << c.value;
        const size_t len = strlen(c.text);
        EXPECT_EQ(out[len + 1], '#') << c.value << ": nothing written past the terminator";
    }
    char out[16];
    EnttecDMXUSB::intToStr(INT_MIN, out);
    EXPECT_EQ(strlen(out), 11u);
}

}  // namespace
