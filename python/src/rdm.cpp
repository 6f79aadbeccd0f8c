// dmxusb.Rdm: the RDM controller on a running DMX USB PRO stream, with the
// results as `dmxusb rdm ... --json` gives them.
#include <cstdio>
#include <memory>
#include <vector>

#include <enttec/rdm/rdm_controller.h>
#include <enttec/rdm/rdm_values.h>

#include "stream.h"
#include "rdm_text.h"
#include "text.h"

namespace dmxpy {

using namespace enttec;
using namespace enttec::rdm;

namespace {

using dmxusb::Hex;
using dmxusb::NackText;
using dmxusb::PidLabel;
using dmxusb::TextShown;
using dmxusb::UidText;

// A label that could not be read becomes None, so one silent or refusing responder does not spoil
// a whole list.
py::object TextOrNone(const Typed<std::string>& t)
{
    return t.Ok() ? py::object(py::str(TextShown(t.value))) : py::object(py::none());
}

// DEVICE_INFO's fields, as dmxusb rdm get --json gives them beside uid,
// pid, name and data.
void AddDeviceInfo(const DeviceInfo& i, const std::vector<PersonalityDescription>& names, py::dict& d)
{
    // The high byte is the major and the low byte the minor number, both in decimal: 0x0100 gives
    // "1.0" and 0x010A gives "1.10".
    d["protocol_version"] =
        std::to_string(i.protocolVersion >> 8) + "." + std::to_string(i.protocolVersion & 0xFF);
    d["model_id"] = i.modelId;
    d["category"] = i.category;
    // Null for a category without a known name; the number itself is still in "category".
    const char* category = ProductCategoryName(i.category);
    d["category_name"] = category ? py::object(py::str(category)) : py::object(py::none());
    d["software_version"] = i.softwareVersion;
    d["footprint"] = i.footprint;
    d["personality"] = i.personality;
    d["personality_count"] = i.personalityCount;
    // A device that takes no slots has no meaningful start address, so None stands there in place
    // of whatever number it sent.
    d["start_address"] =
        i.footprint != 0 ? py::object(py::int_(i.startAddress)) : py::object(py::none());
    d["sub_devices"] = i.subDevices;
    d["sensors"] = i.sensors;
    py::list list;
    for (const PersonalityDescription& p : names) {
        py::dict o;
        o["personality"] = p.personality;
        o["footprint"] = p.footprint;
        o["description"] = TextShown(p.description);
        list.append(o);
    }
    // None, not an empty list, when no description could be read.
    d["personalities"] = names.empty() ? py::object(py::none()) : py::object(list);
}

// The decoded value of a known PID's data (the codec's DecodeValue), as
// dmxusb rdm gives it; None when it does not decode.
py::object ValueOf(uint16_t pid, const std::vector<uint8_t>& d)
{
    // None comes back in two cases: the data does not decode for this PID, or it decodes to a kind
    // the switch below does not turn into a Python value.
    const auto v = DecodeValue(pid, d.data(), int(d.size()));
    if (!v)
        return py::none();
    switch (v->kind) {
    case ValueKind::Text: return py::str(TextShown(v->text));
    case ValueKind::PidList: {
        py::list pids;
        for (uint16_t p : v->pids)
            pids.append(p);
        return pids;
    }
    case ValueKind::Personality: {
        py::dict o;
        o["current"] = v->current;
        o["count"] = v->count;
        return o;
    }
    case ValueKind::PersonalityDescription: {
        py::dict o;
        o["personality"] = v->description.personality;
        o["footprint"] = v->description.footprint;
        o["description"] = TextShown(v->description.description);
        return o;
    }
    case ValueKind::StartAddress: return py::int_(v->address);
    case ValueKind::OnOff: return py::bool_(v->on);
    default: break;
    }
    return py::none();
}

// Turns text into a UID or throws ValueError, so a mistyped UID is refused before anything goes
// out on the line.
Uid UidOf(const std::string& text)
{
    const auto u = ParseUid(text.c_str());
    if (!u)
        throw py::value_error("'" + text + "' is no UID: write MMMM:DDDDDDDD in hexadecimal");
    return *u;
}

// Accepts a name or an integer. "DMX_START_ADDRESS" and 0x00F0 give the same PID; an unknown name
// raises ValueError, and other types, a float for example, raise TypeError.
uint16_t PidOf(const py::object& pid)
{
    if (py::isinstance<py::str>(pid)) {
        const std::string name = pid.cast<std::string>();
        const auto p = PidByName(name.c_str());
        if (!p)
            throw py::value_error("'" + name + "' is no PID name this module knows: give its number");
        return *p;
    }
    if (!PyLong_Check(pid.ptr()))
        throw py::type_error("a PID is a name (\"DMX_START_ADDRESS\") or a number (0x00F0)");
    const long v = pid.cast<long>();
    // Checked as a long before the narrowing: without this, 65536 would wrap to PID 0 and -1 to
    // 0xFFFF.
    if (v < 0 || v > 0xFFFF)
        throw py::value_error("a PID is 0 to 0xFFFF");
    return uint16_t(v);
}

// The requests share one pattern: arguments are converted and checked with the GIL, the controller
// runs without it, then Check() turns a failure into an exception or Answer() builds the dict.
// Discover() differs in that a failed read of one responder becomes None.
class PyRdm {
public:
    PyRdm(PyStream& stream, int waitMs) : stream_(stream)
    {
        // Kind and limit are checked before the controller exists, so a refused call leaves the
        // stream as it was.
        if (stream.Kind() != DMX_USB_PRO)
            throw py::value_error("RDM runs on a DMX USB PRO stream");
        if (waitMs < 5 || waitMs > 5000)
            throw py::value_error("wait_ms is 5 to 5000");
        ControllerSettings s;
        s.responseLimitMs = waitMs;
        // Stays in force to the end of the constructor, so nothing after it may touch a Python
        // object.
        py::gil_scoped_release release;
        rdm_.reset(new RdmController(stream.Native(), s));
    }
    ~PyRdm()
    {
        // The controller is destroyed here by hand because the unique_ptr member would otherwise
        // be destroyed after this guard has ended, with the GIL held.
        py::gil_scoped_release release;
        rdm_.reset();
    }

