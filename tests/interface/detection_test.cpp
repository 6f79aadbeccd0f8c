// Construction, opening and detection of an interface object: the detection
// exchange of a DMX USB PRO, the line set-up of an OPEN DMX USB, the outcome
// for every way the widget can misbehave and for nodes that are no widget,
// names, and closing.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "interface_fixture.h"

namespace ifacetest {
namespace {

using standin::Req;
using testbench::Step;

const char kProName[] = "Enttec DMX USB PRO";
const char kLineName[] = "Enttec OPEN DMX USB";

TEST_F(InterfaceTest, ProDetectionExchangeWritesEachByteAloneAndFillsTheFields)
{
    Open(DMX_USB_PRO, emu.NodePath());

    EXPECT_TRUE(dev->IsAvailable());
    EXPECT_TRUE(dev->IsPortOpen());
    EXPECT_TRUE(dev->HasConfig());
    EXPECT_EQ(dev->GetFirmwareLSB(), 0x21);
    EXPECT_EQ(dev->GetFirmwareMSB(), 0x04);
    EXPECT_EQ(dev->GetBreakTime(), 0x17);
    EXPECT_EQ(dev->GetMabTime(), 0x05);
    EXPECT_EQ(dev->GetFrameRate(), 0x26);
    EXPECT_EQ(dev->GetSerialNumber(), "1234AB09");

    EXPECT_EQ(standin::WrittenBytes(), Cat({DetectionDmxMessage(), kConfigRequest, kSerialRequest}));
    // 518 + 5 + 5: the DMX message is 4 header bytes, 513 payload bytes and an end byte, and each
    // request is an empty message of 5 bytes. The count equals the number of bytes only because no
    // call carries more than one.
    EXPECT_EQ(standin::WriteCount(), 528u);
    EXPECT_EQ(MultiByteWrites(), 0u) << "every byte goes in a write call of its own";
    // Line set-up and purge, the DMX message, a purge, then both requests.
    const std::vector<std::string> shape = {"SetAttr", "FlushIn",  "FlushOut", "Write*518",
                                            "FlushIn", "FlushOut", "Write*10"};
    // Shape joins neighbouring writes into one entry. Both requests show as Write*10 because the
    // read of the configuration reply between them leaves no entry and no purge separates them.
    EXPECT_EQ(Shape(standin::Trace()), shape);

    const std::vector<standin::Event> attrs = standin::Trace(Req::SetAttr);
    ASSERT_EQ(attrs.size(), 1u);
    const termios& t = attrs[0].attr;
    EXPECT_EQ(standin::SpeedToBaud(cfgetospeed(&t)), 4000000);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u) << "no parity, one stop bit";

