// dmxusb.Rdm: the RDM controller on a running DMX USB PRO stream, with the
// results as `dmxusb rdm ... --json` gives them.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <enttec/rdm/rdm_controller.h>
#include <enttec/rdm/rdm_values.h>

#include "json_py.h"
#include "rdm_records.h"
#include "rdm_text.h"
#include "stream.h"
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

// A discovery's bound, discover(limit=S), as dmxusb rdm discover --limit.
const double kLimitMinS = 1, kLimitMaxS = 3600;

// Reads the monotonic clock, so a change of the wall clock moves no deadline. The seconds are
// widened to 64 bits before the multiplication: 2 s and 5 ns give 2000000005.
int64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Turns the caller's text into a Uid, or throws ValueError. Get and Set call it first, so a
// malformed UID ends the call before a request is made.
Uid UidOf(const py::object& given)
{
    const std::string text = TextArg(given, "a UID");
    const auto u = ParseUid(text.c_str());
    if (!u)
        throw py::value_error("'" + text + "' is no UID: write MMMM:DDDDDDDD in hexadecimal");
    return *u;
}

// Takes a PID by name or by number. A name has to be in the module's table, while a number may be
// any from 0 to 0xFFFF, so a PID without a name is still reachable.
uint16_t PidOf(const py::object& pid)
{
    if (py::isinstance<py::str>(pid)) {
        const std::string name = TextArg(pid, "a PID name");
        const auto p = PidByName(name.c_str());
        if (!p)
            throw py::value_error("'" + name + "' is no PID name this module knows: give its number");
        return *p;
    }
    // Floats are turned away here with a TypeError, so 240.0 is not taken for 240. Other objects
    // pass if Python can use them as an index, which lets integer types other than int through to
    // IntIn.
    if (PyFloat_Check(pid.ptr()) || !PyIndex_Check(pid.ptr()))
        throw py::type_error("a PID is a name (\"DMX_START_ADDRESS\") or a number (0x00F0)");
    return uint16_t(IntIn(pid, 0, 0xFFFF, "a PID"));
}

// A SET's value as dmxusb rdm set takes its VALUE words, through the
// codec's encoder: text for a label, a number, True/False or "on"/"off";
// bytes are the parameter data as they are.
std::vector<uint8_t> SetDataOf(uint16_t pid, const py::object& value)
{
    // May be null for a PID the table does not hold, hence the test of info before its kind is
    // read below.
    const PidInfo* info = FindPid(pid);
    // Comes before the value is looked at, so raw bytes are held to it as well: a PID that cannot
    // be SET is refused whatever the value's type.
    const std::string refused = CommandProblem(CommandClass::Set, pid);
    if (!refused.empty())
        throw py::value_error(refused + ": nothing was sent");
    PyObject* o = value.ptr();
    // Raw parameter data skips the encoder; its length is the one thing checked here. A memoryview
    // or bytearray is first copied into a bytes object, so what is returned does not depend on the
    // caller's buffer.
    if (PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o)) {
        const std::string bytes = py::bytes(py::reinterpret_borrow<py::object>(value));
        if (bytes.size() > size_t(kMaxData))
            throw py::value_error("at most 231 bytes of parameter data");
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
    // From here on each accepted type becomes a list of words for EncodeSetData. None adds no
    // word, so the encoder gets an empty list and decides whether the PID takes that.
    std::vector<std::string> words;
    // Tested before the integers because Python's bool is a subclass of int: after them, True
    // would never reach the "on" and "off" words.
    if (PyBool_Check(o)) {
        words.push_back(o == Py_True ? "on" : "off");
    } else if (PyLong_Check(o) || (PyIndex_Check(o) && !PyFloat_Check(o))) {
        // PyNumber_Index returns a new reference, so it is stolen, not borrowed, or it would leak.
        // The repr is decimal: a caller's 0x02 becomes the word "2".
        words.push_back(
            py::repr(py::reinterpret_steal<py::object>(PyNumber_Index(o))).cast<std::string>());
    } else if (PyUnicode_Check(o)) {
        const std::string text = TextArg(value, "a SET's value");
        // A label stays one word, so "Front  left" keeps both blanks. The same text for a PID of
        // another kind, or for one not in the table, is split.
        if (info && info->kind == ValueKind::Text) {
            words.push_back(text);  // a label as it is, blanks kept
        } else {
            // Python's split() without arguments drops runs of blanks: "1  0x02" gives the words
            // "1" and "0x02", and a blank text gives none, the same as None.
            const py::list split = value.attr("split")();
            for (const py::handle w : split)
                words.push_back(w.cast<std::string>());
        }
    } else if (!value.is_none()) {
        throw py::type_error(std::string("a SET's value is text, an int, True/False or bytes, not ") +
                             Py_TYPE(o)->tp_name);
    }
    std::vector<uint8_t> data;
    // Returns the reason as text, empty when the words were encoded. Nothing has been sent at this
    // point, so the ValueError leaves the responder as it was.
    const std::string wrong = EncodeSetData(pid, words, &data);
    if (!wrong.empty())
        throw py::value_error(wrong);
    return data;
}

