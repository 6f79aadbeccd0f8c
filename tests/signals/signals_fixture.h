// Helpers of the signal and bound tests: a clock in milliseconds; a caller's
// signal handler with a thread that signals the test's thread every couple of
// milliseconds, as a timer, SIGCHLD or SIGWINCH would; and a fixture with the
// emulator, the driver stand-in on its node, and an interface object or a
// port of the test's own on it.
#ifndef DMX_TESTS_SIGNALS_FIXTURE_H
#define DMX_TESTS_SIGNALS_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include "emulator_fixture.h"
#include "enttecdmxusb.h"
#include "test_support.h"
#include "usbserial_standin.h"
#include "widget_emulator.h"
#include <enttec/widget_rules.h>

namespace sigtest {

using Clock = std::chrono::steady_clock;

using testsupport::msSince;

inline std::atomic<int>& Delivered()
{
    static std::atomic<int> count{0};
    return count;
}

inline void CountSignal(int) { Delivered().fetch_add(1, std::memory_order_relaxed); }

// Installs a SIGUSR1 handler with `saFlags` (SA_RESTART or 0) and, until
// destroyed, sends SIGUSR1 to the constructing thread every `periodUs`.
class SignalStorm {
public:
    explicit SignalStorm(int saFlags, int periodUs = 2000) : target_(pthread_self())
    {
        struct sigaction sa = {};
        sa.sa_handler = CountSignal;
        sa.sa_flags = saFlags;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, nullptr);
        Delivered().store(0);
        thread_ = std::thread([this, periodUs] {
            while (!stop_.load()) {
                pthread_kill(target_, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(periodUs));
            }
        });
    }
    ~SignalStorm()
    {
        stop_.store(true);
        thread_.join();
        // The handler stays: a signal sent just before the join may still be
        // on its way, and the default action would end the test program.
    }
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

    int Count() const { return Delivered().load(); }

private:
    pthread_t target_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The two kinds of handler, as test parameters.
struct Handler {
    const char* name;
    int saFlags;
};
const Handler kHandlers[] = {{"WithRestart", SA_RESTART}, {"WithoutRestart", 0}};

inline void PrintTo(const Handler& h, std::ostream* os) { *os << h.name; }
inline std::string HandlerName(const ::testing::TestParamInfo<Handler>& info) { return info.param.name; }

struct Taken {
    int result = -1;
    int64_t ms = 0;
    std::string out;  // what the call printed
};

// Base is ::testing::Test or a ::testing::TestWithParam<...>.
template <class Base>
class OnEmulator : public Base {
protected:
    void SetUp() override { AttachStandin(emu); }
    void TearDown() override
    {
        dev.reset();
        port.CloseSerial();
        standin::Detach();
    }
    void Detect()
    {
        dev.reset(new EnttecDMXUSB(DMX_USB_PRO, emu.NodePath()));
        ASSERT_TRUE(dev->IsAvailable()) << "detection against the emulator failed";
    }
    // One recieve call, timed, with what it printed.
    Taken Take()
    {
        Taken t;
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        const auto start = Clock::now();
        t.result = dev->recieve();
        t.ms = msSince(start);
        fflush(stdout);
        t.out = ::testing::internal::GetCapturedStdout();
        return t;
    }
    // The test's own port on the node, set up for a PRO; the emulator only
    // sends what the test gives it.
    void OpenPort()
    {
        emu.SetSilent(true);
        ASSERT_EQ(port.OpenSerial(emu.NodePath()), 0);
        ASSERT_EQ(enttec::SetUpProLine(port), 0);
    }
    // Until what the emulator sent waits at the port (with a grace period
    // for the pty to pass all of it on).
    void AwaitInput()
    {
        ASSERT_TRUE(emu.WaitForSent(1000));
        ASSERT_EQ(port.WaitingData(PENDING_READ, 1000), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    testbench::WidgetEmulator emu;
    std::unique_ptr<EnttecDMXUSB> dev;
    CRS232 port;
};

}  // namespace sigtest

#endif