    ASSERT_TRUE(emu.WaitForMessages(3, 1000));
    const std::vector<testbench::Message> got = emu.Messages();
    ASSERT_EQ(Labels(got), (std::vector<int>{6, 3, 10}));
    EXPECT_EQ(got[0].payload, Bytes(513, 0));
    EXPECT_EQ(got[1].payload, Bytes{});
    EXPECT_EQ(got[2].payload, Bytes{});
    for (const testbench::Message& m : got)
        EXPECT_TRUE(m.endOk) << "label " << m.label;
}

TEST_F(InterfaceTest, LineSetUpOfAnOpenDmxUsbSendsNoByte)
{
    // Leave speed-alias bits and a stale divisor in the driver, as an earlier
    // program might have.
    const int fd = open(emu.NodePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    serial_struct preset = standin::Serial();
    // With ASYNC_SPD_VHI a driver takes 38400 to mean 115200, and divisor 7 is not the one wanted,
    // so the set-up must replace both values to reach the DMX rate.
    preset.flags = ASYNC_SPD_VHI;
    preset.custom_divisor = 7;
    ASSERT_EQ(ioctl(fd, TIOCSSERIAL, &preset), 0);
    close(fd);
    standin::ClearTrace();
    emu.SetSilent(true);

    Open(OPEN_DMX_USB, emu.NodePath());

    EXPECT_TRUE(dev->IsAvailable());
    EXPECT_TRUE(dev->IsPortOpen());
    EXPECT_FALSE(dev->HasConfig());
    // Divisor first, then 38400 (which the driver turns into the custom
    // speed), then RTS dropped, then the purge; no write.
    const std::vector<std::string> shape = {"GetSerial", "SetSerial", "SetAttr", "ModemGet",
                                            "ModemSet",  "FlushIn",   "FlushOut"};
    const std::vector<standin::Event> trace = standin::Trace();
    // No write means no joined entries, so the positions in this list are also the positions in
    // trace: 1 is SetSerial, 2 SetAttr, 3 ModemGet, 4 ModemSet. The assertion has to hold before
    // they are used.
    ASSERT_EQ(Shape(trace), shape);

    const serial_struct& ss = trace[1].serial;
    EXPECT_EQ(ss.custom_divisor, 96);
    EXPECT_EQ(ss.flags & ASYNC_SPD_MASK, ASYNC_SPD_CUST) << "ASYNC_SPD_CUST alone among the speed bits";
    const termios& t = trace[2].attr;
    EXPECT_EQ(standin::SpeedToBaud(cfgetospeed(&t)), 38400);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    // 250000 at divisor 96 corresponds to a base rate of 24000000, since 24000000 / 96 = 250000.
    // The stale divisor 7 would give about 3.4 million.
    EXPECT_EQ(standin::LineBaud(), 250000);
    EXPECT_EQ(trace[4].modem, trace[3].modem & ~TIOCM_RTS) << "RTS dropped, the other lines as read";

    EXPECT_EQ(standin::WriteCount(), 0u);
    EXPECT_FALSE(emu.WaitForBytes(1, 200));
}

// For this kind availability rests on opening the node, not on what follows: here the divisor
// read, the terminal settings, the modem line read and both purges fail, and the object still
// counts as available.
TEST_F(InterfaceTest, OpenDmxUsbIsAvailableEvenWhenTheLineSettingsFail)
{
    standin::Fail(Req::GetSerial);
    standin::Fail(Req::SetAttr);
    standin::Fail(Req::ModemGet);
    standin::Fail(Req::FlushIn);
    standin::Fail(Req::FlushOut);
    emu.SetSilent(true);

    Open(OPEN_DMX_USB, emu.NodePath());

    EXPECT_TRUE(dev->IsAvailable());
    EXPECT_EQ(standin::WriteCount(), 0u);
}

TEST_F(InterfaceTest, ProGoesOnToDetectionWhenTheLineSettingsFail)
{
    standin::Fail(Req::SetAttr);
    standin::Fail(Req::FlushIn);
    standin::Fail(Req::FlushOut);

    Open(DMX_USB_PRO, emu.NodePath());

    EXPECT_TRUE(dev->IsAvailable());
    EXPECT_EQ(standin::WrittenBytes(), Cat({DetectionDmxMessage(), kConfigRequest, kSerialRequest}));
}

// Descriptors of this process open on `path`.
std::vector<int> FdsOn(const std::string& path)
{
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return fds;
    // The entries . and .. are no links, so readlink fails on them and n is -1. The descriptor of
    // opendir itself points at the directory, not at path.
    while (dirent* e = readdir(dir)) {
        char target[256];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, size_t(n)) == path)
            fds.push_back(atoi(e->d_name));
    }
    closedir(dir);
    return fds;
}

