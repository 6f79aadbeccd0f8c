// dmxusb play's run: outputs opened, the player stepped on the monotonic
// clock with absolute sleeps, the status line, and the service's waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bridge_config.h"
#include "config_reader.h"
#include "play_outputs.h"
#include "stream_open.h"
#include <enttec/net/sacn.h>

namespace dmxusb {

namespace {

using namespace enttec::show;

// Times in this file are nanoseconds on the monotonic clock unless a name ends in Ms or S.
const int64_t kSecondNs = 1000000000;
// The longest sleep in Run. It bounds how late a keep-alive goes out, and how long a signal that
// arrives just before the sleep stays unnoticed.
const int64_t kWakeNs = 200000000;
// PlayShow's status when SIGHUP asks the service to start over.
const int kReload = -2;

// The handler does nothing but set this flag, of the type a signal handler may write. Run and
// WaitForHup read it, and RunPlayConfig clears it.
volatile sig_atomic_t gHup = 0;
void OnHup(int) { gHup = 1; }

// One universe as sACN to its multicast group, again each second while
// nothing changes (receivers take a silent source for lost).
class SacnSender {
public:
    ~SacnSender()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool Open(int universe)
    {
        universe_ = universe;
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // A TTL of 1 keeps the packets on the local network; the loop flag lets receivers on this
        // same machine hear them.
        const unsigned char ttl = 1, loop = 1;
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        // An identifier made fresh at each Open and kept for the sender's life, by which receivers
        // tell sources apart. The eight bytes of time and process id are used twice; mixing in i *
        // 29 makes the two halves differ.
        const int64_t seed = NowNs() ^ getpid();
        for (int i = 0; i < 16; ++i)
            cid_[i] = uint8_t(seed >> (8 * (i % 8)) ^ (i * 29));
        return fd_ >= 0;
    }
    void Send(const uint8_t* levels, int slots)
    {
        // Keeps a copy of the levels, because KeepAlive has to repeat them when the caller's
        // buffer may be gone. At most 512 slots fit.
        std::memcpy(look_, levels, size_t(slots));
        slots_ = slots;
        enttec::net::SacnData d;
        std::memcpy(d.cid, cid_, 16);
        std::memcpy(d.sourceName, "dmxusb play", 11);
        // Goes up for repeats as well, since receivers drop packets that seem out of order. It
        // wraps from 255 to 0, as the protocol's one-byte field does.
        d.sequence = sequence_++;
        d.universe = uint16_t(universe_);
        d.slots = look_;
        d.slotCount = slots;
        // Room for a full sACN data packet, which is 638 bytes with 512 slots.
        uint8_t packet[700];
        const size_t n = EncodeSacnData(d, packet, sizeof packet);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(enttec::net::kSacnPort));
        to.sin_addr.s_addr = htonl(enttec::net::SacnGroup(universe_));
        if (n > 0)
            sendto(fd_, packet, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Set even when nothing could be sent; the next attempt is then the next change or the
        // next repeat.
        lastNs_ = NowNs();
    }
    void KeepAlive(int64_t nowNs)
    {
        // slots_ is 0 until the first Send, so no packet goes out before the show has given a
        // look. With calls at most about 200 ms apart, a look sent at 10.0 s is repeated by about
        // 11.2 s.
        if (slots_ > 0 && nowNs - lastNs_ >= kSecondNs)
            Send(look_, slots_);
    }

private:
    int fd_ = -1;
    int universe_ = 1;
    uint8_t cid_[16] = {};
    uint8_t sequence_ = 0;
    uint8_t look_[512] = {};
    int slots_ = 0;
    int64_t lastNs_ = 0;
};

// The two lists run parallel to the targets: for each index one entry is set and the other null.
// Connect relies on that to pair an output with its universe.
struct Outputs {
    std::vector<std::unique_ptr<DmxStream>> streams;  // by target (null: sACN)
    std::vector<std::unique_ptr<SacnSender>> senders;  // by target (null: a stream)
    bool opened = false;
    int Lost() const
    {
        int n = 0;
        // sACN outputs have a null here and never count as lost.
        for (const auto& s : streams)
            n += s && s->State() == StreamState::Lost ? 1 : 0;
        return n;
    }
    // Stops each stream before it is destroyed, and leaves the object empty and ready to be opened
    // again.
    void Stop()
    {
        for (auto& s : streams)
            if (s)
                s->Stop();
        streams.clear();
        senders.clear();
        opened = false;
    }
};

// Gives -1 when done, else the exit status. Outputs opened before a failure stay in *out, where
// PlayShow's Stop ends them.
int OpenOutputs(const Command& c, const PlayArgs& a, bool service, Outputs* out)
{
    for (const PlayTarget& t : a.targets) {
        // Both lists grow before anything can fail or continue, so their indexes stay those of the
        // targets.
        out->streams.emplace_back();
        out->senders.emplace_back();
        if (t.kind == PlayTarget::Sacn) {
            out->senders.back() = std::make_unique<SacnSender>();
            if (!out->senders.back()->Open(t.sacn))
                return Fail(std::string("cannot open a socket for sACN: ") + std::strerror(errno),
                            EXIT_NO_INTERFACE);
            continue;
        }
        DmxStreamOptions o = t.ownStream ? t.stream : a.stream;
        if (t.kind == PlayTarget::Pro) {
            // A PRO keeps nothing but the rate, capped at its own maximum; break and
            // mark-after-break go back to their defaults.
            const int rate = std::min(o.rate, kProRateMax);
            o = DmxStreamOptions();
            o.rate = rate;
        }
        o.input = InputMode::Off;
        o.devRoot = DevRoot();
        o.startLost = service;
        out->streams.back() = std::make_unique<DmxStream>();
        const _EnttecInterfaces kind = t.kind == PlayTarget::Pro ? DMX_USB_PRO : OPEN_DMX_USB;
        if (!service) {
            // OpenStream gives a status of 0 or more when the command has to end, and a negative
            // one when the stream is open.
            const int status = OpenStream(c, *out->streams.back(), t.device, kind, o);
            if (status >= 0)
                return status;
            continue;
        }
        // The service waits for an interface not plugged in yet: the stream
        // opens it when it comes.
        const StreamResult r = out->streams.back()->Open(t.device, kind, o);
        // A refusal is not fatal to the service. The stream keeps its place in the list, so the
        // other outputs still match their universes.
        if (r != StreamResult::Ok)
            Error(Shown(t.device) + ": " + StreamResultText(r) + "; this output is left out");
    }
    out->opened = true;
    return -1;
}

// Each target's universe, by order or by name; "" or what is wrong.
std::string MapTargets(const ShowHeader& h, const std::vector<PlayTarget>& targets,
                       std::vector<int>* universeOf)
{
    // Counts only the targets without a name: with --to A, --map sacn:1=B and --to C, A gets the
    // first universe, C the second, and B the one called sacn:1.
    size_t next = 0;
    universeOf->clear();
    for (const PlayTarget& t : targets) {
        int u = -1;
        if (t.name.empty()) {
            if (next >= h.universes.size())
                return "more outputs than the file's " + Count(h.universes.size(), "universe");
            u = int(next++);
        } else {
            // Ends at the first match, so of two universes with the same name the earlier is
            // taken.
            for (size_t i = 0; i < h.universes.size() && u < 0; ++i)
                u = h.universes[i].Name() == t.name ? int(i) : -1;
            if (u < 0)
                return "--map " + Shown(t.name) + ": the file has no universe of that name (see --info)";
        }
        universeOf->push_back(u);
    }
    return std::string();
}

// The player gets bare pointers to streams and senders, so the outputs must outlive it. PlayOnce
// sees to that: its player is gone before PlayShow stops them.
void Connect(ShowPlayer& player, Outputs& out, const std::vector<int>& universeOf)
{
    for (size_t i = 0; i < universeOf.size(); ++i) {
        PlayerOutput o;
        o.stream = out.streams[i].get();
        if (SacnSender* s = out.senders[i].get())
            o.send = [s](const uint8_t* levels, int slots) { s->Send(levels, slots); };
        player.SetOutput(universeOf[i], o);
    }
}

void Status(bool on, const ShowPlayer& p, const Outputs& out)
{
    if (!on)
        return;
    char pos[64];
    std::snprintf(pos, sizeof pos, "%.1f / %.1f s", double(p.PositionMs()) / 1000,
                  double(p.PartEndMs()) / 1000);
    const std::string line =
        FitLine("playing", {pos, Count(p.Loops(), "loop"), std::to_string(out.Lost()) + " lost"},
                TerminalColumns(STDERR_FILENO) - 1);
    // The carriage return goes back over the line before, and the escape sequence clears what a
    // longer one left behind. Staying one column short of the width keeps the terminal from
    // wrapping.
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
}

// Until the end (0), a stop (0) or, for the service, SIGHUP (kReload).
int Run(ShowPlayer& player, Outputs& out, bool service)
{
    const bool status = isatty(STDERR_FILENO) && TerminalCan(STDERR_FILENO, "el");
    int64_t statusNs = 0;
    // The show's clock starts here, after the outputs are open, so the time spent opening them is
    // not lost from the show.
    player.Start(NowNs());
    int end = EXIT_DONE;
    for (;;) {
        if (StopRequested())
            break;
        if (service && gHup) {
            end = kReload;
            break;
        }
        const int64_t now = NowNs();
        const int64_t next = player.Step(now);
        for (auto& s : out.senders)
            if (s)
                s->KeepAlive(now);
        // Starts at 0 so that the first round shows the line at once; later ones come at least a
        // quarter of a second apart.
        if (now >= statusNs) {
            Status(status, player, out);
            statusNs = now + kSecondNs / 4;
        }
        // The service stays in the loop after the end, so its streams remain open and the last
        // sACN look is still repeated until a signal comes.
        if (player.Done() && !service)
            break;
        // Absolute: a signal cuts the sleep short, never the show's time.
        const timespec until = monotonic::ToTimespec(std::min(next, now + kWakeNs));
        // Sleeps until the player's next time or 200 ms, whichever is sooner. The result is not
        // needed: waking early only means one more round.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }
    // Moves off the status line, so that what is printed next does not overwrite it.
    if (status)
        std::fputs("\n", stderr);
    return end;
}

// The service without a show to play: SIGHUP (kReload) or a stop (0).
int WaitForHup()
{
    while (!StopRequested() && !gHup)
        pause();
    return gHup ? kReload : EXIT_DONE;
}

PlayerOptions OptionsOf(const PlayArgs& a)
{
    PlayerOptions o;
    o.loop = a.loop;
    // Rounds to the nearest millisecond: 2.0006 s gives 2001.
    o.startMs = int64_t(a.startS * 1000 + 0.5);
    // A negative end is the default, no --end given, and is passed on as -1 without rounding.
    o.endMs = a.endS < 0 ? -1 : int64_t(a.endS * 1000 + 0.5);
    o.speed = a.speed;
    o.blackoutAtEnd = a.blackoutAtEnd;
    return o;
}

// One play of the file: -1 when it cannot start (told), else Run's.
int PlayOnce(const Command& c, const PlayArgs& a, bool service, Outputs& out, int* status)
{
    // The file is opened and the targets mapped before any output is touched, so a file or mapping
    // that is refused sends nothing.
    ShowPlayer player;
    const ShowResult r = player.Open(a.file, OptionsOf(a));
    std::vector<int> universeOf;
    const std::string mapped =
        r.Ok() ? MapTargets(player.Header(), a.targets, &universeOf) : std::string();
    if (!r.Ok() || !mapped.empty()) {
        const std::string why = !r.Ok() ? Shown(a.file) + ": " + r.text : mapped;
        // Either way the status is EXIT_USAGE. Bad arguments and mappings come with the usage
        // text, a fault in the file with its own error name.
        if (!service) {
            *status = r.error == ShowError::BadArgument || !mapped.empty()
                          ? UsageError(c, why)
                          : Fail(why, ShowErrorName(r.error), EXIT_USAGE);
            return -1;
        }
        Error(why + "; waiting (SIGHUP reads it again)");
        *status = WaitForHup();
        return -1;
    }
    TellShowFaults(a.file, player.Summary());
    if (!out.opened) {
        const int opened = OpenOutputs(c, a, service, &out);
        if (opened >= 0) {
            *status = opened;
            return -1;
        }
    }
    Connect(player, out, universeOf);
    *status = Run(player, out, service);
    return 0;
}

}  // namespace

int PlayShow(const Command& c, const PlayArgs& a, bool service)
{
    if (service && !HandleSignal(SIGHUP, OnHup))
        return Fail("cannot install the signal handlers", EXIT_USAGE);
    Outputs out;
    int status = EXIT_DONE;
    // The returned -1 or 0 is not needed, as status is set on every path.
    PlayOnce(c, a, service, out, &status);
    // Reached on every way out of PlayOnce, also when only some of the outputs were opened.
    out.Stop();
    return status;
}

}  // namespace dmxusb

namespace dmxusb {

namespace {

const char* const kPlayKeys[] = {"show", "outputs", "loop", "comment"};
// "sacn" is not among them: an output that has it is refused, so the value put in below never
// replaces one from the file.
const char* const kOutputKeys[] = {"device", "kind", "rate", "break", "mab", "slots", "comment"};

struct PlayConfig {
    std::string show;
    bool loop = false;
    std::vector<PlayTarget> targets;
};

// The file as text, within the bridge configuration's limits.
std::string ReadText(const std::string& path, std::string* text)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return std::string("cannot be read: ") + std::strerror(errno);
    // Tested before opening, so that a FIFO or a device named by mistake is not opened at all.
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (uint64_t(st.st_size) > kBridgeConfigMaxBytes)
        return "more than " + std::to_string(kBridgeConfigMaxBytes) + " bytes";
    // Should the path have become a FIFO since the stat, O_NONBLOCK keeps open from hanging on it.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::string("cannot be read: ") + std::strerror(errno);
    char buf[65536];
    ssize_t n;
    // The size is limited again here, because the file may have grown since the stat. Stopping at
    // the limit leaves n above 0, which the return below reports like a read error; only a true
    // end of file leaves 0.
    while ((n = read(fd, buf, sizeof buf)) > 0 && text->size() + size_t(n) <= kBridgeConfigMaxBytes)
        text->append(buf, size_t(n));
    close(fd);
    return n == 0 ? std::string() : "cannot be read whole";
}

// The play file's own keys here, each fault with its line; its outputs are
// the bridge's, read and checked by the bridge configuration's reader (each
// given the sACN universe 1 that a bridge output needs and play does not
// use), and its faults named at their lines in this file.
std::string ReadPlayConfig(const std::string& file, const std::string& text, PlayConfig* out)
{
    ConfigRules rules;
    rules.maxBytes = kBridgeConfigMaxBytes;
    rules.maxDepth = kBridgeConfigMaxDepth;
    rules.recorded = {"outputs", "outputs[]"};
    const ConfigDoc doc = ReadConfigDoc(text, rules);
    if (!doc.ok)
        return ConfigErrorText(file, doc.error);
    ConfigFields f(doc.lines);
    const ConfigJson& top = doc.root;
    // Stops at the first fault, which f.error then holds with its place.
    if (!f.Keys(top, "", {std::begin(kPlayKeys), std::end(kPlayKeys)}) ||
        !f.Text(top, "show", "", &out->show) || !f.Bool(top, "loop", "", &out->loop))
        return ConfigErrorText(file, f.error);
    if (out->show.empty() || out->show[0] != '/')
        f.Fail("show", "an absolute path is needed");
    else if (top.contains("outputs") && !top["outputs"].is_array())
        f.Fail("outputs", "not a list");
    nlohmann::json bridge = {{"outputs", nlohmann::json::array()}};
    // Copies the outputs in order, so "outputs[2]" means the same entry in the built document and
    // in the file. That is what lets LineOf find the line for the bridge reader's faults. A file
    // without "outputs" gives an empty list.
    for (size_t i = 0; f.error.Ok() && top.contains("outputs") && i < top["outputs"].size(); ++i) {
        nlohmann::json b = top["outputs"][i];
        if (!f.Keys(b, "outputs[" + std::to_string(i) + "]",
                    {std::begin(kOutputKeys), std::end(kOutputKeys)}))
            break;
        b["sacn"] = 1;
        bridge["outputs"].push_back(b);
    }
    if (!f.error.Ok())
        return ConfigErrorText(file, f.error);
    const BridgeConfigRead read = ReadBridgeConfigText(bridge.dump());
    if (!read.ok)
        return ConfigErrorText(file, {read.error.path, f.LineOf(read.error.path), read.error.message});
    // The true marks the settings as the output's own, so OpenOutputs uses them instead of the
    // command line's. Names stay empty: the universes go out in the order of the list.
    for (const enttec::net::BridgeOutput& o : read.config.outputs)
        out->targets.push_back({o.kind == DMX_USB_PRO ? PlayTarget::Pro : PlayTarget::Open, o.device, "",
                                0, true, o.stream});
    return std::string();
}

}  // namespace

int RunPlayConfig(const Command& c, PlayArgs a)
{
    // Both handlers are in place before the first read, since SIGHUP would by default end the
    // process.
    if (!InstallStopSignals() || !HandleSignal(SIGHUP, OnHup))
        return Fail("cannot install the signal handlers", EXIT_USAGE);
    for (;;) {
        // Cleared before reading, not after: a SIGHUP that comes while the file is read then stays
        // set and causes another round.
        gHup = 0;
        std::string text;
        PlayConfig config;
        std::string problem = ReadText(a.config, &text);
        // ReadText's messages lack the file's name and get it here; those of ReadPlayConfig have
        // it already.
        problem =
            problem.empty() ? ReadPlayConfig(a.config, text, &config) : Shown(a.config) + ": " + problem;
        int status = EXIT_DONE;
        if (!problem.empty()) {
            Error(problem + "; waiting (SIGHUP reads it again)");
            status = WaitForHup();
        } else {
            // A fresh copy each round, so nothing of an earlier configuration survives a reload
            // while the command line's other settings do.
            PlayArgs run = a;
            run.file = config.show;
            run.loop = config.loop;
            run.targets = config.targets;
            if (run.targets.empty())
                Error(Shown(a.config) + ": no outputs; the show plays to none until some are added");
            status = PlayShow(c, run, true);
        }
        // Only kReload goes round again; a stop's 0 or an error status ends the service.
        if (status != kReload)
            return status;
    }
}

}  // namespace dmxusb
