// dmxusb send: levels on a DMX stream, continuously, until --for ends,
// standard input ends (--stdin) or a signal comes.
#include <getopt.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "levels.h"
#include "stream_open.h"

namespace dmxusb {

const char kSendUsage[] =
    "usage: dmxusb send DEVICE [--open] [--rate HZ] [--break US] [--mab US]\n"
    "                   [--for SECONDS] [--stdin] [--json] [SLOTS=LEVEL ...]\n";

namespace {

const char kSendHelp[] =
    "usage: dmxusb send DEVICE [--open] [--rate HZ] [--break US] [--mab US]\n"
    "                   [--for SECONDS] [--stdin] [--json] [SLOTS=LEVEL ...]\n"
    "Sends a DMX universe to the interface on DEVICE continuously: a DMX USB PRO\n"
    "(detected first, which sends one DMX frame with every slot at level 0), or with\n"
    "--open an OPEN DMX USB. Slots not given stay at 0. Runs until --for ends, until\n"
    "standard input ends (--stdin without --for), or until SIGINT or SIGTERM; if the\n"
    "interface is unplugged it is reopened when it comes back.\n"
    "\n"
    "  SLOTS=LEVEL         SLOTS one slot N or a span N-M (1 to 512); LEVEL 0 to 255\n"
    "                      or a percentage such as 50%; all of them are one batch,\n"
    "                      sent in the same frame\n"
    "  -o, --open          the interface is an OPEN DMX USB\n"
    "  -r, --rate HZ       frames per second: OPEN 1 to 44, PRO at most 40 messages a\n"
    "                      second (default 40)\n"
    "  -b, --break US      OPEN only: break in microseconds, 92 to 1000 (default 176)\n"
    "  -m, --mab US        OPEN only: mark-after-break, 12 to 1000 (default 16)\n"
    "      --for SECONDS   stop after that long (decimals allowed)\n"
    "      --stdin         each line of standard input is one batch, applied as it is\n"
    "                      read: SLOTS=LEVEL fields, or levels from slot 1 apart by\n"
    "                      commas (e.g. 255,0,50%); a bad line is reported with its\n"
    "                      number and skipped\n"
    "  -j, --json          at the end, one JSON object: frames, seconds, rate_hz,\n"
    "                      late_frames, reconnects, lost\n"
    "  -h, --help          this text\n"
    "\n"
    "On a terminal a status line (state, frames per second, frames, late frames,\n"
    "reconnects) is kept up to date on standard error.\n"
    "Exit status: 0 done (also after a signal); 1 bad usage; 2 no interface (for a\n"
    "node that does not answer as a DMX USB PRO, see --open); 3 the interface was\n"
    "lost and not back at the end.\n";

// How long the end waits for the last batch to go out.
const int kFlushMs = 2000;
const int64_t kStatusNs = 250000000;
// The longest line of standard input taken (512 levels of "100%," fit).
const size_t kMaxLine = 65536;

const char* StateName(StreamState s)
{
    switch (s) {
    case StreamState::Running: return "running";
    case StreamState::Lost: return "lost, waiting for it to come back";
    case StreamState::Stopped: return "stopped";
    }
    return "";
}

class Sender {
public:
    Sender(DmxStream& stream, const std::string& device) : stream_(stream), device_(device) {}

    void SetKind(bool open, int rate)
    {
        open_ = open;
        periodNs_ = 1000000000LL / (rate > 0 ? rate : 40);
    }

    // Applies a batch in one call; false when the stream refused it.
    bool Apply(const std::vector<SlotLevel>& batch)
    {
        uint8_t universe[512];
        stream_.GetOutput(universe);
        int first = 0, last = 0;
        if (!ApplyBatch(batch, universe, &first, &last))
            return true;
        mark_ = stream_.Stats().framesSent;
        pending_ = true;
        seenNs_ = 0;
        return stream_.SetSlots(first, universe + first - 1, last - first + 1);
    }

    // One line of standard input: applied, or reported and skipped.
    void Line(const std::string& line)
    {
        ++lineNo_;
        std::vector<SlotLevel> batch;
        std::string error;
        if (!ParseBatchLine(line, &batch, &error)) {
            Error("standard input line " + std::to_string(lineNo_) + ": " + error + "; line skipped");
            return;
        }
        Apply(batch);
    }