// The access mode of the one descriptor on the node that constructing an
// object of `kind` added; -1 when there is not exactly one.
int AccessModeOfNewDescriptor(std::unique_ptr<EnttecDMXUSB>* dev, _EnttecInterfaces kind,
                              const std::string& path)
{
    const std::vector<int> before = FdsOn(path);
    // The new object is built before reset destroys the old one, so the caller empties *dev first;
    // otherwise the old object would still have the node open during the construction.
    dev->reset(new EnttecDMXUSB(kind, path));
    std::vector<int> added;
    for (int fd : FdsOn(path))
        if (std::find(before.begin(), before.end(), fd) == before.end())
            added.push_back(fd);
    // The access mode is a small number within the flags, not a bit for each mode, so it is masked
    // out and compared whole. -1 equals none of the modes and fails the caller's check.
    return added.size() == 1 ? fcntl(added[0], F_GETFL) & O_ACCMODE : -1;
}

TEST_F(InterfaceTest, ProOpensTheNodeReadWriteAndOpenDmxUsbWriteOnly)
{
    const size_t held = FdsOn(emu.NodePath()).size();
    EXPECT_EQ(AccessModeOfNewDescriptor(&dev, DMX_USB_PRO, emu.NodePath()), O_RDWR);
    EXPECT_TRUE(dev->IsAvailable());
    dev.reset();
    EXPECT_EQ(FdsOn(emu.NodePath()).size(), held) << "closed by the destructor";

    emu.SetSilent(true);
    EXPECT_EQ(AccessModeOfNewDescriptor(&dev, OPEN_DMX_USB, emu.NodePath()), O_WRONLY);
    EXPECT_TRUE(dev->IsAvailable());
}

class OtherKindTest : public InterfaceTest, public ::testing::WithParamInterface<int> {};

TEST_P(OtherKindTest, OpensNothingAndHasNoName)
{
    Open(static_cast<_EnttecInterfaces>(GetParam()), emu.NodePath());

    EXPECT_FALSE(dev->IsAvailable());
    EXPECT_FALSE(dev->IsPortOpen());
    EXPECT_EQ(dev->GetNomInterface(), "");
    EXPECT_EQ(dev->sendPacket(PKT_GETCFG, nullptr, 0), 0);
    // Destroyed before the check, so that a byte sent by the destructor would be seen as well.
    dev.reset();
    ExpectNothingSent();
}

INSTANTIATE_TEST_SUITE_P(Kinds, OtherKindTest, ::testing::Values(2, -1, 255, INT_MAX),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // A test name cannot hold a minus sign, so -1 becomes KindMinus1.
                             // INT_MAX is spelled out as KindIntMax, and 2 becomes Kind2.
                             return info.param == INT_MAX ? std::string("KindIntMax")
                                    : info.param < 0      ? "KindMinus" + std::to_string(-info.param)
                                                          : "Kind" + std::to_string(info.param);
                         });

// What a detection case is run against.
enum class Node { Emulator, DevNull, Missing, Empty };
// What went out on the node during construction.
enum class Sent { Nothing, Detection, DetectionAndSerial };

struct DetectCase {
    const char* name;
    _EnttecInterfaces kind;
    Node node;
    void (*script)(testbench::WidgetEmulator&);  // null: the emulator answers normally
    bool available;
    Bytes fields;  // firmware LSB, MSB, break, MAB, frame rate
    const char* serial;
    Sent sent;
    // The constructor itself closed the node after a failed exchange. False when it was never
    // opened, and false when it stays open for use.
    bool closedAtDetection;
    // Does not tell that a configuration arrived: it is true for a silent widget and for a missing
    // path, and among the DMX USB PRO rows false only for the empty path.
    bool hasConfig;
    int recieveCalls;  // made by the constructor
    bool quick;  // each of them ends well before its one-second bound
    const char* printed;
    const char* nom;
};

void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

const Bytes kCutConfig = {0x7E, 0x03, 0x05, 0x00, 0x31, 0x32};
const Bytes kCutSerial = {0x7E, 0x0A, 0x04, 0x00, 0x12, 0x34};
// Complete but for the last byte, 0x00 where 0xE7 belongs. Its payload reads 1234AB09, so taking
// it by mistake would show in the serial text.
const Bytes kSerialBadEnd = {0x7E, 0x0A, 0x04, 0x00, 0x12, 0x34, 0xAB, 0x09, 0x00};
const Bytes kOtherSerial = {0xDE, 0xAD, 0xBE, 0xEF};

