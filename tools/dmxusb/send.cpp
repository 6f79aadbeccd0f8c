// dmxusb send: levels on a DMX stream, continuously, until --for ends,
// standard input ends (--stdin) or a signal comes.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "levels.h"
#include "send_parts.h"
#include "stream_open.h"

namespace dmxusb {

namespace {

// The help states the library's limits in words; these hold it to them.
static_assert(kOpenFrameOverheadNs == 100000 && kOpenRateMax == 44 &&
                  OpenMaxRate(kBreakUsMin, kMabUsMin, 510) == 44 &&
                  OpenMaxRate(kBreakUsMin, kMabUsMin, 511) < 44,
              "the help's rate text no longer matches the library");
const char kSendHelp[] =
    "Sends a DMX universe to the interface on DEVICE continuously: a DMX USB PRO\n"
    "(detected first; its first message carries the levels), or with --open an\n"
    "OPEN DMX USB. Slots not given stay at 0. Runs until --for ends, until\n"
    "standard input ends (--stdin without --for), or until SIGINT or SIGTERM; if the\n"
    "interface is unplugged it is reopened when it comes back.\n"
    "\n"
    "@options@"
    "\n"
    "On a terminal a status line on standard error is kept up to date: state, frames\n"
    "(PRO: messages) per second and in all, late frames (PRO: the widget's own\n"
    "rate), reconnects and the priority in force, never wider than the terminal.\n"
    "Where it cannot be (not a terminal, TERM=dumb, or batches typed on the terminal\n"
    "with --stdin), the loss and return of the interface are told as lines instead.\n"
    "Exit status: 0 done (also after a signal); 1 bad usage; 2 no interface (for a\n"
    "node that does not answer as a DMX USB PRO, see --open); 3 the interface was\n"
    "lost and not back at the end.\n";

// How long the end waits for the last batch to go out.
const int kFlushMs = 2000;
const int64_t kStatusNs = 250000000;

// Progress on standard error: a status line kept up to date in place, or,
// where that cannot be (not a terminal, one that cannot clear a line, or
// one that the person types the batches into), loss and return as lines.
class Progress {
public:
    Progress(const std::string& device, bool stdinBatches)
        : device_(device), loss_(device),
          line_(isatty(STDERR_FILENO) == 1 && TerminalCan(STDERR_FILENO, "el") &&
                !(stdinBatches && isatty(STDIN_FILENO) == 1))
    {
        if (line_ && WatchWindowSize())
            columns_ = TerminalColumns(STDERR_FILENO);
    }

    bool StatusLine() const { return line_; }

    void Show(Sender& sender, const DmxStreamStats& stats, int64_t nowNs)
    {
        if (!line_)
            return loss_.Report(stats);
        if (TakeWindowChange())
            columns_ = TerminalColumns(STDERR_FILENO);
        // One column short of the width: a line that fills it wraps on some
        // terminals.
        const std::string text = FitLine(device_, sender.StatusFields(nowNs), columns_ - 1);
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
        std::fflush(stderr);
    }

