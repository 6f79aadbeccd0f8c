// RdmController::Relay on a running stream against the emulator's
// responders: another controller's request goes on the line and its one
// response comes back as it came, with that controller's UID and
// transaction number.
#include <gtest/gtest.h>

#include <vector>

#include "rdm_responders.h"
#include "test_support.h"
#include "widget_emulator.h"
#include <enttec/dmx_stream.h>
#include <enttec/rdm/rdm_controller.h>

using namespace enttec;
using namespace enttec::rdm;
using testbench::RdmBehaviour;
using testbench::RdmResponder;

namespace {

// The requester's own UID. RequestFrom writes it as the source, so a response is right only if it
// names this UID as its destination.
const Uid kConsole{0x7FF1, 0x00000042};
const Uid kNormal{0x4D41, 0x00000001};
const Uid kLate{0x4D41, 0x00000002};
const Uid kSilent{0x4D41, 0x00000003};

// An emulated widget with three responders on its line and a stream opened on it. The destructor
// body runs before any member is destroyed, so the stream stops first, then the emulator, while
// line, which is declared after emu and destroyed before it, still exists.
struct Rig {
    testbench::WidgetEmulator emu;
    testbench::RdmLine line;
    DmxStream stream;

    Rig()
    {
        line.Attach(emu);
        RdmResponder normal;
        normal.uid = kNormal;
        normal.startAddress = 101;
        line.Add(normal);
        RdmResponder late;
        late.uid = kLate;
        late.behaviour = RdmBehaviour::Late;
        line.Add(late);
        RdmResponder silent;
        silent.uid = kSilent;
        silent.behaviour = RdmBehaviour::Silent;
        line.Add(silent);
        DmxStreamOptions o;
        o.input = InputMode::Off;
        o.reconnect = false;
        // ASSERT_* needs a function returning void and cannot be used in a constructor, so the
        // outcome is kept in ok and each test asserts it before using the stream.
        ok = stream.Open(emu.NodePath(), DMX_USB_PRO, o) == StreamResult::Ok;
    }
    ~Rig()
    {
        stream.Stop();
        emu.Stop();
    }
    bool ok = false;
};

// Keeps the data pointer without copying, so the caller's buffer must live until Relay() returns.
// The defaults make a request without data.
Frame RequestFrom(Uid to, CommandClass cc, uint16_t pid, uint8_t transaction,
                  const uint8_t* data = nullptr, int length = 0)
{
    Frame f;
    f.destination = to;
    f.source = kConsole;
    f.transaction = transaction;
    f.commandClass = cc;
    f.pid = pid;
    f.data = data;
    f.dataLength = length;
    return f;
}

TEST(RdmRelay, AnswersComeBackAsTheyCameToTheRequester)
{
    Rig rig;
    ASSERT_TRUE(rig.ok);
    ControllerSettings s;
    s.responseLimitMs = 250;
    RdmController controller(rig.stream, s);

    std::vector<uint8_t> response;
    const Result r =
        controller.Relay(RequestFrom(kNormal, CommandClass::Get, kPidDeviceInfo, 0x77), &response);
    ASSERT_EQ(r.status, Status::Ok) << StatusText(r.status);
    const Decoded d = ParseFrame(response.data(), response.size());
    ASSERT_EQ(d.fault, Fault::None) << FaultText(d.fault);
    EXPECT_EQ(d.frame.destination, kConsole);
    EXPECT_EQ(d.frame.source, kNormal);
    // The number chosen above has to come back unchanged; a number put in by the controller on the
    // way would show here.
    EXPECT_EQ(d.frame.transaction, 0x77);
    EXPECT_EQ(d.frame.commandClass, CommandClass::GetResponse);
    ASSERT_EQ(d.frame.dataLength, kDeviceInfoSize);
    EXPECT_EQ(DecodeDeviceInfo(d.frame.data, d.frame.dataLength)->startAddress, 101);

    // ACK_TIMER is the requester's to follow: it comes back, nothing more is asked.
    const Result late =
        controller.Relay(RequestFrom(kLate, CommandClass::Get, kPidDeviceInfo, 0x78), &response);
    // Ok means only that a response arrived. Its type has to be read from the bytes, so an
    // ACK_TIMER passes as Ok too.
    ASSERT_EQ(late.status, Status::Ok);
    ASSERT_EQ(ParseFrame(response.data(), response.size()).fault, Fault::None);
    EXPECT_EQ(ParseFrame(response.data(), response.size()).frame.Type(), ResponseType::AckTimer);

    EXPECT_EQ(controller.Relay(RequestFrom(kSilent, CommandClass::Get, kPidDeviceInfo, 0x79), &response)
                  .status,
              Status::NoResponse);
    // The vector still held the ACK_TIMER response when it was passed in, so Relay() has to empty
    // it when nothing arrives.
    EXPECT_TRUE(response.empty());
}

TEST(RdmRelay, BroadcastsAreOnlySentAndOtherClassesRefused)
{
    Rig rig;
    ASSERT_TRUE(rig.ok);
    RdmController controller(rig.stream);
    std::vector<uint8_t> response;
    // A named variable because the frame points at it until the relay is done.
    const uint8_t on = 1;
    const Result b = controller.Relay(
        RequestFrom(kBroadcast, CommandClass::Set, kPidIdentifyDevice, 1, &on, 1), &response);
    EXPECT_EQ(b.status, Status::Ok);
    // Tells an Ok that can have no response apart from one whose response is in the vector.
    EXPECT_TRUE(b.broadcast);
    EXPECT_TRUE(response.empty());
    // Written to the widget; the line takes it a moment later.
    RdmResponder after;
    EXPECT_TRUE(
        testsupport::WaitFor([&] { return rig.line.Get(kNormal, &after) && after.identify; }, 3000));

    // A GET to everyone could bring no usable answer, so it is refused with a status of its own
    // instead of running into NoResponse.
    EXPECT_EQ(controller.Relay(RequestFrom(kBroadcast, CommandClass::Get, kPidDeviceInfo, 2), &response)
                  .status,
              Status::BroadcastGet);
    // Refused for its command class alone: the destination is a responder that answered in the
    // test above.
    EXPECT_EQ(controller.Relay(RequestFrom(kNormal, CommandClass::Discovery, kPidDiscMute, 3), &response)
                  .status,
              Status::BadRequest);
}

}  // namespace
