// dmxusb rdm discover: every responder on the line, then what each tells
// of itself.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <strings.h>
#include <unistd.h>

#include "common.h"
#include "rdm_command.h"
#include "rdm_records.h"
#include "rdm_text.h"
#include "stream_open.h"
#include <enttec/rdm/rdm_controller.h>
#include <enttec/rdm/rdm_values.h>

namespace dmxusb {
namespace rdmtool {

using namespace enttec::rdm;

namespace {

// What a discover run is doing, on a terminal's standard error: one line,
// rewritten at most every 100 ms, gone at the end.
class ProgressLine {
public:
    // Both must hold: standard error is a terminal, and it can erase to the end of a line ("el"),
    // which Show and Clear depend on. With output sent to a file, nothing is written.
    ProgressLine() : on_(isatty(STDERR_FILENO) == 1 && TerminalCan(STDERR_FILENO, "el")) {}
    // Takes the line away on whichever path the owner's scope is left.
    ~ProgressLine() { Clear(); }
    // A copy would have its own shown_ and clear the same terminal line a second time, so copying
    // is ruled out.
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // `stage`: a new step, shown at once.
    void Show(const std::string& text, bool stage = false)
    {
        const int64_t now = NowNs();
        // The first text and a new stage pass at once; others are dropped if less than 100 ms
        // (100,000,000 ns) have gone by since the last one shown. A dropped text is not kept for
        // later.
        if (!on_ || (shown_ && !stage && now - lastNs_ < 100 * 1000000LL))
            return;
        lastNs_ = now;
        const size_t columns = TerminalColumns(STDERR_FILENO);
        // One column stays free so that the text does not wrap. After a wrap, \r would return only
        // to the start of the last row and leave the rows above standing. With 0 or 1 columns the
        // text is empty.
        const std::string line = text.substr(0, columns > 1 ? columns - 1 : 0);
        // \r goes back to the first column and \033[K erases the rest, so a shorter text leaves
        // nothing of a longer one behind.
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    void Clear()
    {
        // Makes repeated calls harmless: Discover clears the line itself, and the destructor then
        // writes nothing.
        if (!shown_)
            return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

private:
    bool on_;
    bool shown_ = false;
    // Read only once shown_ is true, so the starting 0 is never taken for a time.
    int64_t lastNs_ = 0;
};

// Why a responder's parameter is not shown, in a few words.
std::string WhyNot(const Result& r)
{
    // Meant for the result of DEVICE_INFO, as the BadData text names that parameter. A label's
    // result passed in here would get the wrong words.
    switch (r.status) {
    case Status::Nack: return "NACK: " + NackText(r.nackReason);
    case Status::NoResponse: return "no answer";
    case Status::TooLate: return "late: " + LateText(r);
    case Status::OutOfTime: return "not read: the run's time bound came first";
    case Status::BadData: return "DEVICE_INFO malformed";
    default: return StatusText(r.status);
    }
}

using Found = RdmFound;

const char kSharedText[] = "answers garbled: more than one responder may have this UID";

// The table, its columns as wide as their widest cell; a responder without
// DEVICE_INFO has the reason across the three figures.
std::string FoundTable(const std::vector<Found>& found)
{
    // The header is an ordinary first row, so the columns are never narrower than their titles.
    std::vector<std::vector<std::string>> rows = {
        {"UID", "START", "FOOTPRINT", "PERSONALITY", "MANUFACTURER / MODEL"}};
    for (const Found& f : found) {
        std::string names;
        // If one of the two names was read, the other shows as "?", as in "Acme / ?". If neither
        // was, the cell stays empty.
        if (f.maker.Ok() || f.model.Ok())
            names = (f.maker.Ok() ? TextShown(f.maker.value) : std::string("?")) + " / " +
                    (f.model.Ok() ? TextShown(f.model.value) : std::string("?"));
        if (f.shared || !f.info.Ok()) {
            // Three cells instead of five: the loops below tell such a row by its size.
            rows.push_back({UidText(f.uid), f.shared ? kSharedText : WhyNot(f.info.result), names});
            continue;
        }
        const DeviceInfo& i = f.info.value;
        // A footprint of 0 means the device takes no DMX slots, so a start address would say
        // nothing and "-" is shown.
        rows.push_back({UidText(f.uid), i.footprint == 0 ? "-" : std::to_string(i.startAddress),
                        std::to_string(i.footprint),
                        std::to_string(i.personality) + " of " + std::to_string(i.personalityCount),
                        names});
    }
    size_t width[5] = {};
    for (const auto& r : rows) {
        width[0] = std::max(width[0], r[0].size());
        // A short row widens only the UID column. Its long reason would otherwise stretch the
        // START column for all the others.
        if (r.size() == 5)
            for (size_t k = 1; k < 5; ++k)
                width[k] = std::max(width[k], r[k].size());
    }
    // The three figure columns with the two gaps between them. With the titles as the widest cells
    // that is 5 + 2 + 9 + 2 + 11 = 29.
    const size_t span = width[1] + 2 + width[2] + 2 + width[3];
    std::string out;
    for (const auto& r : rows) {
        std::string line = r[0] + std::string(width[0] - r[0].size(), ' ') + "  ";
        if (r.size() == 5) {
            for (size_t k = 1; k < 4; ++k)  // figures to the right
                line += std::string(width[k] - r[k].size(), ' ') + r[k] + "  ";
            line += r[4];
        } else {
            // Sizes are unsigned, so the comparison must come before the subtraction. kSharedText
            // has 58 characters; against a span of 29 the difference would wrap to a huge count.
            // Such a row gets no padding, and its names start further right.
            line += r[1] + std::string(span > r[1].size() ? span - r[1].size() : 0, ' ') + "  " + r[2];
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

// Reads each responder's DEVICE_INFO and labels; labels not asked of one
// that did not answer DEVICE_INFO in time. False once the run's deadline
// cut the reads short.
bool ReadFound(RdmController& rdm, const Discovery& d, ProgressLine& progress, std::vector<Found>* out)
{
    bool whole = true;
    for (Uid uid : d.uids) {
        // One entry is added for each UID, so the size of `out` plus 1 is the current number;
        // `out` must come in empty. The first text counts as a stage and shows at once, the rest
        // at the line's usual pace.
        progress.Show("reading " + std::to_string(out->size() + 1) + " of " +
                          std::to_string(d.uids.size()) + " responders",
                      out->empty());
        Found f;
        f.uid = uid;
        f.shared = d.IsShared(uid);
        if (f.shared) {
            // Its answers collide: nothing it says can be read.
            for (Result* r : {&f.info.result, &f.maker.result, &f.model.result})
                r->status = Status::NoResponse;
            out->push_back(f);
            continue;
        }
        f.info = rdm.GetDeviceInfo(uid);
        const Status s = f.info.result.status;
        // A refusal or malformed data still proves that the responder answers, so its labels are
        // worth asking for. Otherwise both labels take over the result of DEVICE_INFO, which saves
        // two more waits on a silent device.
        if (s == Status::Ok || s == Status::Nack || s == Status::BadData) {
            f.maker = rdm.GetText(uid, kPidManufacturerLabel);
            f.model = rdm.GetText(uid, kPidDeviceModelDescription);
        } else {
            f.maker.result = f.info.result;
            f.model.result = f.info.result;
        }
        // The loop goes on after the deadline, so each remaining UID still gets its entry, with
        // OutOfTime as the reason.
        for (const Result* r : {&f.info.result, &f.maker.result, &f.model.result})
            if (r->status == Status::OutOfTime)
                whole = false;
        out->push_back(f);
    }
    return whole;
}

// Why the run is incomplete, for people; "" when it is not.
std::string IncompleteText(const Discovery& d, bool readsWhole, const Args& a)
{
    // A cut in the discovery comes before unfinished reads: when both happened, only the cut is
    // named, as it means that responders may be missing altogether.
    switch (d.cut) {
    case DiscoveryCut::TimeBound:
        return "discovery cut short by its time bound (" + std::to_string(a.limitS) + " s) after " +
               std::to_string(d.Requests()) + " requests: the list may lack responders";
    case DiscoveryCut::RequestBound:
        return "discovery cut short by its request bound after " + std::to_string(d.Requests()) +
               " requests: the list may lack responders";
    case DiscoveryCut::Unresolved: {
        std::string branches;
        for (const UidRange& r : d.unresolved)
            branches +=
                (branches.empty() ? "" : ", ") +
                (r.lower == r.upper ? UidText(r.lower) : UidText(r.lower) + "-" + UidText(r.upper));
        return "discovery incomplete: answers still collide" +
               (branches.empty() ? std::string(" after every pass")
                                 : " at " + branches + " (two responders with one UID?)") +
               ": the list may lack responders";
    }
    case DiscoveryCut::NotSent: return "discovery incomplete: a request could not be sent";
    case DiscoveryCut::None: break;
    }
    if (!readsWhole)
        return "the run's time bound (" + std::to_string(a.limitS) +
               " s) came before every responder was read";
    // Discover takes the empty text as the sign of a complete run, so each incomplete case needs
    // words.
    return "";
}

// Ask only when IncompleteText gave a text. With no cut in the discovery, the reads must then have
// met the deadline, hence the name of the time bound.
const char* IncompleteName(const Discovery& d)
{
    // None: the reads ran out of time.
    return d.cut == DiscoveryCut::None ? DiscoveryCutName(DiscoveryCut::TimeBound)
                                       : DiscoveryCutName(d.cut);
}

}  // namespace

int Discover(const Command& c, const Args& a)
{
    if (a.operands.size() != 1)
        return UsageError(c, a.operands.empty() ? "no DEVICE given"
                                                : "unexpected argument '" + Shown(a.operands[1]) + "'");
    // Taken before Open, so the time for opening and for the --blackout frame counts towards
    // --limit.
    const int64_t start = NowNs();
    DmxStream stream;
    int status = Open(c, a, stream);
    if (status >= 0)
        return status;
    ControllerSettings settings = SettingsOf(a);
    settings.discoveryLimitMs = int(a.limitS * 1000);
    RdmController rdm(stream, settings);
    // The whole run, reads included, within the bound.
    rdm.LimitUntil(start + a.limitS * 1000000000LL);
    ProgressLine progress;
    const Discovery d = rdm.DiscoverFull([&progress](const Discovery& sofar) {
        progress.Show("discovering: " + std::to_string(sofar.uids.size()) + " found, " +
                      std::to_string(sofar.Requests()) + " requests sent");
    });
    // Checked before reading: a list gathered until the widget vanished is not passed off as a
    // result.
    if (Lost(stream))
        return FailLost(a.operands[0]);
    std::vector<Found> found;
    const bool readsWhole = ReadFound(rdm, d, progress, &found);
    // Standard output may be the same terminal, so the progress line has to go before the table is
    // printed.
    progress.Clear();
    if (Lost(stream))
        return FailLost(a.operands[0]);
    Json list = Json::array();
    for (const Found& f : found)
        list.push_back(RdmFoundJson(f));
    const std::string incomplete = IncompleteText(d, readsWhole, a);
    // Printed before the run is judged, so an incomplete one still shows what it found; the
    // warning follows on standard error.
    if (!a.json)
        std::fputs(found.empty() ? "no responders found\n" : FoundTable(found).c_str(), stdout);
    if (incomplete.empty()) {
        if (a.json)
            PrintJson(list);
        return EXIT_DONE;
    }
    const std::string text = a.operands[0] + ": " + incomplete;
    Error(text);
    if (a.json) {
        // The failure's object, with what was found.
        Json doc = FailureJson(text, "incomplete", EXIT_INCOMPLETE);
        doc["incomplete"] = IncompleteName(d);
        Json unresolved = Json::array();
        for (const UidRange& r : d.unresolved)
            unresolved.push_back(UidRangeJson(r));
        doc["unresolved"] = unresolved;
        doc["requests"] = d.Requests();
        doc["responders"] = list;
        PrintJson(doc);
    }
    return EXIT_INCOMPLETE;
}

}  // namespace rdmtool
}  // namespace dmxusb
