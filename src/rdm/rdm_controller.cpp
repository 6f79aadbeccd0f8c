#include <enttec/rdm/rdm_controller.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "byte_order.h"
#include "hex_digit.h"
#include "monotonic_clock.h"
#include <enttecdmxusb/enttecdmxusb.h>

namespace enttec {
namespace rdm {

namespace {

using monotonic::NowNs;

const int64_t kNsPerMs = 1000000;
// Between two QUEUED_MESSAGE requests that brought something else.
const int64_t kQueueRetryNs = 100 * kNsPerMs;
// Static because the frame holds just a pointer to it while Execute repeats the request.
const uint8_t kStatusErrorData[1] = {kStatusError};

void SleepNs(int64_t ns)
{
    if (ns > 0)
        monotonic::SleepUntilNs(NowNs() + ns);
}

}  // namespace

const char* StatusText(Status s)
{
    switch (s) {
    case Status::Ok: return "ok";
    case Status::NoResponse: return "no response";
    case Status::Nack: return "not acknowledged";
    case Status::NotSent: return "request not sent";
    case Status::BadRequest: return "parameter data too long";
    case Status::TooLong: return "answer not complete within its bounds";
    case Status::BadData: return "unexpected parameter data";
    case Status::BroadcastGet: return "a GET to a broadcast UID can have no answer";
    case Status::TooLate: return "late answer past its limit";
    case Status::OutOfTime: return "out of time";
    }
    return "unknown";
}

// Eight hex digits become the device number: 0012AB34 gives device 0x0012AB34. Any other serial,
// or FFFFFFFF, whose device number is that of a broadcast, falls back to 1.
Uid DefaultControllerUid(const std::string& serial)
{
    uint32_t device = 0;
    bool ok = serial.size() == 8;
    for (char c : serial) {
        const int d = HexDigit(c);
        if (d < 0)
            ok = false;
        device = device << 4 | uint32_t(d & 0xF);
    }
    if (!ok || device == 0xFFFFFFFF)
        device = 1;
    return Uid{kPrototypeManufacturer, device};
}

RdmController::RdmController(Send send, const ControllerSettings& settings, Uid ownUid)
    : send_(std::move(send)), settings_(settings), own_(settings.uid ? *settings.uid : ownUid),
      cv_(new monotonic::CondVar)
{
}

RdmController::~RdmController()
{
    // Once Reset returns the callback is not running and never runs again.
    subscription_.Reset();
}

ControllerStats RdmController::Stats() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return stats_;
}

// An absolute time on the monotonic clock; 0 means no limit. It is looked at before a request or a
// timer wait, so an exchange already waiting is not cut short.
void RdmController::LimitUntil(int64_t monotonicNs)
{
    std::lock_guard<std::mutex> lock(mu_);
    deadlineNs_ = monotonicNs;
}

int64_t RdmController::Deadline() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return deadlineNs_;
}

std::vector<Uid> RdmController::Known() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return known_;
}

void RdmController::EndOfEarlier()
{
    if (unended_ > 0)
        --unended_;
}

