// The widget message format and the exchange: what sendPacket and the
// requests write on each kind, what they refuse, the raw DMX frame of an OPEN
// DMX USB with its break and mark, a reply left for the next reader call,
// and hexToStr.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "interface_fixture.h"

namespace ifacetest {
namespace {

using standin::Req;
using testbench::Step;

struct SendCase {
    const char* name;
    int label;
    const char* data;
    int length;
    Bytes written;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

// Only the low byte of the label goes out: 0x107 gives 0x07 and -1 gives 0xFF. PayloadAsGiven
// carries 0x7E and 0xE7 as data; they are sent without escaping, since the length tells a reader
// where the payload ends.
const SendCase kSendCases[] = {
    {"NoPayload", PKT_GETCFG, nullptr, 0, {0x7E, 0x03, 0x00, 0x00, 0xE7}},
    {"LabelLowByteOnly", 0x107, nullptr, 0, {0x7E, 0x07, 0x00, 0x00, 0xE7}},
    {"NegativeLabel", -1, nullptr, 0, {0x7E, 0xFF, 0x00, 0x00, 0xE7}},
    {"DataUnusedForLengthZero", PKT_DMXIN_UPDATE, "abc", 0, {0x7E, 0x09, 0x00, 0x00, 0xE7}},
    {"OneByte", PKT_DMXIN_MODE, "\x01", 1, {0x7E, 0x08, 0x01, 0x00, 0x01, 0xE7}},
    {"PayloadAsGiven",
     PKT_DMXOUT,
     "\x00\x7E\xE7\xFF",
     4,
     {0x7E, 0x06, 0x04, 0x00, 0x00, 0x7E, 0xE7, 0xFF, 0xE7}},
};

class SendTest : public InterfaceTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendTest, WritesOneFramedMessage)
{
    const SendCase& c = GetParam();
    // OpenDetected has to leave the trace and the emulator's message list empty, or the detection
    // bytes would stand in front of the message compared below.
    OpenDetected();

    EXPECT_EQ(dev->sendPacket(c.label, c.data, c.length), 1);