    py::list Discover()
    {
        // Holds the C++ results for one responder, so that all requests can run in one stretch
        // without the GIL and the Python objects are made afterwards.
        struct Found {
            Uid uid;
            Typed<DeviceInfo> info;
            Typed<std::string> maker, model;
        };
        Discovery d;
        std::vector<Found> found;
        {
            py::gil_scoped_release release;
            d = rdm_->DiscoverFull();
            // Three reads for each responder found, each with a status of its own: a device that
            // gives DEVICE_INFO but no labels still appears, with None for the labels.
            for (Uid uid : d.uids)
                found.push_back({uid, rdm_->GetDeviceInfo(uid),
                                 rdm_->GetText(uid, kPidManufacturerLabel),
                                 rdm_->GetText(uid, kPidDeviceModelDescription)});
        }
        // Checked before the list is built: after a loss the list would be cut short or full of
        // None and look like a real result.
        if (Lost())
            Raise(GetErrors().rdmError, stream_.Path() + ": the interface was lost",
                  {{"path", py::str(stream_.Path())}, {"uid", py::none()}, {"pid", py::none()}});
        if (!d.complete)
            PyErr_WarnEx(PyExc_RuntimeWarning,
                         (stream_.Path() + ": discovery stopped at its bound after " +
                          std::to_string(d.Requests()) + " requests: the list may be incomplete")
                             .c_str(),
                         1);
        py::list out;
        for (const Found& f : found) {
            py::dict o;
            o["uid"] = UidText(f.uid);
            o["manufacturer"] = TextOrNone(f.maker);
            o["model"] = TextOrNone(f.model);
            // When DEVICE_INFO failed, the four numeric keys are None. A footprint of 0 that was
            // really read stays 0, and then only the start address is None.
            const bool ok = f.info.Ok();
            // A responder that takes no slots has no start address.
            o["start_address"] = ok && f.info.value.footprint != 0
                                     ? py::object(py::int_(f.info.value.startAddress))
                                     : py::object(py::none());
            o["footprint"] = ok ? py::object(py::int_(f.info.value.footprint)) : py::object(py::none());
            o["personality"] =
                ok ? py::object(py::int_(f.info.value.personality)) : py::object(py::none());
            o["personality_count"] =
                ok ? py::object(py::int_(f.info.value.personalityCount)) : py::object(py::none());
            out.append(o);
        }
        return out;
    }

