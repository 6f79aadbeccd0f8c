// dmxusb send's parts: standard input's lines taken in turn (--stdin), and
// the sender that puts batches and fades on the stream and counts what went
// out.
#ifndef DMXUSB_SEND_PARTS_H
#define DMXUSB_SEND_PARTS_H

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "levels.h"

namespace dmxusb {

// The longest line of standard input taken (512 levels of "100%," fit);
// the line end is not counted.
const size_t kMaxLine = 65536;

// The stream's state as the status line says it.
inline const char* StateName(StreamState s)
{
    switch (s) {
    case StreamState::Running: return "running";
    case StreamState::Lost: return "lost, waiting for it to come back";
    case StreamState::Stopped: return "stopped";
    }
    return "";
}

// Standard input as lines: read as it comes and queued, each taken in turn
// (a batch applied, a fade begun, a wait waited out), a bad one reported
// with its number and skipped.
class StdinReader {
public:
    struct Actions {
        std::function<void(const std::vector<SlotLevel>&)> apply;
        std::function<void(const std::vector<SlotLevel>&, int64_t ms)> fade;
    };
    explicit StdinReader(Actions actions) : actions_(std::move(actions)) {}

    // Reads what standard input has; false at its end (a last line without
    // its end queued too).
    bool Read()
    {
        char buf[4096];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        if (n <= 0) {
            if (!partial_.empty() && !skipping_)
                Queue(partial_);
            partial_.clear();
            return false;
        }
        partial_.append(buf, size_t(n));
        size_t start = 0;
        for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (skipping_)
                skipping_ = false;
            else
                Queue(partial_.substr(start, nl - start));
        }
        partial_.erase(0, start);
        // No line is that long: report it once and pass over the rest of it.
        if (partial_.size() > kMaxLine && !skipping_) {
            Queue(std::string(kMaxLine + 1, ' '));
            skipping_ = true;
        }
        if (skipping_)
            partial_.clear();
        return true;
    }

    // Takes the queued lines in turn until one is a wait that has not ended.
    void Take(int64_t nowNs)
    {
        while (!lines_.empty() && nowNs >= resumeNs_) {
            const std::string line = std::move(lines_.front());
            lines_.pop_front();
            Line(line, nowNs);
        }
    }
    // Lines queued or a wait running: more is to come from what was read.
    bool Pending(int64_t nowNs) const { return !lines_.empty() || nowNs < resumeNs_; }
    // When the wait running ends (0: none).
    int64_t ResumeNs() const { return resumeNs_; }
    // Enough queued: read on once they are taken (a writer far ahead of its
    // waits is held back by the pipe, not by memory).
    bool Full() const { return lines_.size() >= kQueuedLines; }

private:
    static constexpr size_t kQueuedLines = 64;

    void Queue(std::string line) { lines_.push_back(std::move(line)); }

    void Line(const std::string& line, int64_t nowNs)
    {
        ++lineNo_;
        const std::string where = "standard input line " + std::to_string(lineNo_) + ": ";
        if (line.size() > kMaxLine) {
            Error(where + "longer than " + std::to_string(kMaxLine) + " bytes; line skipped");
            return;
        }
        InputLine in;
        std::string error;
        if (!ParseInputLine(line, &in, &error)) {
            Error(where + error + "; line skipped");
            return;
        }
        switch (in.kind) {
        case InputLine::Batch: actions_.apply(in.batch); break;
        case InputLine::Fade: actions_.fade(in.batch, in.ms); break;
        case InputLine::Wait: resumeNs_ = nowNs + in.ms * 1000000; break;
        }
    }

    Actions actions_;
    std::string partial_;
    std::deque<std::string> lines_;
    bool skipping_ = false;  // inside a line too long to take
    int lineNo_ = 0;
    int64_t resumeNs_ = 0;
};

class Sender {
public:
    Sender(DmxStream& stream, const std::string& device) : stream_(stream), device_(device) {}

    void SetKind(bool open, int rate)
    {
        open_ = open;
        periodNs_ = 1000000000LL / (rate > 0 ? rate : 40);
    }

    // Applies a batch in one call; false when the stream refused it. Before
    // Open as a span of the universe; once open only the batch's own slots
    // are set (a fade on another slot in its span goes on).
    bool Apply(const std::vector<SlotLevel>& batch) { return Fade(batch, 0); }

