// The emulator's construction, settings, scripts, what it received and the
// waits on it; the thread and the messages are in widget_emulator_messages.cpp,
// the pty, the dev-root links and unplugging in widget_emulator_plug.cpp.
#include "widget_emulator.h"
#include "widget_emulator_pty.h"

#include "test_support.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

namespace testbench {

using emulator::CloseQuietly;
using emulator::OpenPty;
using emulator::Pty;
using testsupport::NowNs;

// Gives tests the calling side of the emulator: setup, settings, scripts, getters and waits, while
// the thread started here does the talking on the pty. Setters change state under mu_ and, where
// the thread must react at once, write to the eventfd wake_ so that its poll returns. What is to
// be sent goes through Play into the out_ queue; what came in is handed out as copies. The waits
// sleep on cv_, which is notified when input has been fed or the queue runs empty.
WidgetEmulator::WidgetEmulator() : config_{0x2C, 0x01, 9, 1, 40}, serial_{0x12, 0x34, 0xAB, 0x09}
{
    Pty pty;
    if (!OpenPty(&pty))
        return;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        // The pty is open but not yet in the members, so Stop could not close it later.
        CloseQuietly(pty.slave);
        CloseQuietly(pty.master);
        return;
    }
    master_ = pty.master;
    slave_ = pty.slave;
    node_ = pty.name;
    ok_ = true;
    running_ = true;
    thread_ = std::thread([this] {
        Run();
        std::lock_guard<std::mutex> lock(mu_);
        // Reached however Run returns, through stop_ or a failed poll.
        running_ = false;
        cv_.notify_all();
    });
}

WidgetEmulator::~WidgetEmulator() { Stop(); }

// The order matters: set the flag, wake the poll, join, and only then close the descriptors the
// thread was using. A second call finds no joinable thread and the descriptors already -1.
void WidgetEmulator::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    Wake();
    if (thread_.joinable())
        thread_.join();
    // Taken only after the join, as the thread needs mu_ itself to see stop_ and finish.
    std::lock_guard<std::mutex> lock(mu_);
    CloseQuietly(master_);
    CloseQuietly(slave_);
    CloseQuietly(wake_);
    master_ = slave_ = wake_ = -1;
    RemoveLinks();
    cv_.notify_all();
}

std::string WidgetEmulator::NodePath() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return node_;
}

void WidgetEmulator::Wake()
{
    if (wake_ >= 0) {
        uint64_t one = 1;
        // The eventfd is non-blocking: a write can fail with EAGAIN only when its counter is full,
        // and then the poll wakes anyway.
        ssize_t w = write(wake_, &one, sizeof one);
        (void)w;
    }
}

void WidgetEmulator::SetConfig(std::vector<uint8_t> payload)
{
    std::lock_guard<std::mutex> lock(mu_);
    config_ = std::move(payload);
}

void WidgetEmulator::SetSerialNumber(std::vector<uint8_t> payload)
{
    std::lock_guard<std::mutex> lock(mu_);
    serial_ = std::move(payload);
}

void WidgetEmulator::SetSilent(bool silent)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        silent_ = silent;
    }
    // Outside the block above, because StopGarbage locks mu_ again and the mutex is not recursive.
    StopGarbage();
}

void WidgetEmulator::HoldInput(bool held)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = held;
    }
    Wake();
}

void WidgetEmulator::StreamInput(int hz)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        inputHz_ = hz > 0 ? hz : 0;
        // The first message is due at once, not on the schedule of an earlier rate.
        nextInputNs_ = NowNs();
    }
    Wake();
}

void WidgetEmulator::KeepReceived(bool keep)
{
    std::lock_guard<std::mutex> lock(mu_);
    keep_ = keep;
}

void WidgetEmulator::On(int label, int nth, std::vector<Step> steps)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Replaces an earlier rule for the same pair; a negative nth counts as 0, the rule for
        // requests without their own.
        scripts_[{label, nth < 0 ? 0 : nth}] = std::move(steps);
    }
    StopGarbage();
}

void WidgetEmulator::SetRdmHandler(RdmHandler handler)
{
    std::lock_guard<std::mutex> lock(mu_);
    rdm_ = std::move(handler);
}

void WidgetEmulator::SetMessageObserver(MessageObserver observer)
{
    std::lock_guard<std::mutex> lock(mu_);
    observer_ = std::move(observer);
}

void WidgetEmulator::ClearScripts()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        scripts_.clear();
    }
    StopGarbage();
}

// A Garbage step never finishes by itself and holds up what is queued behind it; taking it out
// lets the rest play.
void WidgetEmulator::StopGarbage()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto it = out_.begin(); it != out_.end();) {
            if (it->step.kind == Step::Kind::Garbage)
                it = out_.erase(it);
            else
                ++it;
        }
        if (out_.empty())
            cv_.notify_all();
    }
    Wake();
}

void WidgetEmulator::Push(std::vector<uint8_t> bytes) { Play({Step::Bytes(std::move(bytes))}); }

void WidgetEmulator::PushMessage(int label, const std::vector<uint8_t>& payload)
{
    Push(Frame(label, payload));
}

void WidgetEmulator::Play(std::vector<Step> steps)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        Enqueue(std::move(steps));
    }
    Wake();
}

std::vector<Message> WidgetEmulator::Messages() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
}

std::vector<uint8_t> WidgetEmulator::RawBytes() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return raw_;
}

std::vector<uint8_t> WidgetEmulator::SentBytes() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
}

int WidgetEmulator::Requests(int label) const
{
    std::lock_guard<std::mutex> lock(mu_);
    auto it = requests_.find(label);
    return it == requests_.end() ? 0 : it->second;
}

// Scripts count from 1 again afterwards. A message still being parsed is kept and becomes part of
// the new count once complete.
void WidgetEmulator::ClearReceived()
{
    std::lock_guard<std::mutex> lock(mu_);
    messages_.clear();
    raw_.clear();
    sent_.clear();
    requests_.clear();
}

// Returns at once when enough messages are already there. With KeepReceived(false) none are
// stored, so a wait for one or more times out.
bool WidgetEmulator::WaitForMessages(size_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return messages_.size() >= n; });
}

bool WidgetEmulator::WaitForBytes(size_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return raw_.size() >= n; });
}

bool WidgetEmulator::WaitForRequests(int label, int n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        auto it = requests_.find(label);
        return (it == requests_.end() ? 0 : it->second) >= n;
    });
}

bool WidgetEmulator::WaitForSent(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mu_);
    // A hang-up ends the wait too, since PumpOut sends nothing from then on.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return out_.empty() || hungUp_; });
}

bool WidgetEmulator::WaitForHangUp(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return hungUp_; });
}

bool WidgetEmulator::HungUp() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return hungUp_;
}

}  // namespace testbench