void RdmController::Take(const uint8_t* payload, int length)
{
    // The status byte, then at least one byte off the line.
    if (!payload || length < 2)
        return;
    const uint8_t status = payload[0];
    const uint8_t* bytes = payload + 1;
    const size_t n = size_t(length - 1);
    if (bytes[0] == 0x00)
        return;  // DMX input
    std::lock_guard<std::mutex> lock(mu_);
    const bool response = bytes[0] == kStartCode;
    if (waiting_ != (response ? Waiting::Response : Waiting::Branch)) {
        ++stats_.dropped;
        EndOfEarlier();
        return;
    }
    if (response) {
        const Decoded parsed = ParseFrame(bytes, n);
        if (parsed.fault == Fault::None && parsed.frame.destination == own_ &&
            parsed.frame.transaction != inFlight_.transaction) {
            ++stats_.dropped;
            EndOfEarlier();
            return;
        }
        const Decoded d = DecodeResponse(inFlight_, bytes, n);
        if (d.fault != Fault::None) {
            ++stats_.faults;
            if (unended_ > 0) {
                --unended_;
            } else if (parsed.fault != Fault::None || status != 0) {
                // Two responders answering at once: no frame survives.
                ++stats_.garbled;
                answer_->garbled = true;
            }
            return;
        }
        std::memcpy(answer_->bytes, bytes, n);
        answer_->frame = d.frame;
        answer_->frame.data = d.frame.dataLength > 0 ? answer_->bytes + kHeaderSize : nullptr;
    } else {
        // A widget that saw a framing error on the line garbled answers too.
        answer_->discovery = status != 0 ? DiscoveryDecoded{DiscoveryOutcome::Collision, Uid{}}
                                         : DecodeDiscoveryAnswer(bytes, n);
        if (answer_->discovery.outcome != DiscoveryOutcome::Answer)
            ++stats_.collisions;
    }
    // The widget answers in order: whatever came before this one has ended.
    unended_ = 0;
    ++stats_.responses;
    answer_->got = true;
    waiting_ = Waiting::Nothing;
    cv_->NotifyAll();
}

void RdmController::TakeNoAnswer()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (unended_ > 0) {
        --unended_;
        return;
    }
    if (waiting_ == Waiting::Nothing)
        return;
    ++stats_.noAnswer;
    answer_->ended = true;
    waiting_ = Waiting::Nothing;
    cv_->NotifyAll();
}

Frame RdmController::MakeRequest(CommandClass cc, Uid uid, uint16_t pid, const uint8_t* data, int length,
                                 uint16_t subDevice)
{
    Frame f;
    f.destination = uid;
    f.source = own_;
    f.portOrType = settings_.port;
    f.subDevice = subDevice;
    f.commandClass = cc;
    f.pid = pid;
    f.data = data;
    f.dataLength = length;
    return f;
}

bool RdmController::Exchange(const Frame& request, Answer* answer, Status* failed)
{
    Frame req = request;
    uint8_t bytes[kMaxFrame];
    const bool branch = req.commandClass == CommandClass::Discovery && req.pid == kPidDiscUniqueBranch;
    const bool broadcast = IsBroadcast(req.destination) && !branch;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (deadlineNs_ != 0 && NowNs() + int64_t(settings_.responseLimitMs) * kNsPerMs > deadlineNs_) {
            *failed = Status::OutOfTime;
            return false;
        }
        req.transaction = transaction_++;
        waiting_ = broadcast ? Waiting::Nothing : branch ? Waiting::Branch : Waiting::Response;
        inFlight_ = req;
        inFlight_.data = nullptr;
        answer->got = answer->ended = answer->garbled = false;
        answer_ = answer;
        // Nothing answers a broadcast, but the widget may still say so.
        if (broadcast)
            ++unended_;
    }
    const size_t n = EncodeFrame(req, bytes, sizeof bytes);
    const bool sent = n > 0 && send_(branch ? PKT_RDM_DISCOVERY : PKT_DMX_RDM, bytes, int(n));
    std::unique_lock<std::mutex> lock(mu_);
    if (!sent) {
        waiting_ = Waiting::Nothing;
        answer_ = nullptr;
        if (broadcast)
            EndOfEarlier();
        *failed = n > 0 ? Status::NotSent : Status::BadRequest;
        return false;
    }
    ++stats_.requests;
    if (broadcast) {
        answer_ = nullptr;
        lock.unlock();
        // Nothing answers, so nothing else says that it left: a request
        // still queued when its caller moves on (or exits) could be lost.
        if (written_ && !written_(settings_.responseLimitMs)) {
            *failed = Status::NotSent;
            return false;
        }
        return true;
    }
    cv_->WaitUntil(lock, NowNs() + int64_t(settings_.responseLimitMs) * kNsPerMs,
                   [answer] { return answer->got || answer->ended; });
    waiting_ = Waiting::Nothing;
    answer_ = nullptr;
    if (!answer->got) {
        // Ran out before the widget ended it: its end may come later.
        if (!answer->ended && !answer->garbled)
            ++unended_;
        ++stats_.noResponse;
        *failed = Status::NoResponse;
        return false;
    }
    return true;
}