    // Reads one parameter. DEVICE_INFO takes a longer path that also asks for the personality
    // descriptions; other PIDs go straight to the common answer.
    py::dict Get(const std::string& uidText, const py::object& pidGiven)
    {
        const Uid uid = UidOf(uidText);
        const uint16_t pid = PidOf(pidGiven);
        // The parameter data of a QUEUED_MESSAGE request: that GET must carry one byte naming a
        // status type, while the other GETs here are sent without data.
        static const uint8_t kQueuedStatus = kStatusError;
        Result r;
        {
            py::gil_scoped_release release;
            r = pid == kPidQueuedMessage ? rdm_->Get(uid, pid, &kQueuedStatus, 1) : rdm_->Get(uid, pid);
        }
        // Throws for anything but a good result, so r.data below is the responder's answer.
        Check(uid, pid, r);
        // The fields are read only from a GET response that decodes as DEVICE_INFO. Otherwise
        // control falls through to the plain answer at the end, which still shows the raw data.
        if (pid == kPidDeviceInfo && r.commandClass == CommandClass::GetResponse) {
            const auto info = DecodeDeviceInfo(r.data.data(), int(r.data.size()));
            if (info) {
                std::vector<PersonalityDescription> names;
                {
                    py::gil_scoped_release release;
                    // Personalities are numbered from 1. The counter is an int on purpose: with a
                    // count of 255 a uint8_t would wrap to 0 and the loop would not end. The first
                    // failed read ends the loop, and the descriptions read so far are kept.
                    for (int n = 1; n <= info->personalityCount; ++n) {
                        const auto p = rdm_->GetPersonalityDescription(uid, uint8_t(n));
                        if (!p.Ok())
                            break;
                        names.push_back(p.value);
                    }
                }
                // Empty value data, because the decoded fields go directly into this dict and not
                // under "value".
                py::dict d = Answer(uid, pid, r.data, {});
                AddDeviceInfo(*info, names, d);
                return d;
            }
        }
        // The reply serves twice: in hexadecimal as "data" and decoded as "value".
        return Answer(uid, pid, r.data, r.data);
    }

    // Sends the bytes as given; they are not checked against the PID's format, only against the
    // size limit. In the answer "data" comes from the reply but "value" from what was sent.
    py::dict Set(const std::string& uidText, const py::object& pidGiven, const py::bytes& data)
    {
        const Uid uid = UidOf(uidText);
        const uint16_t pid = PidOf(pidGiven);
        // The conversion keeps the length, so zero bytes within the data are not taken for an end.
        const std::string bytes = data;
        if (bytes.size() > size_t(kMaxData))
            throw py::value_error("at most 231 bytes of parameter data");
        const std::vector<uint8_t> sent(bytes.begin(), bytes.end());
        Result r;
        {
            py::gil_scoped_release release;
            r = rdm_->Set(uid, pid, sent.data(), int(sent.size()));
        }
        Check(uid, pid, r);
        // value: what is now set, as dmxusb rdm set --json gives it.
        return Answer(uid, pid, r.data, sent);
    }

    void Identify(const std::string& uid, bool on)
    {
        // One byte, passed on with its length: without the length, the 0 that means off would be
        // read as an empty C string and no data would be sent.
        const char b = on ? 1 : 0;
        // Goes through Set() for its checks and errors; the dict it returns is not needed. The PID
        // constant is wrapped as a Python int because Set() takes what a script would give.
        Set(uid, py::int_(kPidIdentifyDevice), py::bytes(&b, 1));
    }

    void Address(const std::string& uid, int start)
    {
        if (start < 1 || start > 512)
            throw py::value_error("a start address is 1 to 512");
        // High byte first, as RDM sends numbers: 300 is 0x012C and gives 1 and 44; 512 gives 2 and
        // 0.
        const char b[2] = {char(start >> 8), char(start & 0xFF)};
        Set(uid, py::int_(kPidDmxStartAddress), py::bytes(b, 2));
    }

private:
    // True also when the interface has come back: a loss in lostCount counts even if the state is
    // Running again, since a request under way at that moment may have gone unanswered because of
    // it.
    bool Lost() const
    {
        return stream_.Native().State() == StreamState::Lost || stream_.Native().Stats().lostCount > 0;
    }

    // `value` decoded from valueData where the PID is a known one.
    py::dict Answer(Uid uid, uint16_t pid, const std::vector<uint8_t>& data,
                    const std::vector<uint8_t>& valueData)
    {
        // "name" is present for each PID and None for an unknown one, while "value" is left out
        // altogether when nothing decodes, so scripts must test for the key.
        py::dict d;
        d["uid"] = UidText(uid);
        d["pid"] = pid;
        d["name"] = PidName(pid) ? py::object(py::str(PidName(pid))) : py::object(py::none());
        d["data"] = Hex(data);
        const py::object value = ValueOf(pid, valueData);
        if (!value.is_none())
            d["value"] = value;
        return d;
    }

