// dmxusb rdm: finds the RDM responders on a DMX USB PRO's line, reads and
// sets their parameters.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>

#include "common.h"
#include <enttec/rdm/rdm_controller.h>
#include "stream_open.h"

namespace dmxusb {

namespace {

using namespace enttec::rdm;

enum RdmExit { EXIT_NO_RESPONSE = 4, EXIT_NACK = 5 };

// The help's figures are the controller's and the codec's.
static_assert(ControllerSettings{}.responseLimitMs == 50 && ControllerSettings{}.ackTimerLimitMs == 10000 &&
                  MAX_LABEL == 32 && MAX_DATA == 231,
              "rdm's help no longer matches the library");
// --wait's bounds.
const long kWaitMinMs = 5, kWaitMaxMs = 5000;

const char kRdmHelp[] =
    "Remote Device Management on the line of a DMX USB PRO on DEVICE:\n"
    "@commands@"
    "\n"
    "UID is MMMM:DDDDDDDD in hexadecimal (any case). FFFF:FFFFFFFF (every\n"
    "responder) and MMMM:FFFFFFFF (every responder of maker MMMM) are broadcasts:\n"
    "set, identify and address send them once and wait for no answer (responders\n"
    "never answer one), and get refuses them.\n"
    "PID is a number (0x00F0) or a name, in any case: SUPPORTED_PARAMETERS,\n"
    "DEVICE_INFO, DEVICE_MODEL_DESCRIPTION, MANUFACTURER_LABEL, DEVICE_LABEL,\n"
    "SOFTWARE_VERSION_LABEL, DMX_PERSONALITY, DMX_START_ADDRESS, IDENTIFY_DEVICE,\n"
    "QUEUED_MESSAGE. set takes DMX_START_ADDRESS N, DMX_PERSONALITY N,\n"
    "IDENTIFY_DEVICE on|off, DEVICE_LABEL TEXT..., and for any other PID its\n"
    "parameter data as bytes (decimal or 0x hexadecimal). A responder's texts\n"
    "show control bytes and bytes that are no UTF-8 as \\xHH.\n"
    "\n"
    "The commands send no DMX levels of their own: the widget keeps outputting\n"
    "what it holds. Its detection sends one DMX frame with every slot at level 0,\n"
    "which the widget then holds: the rig stays dark until levels are sent again.\n"
    "Each request waits at most 50 ms for its answer (--wait MS changes it); late\n"
    "answers (ACK_TIMER) are waited for up to 10 s.\n"
    "\n"
    "@options@"
    "\n"
    "Exit status: 0 done; 1 bad usage; 2 no interface; 4 the responder did not\n"
    "answer; 5 it refused (NACK), with the reason on standard error.\n";

// A subcommand's help: what it does, then the options it shares with the
// others.
const char kRdmSubHelp[] =
    "@summary@"
    "See 'dmxusb rdm --help' for UID, PID and the exit statuses.\n"
    "\n"
    "@options@";

struct Args {
    bool json = false;
    long waitMs = ControllerSettings{}.responseLimitMs;
    std::vector<std::string> operands;
};

// Every subcommand's options.
const OptionRow<Args> kRdmOptions[] = {
    {{"json", 'j', nullptr,
      "discover: one JSON array of objects with uid, manufacturer, model (null when not given), start_address "
      "(null for a footprint of 0), footprint, personality, personality_count; get DEVICE_INFO: one object with "
      "protocol_version, model_id, category, software_version, footprint, personality, personality_count, "
      "start_address, sub_devices, sensors; any other get or set: uid, pid, name, data (hexadecimal), and value "
      "(read, or now set) where the PID is a known one; a failure: error, reason, exit (a NACK: reason \"nack\", "
      "uid, pid, name, nack)"},
     SetFlag<Args, &Args::json>},
    {{"wait", 0, "MS", "the limit for each answer, 5 to 5000 ms (default 50)"},
     [](Args& a, const char* v) {
         if (ParseInt(v, kWaitMinMs, kWaitMaxMs, &a.waitMs))
             return std::string();
         return "MS is " + std::to_string(kWaitMinMs) + " to " + std::to_string(kWaitMaxMs);
     }},
};

std::string UidText(Uid u)
{
    char text[14];
    FormatUid(u, text);
    return text;
}

std::string PidText(uint16_t pid)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", unsigned(pid));
    return buf;
}

std::string PidLabel(uint16_t pid)
{
    const char* name = PidName(pid);
    return name ? std::string(name) : PidText(pid);
}

std::string Hex(const std::vector<uint8_t>& data)
{
    std::string out;
    for (uint8_t b : data) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02X", unsigned(b));
        out += buf;
    }
    return out;
}