bool RdmController::WaitAckTimer(const Frame& f, int64_t* timerEnd, Result* r)
{
    const int64_t wait = std::max<int64_t>(GetBe16(f.data), 1) * 100 * kNsPerMs;
    r->ackTimerMs = int(wait / kNsPerMs);
    if (*timerEnd == 0)
        *timerEnd = NowNs() + int64_t(settings_.ackTimerLimitMs) * kNsPerMs;
    if (NowNs() + wait > *timerEnd) {
        r->status = Status::TooLate;
        return false;
    }
    const int64_t deadline = Deadline();
    if (deadline != 0 && NowNs() + wait > deadline) {
        r->status = Status::OutOfTime;
        return false;
    }
    SleepNs(wait);
    return true;
}

Result RdmController::Execute(CommandClass cc, Uid uid, uint16_t pid, const uint8_t* data, int length,
                              uint16_t subDevice)
{
    Result r;
    r.pid = pid;
    r.commandClass = CommandClass(uint8_t(uint8_t(cc) + 1));
    if (length < 0 || length > kMaxData || (length > 0 && !data)) {
        r.status = Status::BadRequest;
        return r;
    }
    if (IsBroadcast(uid) && cc != CommandClass::Set) {
        r.status = Status::BroadcastGet;
        return r;
    }
    std::lock_guard<std::mutex> turn(turn_);
    Frame req = MakeRequest(cc, uid, pid, data, length, subDevice);
    bool queued = false;
    int parts = 0;
    int64_t timerEnd = 0;
    Answer a;
    for (;;) {
        Status failed = Status::NoResponse;
        if (!Exchange(req, &a, &failed)) {
            r.status = failed;
            return r;
        }
        if (IsBroadcast(uid)) {
            r.status = Status::Ok;
            r.broadcast = true;
            return r;
        }
        const Frame& f = a.frame;
        ++r.responses;
        if (queued && f.Type() != ResponseType::AckTimer &&
            (f.pid != pid || f.commandClass != r.commandClass)) {
            // The queue gave another request's answer, or nothing yet: set
            // it aside and ask again, at once while more are queued.
            {
                std::lock_guard<std::mutex> lock(mu_);
                ++stats_.setAside;
            }
            const int64_t pause = f.messageCount > 0 ? 0 : kQueueRetryNs;
            if (NowNs() + pause > timerEnd) {
                r.status = Status::TooLate;
                return r;
            }
            SleepNs(pause);
            continue;
        }
        switch (f.Type()) {
        case ResponseType::Ack:
            r.data.insert(r.data.end(), f.data, f.data + f.dataLength);
            r.commandClass = f.commandClass;
            r.status = Status::Ok;
            return r;
        case ResponseType::AckOverflow:
            r.data.insert(r.data.end(), f.data, f.data + f.dataLength);
            if (++parts >= settings_.overflowLimit) {
                r.status = Status::TooLong;
                return r;
            }
            continue;  // the same request again, with the next transaction number
        case ResponseType::NackReason:
            r.status = Status::Nack;
            r.nackReason = GetBe16(f.data);
            return r;
        case ResponseType::AckTimer:
            if (!WaitAckTimer(f, &timerEnd, &r))
                return r;
            queued = true;
            req = MakeRequest(CommandClass::Get, uid, kPidQueuedMessage, kStatusErrorData, 1, subDevice);
            continue;
        }
    }
}

Result RdmController::Get(Uid uid, uint16_t pid, const uint8_t* data, int length, uint16_t subDevice)
{
    return Execute(CommandClass::Get, uid, pid, data, length, subDevice);
}