    EXPECT_EQ(standin::WrittenBytes(), c.written);
    EXPECT_EQ(MultiByteWrites(), 0u);
    ASSERT_TRUE(emu.WaitForMessages(1, 1000));
    const testbench::Message m = emu.Messages().at(0);
    EXPECT_EQ(m.label, c.written[1]);
    EXPECT_EQ(m.payload, Bytes(c.written.begin() + 4, c.written.end() - 1));
    EXPECT_TRUE(m.endOk);
}

INSTANTIATE_TEST_SUITE_P(Cases, SendTest, ::testing::ValuesIn(kSendCases),
                         [](const ::testing::TestParamInfo<SendCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(InterfaceTest, RequestsWriteTheirFiveBytes)
{
    OpenDetected();
    dev->widgetRequestConfig();
    EXPECT_EQ(standin::WrittenBytes(), kConfigRequest);
    standin::ClearTrace();
    dev->widgetRequestSerial();
    EXPECT_EQ(standin::WrittenBytes(), kSerialRequest);
}

TEST_F(InterfaceTest, LengthsAboveOneByteGoLowByteFirst)
{
    OpenDetected();
    // 300 is 0x012C and goes out as 2C 01; 32767 is 0x7FFF, goes out as FF 7F and is the longest
    // length taken, as 32768 is refused below.
    for (int length : {300, 32767}) {
        Forget();
        std::vector<char> data(static_cast<size_t>(length), 0);
        for (int i = 0; i < length; ++i)
            data[size_t(i)] = char(i * 13 + 1);
        ASSERT_EQ(dev->sendPacket(PKT_DMXOUT, data.data(), length), 1) << length;

        const Bytes payload(data.begin(), data.end());
        const Bytes header = {0x7E, 0x06, uint8_t(length & 0xFF), uint8_t(length >> 8)};
        EXPECT_EQ(standin::WrittenBytes(), Cat({header, payload, {0xE7}})) << length;
        ASSERT_TRUE(emu.WaitForMessages(1, 5000)) << length;
        EXPECT_EQ(emu.Messages().at(0).payload, payload) << length;
    }
}

struct RefusalCase {
    const char* name;
    _EnttecInterfaces kind;
    bool nullData;
    int length;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Null data is refused only together with a length above 0; with length 0 it is the normal way to
// send a request. 32768 is one past the longest length accepted.
const RefusalCase kRefusals[] = {
    {"ProLengthMinus1", DMX_USB_PRO, false, -1},      {"ProLength32768", DMX_USB_PRO, false, 32768},
    {"ProLengthIntMin", DMX_USB_PRO, false, INT_MIN}, {"ProLengthIntMax", DMX_USB_PRO, false, INT_MAX},
    {"ProNullDataLength1", DMX_USB_PRO, true, 1},     {"ProNullDataLength513", DMX_USB_PRO, true, 513},
    {"LineLengthMinus1", OPEN_DMX_USB, false, -1},    {"LineLength32768", OPEN_DMX_USB, false, 32768},
    {"LineNullDataLength1", OPEN_DMX_USB, true, 1},   {"LineNullDataLength513", OPEN_DMX_USB, true, 513},
};

class RefusalTest : public InterfaceTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, WritesNothing)
{
    const RefusalCase& c = GetParam();
    if (c.kind == DMX_USB_PRO)
        OpenDetected();
    else
        OpenLine();
    // Shorter than 32768 or INT_MAX, so the length must be refused before the data is read.
    static const char kData[600] = {1, 2, 3};

    EXPECT_EQ(dev->sendPacket(PKT_DMXOUT, c.nullData ? nullptr : kData, c.length), 0);
    ExpectNothingSent();
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(InterfaceTest, NothingGoesInOrOutOnceDetectionFailed)
{
    OpenRejected();
    const char data[4] = {0, 1, 2, 3};
    EXPECT_EQ(dev->sendPacket(PKT_DMXOUT, data, 4), 0);
    EXPECT_EQ(dev->sendPacket(PKT_GETCFG, nullptr, 0), 0);
    dev->SendDMX();
    dev->widgetRequestConfig();
    dev->widgetRequestSerial();
    dev->widgetRecieveAllMode();

    // A whole configuration reply is put in the input, so recieve gives 0 because the object
    // refuses to read, not because nothing was sent. Were it taken, firmware LSB would be 9.
    emu.Push(testbench::Frame(PKT_GETCFG, {9, 9, 9, 9, 9}));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dev->recieve(), 0);
    // Half of the one-second bound of a reader call, so the call must return without waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(dev->GetFirmwareLSB(), 0);
    EXPECT_FALSE(dev->IsAvailable());
    ExpectNothingSent();
}

TEST_F(InterfaceTest, FailingWritesStillGiveOne)
{
    OpenDetected();
    standin::Fail(Req::Write);
    const char data[3] = {0, 5, 6};
    // 1 means that the arguments and the object were accepted, not that the bytes arrived:
    // WriteCount counts attempts, WrittenBytes only what got through.
    EXPECT_EQ(dev->sendPacket(PKT_DMXOUT, data, 3), 1);
    EXPECT_EQ(dev->sendPacket(PKT_GETCFG, nullptr, 0), 1);
    EXPECT_GT(standin::WriteCount(), 0u) << "the writes were tried";
    EXPECT_EQ(standin::WrittenBytes(), Bytes{});

    dev.reset();
    // Reset lifts the write fault and empties the trace for the second kind; the fault is set
    // again only after OpenLine.
    standin::Reset();
    OpenLine();
    standin::Fail(Req::Write);
    EXPECT_EQ(dev->sendPacket(PKT_DMXOUT, data, 3), 1);
    EXPECT_GT(standin::WriteCount(), 0u);
}

// Break, then mark, then exactly `bytes` in write calls, on an OPEN DMX USB.
void ExpectRawFrame(const Bytes& bytes)
{
    const std::vector<standin::Event> trace = standin::Trace();
    std::vector<std::string> shape = {"BreakOn", "BreakOff"};
    if (!bytes.empty())
        shape.push_back("Write*" + std::to_string(bytes.size()));
    // A failed assertion leaves only this helper, not the calling test, which goes on with its
    // next frame. It also keeps the indices below valid: trace[2] is the first write call, however
    // many calls carry the bytes.
    ASSERT_EQ(Shape(trace), shape);
    EXPECT_EQ(trace[0].result, 0);
    EXPECT_EQ(trace[1].result, 0);
    EXPECT_GE(trace[1].ns - trace[0].ns, 88000) << "break of at least 88 us";
    if (!bytes.empty()) {
        EXPECT_GE(trace[2].ns - trace[1].ns, 8000) << "mark of at least 8 us";
    }
    EXPECT_FALSE(standin::BreakOn()) << "the line is out of break";
    EXPECT_EQ(standin::WrittenBytes(), bytes);
}

TEST_F(InterfaceTest, OpenDmxUsbFrameIsBreakMarkThenTheUniverseBytes)
{
    OpenLine();
    for (int ch = 1; ch <= 512; ++ch)
        ASSERT_EQ(dev->SetCanalDMX(ch, uint8_t(ch * 3 + 1)), 1);
    // Levels are ch * 3 + 1 in one byte: channel 1 has 4, channel 512 has 1537 - 1536 = 1. With
    // the start code in front there are 513 bytes.
    const Bytes universe = Universe();

    dev->SendDMX();
    {
        SCOPED_TRACE("count 513");
        ExpectRawFrame(universe);
    }
    ASSERT_TRUE(emu.WaitForBytes(513, 2000));
    EXPECT_EQ(emu.RawBytes(), universe) << "the bytes reached the line as they stand";

    // This gives a count of 24, start code included, so the next frame stops after channel 23.
    ASSERT_EQ(dev->SetNbCanauxDMX(1, 23), 1);
    Forget();
    dev->SendDMX();
    {
        SCOPED_TRACE("count 24");
        ExpectRawFrame(Bytes(universe.begin(), universe.begin() + 24));
    }

    const uint8_t levels[10] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9};
    Forget();
    // The 10 levels start at index 100 of the frame, behind the 100 bytes that the universe holds
    // before it, so 110 bytes go out although the count was 24.
    ASSERT_EQ(dev->SendDatasDMX(levels, 100, 10), 1);
    {
        SCOPED_TRACE("SendDatasDMX 100, 10");
        ExpectRawFrame(
            Cat({Bytes(universe.begin(), universe.begin() + 100), Bytes(levels, levels + 10)}));
    }

    Forget();
    EXPECT_EQ(dev->sendPacket(PKT_DMXOUT, reinterpret_cast<const char*>(levels), 0), 1);
    {
        SCOPED_TRACE("length 0");
        ExpectRawFrame({});
    }
    Forget();
    EXPECT_EQ(dev->sendPacket(PKT_GETCFG, nullptr, 0), 1);
    {
        SCOPED_TRACE("no data, length 0");
        ExpectRawFrame({});
    }
}

TEST_F(InterfaceTest, DmxFrameAheadOfTheReplyEndsTheCallAndTheReplyWaits)
{
    OpenDetected();
    const Bytes fresh = {0x41, 0x02, 0x0B, 0x01, 0x19};
    emu.SetConfig(fresh);
    emu.On(PKT_GETCFG, 1,
           {Step::Message(PKT_DMXIN, testbench::DmxInPayload(0, {0, 7})), Step::Answer()});
    // The emulator must answer again, and with the configuration set after detection, so that old
    // and new values can be told apart.
    emu.SetSilent(false);
    dev->widgetRequestConfig();
    // Gives the frame and the reply time to arrive before the first call, so leaving the reply
    // unread is the reader's doing and not a matter of timing.
    dev->sleep(100);

    fflush(stdout);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(dev->recieve(), 1);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "<RX> length : 3\n");
    EXPECT_EQ(dev->GetFirmwareLSB(), kConfig[0]) << "the configuration is not taken yet";
    EXPECT_EQ(dev->GetFrameRate(), kConfig[4]);

    // No new request is sent: the reply was kept in the input and this call takes it.
    EXPECT_EQ(dev->recieve(), 1);
    const Bytes fields = {dev->GetFirmwareLSB(), dev->GetFirmwareMSB(), dev->GetBreakTime(),
                          dev->GetMabTime(), dev->GetFrameRate()};
    EXPECT_EQ(fields, fresh);
}

struct HexCase {
    int value;
    int digits;
    const char* text;
};

void PrintTo(const HexCase& c, std::ostream* os) { *os << c.value << ", " << c.digits << " digits"; }

// The digits are the lowest ones of the value: 0xABC with 2 gives BC, 0x12 with 4 is padded to
// 0012. A negative value shows its two's complement bits, and a digit count of 0 or below gives an
// empty string.
const HexCase kHexCases[] = {
    {10, 2, "0A"},
    {255, 2, "FF"},
    {0, 0, ""},
    {0x7B, -3, ""},
    {0, 2, "00"},
    {9, 1, "9"},
    {0xABC, 2, "BC"},
    {0x12, 4, "0012"},
    {0x1234AB09, 8, "1234AB09"},
    {-1, 8, "FFFFFFFF"},
    {INT_MIN, 8, "80000000"},
    {0xFEDCBA, 6, "FEDCBA"},
};

class HexToStrTest : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexToStrTest, UpperCaseDigitsMostSignificantFirst)
{
    const HexCase& c = GetParam();
    char out[16];
    memset(out, 'x', sizeof out);
    EnttecDMXUSB::hexToStr(c.value, c.digits, out);
    EXPECT_STREQ(out, c.text);
    const size_t used = strlen(c.text) + 1;
    // For 0A, used is 3 with the terminator, and the other 13 bytes must still be x.
    EXPECT_EQ(std::string(out + used, sizeof out - used), std::string(sizeof out - used, 'x'))
        << "nothing written past the terminator";
}

// Takes long long because -INT_MIN does not fit an int; the minus sign becomes a word, as test
// names cannot hold one.
std::string Signed(long long v) { return (v < 0 ? "Minus" : "") + std::to_string(v < 0 ? -v : v); }

INSTANTIATE_TEST_SUITE_P(Cases, HexToStrTest, ::testing::ValuesIn(kHexCases),
                         [](const ::testing::TestParamInfo<HexCase>& info) {
                             return "Value" + Signed(info.param.value) + "Digits" +
                                    Signed(info.param.digits);
                         });

}  // namespace
}  // namespace ifacetest