// Scripts of the widget's misbehaviour; each plays on the first request.
void Silent(testbench::WidgetEmulator& e) { e.SetSilent(true); }
// The stray bytes include an end byte and the values of both labels but no 0x7E, so a reader that
// waits for the start byte passes over them, even over 0x7F.
void NoiseFirst(testbench::WidgetEmulator& e)
{
    e.On(PKT_GETCFG, 1, {Step::Bytes({0x00, 0xE7, 0x03, 0x0A, 0xFF}), Step::Answer()});
    e.On(PKT_GETSERIAL, 1, {Step::Bytes({0x05, 0x7F, 0xE7, 0x03}), Step::Answer()});
}
// None of these labels ends the reader call: it goes on to the answer within the same call, so the
// row still counts two calls for the two replies.
void UnaskedLabelsFirst(testbench::WidgetEmulator& e)
{
    e.On(PKT_GETCFG, 1,
         {Step::Message(4, {1, 2, 3}), Step::Message(6, {0, 9, 9}), Step::Message(7, {1}),
          Step::Message(8, {1}), Step::Message(0x55, {}), Step::Message(0, {3}), Step::Answer()});
    e.On(PKT_GETSERIAL, 1, {Step::Message(6, {0, 1}), Step::Message(8, {0}), Step::Answer()});
}
// A received DMX frame does end the call. Detection makes one call for the configuration and then
// decides, so the answer queued behind the frame comes too late and the node is closed. The frame
// is printed with 4 bytes: one put in front by DmxInPayload and the three given here.
void DmxFrameFirst(testbench::WidgetEmulator& e)
{
    e.On(PKT_GETCFG, 1,
         {Step::Message(PKT_DMXIN, testbench::DmxInPayload(0, {0, 10, 20})), Step::Answer()});
}
void InputChangeFirst(testbench::WidgetEmulator& e)
{
    e.On(PKT_GETCFG, 1,
         {Step::Message(PKT_DMXIN_UPDATE, testbench::ChangePayload(0, {{1, 0x44}})), Step::Answer()});
}
// The serial reply is stored although it was not asked for, so the object ends up with 55667788
// and still unavailable, because the one call did not bring a configuration.
void SerialReplyFirst(testbench::WidgetEmulator& e)
{
    e.On(PKT_GETCFG, 1, {Step::Message(PKT_GETSERIAL, {0x55, 0x66, 0x77, 0x88}), Step::Answer()});
}
// Eight payload bytes where five are used. The surplus holds two label values and an end byte, so
// a reader that stopped after five would meet 0A 03 E7 in the stream; the announced length must be
// consumed whole.
void LongConfig(testbench::WidgetEmulator& e) { e.SetConfig(Cat({kConfig, {0x0A, 0x03, 0xE7}})); }
void SerialBadEnd(testbench::WidgetEmulator& e) { e.On(PKT_GETSERIAL, 1, {Step::Bytes(kSerialBadEnd)}); }
void SerialBadEndThenGood(testbench::WidgetEmulator& e)
{
    e.SetSerialNumber(kOtherSerial);
    e.On(PKT_GETSERIAL, 1, {Step::Bytes(kSerialBadEnd), Step::Answer()});
}
void ConfigCut(testbench::WidgetEmulator& e) { e.On(PKT_GETCFG, 1, {Step::Bytes(kCutConfig)}); }
// The whole reply after the cut one: a reader that took its start as the
// missing bytes would store 31 32 7E 03 05.
void ConfigCutThenWhole(testbench::WidgetEmulator& e)
{
    e.On(PKT_GETCFG, 1, {Step::Bytes(kCutConfig), Step::Answer(250000)});
}
void SerialCut(testbench::WidgetEmulator& e) { e.On(PKT_GETSERIAL, 1, {Step::Bytes(kCutSerial)}); }
void SerialCutThenWhole(testbench::WidgetEmulator& e)
{
    e.SetSerialNumber(kOtherSerial);
    e.On(PKT_GETSERIAL, 1, {Step::Bytes(kCutSerial), Step::Answer(250000)});
}
// A start byte alone, then bytes after the header read's limit: dispatching
// on the label left in the buffer by the configuration reply (3) would take
// them as a new configuration.
void SerialHeaderCut(testbench::WidgetEmulator& e)
{
    // The late bytes have the form of a configuration payload and its end byte; taken as one, they
    // would turn firmware LSB from 0x21 into 0x11. The row expects kConfig unchanged.
    e.On(PKT_GETSERIAL, 1,
         {Step::Bytes({0x7E}), Step::Bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0xE7}, 150000)});
}
// Bytes keep coming, so a limit that started afresh with each byte would never run out. The limit
// has to cover the whole reader call.
void GarbageForConfig(testbench::WidgetEmulator& e) { e.On(PKT_GETCFG, 1, {Step::Garbage()}); }
void GarbageForSerial(testbench::WidgetEmulator& e) { e.On(PKT_GETSERIAL, 1, {Step::Garbage()}); }
// After a hang-up the reader call is expected to end early instead of waiting out its limit; hence
// quick is true in both hang-up rows.
void HangUpOnConfig(testbench::WidgetEmulator& e) { e.On(PKT_GETCFG, 1, {Step::HangUp()}); }
void HangUpOnSerial(testbench::WidgetEmulator& e) { e.On(PKT_GETSERIAL, 1, {Step::HangUp()}); }