    // Fades a batch in over ms (0: at once); false when the stream refused it.
    bool Fade(const std::vector<SlotLevel>& batch, int64_t ms)
    {
        if (batch.empty())
            return true;
        if (stream_.State() == StreamState::Stopped) {
            uint8_t universe[512];
            stream_.GetOutput(universe);
            int first = 0, last = 0;
            ApplyBatch(batch, universe, &first, &last);
            MarkPending(false);
            return stream_.SetSlots(first, universe + first - 1, last - first + 1);
        }
        std::vector<FadeTarget> targets;
        for (const auto& slot : BatchSlots(batch)) {
            targets.push_back({slot.first, slot.second});
            target_[slot.first - 1] = ms > 0 ? slot.second : kNoTarget;
        }
        MarkPending(false);
        faded_ = faded_ || ms > 0;
        return stream_.Fade(targets.data(), int(targets.size()), ms);
    }

    // From now on Flushed waits for the frames (messages) after this one:
    // after a batch, or after fades have ended (their last frame carried
    // their targets and was begun already; a PRO sends no other message then).
    void MarkPending(bool fadesEnded)
    {
        mark_ = stream_.Stats().framesSent;
        need_ = open_ ? 2 : fadesEnded ? 0 : 1;
        pending_ = true;
        seenNs_ = 0;
    }
    // The slots of the fades begun that have not reached their targets in
    // the last frame, with those targets.
    std::vector<FadeTarget> Unfinished() const
    {
        uint8_t out[512];
        stream_.GetOutput(out);
        std::vector<FadeTarget> left;
        for (int i = 0; i < 512; ++i)
            if (target_[i] != kNoTarget && out[i] != target_[i])
                left.push_back({i + 1, uint8_t(target_[i])});
        return left;
    }

    // A fade was begun since the last call.
    bool TakeFaded()
    {
        const bool f = faded_;
        faded_ = false;
        return f;
    }

    // The last batch has gone out. OPEN: a frame begun after the batch was
    // set has ended (the one on the wire then may be without it). PRO: a
    // message is sent only for a change, so the one after the batch is
    // taken, plus one period for a message that was being written as the
    // batch came (the change then goes in the next, within a period).
    bool Flushed(int64_t nowNs)
    {
        if (!pending_)
            return true;
        const uint64_t sent = stream_.Stats().framesSent;
        if (open_)
            return sent >= mark_ + need_;
        if (sent < mark_ + need_)
            return false;
        if (seenNs_ == 0)
            seenNs_ = nowNs;
        return nowNs - seenNs_ >= periodNs_ + 20000000;
    }

    // OPEN counts frames; a PRO is sent widget messages, and makes the
    // frames itself at the rate of its configuration.
    const char* Noun() const { return open_ ? "frame" : "message"; }
    int WidgetRate() const { return stream_.Info().frameRate; }
    std::string WidgetRateText() const
    {
        return WidgetRate() == 0 ? "as fast as it can" : std::to_string(WidgetRate()) + " frames/s";
    }

    // The status line's fields, in the order they are given up when the
    // terminal is narrow.
    std::vector<std::string> StatusFields(int64_t nowNs)
    {
        const DmxStreamStats st = stream_.Stats();
        // Counted over a second at least: a PRO's refresh comes once a second,
        // and a redraw's own interval would read 0 between two of them.
        if (lastNs_ == 0) {
            lastNs_ = nowNs;
            lastCount_ = st.framesSent;
        } else if (nowNs - lastNs_ >= 1000000000LL) {
            perSecond_ = double(st.framesSent - lastCount_) * 1e9 / double(nowNs - lastNs_);
            lastNs_ = nowNs;
            lastCount_ = st.framesSent;
        }
        char rate[48];
        std::snprintf(rate, sizeof rate, "%.1f %ss/s", perSecond_, Noun());
        std::vector<std::string> fields = {StateName(stream_.State()), rate,
                                           Count(st.framesSent, Noun())};
        if (open_)
            fields.push_back(std::to_string(st.lateFrames) + " late");
        else
            fields.push_back("widget " + WidgetRateText());
        fields.push_back(Count(st.reconnects, "reconnect"));
        if (stream_.FadesRunning())
            fields.push_back("fading");
        // The thread tells its policy with its first frame.
        if (st.framesSent > 0)
            fields.push_back(PolicyText(st));
        return fields;
    }

private:
    static constexpr int kNoTarget = -1;

    DmxStream& stream_;
    std::string device_;
    // Each slot's fade target, kNoTarget once a batch set it at once.
    std::vector<int> target_ = std::vector<int>(512, kNoTarget);
    uint64_t mark_ = 0;
    uint64_t need_ = 1;
    bool pending_ = false;
    bool faded_ = false;
    bool open_ = false;
    int64_t periodNs_ = 25000000;
    int64_t seenNs_ = 0;
    int64_t lastNs_ = 0;
    uint64_t lastCount_ = 0;
    double perSecond_ = 0;
};

}  // namespace dmxusb

#endif