// Each call follows one path: arguments are checked with the GIL held, the controller runs with it
// released, and the plain C++ result becomes a Python object or an exception once it is held
// again. Code inside an Unlocked scope must therefore touch no Python object.
class PyRdm {
public:
    // Keeps a reference to the stream, not a copy. The binding's keep_alive holds the Python
    // stream object for as long as this one lives, so the reference and the controller built on it
    // do not dangle.
    PyRdm(PyStream& stream, const py::object& waitMs) : stream_(stream)
    {
        if (stream.Kind() != DMX_USB_PRO)
            throw py::value_error("RDM runs on a DMX USB PRO stream");
        ControllerSettings s;
        s.responseLimitMs = int(IntIn(waitMs, 5, 5000, "wait_ms"));
        // Released only after wait_ms has been read, since IntIn works on a Python object and may
        // throw.
        const Unlocked release;
        rdm_.reset(new RdmController(stream.Native(), s));
    }
    ~PyRdm()
    {
        // The controller is destroyed in the body so that it happens with the GIL released. Left
        // to the member's own destructor, it would run after the GIL had been taken back.
        const Unlocked release;
        rdm_.reset();
    }

    // Runs a full discovery, reads each responder found, then decides between a list and an
    // exception. A lost interface is reported first, then a stream that is not running, then an
    // incomplete result, so a dead line is not passed off as a short list of responders.
    py::list Discover(const py::object& limit, bool allowIncomplete)
    {
        const int64_t boundNs = LimitNs(limit);
        if (stream_.Native().State() != StreamState::Running)
            RaiseNotSent();
        Discovery d;
        std::vector<Found> found;
        bool readsWhole = true;
        {
            const Unlocked release;
            // One deadline covers the discovery and the reads after it. With limit=10 and a
            // discovery of 8 s, about 2 s are left for the labels. A bound of 0 means that none
            // was given, and no deadline is set.
            if (boundNs > 0)
                rdm_->LimitUntil(MonotonicNs() + boundNs);
            d = rdm_->DiscoverFull();
            readsWhole = ReadFound(d, &found);
            // Ends the deadline with this run, so that it does not carry over to a later get or
            // set on the same controller.
            rdm_->LimitUntil(0);
        }
        if (Lost())
            Raise(GetErrors().rdmError, stream_.Path() + ": the interface was lost",
                  {{"path", py::str(stream_.Path())}, {"uid", py::none()}, {"pid", py::none()}});
        // Both conditions are needed: a discovery cut as not sent while the stream still runs goes
        // on to the incomplete case, which carries what was found.
        if (d.cut == DiscoveryCut::NotSent && stream_.Native().State() != StreamState::Running)
            RaiseNotSent();
        // Built before the outcome is decided, because the returned list and the exception's
        // "found" are the same object.
        py::list out;
        for (const Found& f : found)
            out.append(FoundDict(f));
        // A discovery can be complete and its reads not: if the deadline passes at the third of
        // five responders, all five are in the list, but readsWhole is false and the call raises
        // unless allowIncomplete is set.
        if ((d.complete && readsWhole) || allowIncomplete)
            return out;
        py::list unresolved;
        for (const UidRange& r : d.unresolved) {
            unresolved.append(ToPython(dmxusb::UidRangeJson(r)));
        }
        // Complete but for the reads: they ran out of time.
        const char* reason =
            DiscoveryCutName(d.cut == DiscoveryCut::None ? DiscoveryCut::TimeBound : d.cut);
        Raise(GetErrors().rdmIncomplete,
              stream_.Path() + ": discovery incomplete (" + reason + ") after " +
                  std::to_string(d.Requests()) + " requests: the list may lack responders",
              {{"path", py::str(stream_.Path())},
               {"found", out},
               {"unresolved", unresolved},
               {"requests", py::int_(d.Requests())},
               {"reason", py::str(reason)}});
    }