    // Reads what standard input has; false at its end (the rest applied).
    bool ReadInput()
    {
        char buf[4096];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        if (n <= 0) {
            if (!partial_.empty() && !skipping_)
                Line(partial_);
            partial_.clear();
            return false;
        }
        partial_.append(buf, size_t(n));
        size_t start = 0;
        for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (skipping_) {
                skipping_ = false;
                continue;
            }
            Line(partial_.substr(start, nl - start));
        }
        partial_.erase(0, start);
        // No line is that long: report it once and pass over the rest of it.
        if (partial_.size() > kMaxLine && !skipping_) {
            ++lineNo_;
            Error("standard input line " + std::to_string(lineNo_) + ": longer than " +
                  std::to_string(kMaxLine) + " bytes; line skipped");
            skipping_ = true;
        }
        if (skipping_)
            partial_.clear();
        return true;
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
            return sent >= mark_ + 2;
        if (sent < mark_ + 1)
            return false;
        if (seenNs_ == 0)
            seenNs_ = nowNs;
        return nowNs - seenNs_ >= periodNs_ + 20000000;
    }

    void Status(int64_t nowNs)
    {
        const DmxStreamStats st = stream_.Stats();
        if (lastNs_ != 0 && nowNs > lastNs_)
            fps_ = double(st.framesSent - lastFrames_) * 1e9 / double(nowNs - lastNs_);
        lastNs_ = nowNs;
        lastFrames_ = st.framesSent;
        std::fprintf(stderr, "\r\033[K%s: %s  %.1f frames/s  %llu frames  %llu late  %llu reconnects",
                     device_.c_str(), StateName(stream_.State()), fps_,
                     (unsigned long long)st.framesSent, (unsigned long long)st.lateFrames,
                     (unsigned long long)st.reconnects);
        std::fflush(stderr);
    }

private:
    DmxStream& stream_;
    std::string device_;
    std::string partial_;
    bool skipping_ = false;  // inside a line too long to take
    int lineNo_ = 0;
    uint64_t mark_ = 0;
    bool pending_ = false;
    bool open_ = false;
    int64_t periodNs_ = 25000000;
    int64_t seenNs_ = 0;
    int64_t lastNs_ = 0;
    uint64_t lastFrames_ = 0;
    double fps_ = 0;
};

}  // namespace