std::string NackText(uint16_t reason)
{
    const char* text = NackReasonText(reason);
    if (text)
        return text;
    char buf[32];
    std::snprintf(buf, sizeof buf, "reason 0x%04X", unsigned(reason));
    return buf;
}

// A responder's text as it may be shown and put in JSON: control bytes and
// bytes that are no UTF-8 escaped.
std::string TextShown(const std::string& text)
{
    return Shown(text.substr(0, text.find('\0')), MAX_LABEL);
}

Json OrNull(const Typed<std::string>& t)
{
    return t.Ok() ? Json(TextShown(t.value)) : Json(nullptr);
}

void AddDeviceInfo(const DeviceInfo& i, Json* o)
{
    (*o)["protocol_version"] = i.protocolVersion;
    (*o)["model_id"] = i.modelId;
    (*o)["category"] = i.category;
    (*o)["software_version"] = i.softwareVersion;
    (*o)["footprint"] = i.footprint;
    (*o)["personality"] = i.personality;
    (*o)["personality_count"] = i.personalityCount;
    (*o)["start_address"] = i.startAddress;
    (*o)["sub_devices"] = i.subDevices;
    (*o)["sensors"] = i.sensors;
}

// The decoded value of a table PID's data; null when it does not decode.
Json ValueOf(uint16_t pid, const std::vector<uint8_t>& d)
{
    switch (pid) {
    case PID_DEVICE_MODEL_DESCRIPTION:
    case PID_MANUFACTURER_LABEL:
    case PID_DEVICE_LABEL:
    case PID_SOFTWARE_VERSION_LABEL:
        return TextShown(std::string(d.begin(), d.end()));
    case PID_SUPPORTED_PARAMETERS: {
        if (d.size() % 2 != 0)
            return nullptr;
        Json list = Json::array();
        for (size_t i = 0; i + 1 < d.size(); i += 2)
            list.push_back(d[i] << 8 | d[i + 1]);
        return list;
    }
    case PID_DMX_PERSONALITY:
        if (d.size() != 2)
            return nullptr;
        return Json{{"current", d[0]}, {"count", d[1]}};
    case PID_DMX_START_ADDRESS:
        if (d.size() != 2)
            return nullptr;
        return d[0] << 8 | d[1];
    case PID_IDENTIFY_DEVICE:
        if (d.size() != 1)
            return nullptr;
        return d[0] != 0;
    }
    return nullptr;
}

// The human line of a value: text, list or number.
std::string ValueText(uint16_t pid, const std::vector<uint8_t>& d)
{
    const Json v = ValueOf(pid, d);
    if (v.is_null())
        return d.empty() ? "(no data)" : Hex(d);
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_boolean())
        return v.get<bool>() ? "on" : "off";
    if (v.is_object())
        return std::to_string(v["current"].get<int>()) + " of " + std::to_string(v["count"].get<int>());
    if (v.is_array()) {
        std::string out;
        for (const Json& p : v)
            out += (out.empty() ? "" : " ") + PidLabel(uint16_t(p.get<int>()));
        return out.empty() ? "(none beyond the required)" : out;
    }
    return v.dump();
}