    void Clear()
    {
        if (line_)
            std::fputs("\r\033[K", stderr);
    }

private:
    std::string device_;
    LossLines loss_;
    bool line_;
    size_t columns_ = 80;
};

// What the end does with fades that have not reached their targets.
enum class OnStop { Hold, Target, Blackout };

struct SendArgs {
    bool open = false, useStdin = false, json = false, realtime = true;
    OnStop onStop = OnStop::Hold;
    long rate = -1, breakUs = -1, mabUs = -1, slots = -1;
    double forSeconds = 0;
    int64_t fadeMs = -1;
    std::string device;
    std::vector<SlotLevel> batch;
};

// A whole number in [1, hi] for a stream's option, which the library then
// checks against its limits (OpenFailed naming the field).
std::string TakeNumber(const char* value, long hi, long* out, const std::string& problem)
{
    return ParseInt(value, 1, hi, out) ? std::string() : problem;
}

const OptionRow<SendArgs> kSendOptions[] = {
    {{"SLOTS=LEVEL", 0, nullptr,
      "SLOTS one slot N or a span N-M (1 to 512); LEVEL 0 to 255 or a percentage such as 50%; all of "
      "them are one "
      "batch, sent in the same frame",
      kOperand},
     nullptr},
    {{"open", 'o', nullptr, "the interface is an OPEN DMX USB"}, SetFlag<SendArgs, &SendArgs::open>},
    {{"rate", 'r', "HZ",
      "frames per second: OPEN 1 to 44, PRO 1 to 40 messages a second on average (default 40). An OPEN "
      "rate whose period a "
      "frame (break, mark, start code and slots at 44 \xC2\xB5s, and 100 \xC2\xB5s of the host's own) "
      "does not fit "
      "is refused, with the highest rate it holds; 44 needs --break 92 --mab 12 --slots 510 (or fewer "
      "slots)"},
     [](SendArgs& a, const char* v) {
         return TakeNumber(v, 1000, &a.rate,
                           "HZ is a whole number, " + std::to_string(kStreamRateMin) + " to " +
                               std::to_string(kOpenRateMax) + " (OPEN) or " +
                               std::to_string(kStreamRateMin) + " to " + std::to_string(kProRateMax) +
                               " (PRO)");
     }},
    {{"break", 'b', "US", "OPEN only: break in microseconds, 92 to 1000 (default 176)"},
     [](SendArgs& a, const char* v) {
         return TakeNumber(v, 1000000, &a.breakUs,
                           "US is microseconds, " + std::to_string(kBreakUsMin) + " to " +
                               std::to_string(kBreakUsMax));
     }},
    {{"mab", 'm', "US", "OPEN only: mark-after-break, 12 to 1000 (default 16)"},
     [](SendArgs& a, const char* v) {
         return TakeNumber(v, 1000000, &a.mabUs,
                           "US is microseconds, " + std::to_string(kMabUsMin) + " to " +
                               std::to_string(kMabUsMax));
     }},
    {{"slots", 0, "N", "slots in each frame, 1 to 512 (default 512)"},
     [](SendArgs& a, const char* v) {
         return TakeNumber(v, 1000000, &a.slots,
                           "N is " + std::to_string(kSlotsMin) + " to " + std::to_string(kSlotsMax));
     }},
    {{"for", 0, "SECONDS", "stop after that long (decimals allowed, such as 2.5)"},
     [](SendArgs& a, const char* v) {
         return ParseSeconds(v, &a.forSeconds) ? std::string() : SecondsProblem();
     }},
    {{"fade", 0, "SECONDS",
      "fade the command line's levels in over SECONDS (a plain decimal 0 to 86400, such as 2.5) from 0, "
      "computed "
      "for every frame (PRO: every message) at the stream's rate"},
     [](SendArgs& a, const char* v) {
         return ParseFadeSeconds(v ? v : "", &a.fadeMs)
                    ? std::string()
                    : "SECONDS is a plain decimal number, 0 to " + std::to_string(kFadeSecondsMax) +
                          " (decimals allowed, such as 2.5)";
     }},
    {{"stdin", 0, nullptr,
      "each line of standard input is taken in turn as it is read: a batch (SLOTS=LEVEL fields, or "
      "levels from "
      "slot 1 apart by commas, e.g. 255,0,50%) applied at once; 'fade SECONDS BATCH', the batch faded "
      "in over "
      "SECONDS; or 'wait SECONDS', the next line taken that much later. A bad line, or one longer than "
      "65536 "
      "bytes, is reported with its number and skipped, nothing of it applied. At the end of standard "
      "input the "
      "command waits for the fades running to end and the last batch to go out"},
     SetFlag<SendArgs, &SendArgs::useStdin>},
    {{"on-stop", 0, "target|hold|blackout",
      "what the end (SIGINT, SIGTERM or --for) does with fades not yet at their targets: "
      "hold leaves them where they are (the default), target sets their targets, blackout sets every "
      "slot to 0; "
      "an end during a fade says where its slots were left"},
     [](SendArgs& a, const char* v) {
         const std::string w = v ? v : "";
         a.onStop = w == "target" ? OnStop::Target : w == "blackout" ? OnStop::Blackout : OnStop::Hold;
         return w == "target" || w == "hold" || w == "blackout"
                    ? std::string()
                    : std::string("it is target, hold or blackout");
     }},
    {kNoRealtimeOption, ClearFlag<SendArgs, &SendArgs::realtime>},
    {{"json", 'j', nullptr,
      "at the end, one JSON object: kind (\"open\" or \"pro\"), frames (OPEN) or messages (PRO), "
      "seconds, rate_hz, "
      "late_frames and worst_late_ms (OPEN) or widget_rate (PRO: the rate of its configuration, 0 as "
      "fast as it "
      "can), reconnects, reopen_failures, policy (\"SCHED_FIFO\" or \"SCHED_OTHER\"), lost;\n"
      "a failure gives error, reason and exit"},
     SetFlag<SendArgs, &SendArgs::json>},
};

// The options, DEVICE and the command line's batch. -1 to go on, else the
// exit status.
int ParseSendArgs(const Command& c, int argc, char** argv, SendArgs* a)
{
    std::vector<std::string> operands;
    int status = ParseOptions(c, argc, argv, kSendOptions, *a, &operands);
    if (status < 0)
        status = TakeDevice(c, operands, size_t(-1), &a->device);
    if (status >= 0)
        return status;
    for (size_t i = 1; i < operands.size(); ++i) {
        SlotLevel s;
        std::string error;
        if (!ParseSlotLevel(operands[i], &s, &error))
            return UsageError(c, error);
        a->batch.push_back(s);
    }
    return -1;
}

// The stream's options from the arguments, checked before the node is looked
// at (a usage error is one whatever the node). -1 to go on, else the exit
// status.
// The usage error for the option the library found at fault.
int OptionAtFault(const Command& c, const SendArgs& a, const DmxStreamOptions& o, const char* field)
{
    const std::string f = field ? field : "";
    if (!a.open && (f == "breakUs" || f == "mabUs"))
        return UsageError(c, "--break and --mab are for an OPEN DMX USB (with --open); a DMX USB PRO "
                             "makes its own timing: see 'dmxusb set'");
    if (f == "rate")
        return UsageError(
            c, "--rate " + std::to_string(o.rate) + ": HZ is " + std::to_string(kStreamRateMin) +
                   " to " +
                   (a.open ? std::to_string(kOpenRateMax) + " for an OPEN DMX USB"
                           : std::to_string(kProRateMax) + " for a DMX USB PRO (messages a second)"));
    if (f == "breakUs")
        return UsageError(c, "--break " + std::to_string(o.breakUs) + ": US is " +
                                 std::to_string(kBreakUsMin) + " to " + std::to_string(kBreakUsMax) +
                                 " microseconds");
    if (f == "mabUs")
        return UsageError(c, "--mab " + std::to_string(o.mabUs) + ": US is " +
                                 std::to_string(kMabUsMin) + " to " + std::to_string(kMabUsMax) +
                                 " microseconds");
    if (f == "slots")
        return UsageError(c, "--slots " + std::to_string(o.slots) + ": N is " +
                                 std::to_string(kSlotsMin) + " to " + std::to_string(kSlotsMax));
    return UsageError(c,
                      std::string(StreamResultText(StreamResult::BadOptions)) + (field ? ": " + f : ""));
}

// The stream's options from the arguments, checked by the library before
// the node is looked at (a usage error is one whatever the node). -1 to go
// on, else the exit status.
int SendOptions(const Command& c, const SendArgs& a, DmxStreamOptions* options)
{
    if (a.rate >= 0)
        options->rate = int(a.rate);
    if (a.breakUs >= 0)
        options->breakUs = int(a.breakUs);
    if (a.mabUs >= 0)
        options->mabUs = int(a.mabUs);
    if (a.slots >= 0)
        options->slots = int(a.slots);
    options->devRoot = DevRoot();
    options->detectMs = kDetectMs;
    options->input = InputMode::Off;
    options->realtime = a.realtime;
    const StreamOptionsCheck checked =
        CheckStreamOptionFields(a.open ? OPEN_DMX_USB : DMX_USB_PRO, *options);
    if (checked.result == StreamResult::RateTooHigh)
        return UsageError(c, FrameTooLongText(*options));
    if (checked.result != StreamResult::Ok)
        return OptionAtFault(c, a, *options, checked.field);
    if (a.fadeMs >= 0 && a.batch.empty())
        return UsageError(c, "--fade fades the command line's levels in: give SLOTS=LEVEL");
    for (const SlotLevel& l : a.batch)
        if (l.last > options->slots)
            return UsageError(c, "slot " + std::to_string(l.last) + " is beyond the " +
                                     Count(options->slots, "slot") + " sent (--slots)");
    return -1;
}

// Runs until --for ends, standard input ends (its lines taken, its fades
// ended and its last batch out), or a signal; keeps the progress up.
void SendLoop(const SendArgs& a, DmxStream& stream, Sender& sender, Progress& progress, int64_t startNs)
{
    const int64_t endNs = a.forSeconds > 0 ? startNs + int64_t(a.forSeconds * 1e9) : 0;
    StdinReader input(
        {[&sender](const std::vector<SlotLevel>& batch) { sender.Apply(batch); },
         [&sender](const std::vector<SlotLevel>& batch, int64_t ms) { sender.Fade(batch, ms); }});
    bool inputOpen = a.useStdin;
    int64_t nextStatusNs = startNs;
    int64_t flushUntilNs = 0;  // standard input ended, its fades too: wait for the last batch
    while (!StopRequested()) {
        int64_t now = NowNs();
        if (endNs != 0 && now >= endNs)
            break;
        input.Take(now);
        const bool fading = stream.FadesRunning();
        if (a.useStdin && !inputOpen && endNs == 0 && !input.Pending(now) &&
            (!fading || stream.State() != StreamState::Running)) {
            if (flushUntilNs == 0) {
                flushUntilNs = now + int64_t(kFlushMs) * 1000000;
                if (sender.TakeFaded())
                    sender.MarkPending(true);
            }
            if (sender.Flushed(now) || now >= flushUntilNs || stream.State() != StreamState::Running)
                break;
        }
        if (now >= nextStatusNs) {
            progress.Show(sender, stream.Stats(), now);
            nextStatusNs = now + kStatusNs;
        }
        int64_t waitNs = nextStatusNs - now;
        if (endNs != 0 && endNs - now < waitNs)
            waitNs = endNs - now;
        if (input.Pending(now) && input.ResumeNs() > now && input.ResumeNs() - now < waitNs)
            waitNs = input.ResumeNs() - now;
        // Standard input ended: look often for the fades' and the batch's end.
        if (a.useStdin && !inputOpen && waitNs > 10000000)
            waitNs = 10000000;
        const bool reading = inputOpen && !input.Full();
        struct pollfd fds[2] = {{StopFd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int ready = poll(fds, reading ? 2 : 1, int((waitNs + 999999) / 1000000));
        // A new size is drawn at once.
        if (ready < 0 && errno == EINTR && progress.StatusLine())
            nextStatusNs = now;
        if (ready > 0 && reading && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            inputOpen = input.Read();
    }
}

// The end's step for the fades that have not reached their targets
// (--on-stop), before the stream stops; gives those slots with their targets.
std::vector<FadeTarget> EndFades(OnStop onStop, DmxStream& stream, Sender& sender)
{
    const std::vector<FadeTarget> left =
        stream.FadesRunning() ? sender.Unfinished() : std::vector<FadeTarget>();
    if (stream.State() != StreamState::Running || onStop == OnStop::Hold ||
        (onStop == OnStop::Target && left.empty()))
        return left;
    if (onStop == OnStop::Target)
        stream.Fade(left.data(), int(left.size()), 0);
    else
        stream.Blackout();
    sender.MarkPending(false);
    const int64_t untilNs = NowNs() + int64_t(kFlushMs) * 1000000;
    while (!sender.Flushed(NowNs()) && NowNs() < untilNs && stream.State() == StreamState::Running)
        usleep(5000);
    return left;
}

// Where the end left the slots of unfinished fades, once the stream has
// stopped (its output is what the last frame carried): a line on standard
// error, and for --json the slots with their levels and targets.
Json TellFadesLeft(const std::string& device, const std::vector<FadeTarget>& left,
                   const DmxStream& stream)
{
    uint8_t out[512];
    stream.GetOutput(out);
    std::vector<std::pair<int, uint8_t>> now, targets;
    Json slots = Json::array();
    for (const FadeTarget& t : left) {
        now.emplace_back(t.slot, out[t.slot - 1]);
        targets.emplace_back(t.slot, t.level);
        slots.push_back({{"slot", t.slot}, {"level", out[t.slot - 1]}, {"target", t.level}});
    }
    if (now == targets)
        Error(device + ": stopped during a fade; its slots were set to their targets " +
              BatchText(targets));
    else if (std::all_of(out, out + 512, [](uint8_t l) { return l == 0; }))
        Error(device + ": stopped during a fade; every slot was set to 0");
    else
        Error(device + ": stopped during a fade; its slots were left at " + BatchText(now) +
              " (on their way to " + BatchText(targets) + ")");
    return slots;
}

// The summary: a line, or with --json one object (with `extra`'s keys: the
// failure's when the interface was lost at the end, the fades left).
void PrintSummary(const Sender& sender, bool open, const DmxStreamStats& st, double seconds, bool lost,
                  bool json, const Json& extra)
{
    // The intervals between the frames, as a receiver counts the rate.
    const double rateHz = seconds > 0 && st.framesSent > 1 ? double(st.framesSent - 1) / seconds : 0;
    if (!json) {
        std::printf("%s in %.2f s (%.1f %ss/s%s), %s%s%s\n", Count(st.framesSent, sender.Noun()).c_str(),
                    seconds, rateHz, sender.Noun(),
                    open ? "" : ("; the widget sends " + sender.WidgetRateText()).c_str(),
                    open ? (std::to_string(st.lateFrames) + " late, ").c_str() : "",
                    Count(st.reconnects, "reconnect").c_str(), lost ? ", lost at the end" : "");
        return;
    }
    Json doc;
    doc["kind"] = open ? "open" : "pro";
    doc[open ? "frames" : "messages"] = st.framesSent;
    doc["seconds"] = double(int64_t(seconds * 1000 + 0.5)) / 1000;
    doc["rate_hz"] = double(int64_t(rateHz * 100 + 0.5)) / 100;
    if (open) {
        doc["late_frames"] = st.lateFrames;
        doc["worst_late_ms"] = double(st.worstLateNs / 10000) / 100;
    } else
        doc["widget_rate"] = sender.WidgetRate();
    doc["reconnects"] = st.reconnects;
    doc["reopen_failures"] = st.reopenFailures;
    doc["policy"] = PolicyName(st);
    doc["lost"] = lost;
    doc.update(extra);
    PrintJson(doc);
}

int RunSend(const Command& c, int argc, char** argv)
{
    SendArgs a;
    DmxStreamOptions options;
    int status = ParseSendArgs(c, argc, argv, &a);
    if (status < 0)
        status = SendOptions(c, a, &options);
    if (status >= 0)
        return status;
    if (!InstallStopSignals())
        return Fail("cannot set up signal handling", "signals", EXIT_NO_INTERFACE);
    DmxStream stream;
    Sender sender(stream, a.device);
    sender.SetKind(a.open, options.rate);
    // The stream keeps levels set before Open: the first frame carries the
    // command line's batch (with --fade the first frames fade it in).
    if (a.fadeMs < 0)
        sender.Apply(a.batch);
    status = OpenStream(c, stream, a.device, a.open ? OPEN_DMX_USB : DMX_USB_PRO, options);
    if (status >= 0)
        return status;
    if (a.fadeMs >= 0)
        sender.Fade(a.batch, a.fadeMs);

    Progress progress(a.device, a.useStdin);
    const int64_t startNs = NowNs();
    SendLoop(a, stream, sender, progress, startNs);
    const std::vector<FadeTarget> left = EndFades(a.onStop, stream, sender);
    const double seconds = double(NowNs() - startNs) / 1e9;
    const bool lost = stream.State() == StreamState::Lost;
    stream.Stop();
    progress.Clear();
    Json extra = Json::object();
    if (!left.empty())
        extra["fades_left"] = TellFadesLeft(a.device, left, stream);
    const std::string lostText = LostAtEndText(a.device);
    if (lost)
        extra.update(FailureJson(lostText, "lost", EXIT_LOST));
    PrintSummary(sender, a.open, stream.Stats(), seconds, lost, a.json, extra);
    if (!lost)
        return EXIT_DONE;
    Error(lostText);
    return EXIT_LOST;
}

}  // namespace

const Command kSendCommand = {"send",
                              "DEVICE",
                              "[SLOTS=LEVEL ...]",
                              "sends levels continuously (--open: to an OPEN DMX USB) until stopped",
                              kSendHelp,
                              OptionsOf(kSendOptions),
                              {},
                              nullptr,
                              RunSend};

}  // namespace dmxusb
