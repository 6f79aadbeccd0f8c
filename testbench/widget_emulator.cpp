#include "widget_emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

namespace bench {
namespace {

constexpr uint8_t kSom = 0x7E;
constexpr uint8_t kEom = 0xE7;
constexpr int kIdlePollMs = 50;
constexpr int64_t kGarbagePeriodNs = 1000000;  // 32 bytes per millisecond
constexpr size_t kGarbageChunk = 32;

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Straight to the kernel: in a test binary, close() of the slave would be
// seen by the driver stand-in when it models this node.
void CloseQuietly(int fd)
{
    if (fd >= 0)
        syscall(SYS_close, fd);
}

}  // namespace

std::vector<uint8_t> Frame(int label, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> out;
    out.reserve(payload.size() + 5);
    out.push_back(kSom);
    out.push_back(uint8_t(label));
    out.push_back(uint8_t(payload.size() & 0xFF));
    out.push_back(uint8_t((payload.size() >> 8) & 0xFF));
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(kEom);
    return out;
}

std::vector<uint8_t> DmxInPayload(uint8_t status, const std::vector<uint8_t>& frame)
{
    std::vector<uint8_t> out;
    out.reserve(frame.size() + 1);
    out.push_back(status);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

std::vector<uint8_t> ChangePayload(uint8_t startGroup,
                                   std::vector<std::pair<int, uint8_t>> changes)
{
    std::map<int, uint8_t> byOffset;
    for (const auto& c : changes)
        if (c.first >= 0 && c.first < 40)
            byOffset[c.first] = c.second;
    std::vector<uint8_t> out(6, 0);
    out[0] = startGroup;
    for (const auto& c : byOffset) {
        out[1 + c.first / 8] |= uint8_t(1u << (c.first % 8));
        out.push_back(c.second);
    }
    return out;
}

Step Step::Bytes(std::vector<uint8_t> bytes, int delayUs)
{
    Step s;
    s.kind = Kind::Bytes;
    s.bytes = std::move(bytes);
    s.delayUs = delayUs;
    return s;
}

Step Step::Message(int label, const std::vector<uint8_t>& payload, int delayUs)
{
    return Bytes(Frame(label, payload), delayUs);
}

Step Step::Answer(int delayUs)
{
    Step s;
    s.kind = Kind::Answer;
    s.delayUs = delayUs;
    return s;
}

Step Step::Garbage(int delayUs)
{
    Step s;
    s.kind = Kind::Garbage;
    s.delayUs = delayUs;
    return s;
}

Step Step::HangUp(int delayUs)
{
    Step s;
    s.kind = Kind::HangUp;
    s.delayUs = delayUs;
    return s;
}

WidgetEmulator::WidgetEmulator()
    : config_{0x2C, 0x01, 9, 1, 40}, serial_{0x12, 0x34, 0xAB, 0x09}
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        return;
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
        CloseQuietly(master_);
        master_ = -1;
        return;
    }
    node_ = name;
    // Termios requests on the master act on the slave, so this makes the
    // slave raw without the stand-in seeing it.
    termios t;
    if (tcgetattr(master_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
    }
    // Held open for our whole life: with no slave open, reads on the master
    // give EIO, and the slave's settings would fall back to the defaults.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int fl = fcntl(master_, F_GETFL);
    if (slave_ < 0 || wake_ < 0 || fl < 0 || fcntl(master_, F_SETFL, fl | O_NONBLOCK) != 0) {
        CloseQuietly(slave_);
        CloseQuietly(master_);
        CloseQuietly(wake_);
        slave_ = master_ = wake_ = -1;
        node_.clear();
        return;
    }
    ok_ = true;
    thread_ = std::thread([this] { Run(); });
}

WidgetEmulator::~WidgetEmulator()
{
    Stop();
}

void WidgetEmulator::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    Wake();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    CloseQuietly(master_);
    CloseQuietly(slave_);
    CloseQuietly(wake_);
    master_ = slave_ = wake_ = -1;
    cv_.notify_all();
}

void WidgetEmulator::Wake()
{
    if (wake_ >= 0) {
        uint64_t one = 1;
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

void WidgetEmulator::On(int label, int nth, std::vector<Step> steps)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        scripts_[{label, nth < 0 ? 0 : nth}] = std::move(steps);
    }
    StopGarbage();
}

void WidgetEmulator::ClearScripts()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        scripts_.clear();
    }
    StopGarbage();
}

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

void WidgetEmulator::Push(std::vector<uint8_t> bytes)
{
    Play({Step::Bytes(std::move(bytes))});
}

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

void WidgetEmulator::ClearReceived()
{
    std::lock_guard<std::mutex> lock(mu_);
    messages_.clear();
    raw_.clear();
    sent_.clear();
    requests_.clear();
}

bool WidgetEmulator::WaitForMessages(size_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return messages_.size() >= n; });
}

bool WidgetEmulator::WaitForBytes(size_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return raw_.size() >= n; });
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
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return out_.empty() || hungUp_; });
}

bool WidgetEmulator::HungUp() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return hungUp_;
}

// Under the lock.
void WidgetEmulator::Enqueue(std::vector<Step> steps)
{
    if (hungUp_)
        return;
    for (Step& s : steps) {
        if (s.kind == Step::Kind::Answer)
            continue;  // only meaningful as the reply to a request
        Out o;
        o.step = std::move(s);
        out_.push_back(std::move(o));
    }
}