// The stream the commands work on: PRO, no levels sent, input left as the
// widget has it. -1 open, else the exit status.
int Open(const Command& c, DmxStream& stream, const std::string& device)
{
    DmxStreamOptions o;
    o.output = false;
    o.input = InputMode::Off;
    o.reconnect = false;
    o.devRoot = DevRoot();
    return OpenStream(c, stream, device, DMX_USB_PRO, o);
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
    return Fail(who + ": " + (r.status == Status::NoResponse
                                  ? "no response within " + std::to_string(a.waitMs) +
                                        " ms; check the UID ('dmxusb rdm discover' lists them) and the line"
                                  : std::string(StatusText(r.status))),
                "no response", EXIT_NO_RESPONSE);
}

int Discover(const Command& c, const Args& a)
{
    if (a.operands.size() != 1)
        return UsageError(c, a.operands.empty() ? "no DEVICE given"
                                                : "unexpected argument '" + Shown(a.operands[1]) + "'");
    DmxStream stream;
    int status = Open(c, stream, a.operands[0]);
    if (status >= 0)
        return status;
    RdmController rdm(stream, SettingsOf(a));
    const Discovery d = rdm.DiscoverFull();
    if (Lost(stream))
        return FailLost(a.operands[0]);
    if (!d.complete)
        Error(a.operands[0] + ": discovery stopped at its bound after " + std::to_string(d.Requests()) +
              " requests: the list may be incomplete");
    Json list = Json::array();
    std::string table;
    if (!d.uids.empty())
        table = "UID            START  FOOTPRINT  PERSONALITY  MANUFACTURER / MODEL\n";
    for (Uid uid : d.uids) {
        const Typed<DeviceInfo> info = rdm.GetDeviceInfo(uid);
        const Typed<std::string> maker = rdm.GetText(uid, PID_MANUFACTURER_LABEL);
        const Typed<std::string> model = rdm.GetText(uid, PID_DEVICE_MODEL_DESCRIPTION);
        Json o;
        o["uid"] = UidText(uid);
        o["manufacturer"] = OrNull(maker);
        o["model"] = OrNull(model);
        // A responder that takes no slots has no start address (0xFFFF).
        o["start_address"] =
            info.Ok() && info.value.footprint != 0 ? Json(info.value.startAddress) : Json(nullptr);
        o["footprint"] = info.Ok() ? Json(info.value.footprint) : Json(nullptr);
        o["personality"] = info.Ok() ? Json(info.value.personality) : Json(nullptr);
        o["personality_count"] = info.Ok() ? Json(info.value.personalityCount) : Json(nullptr);
        list.push_back(o);
        char line[160];
        if (info.Ok()) {
            const std::string start =
                info.value.footprint == 0 ? "-" : std::to_string(info.value.startAddress);
            std::snprintf(line, sizeof line, "%s  %5s  %9u  %6u of %-3u  ", UidText(uid).c_str(), start.c_str(),
                          unsigned(info.value.footprint), unsigned(info.value.personality),
                          unsigned(info.value.personalityCount));
        } else {
            std::snprintf(line, sizeof line, "%s  %5s  %9s  %11s  ", UidText(uid).c_str(), "?", "?", "?");
        }
        table += line;
        if (Lost(stream))
            return FailLost(a.operands[0]);
        table += (maker.Ok() ? TextShown(maker.value) : std::string("?")) + " / " +
                 (model.Ok() ? TextShown(model.value) : std::string("?")) + "\n";
    }
    if (a.json)
        PrintJson(list);
    else
        std::fputs(table.c_str(), stdout);
    return EXIT_DONE;
}

