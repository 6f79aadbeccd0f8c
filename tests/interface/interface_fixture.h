// Interface objects against the DMX USB PRO emulator, with the USB-serial
// driver stand-in attached to the emulator's node: construction, the write
// calls and line events each operation makes, and the widget's view of them.
#ifndef DMX_TESTS_INTERFACE_FIXTURE_H
#define DMX_TESTS_INTERFACE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "enttecdmxusb.h"
#include "test_support.h"
#include "usbserial_standin.h"
#include "widget_emulator.h"

namespace ifacetest {

using Bytes = std::vector<uint8_t>;

// Configuration the emulator answers with: every byte distinct, so a field
// filled from the wrong position shows.
const Bytes kConfig = {0x21, 0x04, 0x17, 0x05, 0x26};
const Bytes kNoConfig = {0, 0, 0, 0, 0};

const Bytes kConfigRequest = {0x7E, 0x03, 0x00, 0x00, 0xE7};
const Bytes kSerialRequest = {0x7E, 0x0A, 0x00, 0x00, 0xE7};

using testsupport::NowNs;

inline Bytes Cat(std::vector<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The DMX output message of a new object: 7E 06 01 02, 513 zeros, E7.
inline Bytes DetectionDmxMessage() { return Cat({{0x7E, 0x06, 0x01, 0x02}, Bytes(513, 0), {0xE7}}); }

// The trace as event names, each run of write calls shown as "Write*N".
inline std::vector<std::string> Shape(const std::vector<standin::Event>& trace)
{
    std::vector<std::string> out;
    size_t run = 0;
    for (size_t i = 0; i <= trace.size(); ++i) {
        if (i < trace.size() && trace[i].req == standin::Req::Write) {
            ++run;
            continue;
        }
        if (run > 0)
            out.push_back("Write*" + std::to_string(run));
        run = 0;
        if (i < trace.size())
            out.push_back(standin::ReqName(trace[i].req));
    }
    return out;
}

// Write calls that carried more or fewer than one byte.
inline size_t MultiByteWrites()
{
    size_t n = 0;
    for (const standin::Event& e : standin::Trace(standin::Req::Write))
        n += e.bytes.size() != 1;
    return n;
}

inline std::vector<int> Labels(const std::vector<testbench::Message>& messages)
{
    std::vector<int> out;
    for (const testbench::Message& m : messages)
        out.push_back(m.label);
    return out;
}

class InterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(emu.Ok());
        // Without the driver model, the purge after the DMX message would
        // throw away bytes the emulator has not read yet.
        ASSERT_TRUE(standin::Attach(emu.NodePath()));
        emu.SetConfig(kConfig);
    }
    void TearDown() override
    {
        dev.reset();
        standin::Detach();
    }

    void Open(_EnttecInterfaces kind, const std::string& path)
    {
        dev.reset(new EnttecDMXUSB(kind, path));
    }
    // A detected DMX USB PRO, the emulator silent from now on, nothing
    // recorded yet.
    void OpenDetected()
    {
        Open(DMX_USB_PRO, emu.NodePath());
        ASSERT_TRUE(dev->IsAvailable()) << "detection against the emulator failed";
        emu.SetSilent(true);
        Forget();
    }
    // An OPEN DMX USB on the emulator's node, which stays silent.
    void OpenLine()
    {
        emu.SetSilent(true);
        Open(OPEN_DMX_USB, emu.NodePath());
        ASSERT_TRUE(dev->IsAvailable());
        Forget();
    }
    // A DMX USB PRO whose detection failed at once (the first message after
    // the configuration request is an input change): node closed again.
    void OpenRejected()
    {
        emu.On(PKT_GETCFG, 0,
               {testbench::Step::Message(PKT_DMXIN_UPDATE, testbench::ChangePayload(0, {}))});
        Open(DMX_USB_PRO, emu.NodePath());
        ASSERT_FALSE(dev->IsAvailable());
        ASSERT_FALSE(dev->IsPortOpen());
        emu.SetSilent(true);
        Forget();
    }
    void Forget()
    {
        emu.ClearReceived();
        standin::ClearTrace();
    }
    // No event at all on the node since Forget, and no byte at the widget
    // after a grace period for its reader thread.
    void ExpectNothingSent()
    {
        EXPECT_EQ(Shape(standin::Trace()), std::vector<std::string>{});
        EXPECT_FALSE(emu.WaitForBytes(1, 200));
    }
    Bytes Universe() const { return Bytes(dev->GetDMXOut(), dev->GetDMXOut() + 513); }

    testbench::WidgetEmulator emu;
    std::unique_ptr<EnttecDMXUSB> dev;
};

}  // namespace ifacetest

#endif