// In the DMX USB PRO rows the first reader call decides: available is true just where fields is
// kConfig. What goes wrong with the serial number afterwards costs only the serial number. The
// OPEN DMX USB rows turn on whether the node could be opened.
const DetectCase kDetectCases[] = {
    {"Answers", DMX_USB_PRO, Node::Emulator, nullptr, true, kConfig, "1234AB09",
     Sent::DetectionAndSerial, false, true, 2, true, "", kProName},
    {"Silent", DMX_USB_PRO, Node::Emulator, Silent, false, kNoConfig, "", Sent::Detection, true, true, 1,
     false, "", kProName},
    {"BytesBeforeEachReply", DMX_USB_PRO, Node::Emulator, NoiseFirst, true, kConfig, "1234AB09",
     Sent::DetectionAndSerial, false, true, 2, true, "", kProName},
    {"UnaskedLabelsBeforeEachReply", DMX_USB_PRO, Node::Emulator, UnaskedLabelsFirst, true, kConfig,
     "1234AB09", Sent::DetectionAndSerial, false, true, 2, true, "", kProName},
    {"DmxFrameBeforeConfigReply", DMX_USB_PRO, Node::Emulator, DmxFrameFirst, false, kNoConfig, "",
     Sent::Detection, true, true, 1, true, "<RX> length : 4\n", kProName},
    {"InputChangeBeforeConfigReply", DMX_USB_PRO, Node::Emulator, InputChangeFirst, false, kNoConfig, "",
     Sent::Detection, true, true, 1, true, "", kProName},
    {"SerialReplyBeforeConfigReply", DMX_USB_PRO, Node::Emulator, SerialReplyFirst, false, kNoConfig,
     "55667788", Sent::Detection, true, true, 1, true, "", kProName},
    {"ConfigReplyLongerThanFive", DMX_USB_PRO, Node::Emulator, LongConfig, true, kConfig, "1234AB09",
     Sent::DetectionAndSerial, false, true, 2, true, "", kProName},
    {"SerialReplyWrongEndByte", DMX_USB_PRO, Node::Emulator, SerialBadEnd, true, kConfig, "",
     Sent::DetectionAndSerial, false, true, 2, false, "", kProName},
    {"SerialReplyWrongEndByteThenGood", DMX_USB_PRO, Node::Emulator, SerialBadEndThenGood, true, kConfig,
     "DEADBEEF", Sent::DetectionAndSerial, false, true, 2, true, "", kProName},
    {"ConfigReplyCutShort", DMX_USB_PRO, Node::Emulator, ConfigCut, false, kNoConfig, "",
     Sent::Detection, true, true, 1, false, "", kProName},
    {"ConfigReplyCutShortThenWhole", DMX_USB_PRO, Node::Emulator, ConfigCutThenWhole, true, kConfig,
     "1234AB09", Sent::DetectionAndSerial, false, true, 2, false, "", kProName},
    {"SerialReplyCutShort", DMX_USB_PRO, Node::Emulator, SerialCut, true, kConfig, "",
     Sent::DetectionAndSerial, false, true, 2, false, "", kProName},
    {"SerialReplyCutShortThenWhole", DMX_USB_PRO, Node::Emulator, SerialCutThenWhole, true, kConfig,
     "DEADBEEF", Sent::DetectionAndSerial, false, true, 2, false, "", kProName},
    {"SerialReplyHeaderCutShort", DMX_USB_PRO, Node::Emulator, SerialHeaderCut, true, kConfig, "",
     Sent::DetectionAndSerial, false, true, 2, false, "", kProName},
    {"EndlessStreamForConfig", DMX_USB_PRO, Node::Emulator, GarbageForConfig, false, kNoConfig, "",
     Sent::Detection, true, true, 1, false, "", kProName},
    {"EndlessStreamForSerial", DMX_USB_PRO, Node::Emulator, GarbageForSerial, true, kConfig, "",
     Sent::DetectionAndSerial, false, true, 2, false, "", kProName},
    {"HangUpOnConfigRequest", DMX_USB_PRO, Node::Emulator, HangUpOnConfig, false, kNoConfig, "",
     Sent::Detection, true, true, 1, true, "", kProName},
    {"HangUpOnSerialRequest", DMX_USB_PRO, Node::Emulator, HangUpOnSerial, true, kConfig, "",
     Sent::DetectionAndSerial, false, true, 2, true, "", kProName},
    {"ProDevNull", DMX_USB_PRO, Node::DevNull, nullptr, false, kNoConfig, "", Sent::Detection, true,
     true, 1, true, "", kProName},
    {"ProMissingPath", DMX_USB_PRO, Node::Missing, nullptr, false, kNoConfig, "", Sent::Nothing, false,
     true, 0, true, "", kProName},
    {"ProEmptyPath", DMX_USB_PRO, Node::Empty, nullptr, false, kNoConfig, "", Sent::Nothing, false,
     false, 0, true, "", kProName},
    {"LineOnPty", OPEN_DMX_USB, Node::Emulator, Silent, true, kNoConfig, "", Sent::Nothing, false, false,
     0, true, "", kLineName},
    {"LineDevNull", OPEN_DMX_USB, Node::DevNull, nullptr, true, kNoConfig, "", Sent::Nothing, false,
     false, 0, true, "", kLineName},
    {"LineMissingPath", OPEN_DMX_USB, Node::Missing, nullptr, false, kNoConfig, "", Sent::Nothing, false,
     false, 0, true, "", kLineName},
    {"LineEmptyPath", OPEN_DMX_USB, Node::Empty, nullptr, false, kNoConfig, "", Sent::Nothing, false,
     false, 0, true, "", kLineName},
};

