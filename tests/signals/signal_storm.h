// Helpers of the signal and bound tests: a clock in milliseconds, and a
// caller's signal handler with a thread that signals the test's thread every
// couple of milliseconds, as a timer, SIGCHLD or SIGWINCH would.
#ifndef DMX_TESTS_SIGNAL_STORM_H
#define DMX_TESTS_SIGNAL_STORM_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>

namespace sigtest {

using Clock = std::chrono::steady_clock;

inline int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

inline std::atomic<int>& Delivered()
{
    static std::atomic<int> count{0};
    return count;
}

inline void CountSignal(int)
{
    Delivered().fetch_add(1, std::memory_order_relaxed);
}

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

inline void PrintTo(const Handler& h, std::ostream* os)
{
    *os << h.name;
}
inline std::string HandlerName(const ::testing::TestParamInfo<Handler>& info)
{
    return info.param.name;
}

}  // namespace sigtest

#endif
