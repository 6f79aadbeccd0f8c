// dmxusb record: DMX input of DMX USB PROs and network universes into a
// show file (dmxusb-show(5)) until --for ends or a signal comes.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "stream_open.h"
#include <enttec/show/show_recorder.h>

namespace dmxusb {

namespace {

using namespace enttec::show;

// The intervals and limits are literal text here, so a change to the recorder's timing has to be
// carried over by hand.
const char kRecordHelp[] =
    "Records DMX into FILE, a show file (see dmxusb-show(5)) that dmxusb play plays\n"
    "back: the DMX input of a DMX USB PRO (--from), sACN universes (--sacn) and\n"
    "Art-Net port-addresses (--artnet), each option repeatable, all into the one\n"
    "file in the order given. Network universes are received as the bridge receives\n"
    "them: the sources of a universe merged by priority, then --merge; a universe\n"
    "whose last source is lost held (--loss hold) or dark; only the networks of\n"
    "--allow when given.\n"
    "\n"
    "@options@"
    "\n"
    "Only changed slots are stored, with the whole look of each universe every\n"
    "10 s, times to the millisecond from the start on the monotonic clock. The file\n"
    "is written as FILE.part, made durable at least every half second, and renamed\n"
    "to FILE at the end: after a crash FILE.part plays up to its last second.\n"
    "On a terminal a status line tells the time, the universes, the changes a\n"
    "second and the file's size.\n"
    "Exit status: 0 done (after --for, SIGINT or SIGTERM); 1 bad usage, FILE exists\n"
    "without --force, or the file could not be written; 2 an interface or a port\n"
    "could not be had.\n";

const int64_t kSecondNs = 1000000000;

// What the options fill in. The order of sources is the order on the command line, and a source's
// position is the universe index that OpenInputs uses. A forSeconds of 0 means no time limit.
struct RecordArgs {
    std::vector<RecorderSource> sources;
    RecorderOptions options;
    double forSeconds = 0;
    bool json = false;
};

// Like the other option handlers, returns an empty string to accept the value, or the text of the
// problem; nothing is added to the sources on a problem.
std::string TakeSacn(RecordArgs& a, const char* v)
{
    long n = 0;
    if (!ParseInt(v, 1, 63999, &n))
        return "N is an sACN universe, 1 to 63999";
    a.sources.push_back({SourceKind::Sacn, "", int(n)});
    return std::string();
}

// Both spellings end as one number: net, sub-net and universe take 7, 4 and 4 bits, so 1.2.3 is
// 256 + 32 + 3 = 291 and 127.15.15 is 32767.
std::string TakeArtnet(RecordArgs& a, const char* v)
{
    int pa = 0;
    if (!enttec::net::ParsePortAddress(v, &pa))
        return "NET.SUB.UNI is 0-127.0-15.0-15, or a port-address 0 to 32767";
    a.sources.push_back({SourceKind::ArtNet, "", pa});
    return std::string();
}

// The repeatable rows append, and --from, --sacn and --artnet append to the same list, which keeps
// their order across the three. The other rows overwrite, so a later value would replace an
// earlier one.
const OptionRow<RecordArgs> kRecordOptions[] = {
    {{"from", 0, "NODE", "the DMX input of the DMX USB PRO on NODE", kRepeatable},
     [](RecordArgs& a, const char* v) {
         a.sources.push_back({SourceKind::DmxIn, v, 0});
         return std::string();
     }},
    {{"sacn", 0, "N", "sACN universe N (1 to 63999), from its multicast group and unicast", kRepeatable},
     TakeSacn},
    {{"artnet", 0, "NET.SUB.UNI", "the Art-Net port-address NET.SUB.UNI (or 0 to 32767)", kRepeatable},
     TakeArtnet},
    {{"bind", 0, "ADDR", "the local IPv4 address to listen on (default 0.0.0.0, every one)"},
     [](RecordArgs& a, const char* v) {
         a.options.bind = v;
         return std::string();
     }},
    {{"allow", 0, "CIDR", "take network sources from this network only (such as 10.0.0.0/8)",
      kRepeatable},
     [](RecordArgs& a, const char* v) {
         a.options.allow.push_back(v);
         return std::string();
     }},
    {{"merge", 0, "htp|ltp", "equal priorities: the highest level, or the latest change (default htp)"},
     [](RecordArgs& a, const char* v) {
         const std::string s = v;
         if (s != "htp" && s != "ltp")
             return std::string("the merge is htp or ltp");
         // The test above leaves only two words, so what is not htp is ltp here.
         a.options.merge.merge = s == "htp" ? enttec::net::MergeMode::Htp : enttec::net::MergeMode::Ltp;
         return std::string();
     }},
    {{"loss", 0, "hold|blackout",
      "when a universe's last source is lost: hold its look, or go dark (default hold)"},
     [](RecordArgs& a, const char* v) {
         const std::string s = v;
         if (s != "hold" && s != "blackout")
             return std::string("the loss is hold or blackout");
         a.options.merge.loss =
             s == "hold" ? enttec::net::LossMode::Hold : enttec::net::LossMode::Blackout;
         return std::string();
     }},
    {{"for", 0, "SECONDS", "stop after that long (decimals allowed)"},
     [](RecordArgs& a, const char* v) {
         return ParseSeconds(v, &a.forSeconds) ? std::string() : SecondsProblem();
     }},
    {{"force", 'f', nullptr, "replace FILE (and a FILE.part a crash left) when there"},
     [](RecordArgs& a, const char*) {
         a.options.force = true;
         return std::string();
     }},
    {{"json", 0, nullptr, "at the end, what was recorded as one JSON object on standard output"},
     SetFlag<RecordArgs, &RecordArgs::json>},
};

// Units are decimal and change at 10000 of the smaller one, which keeps at least two digits before
// the point: 9999 is "9999 B", 10000 is "10.0 kB" and 10000000 is "10.0 MB".
std::string SizeText(uint64_t bytes)
{
    char text[32];
    if (bytes < 10000)
        std::snprintf(text, sizeof text, "%llu B", (unsigned long long)bytes);
    else if (bytes < 10000000)
        std::snprintf(text, sizeof text, "%.1f kB", double(bytes) / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    return text;
}

// The terminal's status line, redrawn at most once a second. While `on` is false both methods do
// nothing, so Loop calls them without asking.
struct Status {
    bool on = false;
    int64_t nextNs = 0;
    uint64_t lastChanges = 0;
    void Show(ShowRecorder& rec, size_t universes, int64_t nowNs)
    {
        // nextNs starts at 0, so the first call draws at once.
        if (!on || nowNs < nextNs)
            return;
        // The rate is the difference from the count at the last drawing, so lastChanges may change
        // only when a line is really drawn.
        const uint64_t changes = rec.Changes();
        const std::string line =
            FitLine("recording",
                    {std::to_string(rec.Ms(nowNs) / 1000) + " s", Count(universes, "universe"),
                     std::to_string(changes - lastChanges) + " changes/s", SizeText(rec.Bytes())},
                    TerminalColumns(STDERR_FILENO) - 1);
        // The carriage return goes back to the first column, and the escape clears what a longer
        // earlier line left behind.
        std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
        lastChanges = changes;
        nextNs = nowNs + kSecondNs;
    }
    void End()
    {
        // Moves off the status line, so that later messages or the shell's prompt do not land on
        // it.
        if (on)
            std::fputs("\n", stderr);
    }
};

// Until --for's end or a stop signal; the recorder reads the network.
void Loop(const RecordArgs& a, ShowRecorder& rec, size_t universes, int64_t startNs)
{
    // 2.5 seconds become 2500000000 ns after the start; without --for the end is a time that never
    // comes, which spares the loop a second case.
    const int64_t endNs = a.forSeconds > 0 ? startNs + int64_t(a.forSeconds * 1e9) : INT64_MAX;
    Status status;
    // "el" is the terminal's ability to clear to the end of the line, which the status line relies
    // on.
    status.on = isatty(STDERR_FILENO) && TerminalCan(STDERR_FILENO, "el");
    int64_t now = NowNs();
    // A failure of the recorder ends the loop like a signal does; RunRecord then goes on to Finish
    // and checks its result.
    while (!StopRequested() && now < endNs && rec.Failure().Ok()) {
        rec.Step(endNs, StopFd());
        now = NowNs();
        status.Show(rec, universes, now);
    }
    status.End();
}

// Opens the DMX USB PRO sources only; Listen has dealt with the network ones. Returns -1 when all
// are open, else the exit status of the first that failed. Streams opened before it stay in the
// caller's vector, which releases them.
int OpenInputs(const Command& c, const RecordArgs& a, ShowRecorder& rec,
               std::vector<std::unique_ptr<DmxStream>>* streams)
{
    int index = 0;
    for (const RecorderSource& s : a.sources) {
        // Counted before the skip, so the index is the place among all sources: with --sacn 1
        // --from NODE, the DMX input is number 1, not 0.
        const int u = index++;
        if (s.kind != SourceKind::DmxIn)
            continue;
        DmxStreamOptions o;
        o.output = false;
        o.input = InputMode::AllFrames;
        o.devRoot = DevRoot();
        auto stream = std::make_unique<DmxStream>();
        // Set before the stream is opened, so that the first frame already has somewhere to go.
        stream->SetInputCallback(rec.InputCallback(u));
        const int status = OpenStream(c, *stream, s.device, DMX_USB_PRO, o);
        if (status >= 0)
            return status;
        streams->push_back(std::move(stream));
    }
    return -1;
}

// endNs should be the time given to Finish, so that the duration told is that of the file.
// Milliseconds divided as a double keep their decimals: 2500 gives 2.5.
Json SummaryJson(const std::string& path, const ShowHeader& h, ShowRecorder& rec, int64_t endNs)
{
    Json universes = Json::array();
    for (const ShowUniverse& u : h.universes)
        universes.push_back({{"name", u.Name()}, {"source", u.source}});
    return {{"file", path},
            {"duration_s", double(rec.Ms(endNs)) / 1000},
            {"universes", universes},
            {"changes", rec.Changes()},
            {"bytes", rec.Bytes()}};
}

int RunRecord(const Command& c, int argc, char** argv)
{
    RecordArgs a;
    std::vector<std::string> operands;
    const int parsed = ParseOptions(c, argc, argv, kRecordOptions, a, &operands);
    if (parsed >= 0)
        return parsed;
    if (operands.size() != 1)
        return UsageError(c, operands.empty() ? "FILE is missing" : "one FILE only");
    if (a.sources.empty() || a.sources.size() > size_t(kMaxUniverses))
        return UsageError(c, "give 1 to 64 sources (--from, --sacn, --artnet)");
    const std::string path = operands[0];
    // Told before any interface is opened; the writer checks again.
    if (!a.options.force && access(path.c_str(), F_OK) == 0)
        return Fail(path + " exists (--force replaces it)", "exists", EXIT_USAGE);
    // Installed before any port or interface is opened, so that from here on a signal leads to an
    // orderly end through Finish rather than killing the process.
    if (!InstallStopSignals())
        return Fail("cannot install the signal handlers", EXIT_USAGE);
    // Must be declared before the streams: locals are destroyed in reverse order, so the streams,
    // which hold callbacks into the recorder, go first, on the early returns as well.
    ShowRecorder rec;
    const std::string bound = rec.Listen(a.sources, a.options);
    if (!bound.empty())
        return Fail(bound, "no port", EXIT_NO_INTERFACE);
    std::vector<std::unique_ptr<DmxStream>> streams;
    const int opened = OpenInputs(c, a, rec, &streams);
    if (opened >= 0)
        return opened;
    // Taken once every input is open, so the time spent opening them does not count in the show or
    // against --for. The file too is created only now, so an input that cannot be had leaves none
    // behind.
    const int64_t startNs = NowNs();
    const ShowResult created = rec.Create(path, startNs);
    if (!created.Ok())
        return Fail(created.text, created.error == ShowError::Exists ? "exists" : "write failed",
                    EXIT_USAGE);
    Loop(a, rec, rec.Header().universes.size(), startNs);
    // The inputs stop before the file is finished, so that no frame comes in while Finish closes
    // it.
    for (auto& s : streams)
        s->Stop();
    const int64_t endNs = NowNs();
    const ShowResult finished = rec.Finish(endNs);
    if (!finished.Ok())
        return Fail(finished.text, "write failed", EXIT_USAGE);
    if (a.json)
        PrintJson(SummaryJson(path, rec.Header(), rec, endNs));
    return EXIT_DONE;
}

}  // namespace

// The one option table serves both the command's entry here and the parsing in RunRecord, so a new
// option is added in a single place.
const Command kRecordCommand = {"record",    "FILE",
                                "",          "records DMX input and network universes into a show file",
                                kRecordHelp, OptionsOf(kRecordOptions),
                                {},          nullptr,
                                RunRecord};

}  // namespace dmxusb
