// A detected DMX USB PRO object on the emulator, for the input tests: the
// emulator pushes messages, the test calls recieve with stdout captured.
#ifndef DMX_TESTS_INPUT_FIXTURE_H
#define DMX_TESTS_INPUT_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emulator_fixture.h"
#include "enttecdmxusb.h"
#include "usbserial_standin.h"
#include "widget_emulator.h"

namespace inputtest {

using Bytes = std::vector<uint8_t>;
// Positions 0 (start code) to 512.
using Universe = std::vector<uint8_t>;
using Writes = std::vector<std::pair<int, uint8_t>>;

// Start code 0 and levels through every byte value but 0x7E, so that bytes
// the reader drops while hunting never look like the start of a message.
inline Universe Levels(int seed)
{
    Universe u(513, 0);
    for (int i = 1; i <= 512; ++i) {
        const uint8_t v = uint8_t(i * 37 + seed);
        u[i] = v == 0x7E ? 0x7F : v;
    }
    return u;
}

inline Universe Apply(Universe u, const Writes& writes)
{
    for (const auto& w : writes)
        u[size_t(w.first)] = w.second;
    return u;
}

struct Taken {
    int result = -1;
    std::string out;  // what the call printed
    int64_t ms = 0;
};

class InputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The driver model keeps the purge of detection from throwing away
        // bytes the emulator has not read yet, as a pty would.
        AttachStandin(emu);
        // On the heap, so that a write past the object shows under ASan.
        dev.reset(new EnttecDMXUSB(DMX_USB_PRO, emu.NodePath()));
        ASSERT_TRUE(dev->IsAvailable()) << "detection against the emulator failed";
        emu.ClearReceived();
        standin::ClearTrace();
    }
    void TearDown() override
    {
        dev.reset();
        standin::Detach();
    }

    Taken Take()
    {
        Taken t;
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        const auto start = std::chrono::steady_clock::now();
        t.result = dev->recieve();
        t.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     start)
                   .count();
        fflush(stdout);
        t.out = ::testing::internal::GetCapturedStdout();
        return t;
    }

    Universe In() const { return Universe(dev->GetDMXIn(), dev->GetDMXIn() + 513); }

    // A whole universe through a label 5 message, status 0.
    void Load(const Universe& u)
    {
        emu.PushMessage(PKT_DMXIN, testbench::DmxInPayload(0, u));
        const Taken t = Take();
        ASSERT_EQ(t.result, 1);
        ASSERT_EQ(In(), u) << "the universe could not be loaded";
    }

    testbench::WidgetEmulator emu;
    std::unique_ptr<EnttecDMXUSB> dev;
};

}  // namespace inputtest

#endif