// Under the lock: the reply to a complete request with a good end byte.
void WidgetEmulator::Answer(int label)
{
    if (silent_)
        return;
    std::vector<Step> steps;
    auto rule = scripts_.find({label, requests_[label]});
    if (rule == scripts_.end())
        rule = scripts_.find({label, 0});
    if (rule != scripts_.end())
        steps = rule->second;
    else
        steps.push_back(Step::Answer());
    for (Step& s : steps) {
        if (s.kind != Step::Kind::Answer)
            continue;
        s.kind = Step::Kind::Bytes;
        if (label == 3)
            s.bytes = Frame(3, config_);
        else if (label == 10)
            s.bytes = Frame(10, serial_);
    }
    Enqueue(std::move(steps));
}

// Under the lock.
void WidgetEmulator::Feed(const uint8_t* p, size_t n, int64_t ns)
{
    raw_.insert(raw_.end(), p, p + n);
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = p[i];
        switch (state_) {
        case Parse::Idle:
            if (b == kSom) {
                cur_ = Message{};
                state_ = Parse::Label;
            }
            break;
        case Parse::Label:
            cur_.label = b;
            state_ = Parse::LenLo;
            break;
        case Parse::LenLo:
            want_ = b;
            state_ = Parse::LenHi;
            break;
        case Parse::LenHi:
            want_ |= size_t(b) << 8;
            state_ = want_ > 0 ? Parse::Payload : Parse::End;
            break;
        case Parse::Payload:
            cur_.payload.push_back(b);
            if (cur_.payload.size() == want_)
                state_ = Parse::End;
            break;
        case Parse::End:
            cur_.endOk = b == kEom;
            cur_.ns = ns;
            messages_.push_back(cur_);
            ++requests_[cur_.label];
            if (cur_.endOk)
                Answer(cur_.label);
            state_ = Parse::Idle;
            break;
        }
    }
    cv_.notify_all();
}

// Under the lock, on the thread.
void WidgetEmulator::HangUpNow()
{
    // Closing the master hangs the slave up: reads there give end of file.
    CloseQuietly(master_);
    CloseQuietly(slave_);
    master_ = slave_ = -1;
    hungUp_ = true;
    out_.clear();
    cv_.notify_all();
}

// Under the lock, on the thread.
int WidgetEmulator::Pump(bool* wantOut)
{
    *wantOut = false;
    while (!out_.empty() && !hungUp_) {
        int64_t now = NowNs();
        Out& o = out_.front();
        if (!o.started) {
            o.started = true;
            o.dueNs = now + int64_t(o.step.delayUs) * 1000;
        }
        if (now < o.dueNs)
            return int((o.dueNs - now + 999999) / 1000000);
        switch (o.step.kind) {
        case Step::Kind::HangUp:
            HangUpNow();
            return kIdlePollMs;
        case Step::Kind::Garbage: {
            uint8_t chunk[kGarbageChunk];
            for (uint8_t& c : chunk) {
                if (garbage_ == kSom)
                    ++garbage_;
                c = garbage_++;
            }
            ssize_t w = write(master_, chunk, sizeof chunk);
            if (w > 0)
                sent_.insert(sent_.end(), chunk, chunk + w);
            else if (errno == EAGAIN)
                *wantOut = true;
            o.dueNs = now + kGarbagePeriodNs;
            return 1;
        }
        default: {
            const std::vector<uint8_t>& b = o.step.bytes;
            if (o.offset < b.size()) {
                ssize_t w = write(master_, b.data() + o.offset, b.size() - o.offset);
                if (w < 0 && errno == EAGAIN) {
                    *wantOut = true;
                    return kIdlePollMs;
                }
                if (w > 0) {
                    sent_.insert(sent_.end(), b.begin() + o.offset, b.begin() + o.offset + w);
                    o.offset += size_t(w);
                }
                if (w < 0)
                    o.offset = b.size();  // the pty is gone: drop it
                if (o.offset < b.size())
                    continue;
            }
            out_.pop_front();
            if (out_.empty())
                cv_.notify_all();
            break;
        }
        }
    }
    return kIdlePollMs;
}

void WidgetEmulator::Run()
{
    uint8_t buf[4096];
    for (;;) {
        bool wantOut = false;
        int timeoutMs;
        bool held, hung;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_)
                return;
            timeoutMs = Pump(&wantOut);
            held = held_;
            hung = hungUp_;
        }
        if (hung)
            return;  // nothing left to do; Stop joins us
        pollfd fds[2] = {{wake_, POLLIN, 0}, {master_, 0, 0}};
        fds[1].events = short((held ? 0 : POLLIN) | (wantOut ? POLLOUT : 0));
        int n = poll(fds, 2, timeoutMs);
        if (n < 0 && errno != EINTR)
            return;
        if (n <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            ssize_t r = read(wake_, &v, sizeof v);
            (void)r;
        }
        if (!held && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            // Bounded, so that the output side gets its turn under a flood.
            for (int round = 0; round < 16; ++round) {
                ssize_t r;
                {
                    // Read under the lock, so that HoldInput takes effect at once.
                    std::lock_guard<std::mutex> lock(mu_);
                    if (held_)
                        break;
                    r = read(master_, buf, sizeof buf);
                    if (r > 0)
                        Feed(buf, size_t(r), NowNs());
                }
                if (r > 0)
                    continue;
                if (r < 0 && errno != EAGAIN && errno != EINTR) {
                    // No slave open (cannot happen while we hold one): do not spin.
                    ::usleep(1000);
                }
                break;
            }
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            ::usleep(1000);
        }
    }
}

}  // namespace bench
