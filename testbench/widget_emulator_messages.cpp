// The emulator's thread: widget messages taken apart and answered, scripts
// and DMX input played out, and its poll loop.
#include "widget_emulator.h"
#include "widget_labels.h"

#include "test_support.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace testbench {
namespace {

// Runs the device side of the conversation on one thread. Run polls the master and the wake
// descriptor; bytes read go through Feed, a state machine that builds one message at a time and
// passes good ones to Answer, which turns a script, the RDM handler's steps or the standard reply
// into queued steps. Pump, called before each poll, adds streamed DMX input to the same queue and
// writes whatever is due. Everything but the poll itself and short sleeps happens under mu_, so
// settings change between steps, not within one.
constexpr uint8_t kSom = 0x7E;
constexpr uint8_t kEom = 0xE7;
// The longest poll while plugged in when no step or input message is due sooner; the wake
// descriptor cuts it short.
constexpr int kIdlePollMs = 50;
constexpr int64_t kGarbagePeriodNs = 1000000;  // 32 bytes per millisecond
constexpr size_t kGarbageChunk = 32;

using testsupport::NowNs;

}  // namespace

// The length goes out low byte first: 513 payload bytes (0x0201) give 01 02. It has 16 bits, so a
// payload must not exceed 65535 bytes.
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

std::vector<uint8_t> ChangePayload(uint8_t startGroup, std::vector<std::pair<int, uint8_t>> changes)
{
    // The map sorts the levels by offset, which is the order of the bits, and lets the last of
    // several entries for one offset win. Offsets outside 0 to 39 are dropped.
    std::map<int, uint8_t> byOffset;
    for (const auto& c : changes)
        if (c.first >= 0 && c.first < 40)
            byOffset[c.first] = c.second;
    std::vector<uint8_t> out(6, 0);
    out[0] = startGroup;
    for (const auto& c : byOffset) {
        // One start byte, then five mask bytes for 40 offsets. Offset 9 sets bit 1 of out[2], as 9
        // / 8 is 1 and 9 % 8 is 1.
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
    // Feed has already counted this request, so the first one looks up nth 1. Messages with a bad
    // end byte are counted as well and use up a number.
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
        // For labels other than these two the step keeps empty bytes: nothing is written, but its
        // delay still holds back the steps after it.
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
            // Without this an empty payload would wait in Payload for a byte that is really the
            // end byte.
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
                // Any value but 0 makes PumpInput send change messages. The first is due right
                // away.
                inputMode_ = cur_.payload[0];
                nextInputNs_ = ns;
            }
            if (cur_.endOk && cur_.label == label::kSetParameters && cur_.payload.size() >= 5) {
                // Break, MAB and rate; the firmware bytes stay.
                if (config_.size() < 5)
                    config_.resize(5, 0);
                // Both layouts have these three values at 2 to 4: the request starts with the
                // user-config length, the answer with the firmware version.
                std::copy(cur_.payload.begin() + 2, cur_.payload.begin() + 5, config_.begin() + 2);
            }
            if (observer_)
                observer_(cur_);
            if (keep_)
                messages_.push_back(cur_);
            // Must come before Answer, which picks the script rule by this count.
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
int WidgetEmulator::Pump(bool* wantOut)
{
    // Input goes first, so that a message queued now can be written in the same pass.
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
        // The counter moves on even when the message is skipped, so a slow reader sees slot 1 jump
        // rather than old values. It wraps from 255 to 0.
        if (out_.size() < 4) {
            if (inputMode_ == 0) {
                std::vector<uint8_t> universe(513, 0);
                universe[1] = inputCounter_;
                Enqueue({Step::Message(label::kReceivedDmx, DmxInPayload(0, universe))});
            } else {
                Enqueue(
                    {Step::Message(label::kReceivedDmxChange, ChangePayload(0, {{1, inputCounter_}}))});
            }
        }
        // Counted from the due time, not from now, so that small delays do not add up: at 40 Hz
        // the messages stay 25 ms apart on average.
        nextInputNs_ += period;
        if (nextInputNs_ <= now)  // late (a busy machine): no burst to catch up
            nextInputNs_ = now + period;
    }
    // Rounded up to whole milliseconds: 1 ns left gives 1, not a poll of 0 that would spin.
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
            // The delay starts when the step reaches the front, so delays of consecutive steps add
            // up.
            o.dueNs = now + int64_t(o.step.delayUs) * 1000;
        }
        if (now < o.dueNs)
            return int((o.dueNs - now + 999999) / 1000000);
        switch (o.step.kind) {
        case Step::Kind::HangUp: HangUpNow(); return kIdlePollMs;
        case Step::Kind::Garbage: {
            uint8_t chunk[kGarbageChunk];
            for (uint8_t& c : chunk) {
                // 7E would start a message for the reader, so the running byte value skips it.
                if (garbage_ == kSom)
                    ++garbage_;
                c = garbage_++;
            }
            ssize_t w = write(master_, chunk, sizeof chunk);
            if (w > 0 && keep_)
                sent_.insert(sent_.end(), chunk, chunk + w);
            else if (errno == EAGAIN)
                *wantOut = true;
            // The step stays at the front and is due again a millisecond later.
            o.dueNs = now + kGarbagePeriodNs;
            return 1;
        }
        default: {
            const std::vector<uint8_t>& b = o.step.bytes;
            if (o.offset < b.size()) {
                ssize_t w = write(master_, b.data() + o.offset, b.size() - o.offset);
                if (w < 0 && errno == EAGAIN) {
                    *wantOut = true;
                    // The offset stays as it is, so the next pass resumes with the first unsent
                    // byte.
                    return kIdlePollMs;
                }
                if (w > 0) {
                    if (keep_)
                        sent_.insert(sent_.end(), b.begin() + o.offset, b.begin() + o.offset + w);
                    o.offset += size_t(w);
                }
                if (w < 0)
                    o.offset = b.size();  // the pty is gone: drop it
                // After a partial write the same step goes round again; started is set, so its
                // delay is not repeated.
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
            // Unplug leaves the hang-up to this thread, so it cannot fall in the middle of a read
            // or write here.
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
            // Reading sets the eventfd back to 0, so several wakes collapse into one and the next
            // poll can sleep.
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

}  // namespace testbench
