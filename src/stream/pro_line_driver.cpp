#include "pro_line_driver.h"

#include <algorithm>

#include "monotonic_clock.h"
#include <enttec/widget_probe.h>
#include <enttec/widget_rules.h>

namespace enttec {

namespace {

using monotonic::NowNs;

// What Stop gives a last change to go out, and the driver to send it.
const uint64_t kLastLimitMs = 15;
// Longest a wait lasts with nothing to do (a change or a queued message
// wakes it at once): the parser's clock must tick to give up a cut message.
const int64_t kPollNs = 50 * 1000000LL;
const int64_t kRefreshNs = 1000 * 1000000LL;
// Detection slice while reconnecting, so Stop is never held up by a whole
// detection limit.
const int kReconnectProbeMs = 50;

}  // namespace

StreamResult ProLineDriver::SetUp(int detectMs, bool sliced)
{
    if (SetUpProLine(ctx_.port) != 0)
        return StreamResult::NotATerminal;
    // The line set-up leaves the descriptor blocking; every write of the
    // stream must be bounded.
    if (ctx_.port.SetNonBlocking(true) != 0)
        return StreamResult::OpenFailed;
    lowLatencyFound_ = ctx_.port.GetLowLatency();
    ctx_.own.lowLatency = lowLatencyFound_ == 1 || ctx_.port.SetLowLatency(true) == 0;
    return Detect(detectMs, sliced);
}

StreamResult ProLineDriver::Detect(int detectMs, bool sliced)
{
    parser_.Reset();
    WidgetInfo found;
    ProbeResult r = ProbeResult::NoAnswer;
    const int64_t end = NowNs() + int64_t(detectMs) * 1000000;
    do {
        const int left = int((end - NowNs()) / 1000000);
        if (left <= 0)
            break;
        r = ProbeWidget(ctx_.port, sliced ? std::min(left, kReconnectProbeMs) : left, &found, &parser_);
    } while (sliced && r == ProbeResult::NoAnswer && !ctx_.Stopping());
    ctx_.own.resyncs = parser_.Resyncs();
    if (r != ProbeResult::Detected || (ctx_.opt.input != InputMode::Off && !SendMode()))
        return StreamResult::NoAnswer;
    ctx_.SetInfo(found);
    // The detection wrote no DMX: the first message carries the look, at once.
    sentVersion_ = ~uint64_t(0);
    return StreamResult::Ok;
}

bool ProLineDriver::SendMode()
{
    const uint8_t mode = ctx_.opt.input == InputMode::ChangesOnly ? 1 : 0;
    const size_t size = EncodeWidgetMessage(PKT_DMXIN_MODE, &mode, 1, message_, sizeof message_);
    return ctx_.port.SendBlock(reinterpret_cast<const char*>(message_), size, kStreamWriteLimitMs) ==
           int64_t(size);
}

void ProLineDriver::BeforeClose()
{
    if (lowLatencyFound_ == 0)
        ctx_.port.SetLowLatency(false);
    lowLatencyFound_ = -1;
    ctx_.universe.WakeOnChange(nullptr);
}

ProLineDriver::Sent ProLineDriver::SendUniverse(int64_t nowNs, uint64_t timeoutMs, bool always)
{
    // The one step of the fades for this message, at its own time.
    ctx_.universe.StepFades(nowNs);
    if (!always && ctx_.universe.Version() == sentVersion_)
        return Sent::Unchanged;
    sentVersion_ = ctx_.universe.Snapshot(frame_);
    const size_t size =
        EncodeWidgetMessage(PKT_DMXOUT, frame_, ctx_.opt.slots + 1, message_, sizeof message_);
    if (ctx_.port.SendBlock(reinterpret_cast<const char*>(message_), size, timeoutMs) != int64_t(size))
        return Sent::Failed;
    ctx_.FrameOut();
    ctx_.PublishStats();
    return Sent::Written;
}

void ProLineDriver::Last()
{
    // A widget keeps sending the last universe it got: a change made just
    // before Stop (a blackout, say) must reach it.
    if (ctx_.opt.output)
        SendUniverse(NowNs(), kLastLimitMs, false);
    ctx_.AwaitOutputDrained(int64_t(kLastLimitMs) * 1000000);
}

bool ProLineDriver::WriteOutbox()
{
    for (size_t size = ctx_.outbox.Pop(message_); size > 0; size = ctx_.outbox.Pop(message_)) {
        if (ctx_.port.SendBlock(reinterpret_cast<const char*>(message_), size, kStreamWriteLimitMs) !=
            int64_t(size)) {
            ctx_.outbox.Dropped();
            return false;
        }
        ctx_.outbox.Written();
    }
    return true;
}

bool ProLineDriver::OutputDue(int64_t* until)
{
    const int64_t now = NowNs();
    limiter_.SetRate(ctx_.proRate.load());
    const int64_t period = limiter_.PeriodNs();
    const bool token = limiter_.MaySend(now);
    // Without a token a change waits for one anyway: only with one does a
    // change wake the thread (armed before looking, so none is missed).
    ctx_.universe.WakeOnChange(token ? &ctx_.waker : nullptr);
    // A fade steps once a period, leaving the bucket's second message for a
    // change that comes meanwhile.
    const bool fading = ctx_.universe.Fading();
    const bool stepDue = fading && now - lastSendNs_ >= period;
    const bool refreshDue = now - lastSendNs_ >= kRefreshNs;
    if (token && (stepDue || refreshDue || ctx_.universe.Version() != sentVersion_)) {
        const Sent sent = SendUniverse(now, kStreamWriteLimitMs, refreshDue);
        if (sent == Sent::Failed)
            return false;
        if (sent == Sent::Written) {
            lastSendNs_ = now;
            limiter_.Sent(NowNs());
            *until = now;  // look again at once
            return true;
        }
    }
    if (!token)
        *until = std::min(*until, limiter_.NextTokenNs());
    if (fading)  // the fade's next step (one that changed nothing: a period on)
        *until = std::min(*until, (token && stepDue ? now : lastSendNs_) + period);
    *until = std::min(*until, lastSendNs_ + kRefreshNs);
    return true;
}

bool ProLineDriver::Read()
{
    const int64_t got = ctx_.port.RecvAvailable(reinterpret_cast<char*>(rx_), sizeof rx_, 0);
    parser_.Tick(NowNs() / 1000000);
    if (got == RX_TIMEOUT)
        return true;
    if (got <= 0)
        return false;
    auto sink = [this](const WidgetMessage& m) {
        if (ctx_.input.Take(m, parser_.Universe()))
            ++ctx_.own.inputFrames;
    };
    parser_.Feed(rx_, size_t(got), sink);
    ctx_.own.resyncs = parser_.Resyncs();
    ctx_.PublishStats();
    return true;
}

LineEnd ProLineDriver::Run()
{
    const int64_t start = NowNs();
    lastSendNs_ = start - kRefreshNs;
    // The detection wrote no label 6: the bucket is full.
    limiter_.SetRate(ctx_.proRate.load());
    limiter_.Fill(start);
    if (!ctx_.opt.output)
        ctx_.EndProbation();  // listening only: the detection was the proof
    while (!ctx_.Stopping()) {
        if (!WriteOutbox())
            return LineEnd::Lost;
        int64_t until = NowNs() + kPollNs;
        if (ctx_.opt.output && !OutputDue(&until))
            return LineEnd::Lost;
        if (until <= NowNs())
            continue;
        if (!ctx_.waker.WaitUntil(until, ctx_.port.GetPortDescriptor()).readable) {
            parser_.Tick(NowNs() / 1000000);
            continue;
        }
        if (!Read())
            return LineEnd::Lost;
    }
    return LineEnd::Stopped;
}

}  // namespace enttec
