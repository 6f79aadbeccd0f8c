#include "widget_emulator.h"
#include "widget_labels.h"

#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace bench {
namespace {

constexpr uint8_t kSom = 0x7E;
constexpr uint8_t kEom = 0xE7;
constexpr int kIdlePollMs = 50;
constexpr int64_t kGarbagePeriodNs = 1000000;  // 32 bytes per millisecond
constexpr size_t kGarbageChunk = 32;

using testsupport::NowNs;

// Straight to the kernel: in a test binary, close() of the slave would be
// seen by the driver stand-in when it models this node.
void CloseQuietly(int fd)
{
    if (fd >= 0)
        syscall(SYS_close, fd);
}

struct Pty {
    int master = -1;
    int slave = -1;
    std::string name;
};

// A raw pseudo-terminal with its slave held open and a non-blocking master.
bool OpenPty(Pty* p)
{
    p->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p->master < 0)
        return false;
    char name[128];
    if (grantpt(p->master) != 0 || unlockpt(p->master) != 0 ||
        ptsname_r(p->master, name, sizeof name) != 0) {
        CloseQuietly(p->master);
        p->master = -1;
        return false;
    }
    p->name = name;
    // Termios requests on the master act on the slave, so this makes the
    // slave raw without the stand-in seeing it.
    termios t;
    if (tcgetattr(p->master, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(p->master, TCSANOW, &t);
    }
    // Held open for the pty's whole life: with no slave open, reads on the
    // master give EIO, and the slave's settings would fall back to the
    // defaults.
    p->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    int fl = fcntl(p->master, F_GETFL);
    if (p->slave < 0 || fl < 0 || fcntl(p->master, F_SETFL, fl | O_NONBLOCK) != 0) {
        CloseQuietly(p->slave);
        CloseQuietly(p->master);
        p->slave = p->master = -1;
        p->name.clear();
        return false;
    }
    return true;
}

// mkdir -p.
bool MakeDirs(const std::string& path)
{
    for (size_t p = 1;; ++p) {
        p = path.find('/', p);
        std::string part = path.substr(0, p);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (p == std::string::npos)
            return true;
    }
}

// A symbolic link put in place in one step (a new one, then renamed over).
bool PlaceLink(const std::string& target, const std::string& link)
{
    std::string tmp = link + ".new";
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0)
        return false;
    if (rename(tmp.c_str(), link.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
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
    Pty pty;
    if (!OpenPty(&pty))
        return;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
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
        running_ = false;
        cv_.notify_all();
    });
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
    RemoveLinks();
    cv_.notify_all();
}

std::string WidgetEmulator::NodePath() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return node_;
}

// Under the lock.
void WidgetEmulator::RemoveLinks()
{
    if (devRoot_.empty())
        return;
    unlink((devRoot_ + "/serial/by-id/" + byIdName_).c_str());
    if (!dmxName_.empty())
        unlink((devRoot_ + "/dmx/" + dmxName_).c_str());
    unlink((devRoot_ + "/ttyUSB" + std::to_string(number_)).c_str());
}

// Under the lock.
bool WidgetEmulator::MakeLinks()
{
    std::string tty = "ttyUSB" + std::to_string(number_);
    if (!MakeDirs(devRoot_) || !PlaceLink(node_, devRoot_ + "/" + tty))
        return false;
    if (byIdLink_ && !(MakeDirs(devRoot_ + "/serial/by-id") &&
                       PlaceLink("../../" + tty, devRoot_ + "/serial/by-id/" + byIdName_)))
        return false;
    return dmxName_.empty() || (MakeDirs(devRoot_ + "/dmx") && PlaceLink("../" + tty, devRoot_ + "/dmx/" + dmxName_));
}

void WidgetEmulator::SetDmxName(const std::string& name, bool byId)
{
    std::lock_guard<std::mutex> lock(mu_);
    dmxName_ = name;
    byIdLink_ = byId;
}

bool WidgetEmulator::SetDevRoot(const std::string& devRoot, int number,
                                const std::string& byIdName)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (!ok_ || devRoot.empty())
        return false;
    RemoveLinks();
    devRoot_ = devRoot;
    while (devRoot_.size() > 1 && devRoot_.back() == '/')
        devRoot_.pop_back();
    number_ = number < 0 ? 0 : number;
    byIdName_ = byIdName;
    if (byIdName_.empty()) {
        std::string hex;
        for (uint8_t b : serial_) {
            char buf[3];
            std::snprintf(buf, sizeof buf, "%02X", unsigned(b));
            hex += buf;
        }
        byIdName_ = "usb-ENTTEC_DMX_USB_PRO_" + hex + "-if00-port0";
    }
    if (hungUp_)
        return true;   // links come with the next Replug
    return MakeLinks();
}

std::string WidgetEmulator::LinkPath() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return devRoot_.empty() ? std::string() : devRoot_ + "/serial/by-id/" + byIdName_;
}

std::string WidgetEmulator::KernelPath() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return devRoot_.empty() ? std::string() : devRoot_ + "/ttyUSB" + std::to_string(number_);
}