int RunSend(int argc, char** argv)
{
    enum { OPT_FOR = 1000, OPT_STDIN };
    static const struct option kOptions[] = {
        {"open", no_argument, nullptr, 'o'},       {"rate", required_argument, nullptr, 'r'},
        {"break", required_argument, nullptr, 'b'}, {"mab", required_argument, nullptr, 'm'},
        {"for", required_argument, nullptr, OPT_FOR}, {"stdin", no_argument, nullptr, OPT_STDIN},
        {"json", no_argument, nullptr, 'j'},       {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    bool open = false, useStdin = false, json = false;
    long rate = -1, breakUs = -1, mabUs = -1;
    double forSeconds = 0;
    optind = 1;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":or:b:m:jh", kOptions, nullptr)) != -1;) {
        switch (c) {
        case 'o': open = true; break;
        case 'j': json = true; break;
        case OPT_STDIN: useStdin = true; break;
        case 'h': std::fputs(kSendHelp, stdout); return EXIT_DONE;
        case 'r':
            if (!ParseInt(optarg, 1, 1000, &rate))
                return UsageError(std::string("send: --rate ") + optarg + ": HZ is a whole number, 1 to 44 "
                                  "(OPEN) or 1 to 40 (PRO)", kSendUsage);
            break;
        case 'b':
            if (!ParseInt(optarg, 1, 1000000, &breakUs))
                return UsageError(std::string("send: --break ") + optarg + ": US is microseconds, 92 to 1000",
                                  kSendUsage);
            break;
        case 'm':
            if (!ParseInt(optarg, 1, 1000000, &mabUs))
                return UsageError(std::string("send: --mab ") + optarg + ": US is microseconds, 12 to 1000",
                                  kSendUsage);
            break;
        case OPT_FOR:
            if (!ParseSeconds(optarg, &forSeconds))
                return UsageError(std::string("send: --for ") + optarg + ": SECONDS is a number above 0",
                                  kSendUsage);
            break;
        default: return UsageError("send: " + OptionProblem(c, argv), kSendUsage);
        }
    }
    if (optind >= argc)
        return UsageError("send: no DEVICE given", kSendUsage);
    const std::string device = argv[optind];
    std::vector<SlotLevel> batch;
    for (int i = optind + 1; i < argc; ++i) {
        SlotLevel s;
        std::string error;
        if (!ParseSlotLevel(argv[i], &s, &error))
            return UsageError("send: " + error, kSendUsage);
        batch.push_back(s);
    }
    if (!open && (breakUs >= 0 || mabUs >= 0))
        return UsageError("send: --break and --mab are for an OPEN DMX USB (with --open); a DMX USB PRO "
                          "makes its own timing: see 'dmxusb set'", kSendUsage);

    // The stream's ranges, checked here to say which value is wrong.
    const long maxRate = open ? 44 : 40;
    if (rate > maxRate)
        return UsageError("send: --rate " + std::to_string(rate) + ": HZ is 1 to " + std::to_string(maxRate) +
                              (open ? " for an OPEN DMX USB" : " for a DMX USB PRO (messages a second)"),
                          kSendUsage);
    if (breakUs >= 0 && (breakUs < 92 || breakUs > 1000))
        return UsageError("send: --break " + std::to_string(breakUs) + ": US is 92 to 1000 microseconds",
                          kSendUsage);
    if (mabUs >= 0 && (mabUs < 12 || mabUs > 1000))
        return UsageError("send: --mab " + std::to_string(mabUs) + ": US is 12 to 1000 microseconds", kSendUsage);

    DmxStreamOptions options;
    if (rate >= 0)
        options.rate = int(rate);
    if (breakUs >= 0)
        options.breakUs = int(breakUs);
    if (mabUs >= 0)
        options.mabUs = int(mabUs);
    options.devRoot = DevRoot();
    options.detectMs = kDetectMs;
    options.input = InputMode::Off;
    // Before the node is looked at: a usage error is one whatever the node.
    const StreamResult checked = CheckStreamOptions(open ? OPEN_DMX_USB : DMX_USB_PRO, options);
    if (checked == StreamResult::RateTooHigh)
        return UsageError("send: " + FrameTooLongText(options), kSendUsage);
    if (checked != StreamResult::Ok)
        return UsageError(std::string("send: ") + StreamResultText(checked), kSendUsage);

    if (!InstallStopSignals()) {
        Error("cannot set up signal handling");
        return EXIT_NO_INTERFACE;
    }
    DmxStream stream;
    Sender sender(stream, device);
    sender.SetKind(open, options.rate);
    // The stream keeps levels set before Open: the first frame carries the
    // command line's batch.
    sender.Apply(batch);
    const int status = OpenStream(stream, device, open ? OPEN_DMX_USB : DMX_USB_PRO, options, "send", kSendUsage);
    if (status >= 0)
        return status;

    const bool statusLine = isatty(STDERR_FILENO) == 1;
    const int64_t startNs = NowNs();
    const int64_t endNs = forSeconds > 0 ? startNs + int64_t(forSeconds * 1e9) : 0;
    bool inputOpen = useStdin;
    int64_t nextStatusNs = startNs;
    int64_t flushUntilNs = 0;  // standard input ended: wait for the last batch
    while (!StopRequested()) {
        const int64_t now = NowNs();
        if (endNs != 0 && now >= endNs)
            break;
        if (useStdin && !inputOpen && endNs == 0) {
            if (flushUntilNs == 0)
                flushUntilNs = now + int64_t(kFlushMs) * 1000000;
            if (sender.Flushed(now) || now >= flushUntilNs || stream.State() != StreamState::Running)
                break;
        }
        if (statusLine && now >= nextStatusNs) {
            sender.Status(now);
            nextStatusNs = now + kStatusNs;
        }
        int64_t waitNs = statusLine ? nextStatusNs - now : 1000000000;
        if (endNs != 0 && endNs - now < waitNs)
            waitNs = endNs - now;
        if (flushUntilNs != 0 && waitNs > 10000000)
            waitNs = 10000000;
        struct pollfd fds[2] = {{StopFd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int nfds = inputOpen ? 2 : 1;
        const int ready = poll(fds, nfds, int((waitNs + 999999) / 1000000));
        if (ready > 0 && inputOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            inputOpen = sender.ReadInput();
    }
    const double seconds = double(NowNs() - startNs) / 1e9;
    const bool lost = stream.State() == StreamState::Lost;
    stream.Stop();
    const DmxStreamStats st = stream.Stats();
    if (statusLine)
        std::fputs("\r\033[K", stderr);

    const double rateHz = seconds > 0 ? double(st.framesSent) / seconds : 0;
    if (json) {
        Json doc;
        doc["frames"] = st.framesSent;
        doc["seconds"] = double(int64_t(seconds * 1000 + 0.5)) / 1000;
        doc["rate_hz"] = double(int64_t(rateHz * 100 + 0.5)) / 100;
        doc["late_frames"] = st.lateFrames;
        doc["reconnects"] = st.reconnects;
        doc["lost"] = lost;
        PrintJson(doc);
    } else {
        std::printf("%llu frames in %.2f s (%.1f frames/s), %llu late, %llu reconnects%s\n",
                    (unsigned long long)st.framesSent, seconds, rateHz, (unsigned long long)st.lateFrames,
                    (unsigned long long)st.reconnects, lost ? ", lost at the end" : "");
    }
    if (lost) {
        Error(device + ": the interface was lost and is not back; plug it in again");
        return EXIT_LOST;
    }
    return EXIT_DONE;
}

}  // namespace dmxusb
