// dmxusb rdm: finds the RDM responders on a DMX USB PRO's line, reads and
// sets their parameters.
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
#include "rdm_text.h"
#include <enttec/rdm/rdm_controller.h>
#include <enttec/rdm/rdm_values.h>
#include "stream_open.h"

namespace dmxusb {

namespace {

using namespace enttec::rdm;

enum RdmExit { EXIT_NO_RESPONSE = 4, EXIT_NACK = 5, EXIT_INCOMPLETE = 6 };

// --wait's bounds.
const long kWaitMinMs = 5, kWaitMaxMs = 5000;
// discover --limit's bounds, in seconds: the whole run, reads included.
const long kLimitMinS = 1, kLimitMaxS = 3600;

// The names the tool takes for PID: the codec's table, but for the
// discovery PIDs, which are no parameters to get or set.
std::vector<const char*> ParameterNames()
{
    size_t n = 0;
    const PidInfo* table = PidTable(&n);
    std::vector<const char*> names;
    for (size_t i = 0; i < n; ++i)
        if (table[i].get || table[i].set)
            names.push_back(table[i].name);
    return names;
}

// Paragraphs ("\n" between them) as lines of at most 80 columns, broken
// between words.
std::string Wrapped(const std::string& text)
{
    std::string out, line;
    std::istringstream paragraphs(text);
    for (std::string paragraph; std::getline(paragraphs, paragraph);) {
        std::istringstream words(paragraph);
        for (std::string w; words >> w;) {
            if (!line.empty() && line.size() + 1 + w.size() > 80) {
                out += line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + w;
        }
        out += line + "\n";
        line.clear();
    }
    return out;
}

// The help, its PID list from the codec's table and its figures from the
// controller's settings.
std::string RdmHelp()
{
    const ControllerSettings defaults;
    std::string pids;
    for (const char* name : ParameterNames())
        pids += std::string(pids.empty() ? "" : ", ") + name;
    std::string setTakes;
    size_t n = 0;
    const PidInfo* table = PidTable(&n);
    for (size_t i = 0; i < n; ++i) {
        if (!table[i].set)
            continue;
        const std::string what = table[i].kind == ValueKind::OnOff ? " on|off"
                                 : table[i].kind == ValueKind::Text
                                     ? " TEXT... (at most " + std::to_string(kMaxLabel) + " bytes)"
                                     : " N";
        setTakes += std::string(setTakes.empty() ? "" : ", ") + table[i].name + what;
    }
    return "Remote Device Management on the line of a DMX USB PRO on DEVICE:\n"
           "@commands@"
           "\n" +
           Wrapped(
                    "UID is MMMM:DDDDDDDD in hexadecimal (any case). FFFF:FFFFFFFF (every responder) and "
                    "MMMM:FFFFFFFF (every responder of maker MMMM) are broadcasts: set, identify and address "
                    "send them once and wait for no answer (responders never answer one), and get refuses "
                    "them.\nPID is a number (0x00F0) or a name, in any case: " +
                        pids + ". set takes " + setTakes +
                        ", and for any other PID its parameter data as bytes (decimal or 0x "
                        "hexadecimal, at most " +
                        std::to_string(kMaxData) +
                        "). A responder's texts show control bytes and bytes that are no UTF-8 as \\xHH.") +
           "\n" +
           Wrapped(
                    "The commands send no DMX output of their own: the widget keeps outputting what it holds, "
                    "so looking at a rig during a show leaves its look alone (--blackout sends one frame with "
                    "every slot at 0 first, which the widget then holds). Each request waits at most " +
                        std::to_string(defaults.responseLimitMs) +
                        " ms for its answer (--wait MS changes it); late answers (ACK_TIMER) are waited for "
                        "up to " +
                        std::to_string(defaults.ackTimerLimitMs / 1000) + " s.") +
           "\n"
           "@options@"
           "\n" +
           Wrapped(
                    "Exit status: 0 done; 1 bad usage; 2 no interface; 3 the interface was lost; 4 the "
                    "responder did not answer (or its late answer did not come within its bound); 5 it "
                    "refused (NACK), with the reason on standard error; 6 discover is incomplete (cut short "
                    "by its bounds, or answers that still collide), the responders found still listed.");
}
const std::string kRdmHelp = RdmHelp();

// A subcommand's help: what it does, then the options it shares with the
// others.
const char kRdmSubHelp[] =
    "@summary@"
    "See 'dmxusb rdm --help' for UID, PID and the exit statuses.\n"
    "\n"
    "@options@";

struct Args {
    bool json = false;
    bool blackout = false;
    long waitMs = ControllerSettings{}.responseLimitMs;
    long limitS = ControllerSettings{}.discoveryLimitMs / 1000;
    std::vector<std::string> operands;
};

const char kJsonHelp[] =
    "discover: one JSON array of objects with uid, manufacturer, model (null when not given), start_address "
    "(null for a footprint of 0), footprint, personality, personality_count, shared (true: its mute was "
    "answered garbled, more than one responder may have this UID; its fields null) (an incomplete discovery: "
    "the failure's object with incomplete, unresolved, requests and responders); get or set: uid, pid, name, data "
    "(hexadecimal), and value (read, or now set) where the PID is a known one (for a broadcast also broadcast: "
    "true); get DEVICE_INFO: its fields beside them instead of value (protocol_version as \"1.0\", category "
    "and category_name, personalities where the responder describes them); a failure: error, reason, exit (a "
    "NACK: reason \"nack\", uid, pid, name, nack)";
// The figures of the help are the controller's defaults.
const std::string kWaitHelp = "the limit for each answer, " + std::to_string(kWaitMinMs) + " to " +
                              std::to_string(kWaitMaxMs) + " ms (default " +
                              std::to_string(ControllerSettings{}.responseLimitMs) + ")";
const std::string kLimitHelp = "discover: the bound of the whole run, discovery and reads, " +
                               std::to_string(kLimitMinS) + " to " + std::to_string(kLimitMaxS) + " s (default " +
                               std::to_string(ControllerSettings{}.discoveryLimitMs / 1000) + ")";

std::string TakeWait(Args& a, const char* v)
{
    if (ParseInt(v, kWaitMinMs, kWaitMaxMs, &a.waitMs))
        return std::string();
    return "MS is " + std::to_string(kWaitMinMs) + " to " + std::to_string(kWaitMaxMs);
}

const char kBlackoutHelp[] = "first send one DMX frame with every slot at 0, which the widget then holds "
                             "(without it no DMX output is sent)";

// The options of get, set, identify and address.
const OptionRow<Args> kRdmOptions[] = {
    {{"json", 'j', nullptr, kJsonHelp}, SetFlag<Args, &Args::json>},
    {{"wait", 0, "MS", kWaitHelp.c_str()}, TakeWait},
    {{"blackout", 0, nullptr, kBlackoutHelp}, SetFlag<Args, &Args::blackout>},
};

// discover's: the same, and the bound of its whole run.
const OptionRow<Args> kDiscoverOptions[] = {
    {{"json", 'j', nullptr, kJsonHelp}, SetFlag<Args, &Args::json>},
    {{"wait", 0, "MS", kWaitHelp.c_str()}, TakeWait},
    {{"blackout", 0, nullptr, kBlackoutHelp}, SetFlag<Args, &Args::blackout>},
    {{"limit", 0, "S", kLimitHelp.c_str()},
     [](Args& a, const char* v) {
         if (ParseInt(v, kLimitMinS, kLimitMaxS, &a.limitS))
             return std::string();
         return "S is " + std::to_string(kLimitMinS) + " to " + std::to_string(kLimitMaxS) + " seconds";
     }},
};


Json OrNull(const Typed<std::string>& t)
{
    return t.Ok() ? Json(TextShown(t.value)) : Json(nullptr);
}

// DEVICE_INFO's decoded fields, beside uid, pid, name and data; the
// personalities' descriptions where the responder gives them (null when
// it gives none).
void AddDeviceInfo(const DeviceInfo& i, const std::vector<PersonalityDescription>& names, Json* o)
{
    (*o)["protocol_version"] = std::to_string(i.protocolVersion >> 8) + "." + std::to_string(i.protocolVersion & 0xFF);
    (*o)["model_id"] = i.modelId;
    (*o)["category"] = i.category;
    const char* category = ProductCategoryName(i.category);
    (*o)["category_name"] = category ? Json(category) : Json(nullptr);
    (*o)["software_version"] = i.softwareVersion;
    (*o)["footprint"] = i.footprint;
    (*o)["personality"] = i.personality;
    (*o)["personality_count"] = i.personalityCount;
    // A responder that takes no slots has no start address (0xFFFF).
    (*o)["start_address"] = i.footprint != 0 ? Json(i.startAddress) : Json(nullptr);
    (*o)["sub_devices"] = i.subDevices;
    (*o)["sensors"] = i.sensors;
    Json list = Json::array();
    for (const PersonalityDescription& d : names)
        list.push_back(
            Json{{"personality", d.personality}, {"footprint", d.footprint}, {"description", TextShown(d.description)}});
    (*o)["personalities"] = names.empty() ? Json(nullptr) : list;
}

// The value of a table PID's data, as JSON; null when it does not decode.
// DEVICE_INFO's fields go beside the others (AddDeviceInfo) instead.
Json ValueOf(uint16_t pid, const std::vector<uint8_t>& d)
{
    const auto v = DecodeValue(pid, d.data(), int(d.size()));
    if (!v)
        return nullptr;
    switch (v->kind) {
    case ValueKind::Text: return TextShown(v->text);
    case ValueKind::PidList: return v->pids;
    case ValueKind::Personality: return Json{{"current", v->current}, {"count", v->count}};
    case ValueKind::PersonalityDescription:
        return Json{{"personality", v->description.personality},
                    {"footprint", v->description.footprint},
                    {"description", TextShown(v->description.description)}};
    case ValueKind::StartAddress: return v->address;
    case ValueKind::OnOff: return v->on;
    case ValueKind::DeviceInfo:
    case ValueKind::None: break;
    }
    return nullptr;
}

// The human line of a value: text, list or number.
std::string ValueText(uint16_t pid, const std::vector<uint8_t>& d)
{
    const auto v = DecodeValue(pid, d.data(), int(d.size()));
    if (!v || v->kind == ValueKind::DeviceInfo)
        return d.empty() ? "(no data)" : Hex(d);
    switch (v->kind) {
    case ValueKind::Text: return TextShown(v->text);
    case ValueKind::PidList: {
        std::string out;
        for (uint16_t p : v->pids)
            out += (out.empty() ? "" : " ") + PidLabel(p);
        return out.empty() ? "(none beyond the required)" : out;
    }
    case ValueKind::Personality: return std::to_string(v->current) + " of " + std::to_string(v->count);
    case ValueKind::PersonalityDescription:
        return std::to_string(v->description.personality) + ": " + std::to_string(v->description.footprint) +
               " slots, " + TextShown(v->description.description);
    case ValueKind::StartAddress: return std::to_string(v->address);
    case ValueKind::OnOff: return v->on ? "on" : "off";
    default: break;
    }
    return Hex(d);
}

// The stream the commands work on: PRO, no DMX output sent (--blackout: one
// all-zero frame), input left as the widget has it. -1 open, else the exit
// status.
int Open(const Command& c, const Args& a, DmxStream& stream)
{
    DmxStreamOptions o;
    o.output = false;
    o.input = InputMode::Off;
    o.reconnect = false;
    o.devRoot = DevRoot();
    const int status = OpenStream(c, stream, a.operands[0], DMX_USB_PRO, o);
    if (status >= 0 || !a.blackout)
        return status;
    const std::vector<uint8_t> zeros(513, 0);   // start code 0, then 512 slots
    if (!stream.SendMessage(PKT_DMXOUT, zeros.data(), int(zeros.size())) || !stream.WaitMessagesWritten(1000))
        return FailLost(a.operands[0]);
    return -1;
}

ControllerSettings SettingsOf(const Args& a)
{
    ControllerSettings s;
    s.responseLimitMs = int(a.waitMs);
    return s;
}

bool Lost(const DmxStream& stream)
{
    return stream.State() == StreamState::Lost || stream.Stats().lostCount > 0;
}

std::string Seconds(int ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", ms / 1000.0);
    return buf;
}

// Why a late answer was not waited for: what it asked against the limit.
std::string LateText(const Result& r)
{
    const int limitMs = ControllerSettings{}.ackTimerLimitMs;
    if (r.ackTimerMs >= limitMs)
        return "asked for " + Seconds(r.ackTimerMs) + " (ACK_TIMER) against the limit of " +
               std::to_string(limitMs / 1000) + " s";
    return "did not give its late answer within the limit of " + std::to_string(limitMs / 1000) +
           " s (last ACK_TIMER " + Seconds(r.ackTimerMs) + ")";
}

// After a failed request: the message and the exit status.
int RequestFailed(const Args& a, const DmxStream& stream, Uid uid, uint16_t pid, const Result& r)
{
    // An answer cut off by an unplug is no silent responder.
    if (r.status == Status::NotSent || Lost(stream))
        return FailLost(a.operands[0]);
    const std::string who = UidText(uid) + " " + PidLabel(pid);
    if (r.status == Status::Nack) {
        // One JSON object: the failure's keys and the request's, with the reason.
        const std::string text = who + ": refused (NACK): " + NackText(r.nackReason);
        Error(text);
        if (JsonFailures()) {
            Json doc = FailureJson(text, "nack", EXIT_NACK);
            doc["uid"] = UidText(uid);
            doc["pid"] = pid;
            doc["name"] = PidName(pid) ? Json(PidName(pid)) : Json(nullptr);
            doc["nack"] = NackText(r.nackReason);
            PrintJson(doc);
        }
        return EXIT_NACK;
    }
    switch (r.status) {
    case Status::NoResponse:
        return Fail(who + ": no response within " + std::to_string(a.waitMs) +
                        " ms; check the UID ('dmxusb rdm discover' lists them) and the line",
                    "no response", EXIT_NO_RESPONSE);
    case Status::TooLate:
        // It did answer: with ACK_TIMER, for later than is waited.
        return Fail(who + ": the responder " + LateText(r), "late", EXIT_NO_RESPONSE);
    case Status::TooLong:
        return Fail(who + ": the answer came in more than " +
                        std::to_string(ControllerSettings{}.overflowLimit) + " parts (ACK_OVERFLOW)",
                    "overflow", EXIT_NO_RESPONSE);
    case Status::BadData:
        return Fail(who + ": " + StatusText(r.status), "bad data", EXIT_NO_RESPONSE);
    default:
        return Fail(who + ": " + StatusText(r.status), "failed", EXIT_NO_RESPONSE);
    }
}

// What a discover run is doing, on a terminal's standard error: one line,
// rewritten at most every 100 ms, gone at the end.
class ProgressLine {
public:
    ProgressLine() : on_(isatty(STDERR_FILENO) == 1 && TerminalCan(STDERR_FILENO, "el")) {}
    ~ProgressLine() { Clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // `stage`: a new step, shown at once.
    void Show(const std::string& text, bool stage = false)
    {
        const int64_t now = NowNs();
        if (!on_ || (shown_ && !stage && now - lastNs_ < 100 * 1000000LL))
            return;
        lastNs_ = now;
        const size_t columns = TerminalColumns(STDERR_FILENO);
        const std::string line = text.substr(0, columns > 1 ? columns - 1 : 0);
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);
        shown_ = true;
    }
    void Clear()
    {
        if (!shown_)
            return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

private:
    bool on_;
    bool shown_ = false;
    int64_t lastNs_ = 0;
};

// Why a responder's parameter is not shown, in a few words.
std::string WhyNot(const Result& r)
{
    switch (r.status) {
    case Status::Nack: return "NACK: " + NackText(r.nackReason);
    case Status::NoResponse: return "no answer";
    case Status::TooLate: return "late: " + LateText(r);
    case Status::OutOfTime: return "not read: the run's time bound came first";
    case Status::BadData: return "DEVICE_INFO malformed";
    default: return StatusText(r.status);
    }
}

// One responder found, and what it told of itself.
struct Found {
    Uid uid;
    bool shared = false;   // its mute answered garbled: not read
    Typed<DeviceInfo> info;
    Typed<std::string> maker, model;
};

const char kSharedText[] = "answers garbled: more than one responder may have this UID";

Json FoundJson(const Found& f)
{
    const Typed<DeviceInfo>& info = f.info;
    Json o;
    o["uid"] = UidText(f.uid);
    o["manufacturer"] = OrNull(f.maker);
    o["model"] = OrNull(f.model);
    // A responder that takes no slots has no start address (0xFFFF).
    o["start_address"] = info.Ok() && info.value.footprint != 0 ? Json(info.value.startAddress) : Json(nullptr);
    o["footprint"] = info.Ok() ? Json(info.value.footprint) : Json(nullptr);
    o["personality"] = info.Ok() ? Json(info.value.personality) : Json(nullptr);
    o["personality_count"] = info.Ok() ? Json(info.value.personalityCount) : Json(nullptr);
    o["shared"] = f.shared;
    return o;
}

// The table, its columns as wide as their widest cell; a responder without
// DEVICE_INFO has the reason across the three figures.
std::string FoundTable(const std::vector<Found>& found)
{
    std::vector<std::vector<std::string>> rows = {{"UID", "START", "FOOTPRINT", "PERSONALITY", "MANUFACTURER / MODEL"}};
    for (const Found& f : found) {
        std::string names;
        if (f.maker.Ok() || f.model.Ok())
            names = (f.maker.Ok() ? TextShown(f.maker.value) : std::string("?")) + " / " +
                    (f.model.Ok() ? TextShown(f.model.value) : std::string("?"));
        if (f.shared || !f.info.Ok()) {
            rows.push_back({UidText(f.uid), f.shared ? kSharedText : WhyNot(f.info.result), names});
            continue;
        }
        const DeviceInfo& i = f.info.value;
        rows.push_back({UidText(f.uid), i.footprint == 0 ? "-" : std::to_string(i.startAddress),
                        std::to_string(i.footprint),
                        std::to_string(i.personality) + " of " + std::to_string(i.personalityCount), names});
    }
    size_t width[5] = {};
    for (const auto& r : rows) {
        width[0] = std::max(width[0], r[0].size());
        if (r.size() == 5)
            for (size_t k = 1; k < 5; ++k)
                width[k] = std::max(width[k], r[k].size());
    }
    const size_t span = width[1] + 2 + width[2] + 2 + width[3];
    std::string out;
    for (const auto& r : rows) {
        std::string line = r[0] + std::string(width[0] - r[0].size(), ' ') + "  ";
        if (r.size() == 5) {
            for (size_t k = 1; k < 4; ++k)   // figures to the right
                line += std::string(width[k] - r[k].size(), ' ') + r[k] + "  ";
            line += r[4];
        } else {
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
        progress.Show("reading " + std::to_string(out->size() + 1) + " of " + std::to_string(d.uids.size()) +
                      " responders",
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
        if (s == Status::Ok || s == Status::Nack || s == Status::BadData) {
            f.maker = rdm.GetText(uid, kPidManufacturerLabel);
            f.model = rdm.GetText(uid, kPidDeviceModelDescription);
        } else {
            f.maker.result = f.info.result;
            f.model.result = f.info.result;
        }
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
            branches += (branches.empty() ? "" : ", ") +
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
    return "";
}

const char* IncompleteName(const Discovery& d)
{
    // None: the reads ran out of time.
    return d.cut == DiscoveryCut::None ? DiscoveryCutName(DiscoveryCut::TimeBound) : DiscoveryCutName(d.cut);
}

int Discover(const Command& c, const Args& a)
{
    if (a.operands.size() != 1)
        return UsageError(c, a.operands.empty() ? "no DEVICE given"
                                                : "unexpected argument '" + Shown(a.operands[1]) + "'");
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
    if (Lost(stream))
        return FailLost(a.operands[0]);
    std::vector<Found> found;
    const bool readsWhole = ReadFound(rdm, d, progress, &found);
    progress.Clear();
    if (Lost(stream))
        return FailLost(a.operands[0]);
    Json list = Json::array();
    for (const Found& f : found)
        list.push_back(FoundJson(f));
    const std::string incomplete = IncompleteText(d, readsWhole, a);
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
            unresolved.push_back(Json{{"lower", UidText(r.lower)}, {"upper", UidText(r.upper)}});
        doc["unresolved"] = unresolved;
        doc["requests"] = d.Requests();
        doc["responders"] = list;
        PrintJson(doc);
    }
    return EXIT_INCOMPLETE;
}

// UID and PID operands: -1 to go on, else the exit status.
int TakeUidPid(const Command& c, const Args& a, size_t need, Uid* uid, uint16_t* pid)
{
    if (a.operands.size() < need) {
        static const char* const kOperandNames[] = {"DEVICE", "UID", "PID"};
        return UsageError(c, std::string("no ") + kOperandNames[a.operands.size() < 3 ? a.operands.size() : 2] +
                                 " given");
    }
    const auto u = ParseUid(a.operands[1].c_str());
    if (!u)
        return UsageError(c, "'" + Shown(a.operands[1]) + "' is no UID: write MMMM:DDDDDDDD in hexadecimal");
    *uid = *u;
    if (!pid)
        return -1;
    const std::string& p = a.operands[2];
    if (const auto named = PidByName(p.c_str())) {
        *pid = *named;
        return -1;
    }
    long v = 0;
    char* end = nullptr;
    v = std::strtol(p.c_str(), &end, 0);
    if (p.empty() || *end != '\0' || v < 0 || v > 0xFFFF)
        return UsageError(c, "'" + Shown(p) + "' is no PID: give a number (0x00F0) or a name (DMX_START_ADDRESS)");
    *pid = uint16_t(v);
    return -1;
}

// Who a broadcast UID names, for people.
std::string BroadcastTarget(Uid uid)
{
    if (uid.manufacturer == kBroadcast.manufacturer)
        return "all responders";
    char buf[64];
    std::snprintf(buf, sizeof buf, "all responders of manufacturer %04X", unsigned(uid.manufacturer));
    return buf;
}

// The personalities' descriptions, while the responder gives them.
std::vector<PersonalityDescription> PersonalityNames(RdmController& rdm, Uid uid, const DeviceInfo& info)
{
    std::vector<PersonalityDescription> names;
    for (int n = 1; n <= info.personalityCount; ++n) {
        const Typed<PersonalityDescription> d = rdm.GetPersonalityDescription(uid, uint8_t(n));
        if (!d.Ok())
            break;
        names.push_back(d.value);
    }
    return names;
}

// DEVICE_INFO for people, a field a line.
void PrintDeviceInfo(const DeviceInfo& i, const std::vector<PersonalityDescription>& names)
{
    const char* category = ProductCategoryName(i.category);
    std::printf("protocol version: %u.%u\nmodel id: 0x%04X\ncategory: 0x%04X%s%s%s\nsoftware version: %u\n"
                "footprint: %u\npersonality: %u of %u\nstart address: %s\nsub-devices: %u\nsensors: %u\n",
                unsigned(i.protocolVersion >> 8), unsigned(i.protocolVersion & 0xFF), unsigned(i.modelId),
                unsigned(i.category), category ? " (" : "", category ? category : "", category ? ")" : "",
                unsigned(i.softwareVersion), unsigned(i.footprint), unsigned(i.personality),
                unsigned(i.personalityCount), i.footprint == 0 ? "none" : std::to_string(i.startAddress).c_str(),
                unsigned(i.subDevices), unsigned(i.sensors));
    for (const PersonalityDescription& d : names)
        std::printf("personality %u: %u slots, %s\n", unsigned(d.personality), unsigned(d.footprint),
                    TextShown(d.description).c_str());
}

// `value`: for get the value read; for set (`sent` given) the value now set.
// A DEVICE_INFO read also has its fields, with `names`.
int PrintAnswer(const Args& a, Uid uid, uint16_t pid, const Result& r, const std::vector<uint8_t>* sent = nullptr,
                const std::vector<PersonalityDescription>& names = {})
{
    DeviceInfo info;
    bool isInfo = false;
    if (!sent && pid == kPidDeviceInfo)
        if (const auto d = DecodeDeviceInfo(r.data.data(), int(r.data.size()))) {
            info = *d;
            isInfo = true;
        }
    if (!a.json) {
        if (isInfo)
            PrintDeviceInfo(info, names);
        else
            std::printf("%s\n", ValueText(pid, r.data).c_str());
        return EXIT_DONE;
    }
    Json doc;
    doc["uid"] = UidText(uid);
    doc["pid"] = pid;
    doc["name"] = PidName(pid) ? Json(PidName(pid)) : Json(nullptr);
    doc["data"] = Hex(r.data);
    if (isInfo) {
        AddDeviceInfo(info, names, &doc);
    } else {
        const Json value = ValueOf(pid, sent ? *sent : r.data);
        if (!value.is_null())
            doc["value"] = value;
    }
    if (r.broadcast)
        doc["broadcast"] = true;
    PrintJson(doc);
    return EXIT_DONE;
}

// What is wrong with the data of an answer that does not fit its PID.
std::string MalformedText(const std::vector<uint8_t>& data)
{
    if (data.empty())
        return "no data where its value needs some";
    return std::to_string(data.size()) + " bytes (" + Hex(data) + "), not what its value needs";
}

int Get(const Command& c, const Args& a)
{
    Uid uid;
    uint16_t pid = 0;
    int status = TakeUidPid(c, a, 3, &uid, &pid);
    if (status >= 0)
        return status;
    if (a.operands.size() > 3)
        return UsageError(c, "unexpected argument '" + Shown(a.operands[3]) + "'");
    const std::string refused = CommandProblem(CommandClass::Get, pid);
    if (!refused.empty())
        return UsageError(c, refused);
    if (IsBroadcast(uid))
        return UsageError(c, UidText(uid) + " is a broadcast UID: responders never answer one, so a GET to it "
                                            "can have no answer (set, identify and address may go to all)");
    DmxStream stream;
    status = Open(c, a, stream);
    if (status >= 0)
        return status;
    RdmController rdm(stream, SettingsOf(a));
    static const uint8_t kAskStatusError = kStatusError;
    const Result r = pid == kPidQueuedMessage ? rdm.Get(uid, pid, &kAskStatusError, 1) : rdm.Get(uid, pid);
    if (!r.Ok())
        return RequestFailed(a, stream, uid, pid, r);
    if (!AnswerFits(pid, r.data.data(), int(r.data.size())))
        return Fail(UidText(uid) + " " + PidLabel(pid) + ": malformed answer: " + MalformedText(r.data),
                    "malformed", EXIT_NO_RESPONSE);
    std::vector<PersonalityDescription> names;
    if (pid == kPidDeviceInfo)
        if (const auto info = DecodeDeviceInfo(r.data.data(), int(r.data.size())))
            names = PersonalityNames(rdm, uid, *info);
    if (Lost(stream))
        return FailLost(a.operands[0]);
    return PrintAnswer(a, uid, pid, r, nullptr, names);
}

// A footprint that runs past slot 512 from the start address just set leaves
// the responder's last slots without levels: a warning on standard error.
void WarnPastTheUniverse(RdmController& rdm, Uid uid, uint16_t start)
{
    const Typed<DeviceInfo> info = rdm.GetDeviceInfo(uid);
    if (!info.Ok() || info.value.footprint == 0)
        return;
    const int last = int(start) + int(info.value.footprint) - 1;
    if (last <= 512)
        return;
    Error("warning: " + UidText(uid) + " takes " + std::to_string(info.value.footprint) + " slots from " +
          std::to_string(start) + ": its last " + std::to_string(last - 512) + " (513 to " + std::to_string(last) +
          ") are past slot 512 and get no levels");
}

int Set(const Command& c, const Args& a)
{
    Uid uid;
    uint16_t pid = 0;
    int status = TakeUidPid(c, a, 3, &uid, &pid);
    if (status >= 0)
        return status;
    const std::string refused = CommandProblem(CommandClass::Set, pid);
    if (!refused.empty())
        return UsageError(c, refused);
    std::vector<std::string> values(a.operands.begin() + 3, a.operands.end());
    // A text may be empty, and a PID outside the table set without data.
    const PidInfo* known = FindPid(pid);
    if (values.empty() && known && !(known->set && known->kind == ValueKind::Text))
        return UsageError(c, "no VALUE given for " + PidLabel(pid));
    std::vector<uint8_t> data;
    const std::string problem = EncodeSetData(pid, values, &data);
    if (!problem.empty())
        return UsageError(c, Shown(problem, problem.size()));
    DmxStream stream;
    status = Open(c, a, stream);
    if (status >= 0)
        return status;
    RdmController rdm(stream, SettingsOf(a));
    const Result r = rdm.Set(uid, pid, data.data(), int(data.size()));
    if (!r.Ok())
        return RequestFailed(a, stream, uid, pid, r);
    if (pid == kPidDmxStartAddress && !r.broadcast)
        WarnPastTheUniverse(rdm, uid, uint16_t(data[0] << 8 | data[1]));
    if (a.json)
        return PrintAnswer(a, uid, pid, r, &data);
    if (r.broadcast)
        std::printf("%s: %s sent to %s; no answer is expected (responders do not answer a broadcast)\n",
                    UidText(uid).c_str(), PidLabel(pid).c_str(), BroadcastTarget(uid).c_str());
    else
        std::printf("%s: %s set\n", UidText(uid).c_str(), PidLabel(pid).c_str());
    return EXIT_DONE;
}

// identify and address: set with fixed PIDs.
int SetShortcut(const Command& c, const Args& a, uint16_t pid, const char* what)
{
    Uid uid;
    int status = TakeUidPid(c, a, 2, &uid, nullptr);
    if (status >= 0)
        return status;
    if (a.operands.size() != 3)
        return UsageError(c, a.operands.size() < 3 ? std::string("no ") + what + " given"
                                                   : "unexpected argument '" + Shown(a.operands[3]) + "'");
    Args set = a;
    set.operands = {a.operands[0], a.operands[1], PidName(pid), a.operands[2]};
    return Set(c, set);
}

// Parses a subcommand's options (by `rows`) and operands into `a`, then runs
// `sub`.
template <size_t N>
int RunWith(const Command& c, int argc, char** argv, const OptionRow<Args> (&rows)[N],
            int (*sub)(const Command&, const Args&))
{
    Args a;
    const int status = ParseOptions(c, argc, argv, rows, a, &a.operands);
    return status >= 0 ? status : sub(c, a);
}
int RunWith(const Command& c, int argc, char** argv, int (*sub)(const Command&, const Args&))
{
    return RunWith(c, argc, argv, kRdmOptions, sub);
}

// The completion's words for PID|NAME: the codec's names, but for the
// discovery PIDs, which are no parameters to get or set.
std::vector<const char*> PidNames(const char* operand)
{
    return std::strcmp(operand, "PID|NAME") == 0 ? ParameterNames() : std::vector<const char*>();
}

}  // namespace

extern const Command kRdmDiscover, kRdmGet, kRdmSet, kRdmIdentify, kRdmAddress;

const Command kRdmCommand = {"rdm",
                             "DEVICE [UID [PID|NAME [VALUE...]]]",
                             "",
                             "finds the RDM fixtures on a DMX USB PRO's line, reads and sets them",
                             kRdmHelp.c_str(),
                             OptionsOf(kDiscoverOptions),
                             {&kRdmDiscover, &kRdmGet, &kRdmSet, &kRdmIdentify, &kRdmAddress},
                             nullptr,
                             RunSubcommand};

const Command kRdmDiscover = {
    "discover", "DEVICE", "",
    "every responder on the line, with its manufacturer, model, start address, footprint and personality",
    kRdmSubHelp, OptionsOf(kDiscoverOptions), {}, &kRdmCommand,
    [](const Command& c, int argc, char** argv) { return RunWith(c, argc, argv, kDiscoverOptions, Discover); }};
const Command kRdmGet = {
    "get", "DEVICE UID PID|NAME", "", "reads a parameter", kRdmSubHelp, OptionsOf(kRdmOptions), {}, &kRdmCommand,
    [](const Command& c, int argc, char** argv) { return RunWith(c, argc, argv, Get); }, PidNames};
const Command kRdmSet = {
    "set", "DEVICE UID PID|NAME VALUE...", "", "changes a parameter", kRdmSubHelp, OptionsOf(kRdmOptions), {},
    &kRdmCommand, [](const Command& c, int argc, char** argv) { return RunWith(c, argc, argv, Set); }, PidNames};
const Command kRdmIdentify = {
    "identify", "DEVICE UID on|off", "", "makes the responder show itself (or stop)", kRdmSubHelp,
    OptionsOf(kRdmOptions), {}, &kRdmCommand,
    [](const Command& c, int argc, char** argv) {
        return RunWith(c, argc, argv, [](const Command& self, const Args& a) {
            return SetShortcut(self, a, kPidIdentifyDevice, "on or off");
        });
    }};
const Command kRdmAddress = {
    "address", "DEVICE UID N", "", "sets its DMX start address, 1 to 512", kRdmSubHelp, OptionsOf(kRdmOptions), {},
    &kRdmCommand,
    [](const Command& c, int argc, char** argv) {
        return RunWith(c, argc, argv, [](const Command& self, const Args& a) {
            return SetShortcut(self, a, kPidDmxStartAddress, "address");
        });
    }};

}  // namespace dmxusb