    // Reads one parameter in three stages: the request, Check for its status, then AnswerFits for
    // the shape of the data. For DEVICE_INFO, further requests fetch the personality descriptions.
    py::dict Get(const py::object& uidText, const py::object& pidGiven)
    {
        const Uid uid = UidOf(uidText);
        const uint16_t pid = PidOf(pidGiven);
        const std::string refused = CommandProblem(CommandClass::Get, pid);
        if (!refused.empty())
            throw py::value_error(refused + ": nothing was sent");
        // A GET of QUEUED_MESSAGE has to carry a status type as its one byte of data; GETs of
        // other PIDs are sent without data.
        static const uint8_t kQueuedStatus = kStatusError;
        Result r;
        {
            const Unlocked release;
            r = pid == kPidQueuedMessage ? rdm_->Get(uid, pid, &kQueuedStatus, 1) : rdm_->Get(uid, pid);
        }
        // Throws unless the result is Ok, so the code below can take r.data as a real answer.
        Check(uid, pid, r);
        // As dmxusb rdm get: an answer without what its value needs is no
        // value, never shown as one.
        if (!AnswerFits(pid, r.data.data(), int(r.data.size())))
            Raise(GetErrors().rdmError,
                  UidText(uid) + " " + PidLabel(pid) + ": malformed answer: " +
                      (r.data.empty() ? std::string("no data where its value needs some")
                                      : std::to_string(r.data.size()) + " bytes (" + Hex(r.data) +
                                            "), not what its value needs"),
                  {{"path", py::str(stream_.Path())},
                   {"uid", py::str(UidText(uid))},
                   {"pid", py::int_(pid)},
                   {"reason", py::str("malformed")}});
        // If the decoding fails, control falls through to the plain answer at the end, which shows
        // the data without the device fields.
        if (pid == kPidDeviceInfo && r.commandClass == CommandClass::GetResponse) {
            const auto info = DecodeDeviceInfo(r.data.data(), int(r.data.size()));
            if (info) {
                std::vector<PersonalityDescription> names;
                {
                    const Unlocked release;
                    // Personalities are numbered from 1. The counter is an int because with a
                    // count of 255 a uint8_t would wrap to 0 and the loop would not end.
                    for (int n = 1; n <= info->personalityCount; ++n) {
                        // The first description that fails ends the loop, so names holds
                        // personalities 1 to k without a gap. It does not fail the call: the
                        // device information already read is still returned.
                        const auto p = rdm_->GetPersonalityDescription(uid, uint8_t(n));
                        if (!p.Ok())
                            break;
                        names.push_back(p.value);
                    }
                }
                // The empty valueData is on purpose, as the decoded fields stand in for a value.
                // The pointer to info is good only during this call, which is enough because
                // Answer builds the Python dict before it returns.
                return Answer(uid, pid, r.data, {}, &*info, names);
            }
        }
        return Answer(uid, pid, r.data, r.data);
    }

    // Encodes the value before the GIL is released, sends it and checks the status. Identify and
    // Address go through here too, so they raise the same exceptions.
    py::dict Set(const py::object& uidText, const py::object& pidGiven, const py::object& value)
    {
        const Uid uid = UidOf(uidText);
        const uint16_t pid = PidOf(pidGiven);
        const std::vector<uint8_t> sent = SetDataOf(pid, value);
        Result r;
        {
            const Unlocked release;
            r = rdm_->Set(uid, pid, sent.data(), int(sent.size()));
        }
        Check(uid, pid, r);
        // value: what is now set, as dmxusb rdm set --json gives it.
        return Answer(uid, pid, r.data, sent);
    }

    void Identify(const py::object& uid, bool on)
    {
        // The bool takes SetDataOf's "on" and "off" path. The returned dict is dropped, but a
        // failure still raises.
        Set(uid, py::int_(kPidIdentifyDevice), py::bool_(on));
    }