class DetectionTest : public InterfaceTest, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(DetectionTest, GivesTheOutcomeOfTheExchange)
{
    const DetectCase& c = GetParam();
    if (c.script)
        c.script(emu);
    std::string path;
    switch (c.node) {
    case Node::Emulator: path = emu.NodePath(); break;
    case Node::DevNull: path = "/dev/null"; break;
    case Node::Missing: path = "/nonexistent-dmx/ttyUSB0"; break;
    case Node::Empty: break;
    }
    if (c.node == Node::DevNull) {
        ASSERT_TRUE(standin::Attach(path));
    }

    // Text still in the stdio buffer would otherwise be written out during the capture and counted
    // as the constructor's.
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    // NowNs has to run on the clock that stamps the trace events, since both kinds of time are
    // subtracted from each other below.
    const int64_t start = NowNs();
    Open(c.kind, path);
    const int64_t end = NowNs();
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);

    EXPECT_EQ(dev->IsAvailable(), c.available);
    EXPECT_EQ(dev->IsPortOpen(), c.available);
    EXPECT_EQ(dev->HasConfig(), c.hasConfig);
    const Bytes fields = {dev->GetFirmwareLSB(), dev->GetFirmwareMSB(), dev->GetBreakTime(),
                          dev->GetMabTime(), dev->GetFrameRate()};
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(dev->GetSerialNumber(), c.serial);
    EXPECT_EQ(dev->GetNomInterface(), c.nom);
    EXPECT_EQ(dev->GetNbCanauxDMX(), 513);

    Bytes sent;
    std::vector<int> labels;
    if (c.sent != Sent::Nothing) {
        sent = Cat({DetectionDmxMessage(), kConfigRequest});
        labels = {6, 3};
    }
    if (c.sent == Sent::DetectionAndSerial) {
        sent = Cat({sent, kSerialRequest});
        labels.push_back(10);
    }
    EXPECT_EQ(standin::WrittenBytes(), sent);
    EXPECT_EQ(MultiByteWrites(), 0u);
    // Taken while the object is alive, so a close found here was made by the constructor and not
    // by the destructor.
    const std::vector<standin::Event> closes = standin::Trace(Req::Close);
    EXPECT_EQ(closes.size(), c.closedAtDetection ? 1u : 0u);
    if (c.node == Node::Emulator && c.kind == DMX_USB_PRO) {
        emu.WaitForMessages(labels.size(), 1000);
        EXPECT_EQ(Labels(emu.Messages()), labels) << "what the widget received";
    } else if (c.node != Node::DevNull) {
        EXPECT_FALSE(emu.WaitForBytes(1, 100));
    }

    // Each reader call ends before the next write or the close that follows
    // it; a bound of one second, with room for a loaded machine.
    const int64_t callLimitNs = c.quick ? 500000000 : 1500000000;
    const std::vector<standin::Event> writes = standin::Trace(Req::Write);
    if (c.recieveCalls >= 1 && writes.size() >= 523) {
        // One write per byte gives fixed indices: 518 + 5 = 523 writes up to the end of the
        // configuration request, so writes[522] is its last byte and writes[523] the first of the
        // serial request. When detection fails there is no such write, and the close marks the end
        // of the call, or failing that the end of the constructor.
        const int64_t firstEnd = writes.size() > 523 ? writes[523].ns
                                 : !closes.empty()   ? closes[0].ns
                                                     : end;
        EXPECT_LT(firstEnd - writes[522].ns, callLimitNs) << "first recieve call";
    }
    if (c.recieveCalls == 2 && writes.size() == 528) {
        EXPECT_LT(end - writes.back().ns, callLimitNs) << "second recieve call";
    }
    // A limit for the whole construction, also where no call is made: 0 calls allow 0.5 s, 2 calls
    // 3.5 s. The product is taken in 64 bits because 2 * 1500000000 exceeds a 32-bit int.
    EXPECT_LT(end - start, int64_t(c.recieveCalls) * 1500000000 + 500000000);

    dev.reset();
    // Counted over the whole life of the object: a node closed after failed detection must not be
    // closed again by the destructor, and a path that never opened gives no close.
    const bool opened = c.node == Node::Emulator || c.node == Node::DevNull;
    EXPECT_EQ(standin::Trace(Req::Close).size(), opened ? 1u : 0u) << "the node is closed exactly once";
}

INSTANTIATE_TEST_SUITE_P(Cases, DetectionTest, ::testing::ValuesIn(kDetectCases),
                         [](const ::testing::TestParamInfo<DetectCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ifacetest