void WidgetEmulator::Unplug()
{
    std::unique_lock<std::mutex> lock(mu_);
    if (!ok_)
        return;
    RemoveLinks();
    if (hungUp_ || master_ < 0)
        return;
    // A close from here while the thread polls the master would hang the
    // slave up only once that poll returns: the thread closes it between
    // polls, so that the slave is hung up when this returns.
    if (!running_ || std::this_thread::get_id() == thread_.get_id()) {
        HangUpNow();
        return;
    }
    unplug_ = true;
    lock.unlock();
    Wake();
    lock.lock();
    cv_.wait(lock, [&] { return hungUp_ || !running_; });
    if (!hungUp_ && master_ >= 0)
        HangUpNow();
}

bool WidgetEmulator::Replug()
{
    Unplug();
    Pty pty;
    if (!OpenPty(&pty))
        return false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_ || !ok_) {
            CloseQuietly(pty.slave);
            CloseQuietly(pty.master);
            return false;
        }
        master_ = pty.master;
        slave_ = pty.slave;
        node_ = pty.name;
        hungUp_ = false;
        state_ = Parse::Idle;
        inputMode_ = -1;   // a freshly plugged widget waits to be asked
        if (!devRoot_.empty()) {
            ++number_;
            MakeLinks();
        }
    }
    Wake();
    return true;
}

bool WidgetEmulator::Plugged() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return ok_ && !hungUp_;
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

void WidgetEmulator::StreamInput(int hz)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        inputHz_ = hz > 0 ? hz : 0;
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
    else if (rdm_ && (label == label::kSendRdm || label == label::kSendRdmDiscovery))
        steps = rdm_(label, cur_.payload);
    else
        steps.push_back(Step::Answer());
    for (Step& s : steps) {
        if (s.kind != Step::Kind::Answer)
            continue;
        s.kind = Step::Kind::Bytes;
        if (label == label::kGetParameters)
            s.bytes = Frame(label::kGetParameters, config_);
        else if (label == label::kGetSerialNumber)
            s.bytes = Frame(label::kGetSerialNumber, serial_);
    }
    Enqueue(std::move(steps));
}

// Under the lock.
void WidgetEmulator::Feed(const uint8_t* p, size_t n, int64_t ns)
{
    if (keep_)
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
            if (cur_.endOk && cur_.label == label::kReceiveDmxOnChange && !cur_.payload.empty()) {
                inputMode_ = cur_.payload[0];
                nextInputNs_ = ns;
            }
            if (cur_.endOk && cur_.label == label::kSetParameters && cur_.payload.size() >= 5) {
                // Break, MAB and rate; the firmware bytes stay.
                if (config_.size() < 5)
                    config_.resize(5, 0);
                std::copy(cur_.payload.begin() + 2, cur_.payload.begin() + 5, config_.begin() + 2);
            }
            if (observer_)
                observer_(cur_);
            if (keep_)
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
    int inMs = PumpInput();
    int outMs = PumpOut(wantOut);
    return inMs >= 0 && inMs < outMs ? inMs : outMs;
}

// Under the lock, on the thread.
int WidgetEmulator::PumpInput()
{
    if (inputHz_ <= 0 || inputMode_ < 0 || silent_ || hungUp_)
        return -1;
    const int64_t period = 1000000000 / inputHz_;
    int64_t now = NowNs();
    if (now >= nextInputNs_) {
        ++inputCounter_;
        if (out_.size() < 4) {
            if (inputMode_ == 0) {
                std::vector<uint8_t> universe(513, 0);
                universe[1] = inputCounter_;
                Enqueue({Step::Message(label::kReceivedDmx, DmxInPayload(0, universe))});
            } else {
                Enqueue({Step::Message(label::kReceivedDmxChange,
                                       ChangePayload(0, {{1, inputCounter_}}))});
            }
        }
        nextInputNs_ += period;
        if (nextInputNs_ <= now)   // late (a busy machine): no burst to catch up
            nextInputNs_ = now + period;
    }
    return int((nextInputNs_ - now + 999999) / 1000000);
}

// Under the lock, on the thread.
int WidgetEmulator::PumpOut(bool* wantOut)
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
            if (w > 0 && keep_)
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
                    if (keep_)
                        sent_.insert(sent_.end(), b.begin() + o.offset,
                                     b.begin() + o.offset + w);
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
        int master;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stop_)
                return;
            if (unplug_) {
                unplug_ = false;
                if (!hungUp_ && master_ >= 0)
                    HangUpNow();
            }
            timeoutMs = Pump(&wantOut);
            held = held_;
            hung = hungUp_;
            master = master_;
        }
        // Hung up: only a Replug or Stop (through the wake descriptor) is left.
        pollfd fds[2] = {{wake_, POLLIN, 0}, {hung ? -1 : master, 0, 0}};
        fds[1].events = short((held ? 0 : POLLIN) | (wantOut ? POLLOUT : 0));
        int n = poll(fds, 2, hung ? -1 : timeoutMs);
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