    void Address(const py::object& uid, const py::object& start)
    {
        // The range is checked before the UID is parsed or anything is sent. A start of 10 passes
        // through SetDataOf as the word "10" and is encoded there.
        Set(uid, py::int_(kPidDmxStartAddress), py::int_(IntIn(start, 1, 512, "a start address")));
    }

private:
    using Found = dmxusb::RdmFound;

    // None: the controller's own bounds; else seconds for the whole run,
    // reads included, as ns.
    static int64_t LimitNs(const py::object& limit)
    {
        if (limit.is_none())
            return 0;
        PyObject* o = limit.ptr();
        // bool is refused by name because it would pass PyLong_Check, and limit=True would then
        // mean one second.
        if (PyBool_Check(o) || !(PyFloat_Check(o) || PyLong_Check(o)))
            throw py::type_error("limit is a number of seconds (None: the controller's bound)");
        const double s = PyFloat_AsDouble(o);
        // An int too large for a double gives -1.0 with a Python error set. Clearing it lets the
        // range test below refuse the -1.0 with the ordinary ValueError.
        if (s == -1.0 && PyErr_Occurred())
            PyErr_Clear();
        // Written as a negated "in range" so that NaN, which fails both comparisons, is refused
        // too. A limit of 2.5 passes and becomes 2500000000 ns.
        if (!(s >= kLimitMinS && s <= kLimitMaxS))
            throw py::value_error("limit is 1 to 3600 seconds");
        return int64_t(std::llround(s * 1e9));
    }

    // Each responder's DEVICE_INFO and labels, as dmxusb rdm discover reads
    // them: false once the run's bound cut the reads short.
    bool ReadFound(const Discovery& d, std::vector<Found>* out)
    {
        bool whole = true;
        for (Uid uid : d.uids) {
            Found f;
            f.uid = uid;
            f.shared = d.IsShared(uid);
            if (f.shared) {
                // Its answers collide: nothing it says can be read.
                f.info.result.status = f.maker.result.status = f.model.result.status =
                    Status::NoResponse;
                out->push_back(f);
                continue;
            }
            f.info = rdm_->GetDeviceInfo(uid);
            const Status s = f.info.result.status;
            // A refusal or bad data still proves that the responder answers, so its labels are
            // worth asking for. After any other status they are not asked for and take over that
            // status, which spares two more waits per silent responder.
            if (s == Status::Ok || s == Status::Nack || s == Status::BadData) {
                f.maker = rdm_->GetText(uid, kPidManufacturerLabel);
                f.model = rdm_->GetText(uid, kPidDeviceModelDescription);
            } else {
                f.maker.result = f.info.result;
                f.model.result = f.info.result;
            }
            // Looks at all three results, since the deadline can pass between them: DEVICE_INFO
            // may be Ok and the model label OutOfTime. The loop over the UIDs goes on, so the
            // remaining responders are still listed.
            for (const Result* r : {&f.info.result, &f.maker.result, &f.model.result})
                if (r->status == Status::OutOfTime)
                    whole = false;
            out->push_back(f);
        }
        return whole;
    }

    static py::dict FoundDict(const Found& f) { return ToPython(dmxusb::RdmFoundJson(f)); }

    [[noreturn]] void RaiseNotSent() const
    {
        Raise(GetErrors().rdmError,
              "discovery: not sent: the stream on " + stream_.Path() + " is not running",
              {{"path", py::str(stream_.Path())}, {"uid", py::none()}, {"pid", py::none()}});
    }

    // The count matters as well as the state: once it is above 0 this stays true, even if the
    // stream's state is no longer Lost when it is asked.
    bool Lost() const
    {
        return stream_.Native().State() == StreamState::Lost || stream_.Native().Stats().lostCount > 0;
    }

    // `value` decoded from valueData where the PID is a known one.
    // dmxusb rdm get's and set's record; a broadcast is not said (no key).
    static py::dict Answer(Uid uid, uint16_t pid, const std::vector<uint8_t>& data,
                           const std::vector<uint8_t>& valueData, const DeviceInfo* info = nullptr,
                           const std::vector<PersonalityDescription>& names = {})
    {
        dmxusb::RdmAnswer a;
        a.uid = uid;
        a.pid = pid;
        a.data = data;
        a.valueData = valueData;
        a.deviceInfo = info;
        a.personalities = names;
        return ToPython(dmxusb::RdmAnswerJson(a));
    }