Result RdmController::Set(Uid uid, uint16_t pid, const uint8_t* data, int length, uint16_t subDevice)
{
    return Execute(CommandClass::Set, uid, pid, data, length, subDevice);
}

// An ACK whose data has the wrong size becomes BadData and value keeps its default; the other
// getters of fixed-size values do the same.
Typed<DeviceInfo> RdmController::GetDeviceInfo(Uid uid)
{
    Typed<DeviceInfo> t;
    t.result = Get(uid, kPidDeviceInfo);
    if (t.result.Ok()) {
        const auto info = DecodeDeviceInfo(t.result.data.data(), int(t.result.data.size()));
        if (info)
            t.value = *info;
        else
            t.result.status = Status::BadData;
    }
    return t;
}

Typed<std::string> RdmController::GetText(Uid uid, uint16_t pid)
{
    Typed<std::string> t;
    t.result = Get(uid, pid);
    if (t.result.Ok()) {
        // Not zero-terminated on the line, but some devices pad with zeros.
        const auto& d = t.result.data;
        t.value.assign(d.begin(), std::find(d.begin(), d.end(), uint8_t(0)));
    }
    return t;
}

Result RdmController::SetDeviceLabel(Uid uid, const std::string& label)
{
    if (label.size() > size_t(kMaxLabel)) {
        Result r;
        r.pid = kPidDeviceLabel;
        r.status = Status::BadRequest;
        return r;
    }
    return Set(uid, kPidDeviceLabel, reinterpret_cast<const uint8_t*>(label.data()), int(label.size()));
}

Typed<Personality> RdmController::GetPersonality(Uid uid)
{
    Typed<Personality> t;
    t.result = Get(uid, kPidDmxPersonality);
    if (t.result.Ok()) {
        if (t.result.data.size() == 2)
            t.value = Personality{t.result.data[0], t.result.data[1]};
        else
            t.result.status = Status::BadData;
    }
    return t;
}

Typed<PersonalityDescription> RdmController::GetPersonalityDescription(Uid uid, uint8_t personality)
{
    Typed<PersonalityDescription> t;
    t.result = Get(uid, kPidDmxPersonalityDescription, &personality, 1);
    if (t.result.Ok()) {
        const auto d = DecodePersonalityDescription(t.result.data.data(), int(t.result.data.size()));
        // The answer names the personality it describes; another number means it is not the
        // description asked for.
        if (d && d->personality == personality)
            t.value = *d;
        else
            t.result.status = Status::BadData;
    }
    return t;
}

Result RdmController::SetPersonality(Uid uid, uint8_t personality)
{
    return Set(uid, kPidDmxPersonality, &personality, 1);
}

Typed<uint16_t> RdmController::GetStartAddress(Uid uid)
{
    Typed<uint16_t> t;
    t.result = Get(uid, kPidDmxStartAddress);
    if (t.result.Ok()) {
        if (t.result.data.size() == 2)
            t.value = GetBe16(t.result.data.data());
        else
            t.result.status = Status::BadData;
    }
    return t;
}

Result RdmController::SetStartAddress(Uid uid, uint16_t address)
{
    uint8_t data[2];
    PutBe16(data, address);
    return Set(uid, kPidDmxStartAddress, data, 2);
}

// Any nonzero byte reads as on, while SetIdentify sends exactly 1 or 0.
Typed<bool> RdmController::GetIdentify(Uid uid)
{
    Typed<bool> t;
    t.result = Get(uid, kPidIdentifyDevice);
    if (t.result.Ok()) {
        if (t.result.data.size() == 1)
            t.value = t.result.data[0] != 0;
        else
            t.result.status = Status::BadData;
    }
    return t;
}

Result RdmController::SetIdentify(Uid uid, bool on)
{
    const uint8_t data = on ? 1 : 0;
    return Set(uid, kPidIdentifyDevice, &data, 1);
}

}  // namespace rdm
}  // namespace enttec
