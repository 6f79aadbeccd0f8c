// dmxusb play: a show file (dmxusb-show(5)) out through interfaces, each
// change at its recorded time from one start; --info tells what a file holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common.h"
#include "play_outputs.h"
#include "stream_open.h"
#include <enttec/show/show_player.h>

namespace dmxusb {

namespace {

using namespace enttec::show;

// The line breaks are set by hand: HelpBody wraps only the rows it puts in at @options@, not this
// text.
const char kPlayHelp[] =
    "Plays FILE, a show file that dmxusb record made (see dmxusb-show(5)): each\n"
    "change goes out at its recorded time counted from the start of play, so that\n"
    "the show does not drift. The file's universes, in the order of the recording's\n"
    "sources, go to the outputs in the order given (--to a DMX USB PRO, --to-open an\n"
    "OPEN DMX USB, --sacn-out an sACN universe); --map NAME=NODE sends the universe\n"
    "of that name (as --info shows it: sacn:1, artnet:1.2.3, dmxin:1) to a DMX USB\n"
    "PRO. A universe without an output is skipped. An interface lost during play is\n"
    "reopened when it comes back, and the show is then where its clock says.\n"
    "\n"
    "@options@"
    "\n"
    "Without --loop play ends with the file, holding the last look (--blackout-at-end:\n"
    "dark). A file cut short (a recording that did not end) plays up to the cut, with\n"
    "a word on standard error; a damaged stretch is skipped to the next keyframe.\n"
    "On a terminal a status line tells the position, the duration, the loops done\n"
    "and the interfaces lost.\n"
    "Exit status: 0 done (after the end, SIGINT or SIGTERM); 1 bad usage, or a file\n"
    "that cannot be played (nothing is sent); 2 an interface could not be had.\n";

// Shared by --start and --end. An empty string tells ParseOptions that the value was taken,
// anything else becomes the usage error.
std::string TakeSeconds(double* out, const char* v)
{
    return ParseSeconds(v, out) ? std::string() : SecondsProblem();
}

// The four options that name an output append to a.targets as they come, so their order on the
// command line is the order in which MapTargets gives out universes. The other rows overwrite one
// setting, and the last one given wins.
const OptionRow<PlayArgs> kPlayOptions[] = {
    {{"to", 't', "NODE", "the next universe to the DMX USB PRO on NODE", kRepeatable},
     [](PlayArgs& a, const char* v) {
         // The empty name asks for the next universe in order. With ownStream false the output
         // takes its settings from a.stream when it is opened, after all options are parsed, so
         // --rate works before or after --to.
         return a.Add({PlayTarget::Pro, v, "", 0, false, {}});
     }},
    {{"to-open", 0, "NODE", "the next universe to the OPEN DMX USB on NODE", kRepeatable},
     [](PlayArgs& a, const char* v) {
         return a.Add({PlayTarget::Open, v, "", 0, false, {}});
     }},
    {{"sacn-out", 0, "N", "the next universe as sACN universe N (1 to 63999), to its multicast group",
      kRepeatable},
     [](PlayArgs& a, const char* v) {
         long n = 0;
         if (!ParseInt(v, 1, 63999, &n))
             return std::string("N is an sACN universe, 1 to 63999");
         return a.Add({PlayTarget::Sacn, "", "", int(n), false, {}});
     }},
    {{"map", 0, "NAME=NODE", "the universe named NAME to the DMX USB PRO on NODE", kRepeatable},
     [](PlayArgs& a, const char* v) {
         const std::string s = v;
         // Splits at the first '=', so a node's path may contain more of them.
         // "sacn:1=/dev/ttyUSB0" splits at index 6 into "sacn:1" and "/dev/ttyUSB0"; an empty half
         // is refused.
         const size_t eq = s.find('=');
         if (eq == std::string::npos || eq == 0 || eq + 1 == s.size())
             return std::string("give NAME=NODE, such as sacn:1=/dev/ttyUSB0");
         return a.Add({PlayTarget::Pro, s.substr(eq + 1), s.substr(0, eq), 0, false, {}});
     }},
    {{"rate", 'r', "HZ",
      "the outputs' rate: OPEN 1 to 44 frames a second, PRO 1 to 40 messages (default 40)"},
     [](PlayArgs& a, const char* v) {
         long n = 0;
         // Checked against the higher limit, OPEN's, because one rate serves outputs of both
         // kinds. OpenOutputs lowers it for a PRO, so 44 is accepted and a PRO then gets 40.
         if (!ParseInt(v, kStreamRateMin, kOpenRateMax, &n))
             return std::string("HZ is a whole number, 1 to 44 (OPEN) or 1 to 40 (PRO)");
         a.stream.rate = int(n);
         return std::string();
     }},
    {{"break", 'b', "US", "OPEN only: break in microseconds, 92 to 1000 (default 176)"},
     [](PlayArgs& a, const char* v) {
         // Taken even when no OPEN output is given; OpenOutputs resets everything but the rate for
         // a PRO.
         long n = 0;
         if (!ParseInt(v, kBreakUsMin, kBreakUsMax, &n))
             return std::string("US is microseconds, 92 to 1000");
         a.stream.breakUs = int(n);
         return std::string();
     }},
    {{"mab", 'm', "US", "OPEN only: mark-after-break, 12 to 1000 (default 16)"},
     [](PlayArgs& a, const char* v) {
         long n = 0;
         if (!ParseInt(v, kMabUsMin, kMabUsMax, &n))
             return std::string("US is microseconds, 12 to 1000");
         a.stream.mabUs = int(n);
         return std::string();
     }},
    {{"loop", 'l', nullptr, "play again from the start (or --start) when the end comes, forever"},
     SetFlag<PlayArgs, &PlayArgs::loop>},
    {{"start", 0, "SECONDS", "play from this time of the show (its look there at once)"},
     [](PlayArgs& a, const char* v) { return TakeSeconds(&a.startS, v); }},
    {{"end", 0, "SECONDS", "play up to this time of the show"},
     [](PlayArgs& a, const char* v) { return TakeSeconds(&a.endS, v); }},
    {{"speed", 0, "X", "play X times as fast, 0.1 to 10 (default 1)"},
     [](PlayArgs& a, const char* v) {
         char* end = nullptr;
         const double x = std::strtod(v, &end);
         // end == v means no number was read, and *end that something follows it, as in "2x". The
         // range is tested as a negation so that "nan", which fails every comparison, is refused
         // too.
         if (end == v || *end || !(x >= kSpeedMin && x <= kSpeedMax))
             return std::string("X is a number, 0.1 to 10");
         a.speed = x;
         return std::string();
     }},
    {{"blackout-at-end", 0, nullptr,
      "without --loop, end with every output at 0 rather than the last look"},
     SetFlag<PlayArgs, &PlayArgs::blackoutAtEnd>},
    {{"info", 'i', nullptr, "read FILE whole and tell what it holds; plays nothing"},
     SetFlag<PlayArgs, &PlayArgs::info>},
    {{"json", 0, nullptr, "with --info, one JSON object on standard output"},
     SetFlag<PlayArgs, &PlayArgs::json>},
    {{"config", 0, "FILE",
      "play as FILE says (the service's /etc/dmxusb/play.json): {\"show\", \"outputs\": [{\"device\", "
      "\"kind\"}], "
      "\"loop\"}",
      kInsteadOfOperands},
     [](PlayArgs& a, const char* v) {
         // Only noted here; RunPlayConfig reads the file, and reads it again on each SIGHUP.
         a.config = v;
         return std::string();
     }},
};

// universeChanges runs parallel to the header's universes, so one index serves both. cut_at_byte
// is there in either case, null when the file was not cut, so that a reader need not test for the
// key.
Json InfoJson(const ShowHeader& h, const ShowSummary& s)
{
    Json universes = Json::array();
    for (size_t u = 0; u < h.universes.size(); ++u)
        universes.push_back({{"name", h.universes[u].Name()},
                             {"source", h.universes[u].source},
                             {"changes", s.universeChanges[u]}});
    return {{"duration_s", double(s.durationMs) / 1000},
            {"universes", universes},
            {"changes", s.changes},
            {"bytes", s.bytes},
            {"complete", s.complete},
            {"cut_at_byte", s.cut ? Json(s.bytes) : Json(nullptr)}};
}

std::string InfoText(const std::string& file, const ShowHeader& h, const ShowSummary& s)
{
    char line[256];
    std::string out =
        file + ": show format " + std::to_string(h.major) + "." + std::to_string(h.minor) + "\n";
    // Whole seconds are all that strftime prints; the milliseconds of the start are dropped.
    const time_t wall = time_t(h.startUnixMs / 1000);
    tm t{};
    gmtime_r(&wall, &t);
    std::strftime(line, sizeof line, "recorded: %Y-%m-%d %H:%M:%S UTC\n", &t);
    out += line;
    std::snprintf(line, sizeof line, "duration: %.3f s\nchanges: %llu\nbytes: %llu\n",
                  double(s.durationMs) / 1000, (unsigned long long)s.changes,
                  (unsigned long long)s.bytes);
    out += line;
    out += std::string("complete: ") + (s.complete ? "yes" : "no") + "\n";
    // Universes count from 1 in the text, from 0 in the header. Names and sources come out of the
    // file, so they pass through Shown before they reach a terminal.
    for (size_t u = 0; u < h.universes.size(); ++u)
        out += "universe " + std::to_string(u + 1) + ": " + Shown(h.universes[u].Name()) + " from " +
               Shown(h.universes[u].source) + ", " + Count(s.universeChanges[u], "change") + "\n";
    return out;
}

// The cut and the damaged stretches, on standard error.
void TellFaults(const std::string& file, const ShowSummary& s)
{
    // One message per damaged stretch, with the byte and show time where it begins and the byte
    // where reading resumed.
    for (const ShowDamage& d : s.damages)
        Error(Shown(file) + ": damaged at byte " + std::to_string(d.atByte) + " (" +
              std::to_string(double(d.timeMs) / 1000) + " s): " + d.reason + "; played on from byte " +
              std::to_string(d.resumedAt));
    // A cut offset below the file's size means that bytes of an unfinished record follow it: 990
    // of 1000 reads "inside a record". When both are equal the records are whole and just the end
    // record is absent.
    if (s.cut) {
        char t[32];
        std::snprintf(t, sizeof t, "%.3f", double(s.durationMs) / 1000);
        Error(Shown(file) + ": the file ends at byte " + std::to_string(s.bytes) + " (" + t + " s) " +
              (s.cutAtByte < s.bytes ? "inside a record" : "without its end record"));
    }
}

// Faults go to standard error, so standard output stays one JSON object with --json. A cut or
// damaged file that could be opened still gives EXIT_DONE.
int Info(const PlayArgs& a)
{
    ShowReader reader;
    const ShowResult r = reader.Open(a.file);
    if (!r.Ok())
        return Fail(Shown(a.file) + ": " + r.text, ShowErrorName(r.error), EXIT_USAGE);
    const ShowSummary s = Summarize(reader);
    TellFaults(a.file, s);
    if (a.json)
        PrintJson(InfoJson(reader.Header(), s));
    else
        std::fputs(InfoText(a.file, reader.Header(), s).c_str(), stdout);
    return EXIT_DONE;
}

int RunPlay(const Command& c, int argc, char** argv)
{
    PlayArgs a;
    std::vector<std::string> operands;
    const int parsed = ParseOptions(c, argc, argv, kPlayOptions, a, &operands);
    if (parsed >= 0)
        return parsed;
    // Comes before the operand count, because with --config the show's path is in the
    // configuration. The parsed arguments go along: --start, --end, --speed and --blackout-at-end
    // still hold, while file, loop and targets are replaced.
    if (!a.config.empty())
        return operands.empty() ? RunPlayConfig(c, a) : UsageError(c, "--config takes no FILE");
    if (operands.size() != 1)
        return UsageError(c, operands.empty() ? "FILE is missing" : "one FILE only");
    a.file = operands[0];
    // Leaves before the stop signals are taken over, as no output is opened that would have to be
    // stopped in order.
    if (a.info)
        return Info(a);
    if (!InstallStopSignals())
        return Fail("cannot install the signal handlers", EXIT_USAGE);
    // The false makes an interface that cannot be had, or a file that cannot be played, end the
    // command rather than be waited for.
    return PlayShow(c, a, false);
}

}  // namespace

// The name play_run.cpp calls; TellFaults itself is local to this file.
void TellShowFaults(const std::string& file, const ShowSummary& s) { TellFaults(file, s); }

// The options come from the same table RunPlay parses with, as CheckTable demands. That table
// stands higher up in this file and so is ready before this object is built from it. The empty
// list and the null mean no subcommands and no parent.
const Command kPlayCommand = {
    "play",    "FILE",
    "",        "plays a show file to interfaces, on time (--info: what it holds)",
    kPlayHelp, OptionsOf(kPlayOptions),
    {},        nullptr,
    RunPlay};

}  // namespace dmxusb