    // Returns for a good result and throws for the rest. A good result passes even if the stream
    // was lost at some time, as the answer did arrive.
    void Check(Uid uid, uint16_t pid, const Result& r)
    {
        if (r.Ok())
            return;
        const Errors& e = GetErrors();
        const std::string who = UidText(uid) + " " + PidLabel(pid);
        // The three attributes common to the failures below, made once; copying them into a list
        // just adds references.
        const Attribute path{"path", py::str(stream_.Path())};
        const Attribute uidAttr{"uid", py::str(UidText(uid))};
        const Attribute pidAttr{"pid", py::int_(pid)};
        // Must come before the other cases: after a loss a request ends as unanswered, and the
        // blame would fall on the responder.
        if (r.status == Status::NotSent || Lost())
            Raise(e.rdmError, who + ": not sent: the stream on " + stream_.Path() + " is not running",
                  {path, uidAttr, pidAttr});
        if (r.status == Status::Nack)
            Raise(e.rdmNack, who + ": refused (NACK): " + NackText(r.nackReason),
                  {path,
                   uidAttr,
                   pidAttr,
                   {"reason", py::str(NackText(r.nackReason))},
                   {"nack_reason", py::int_(r.nackReason)}});
        // The limit in the text is read from the controller's settings, so it is the one the wait
        // really used.
        if (r.status == Status::NoResponse)
            Raise(e.rdmNoResponse,
                  who + ": no response within " + std::to_string(rdm_->Settings().responseLimitMs) +
                      " ms",
                  {path, uidAttr, pidAttr});
        // The statuses left over have no class of their own and raise the base RdmError, with the
        // status in words.
        Raise(e.rdmError, who + ": " + StatusText(r.status), {path, uidAttr, pidAttr});
    }

    // A reference, not an owner: the stream must outlive this object, which the keep_alive in
    // BindRdm sees to.
    PyStream& stream_;
    std::unique_ptr<RdmController> rdm_;
};

}  // namespace

void BindRdm(py::module_& m)
{
    // keep_alive<1, 2> on the constructor ties argument 2, the stream, to argument 1, the new Rdm.
    // Without it, Python could free a Stream that a script no longer names while the controller
    // still uses it.
    py::class_<PyRdm>(m, "Rdm", R"doc(An RDM controller on a running DMX USB PRO stream.

Rdm(stream, wait_ms=50): requests go out between the stream's DMX messages,
so the levels keep their rate meanwhile; each answer is waited for at most
wait_ms (5 to 5000). UIDs are text, "7FF0:00000001"; a PID is a name
("DMX_START_ADDRESS") or a number. Failures raise RdmNoResponse, RdmNack
(.reason in words) or RdmError. Every request releases the GIL while it
waits. The Rdm keeps its stream object alive.)doc")
        .def(py::init<PyStream&, int>(), py::arg("stream"), py::arg("wait_ms") = 50,
             py::keep_alive<1, 2>(),
             "The controller on `stream` (a running DMX USB PRO Stream); ValueError for an\n"
             "OPEN DMX USB or a wait_ms out of 5 to 5000.")
        .def("discover", &PyRdm::Discover,
             "Finds every responder on the line (a full discovery) and reads each one's\n"
             "DEVICE_INFO, manufacturer and model: a list of dicts with the keys of\n"
             "`dmxusb rdm discover --json` (uid, manufacturer, model, start_address,\n"
             "footprint, personality, personality_count; None where not given).\n"
             "A discovery stopped by its bounds warns (RuntimeWarning).")
        .def("get", &PyRdm::Get, py::arg("uid"), py::arg("pid"),
             "Reads a parameter: a dict with the keys of `dmxusb rdm get --json`\n"
             "(uid, pid, name, data in hexadecimal, and value where the PID is known;\n"
             "DEVICE_INFO: its fields beside them instead, protocol_version \"1.0\",\n"
             "category and category_name, ..., sensors, personalities).")
        .def("set", &PyRdm::Set, py::arg("uid"), py::arg("pid"), py::arg("data") = py::bytes(),
             "Sets a parameter to `data` (bytes, the parameter data); a dict with the\n"
             "keys of `dmxusb rdm set --json`.")
        .def("identify", &PyRdm::Identify, py::arg("uid"), py::arg("on"),
             "Makes the responder show itself (on=True) or stop.")
        .def("address", &PyRdm::Address, py::arg("uid"), py::arg("start"),
             "Sets the responder's DMX start address, 1 to 512.");
}

}  // namespace dmxpy