    // Returns only for an Ok result; each other status ends in an exception that carries path, uid
    // and pid. The order of the tests decides which one the caller gets.
    void Check(Uid uid, uint16_t pid, const Result& r)
    {
        if (r.Ok())
            return;
        const Errors& e = GetErrors();
        const std::string who = UidText(uid) + " " + PidLabel(pid);
        const Attribute path{"path", py::str(stream_.Path())};
        const Attribute uidAttr{"uid", py::str(UidText(uid))};
        const Attribute pidAttr{"pid", py::int_(pid)};
        // Comes before the NoResponse test, so an interface lost during the wait is reported as
        // such and not as a silent responder.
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
        if (r.status == Status::NoResponse)
            Raise(e.rdmNoResponse,
                  who + ": no response within " + std::to_string(rdm_->Settings().responseLimitMs) +
                      " ms",
                  {path, uidAttr, pidAttr});
        Raise(e.rdmError, who + ": " + StatusText(r.status), {path, uidAttr, pidAttr});
    }

    // Not owned. It is used after construction too, for its state, its loss count and the path in
    // the messages.
    PyStream& stream_;
    std::unique_ptr<RdmController> rdm_;
};

}  // namespace

void BindRdm(py::module_& m)
{
    py::class_<PyRdm>(m, "Rdm", R"doc(An RDM controller on a running DMX USB PRO stream.

Rdm(stream, wait_ms=50): requests go out between the stream's DMX messages,
so the levels keep their rate meanwhile; each answer is waited for at most
wait_ms (5 to 5000). UIDs are text, "7FF0:00000001"; a PID is a name
("DMX_START_ADDRESS") or a number. Failures raise RdmNoResponse, RdmNack
(.reason in words) or RdmError. Every request releases the GIL while it
waits. The Rdm keeps its stream object alive.)doc")
        .def(py::init<PyStream&, const py::object&>(), py::arg("stream"), py::arg("wait_ms") = 50,
             py::keep_alive<1, 2>(),
             "The controller on `stream` (a running DMX USB PRO Stream); ValueError for an\n"
             "OPEN DMX USB or a wait_ms out of 5 to 5000.")
        .def("discover", &PyRdm::Discover, py::arg("limit") = py::none(),
             py::arg("allow_incomplete") = false,
             "Finds every responder on the line (a full discovery) and reads each one's\n"
             "DEVICE_INFO, manufacturer and model: a list of dicts with the keys of\n"
             "`dmxusb rdm discover --json` (uid, manufacturer, model, start_address,\n"
             "footprint, personality, personality_count; None where not given; shared:\n"
             "True when its mute answered garbled, more than one responder may have this\n"
             "UID, and it is not read).\n"
             "limit: the whole run's bound in seconds, 1 to 3600, as --limit (None: the\n"
             "controller's own). A discovery that is not complete (a bound came first,\n"
             "answers still collide) raises RdmIncomplete, which carries what was found;\n"
             "with allow_incomplete=True the partial list is returned instead. RdmError\n"
             "when the stream is not running.")
        .def("get", &PyRdm::Get, py::arg("uid"), py::arg("pid"),
             "Reads a parameter: a dict with the keys of `dmxusb rdm get --json`\n"
             "(uid, pid, name, data in hexadecimal, and value where the PID is known;\n"
             "DEVICE_INFO: its fields beside them instead, protocol_version \"1.0\",\n"
             "category and category_name, ..., sensors, personalities).")
        .def("set", &PyRdm::Set, py::arg("uid"), py::arg("pid"), py::arg("value") = py::none(),
             "Sets a parameter to `value`, taken as dmxusb rdm set takes VALUE: a label as\n"
             "text, a number (DMX_START_ADDRESS, DMX_PERSONALITY), True/False or \"on\"/\"off\"\n"
             "(IDENTIFY_DEVICE), and for other PIDs bytes in words (\"1 0x02\"); bytes are\n"
             "the parameter data as they are; None sends no data. ValueError for a value\n"
             "the PID does not take, or a GET-only PID (nothing is sent). A dict with the\n"
             "keys of `dmxusb rdm set --json`.")
        .def("identify", &PyRdm::Identify, py::arg("uid"), py::arg("on"),
             "Makes the responder show itself (on=True) or stop.")
        .def("address", &PyRdm::Address, py::arg("uid"), py::arg("start"),
             "Sets the responder's DMX start address, 1 to 512.");
}

}  // namespace dmxpy