// UID and PID operands: -1 to go on, else the exit status.
int TakeUidPid(const Command& c, const Args& a, size_t need, Uid* uid, uint16_t* pid)
{
    if (a.operands.size() < need) {
        static const char* const names[] = {"DEVICE", "UID", "PID"};
        return UsageError(c, std::string("no ") + names[a.operands.size() < 3 ? a.operands.size() : 2] + " given");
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
    if (uid.manufacturer == BROADCAST.manufacturer)
        return "all responders";
    char buf[64];
    std::snprintf(buf, sizeof buf, "all responders of manufacturer %04X", unsigned(uid.manufacturer));
    return buf;
}

// `value`: for get the value read; for set (`sent` given) the value now set.
int PrintAnswer(const Args& a, Uid uid, uint16_t pid, const Result& r, const std::vector<uint8_t>* sent = nullptr)
{
    if (a.json) {
        Json doc;
        if (pid == PID_DEVICE_INFO && r.commandClass == CommandClass::GetResponse) {
            const auto info = DecodeDeviceInfo(r.data.data(), int(r.data.size()));
            if (info) {
                AddDeviceInfo(*info, &doc);
                PrintJson(doc);
                return EXIT_DONE;
            }
        }
        doc["uid"] = UidText(uid);
        doc["pid"] = pid;
        doc["name"] = PidName(pid) ? Json(PidName(pid)) : Json(nullptr);
        doc["data"] = Hex(r.data);
        const Json value = ValueOf(pid, sent ? *sent : r.data);
        if (PidName(pid) && !value.is_null())
            doc["value"] = value;
        if (r.broadcast)
            doc["broadcast"] = true;
        PrintJson(doc);
        return EXIT_DONE;
    }
    if (pid == PID_DEVICE_INFO) {
        const auto info = DecodeDeviceInfo(r.data.data(), int(r.data.size()));
        if (info) {
            std::printf("protocol version: %u.%u\nmodel id: 0x%04X\ncategory: 0x%04X\nsoftware version: %u\n"
                        "footprint: %u\npersonality: %u of %u\nstart address: %s\nsub-devices: %u\nsensors: %u\n",
                        unsigned(info->protocolVersion >> 8), unsigned(info->protocolVersion & 0xFF),
                        unsigned(info->modelId), unsigned(info->category), unsigned(info->softwareVersion),
                        unsigned(info->footprint), unsigned(info->personality), unsigned(info->personalityCount),
                        info->footprint == 0 ? "none" : std::to_string(info->startAddress).c_str(),
                        unsigned(info->subDevices), unsigned(info->sensors));
            return EXIT_DONE;
        }
    }
    std::printf("%s\n", ValueText(pid, r.data).c_str());
    return EXIT_DONE;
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
    if (IsBroadcast(uid))
        return UsageError(c, UidText(uid) + " is a broadcast UID: responders never answer one, so a GET to it "
                                            "can have no answer (set, identify and address may go to all)");
    DmxStream stream;
    status = Open(c, stream, a.operands[0]);
    if (status >= 0)
        return status;
    RdmController rdm(stream, SettingsOf(a));
    static const uint8_t statusError = STATUS_ERROR;
    const Result r = pid == PID_QUEUED_MESSAGE ? rdm.Get(uid, pid, &statusError, 1) : rdm.Get(uid, pid);
    return r.Ok() ? PrintAnswer(a, uid, pid, r) : RequestFailed(a, stream, uid, pid, r);
}

// The parameter data of `set` from its VALUE operands; "" or what is wrong.
std::string SetData(uint16_t pid, const std::vector<std::string>& values, std::vector<uint8_t>* out)
{
    long v = 0;
    auto one = [&](const char* what, long lo, long hi) -> std::string {
        if (values.size() != 1 || !ParseInt(values[0].c_str(), lo, hi, &v))
            return std::string(PidName(pid)) + " takes " + what;
        return "";
    };
    std::string problem;
    switch (pid) {
    case PID_DMX_START_ADDRESS:
        if (!(problem = one("one start address, 1 to 512", 1, 512)).empty())
            return problem;
        *out = {uint8_t(v >> 8), uint8_t(v)};
        return "";
    case PID_DMX_PERSONALITY:
        if (!(problem = one("one personality number, 1 to 255", 1, 255)).empty())
            return problem;
        *out = {uint8_t(v)};
        return "";
    case PID_IDENTIFY_DEVICE:
        // on or off, in any case.
        if (values.size() != 1 || (strcasecmp(values[0].c_str(), "on") != 0 &&
                                   strcasecmp(values[0].c_str(), "off") != 0))
            return "IDENTIFY_DEVICE takes on or off";
        *out = {uint8_t(strcasecmp(values[0].c_str(), "on") == 0 ? 1 : 0)};
        return "";
    case PID_DEVICE_LABEL: {
        std::string text;
        for (const std::string& s : values)
            text += (text.empty() ? "" : " ") + s;
        if (text.size() > size_t(MAX_LABEL))
            return "DEVICE_LABEL is at most 32 bytes";
        out->assign(text.begin(), text.end());
        return "";
    }
    }
    for (const std::string& s : values) {
        char* end = nullptr;
        const long b = std::strtol(s.c_str(), &end, 0);
        if (s.empty() || *end != '\0' || b < 0 || b > 255)
            return "'" + Shown(s) + "' is no byte (0 to 255, decimal or 0x hexadecimal)";
        out->push_back(uint8_t(b));
    }
    if (out->size() > size_t(MAX_DATA))
        return "at most 231 bytes of parameter data";
    return "";
}

int Set(const Command& c, const Args& a)
{
    Uid uid;
    uint16_t pid = 0;
    int status = TakeUidPid(c, a, 3, &uid, &pid);
    if (status >= 0)
        return status;
    std::vector<std::string> values(a.operands.begin() + 3, a.operands.end());
    // Any other PID may be set without data.
    if (values.empty() && pid != PID_DEVICE_LABEL && PidName(pid))
        return UsageError(c, "no VALUE given for " + PidLabel(pid));
    std::vector<uint8_t> data;
    const std::string problem = SetData(pid, values, &data);
    if (!problem.empty())
        return UsageError(c, problem);
    DmxStream stream;
    status = Open(c, stream, a.operands[0]);
    if (status >= 0)
        return status;
    RdmController rdm(stream, SettingsOf(a));
    const Result r = rdm.Set(uid, pid, data.data(), int(data.size()));
    if (!r.Ok())
        return RequestFailed(a, stream, uid, pid, r);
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

// Parses a subcommand's options and operands into `a`, then runs `sub`.
int RunWith(const Command& c, int argc, char** argv, int (*sub)(const Command&, const Args&))
{
    Args a;
    const int status = ParseOptions(c, argc, argv, kRdmOptions, a, &a.operands);
    return status >= 0 ? status : sub(c, a);
}

// The completion's words for PID|NAME: the codec's names, but for the
// discovery PIDs, which are no parameters to get or set.
std::vector<const char*> PidNames(const char* operand)
{
    std::vector<const char*> names;
    if (std::strcmp(operand, "PID|NAME") == 0)
        for (uint32_t pid = PID_DISC_UN_MUTE + 1; pid <= 0xFFFF; ++pid)
            if (const char* name = PidName(uint16_t(pid)))
                names.push_back(name);
    return names;
}

}  // namespace

extern const Command kRdmDiscover, kRdmGet, kRdmSet, kRdmIdentify, kRdmAddress;

const Command kRdmCommand = {"rdm",
                             "DEVICE [UID [PID|NAME [VALUE...]]]",
                             "",
                             "finds the RDM fixtures on a DMX USB PRO's line, reads and sets them",
                             kRdmHelp,
                             OptionsOf(kRdmOptions),
                             {&kRdmDiscover, &kRdmGet, &kRdmSet, &kRdmIdentify, &kRdmAddress},
                             nullptr,
                             RunSubcommand};

const Command kRdmDiscover = {
    "discover", "DEVICE", "",
    "every responder on the line, with its manufacturer, model, start address, footprint and personality",
    kRdmSubHelp, OptionsOf(kRdmOptions), {}, &kRdmCommand,
    [](const Command& c, int argc, char** argv) { return RunWith(c, argc, argv, Discover); }};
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
            return SetShortcut(self, a, PID_IDENTIFY_DEVICE, "on or off");
        });
    }};
const Command kRdmAddress = {
    "address", "DEVICE UID N", "", "sets its DMX start address, 1 to 512", kRdmSubHelp, OptionsOf(kRdmOptions), {},
    &kRdmCommand,
    [](const Command& c, int argc, char** argv) {
        return RunWith(c, argc, argv, [](const Command& self, const Args& a) {
            return SetShortcut(self, a, PID_DMX_START_ADDRESS, "address");
        });
    }};

}  // namespace dmxusb
