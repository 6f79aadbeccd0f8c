// dmxusb.Stream: opening and closing, the options and their errors, the
// state.
#include "stream.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <thread>

#include <enttec/discovery.h>

#include "json_py.h"

namespace dmxpy {

using namespace enttec;

namespace {

// Streams that are open, so that the interpreter's exit stops them before a
// stream's thread could wait for a GIL that is gone. Under the GIL.
std::set<PyStream*>& OpenStreams()
{
    // Allocated once and never deleted, so the set outlives static destruction and a stream that
    // closes late in the exit can still erase itself from it.
    static auto* streams = new std::set<PyStream*>();
    return *streams;
}

// The Python keyword of an option that CheckStreamOptionFields names.
const char* Keyword(const char* field)
{
    static const std::pair<const char*, const char*> kNames[] = {{"breakUs", "break_us"},
                                                                 {"mabUs", "mab_us"},
                                                                 {"detectMs", "detect_ms"},
                                                                 {"startLost", "start_lost"}};
    // A field outside the table, such as "rate", falls through and comes back unchanged, since its
    // keyword is spelled the same. The pointer is then the caller's own, so it lives only as long
    // as the argument does.
    for (const auto& n : kNames)
        if (std::strcmp(field, n.first) == 0)
            return n.second;
    return field;
}

// The values an option may take, as the library's check gives them.
std::string Range(const std::string& keyword, _EnttecInterfaces kind, const StreamOptionsCheck& check)
{
    // The options answered by fixed words come first, because `check.min` and `check.max` mean
    // nothing for them; callers may then leave `check` at its default.
    if (keyword == "kind")
        return "\"pro\" or \"open\"";
    if (keyword == "input")
        return "\"all\", \"changes\" or \"off\"";
    if (keyword == "output")
        return "True for an OPEN DMX USB";
    if (keyword == "start_lost")
        return "needs reconnect";
    // Equal bounds print one number: 512 and 512 give "512", while 1 and 44 give "1 to 44".
    const std::string range = check.min == check.max
                                  ? std::to_string(check.min)
                                  : std::to_string(check.min) + " to " + std::to_string(check.max);
    if (keyword == "rate")
        return range + (kind == OPEN_DMX_USB ? " frames a second for an OPEN DMX USB"
                                             : " messages a second for a DMX USB PRO");
    if ((keyword == "break_us" || keyword == "mab_us") && kind == DMX_USB_PRO)
        return range + " for a DMX USB PRO (the widget times its own break and mark)";
    return range;
}

// Gives the stored option back as a Python object, so that the repr in the message reads as the
// caller would write it, such as output=False. A keyword not listed here gives None.
py::object OptionValue(const std::string& keyword, const DmxStreamOptions& o)
{
    if (keyword == "rate")
        return py::int_(o.rate);
    if (keyword == "break_us")
        return py::int_(o.breakUs);
    if (keyword == "mab_us")
        return py::int_(o.mabUs);
    if (keyword == "slots")
        return py::int_(o.slots);
    if (keyword == "detect_ms")
        return py::int_(o.detectMs);
    if (keyword == "output")
        return py::bool_(o.output);
    return py::none();
}

// `message` whole ("PATH: ..."), with .path and .text (the library's words).
[[noreturn]] void RaiseResultText(StreamResult r, const std::string& path, const std::string& message,
                                  std::initializer_list<Attribute> more)
{
    const int i = static_cast<int>(r);
    const Errors& e = GetErrors();
    // A result without a class of its own (zero, beyond the table, or an empty entry) raises the
    // base error, so the table is never read out of bounds.
    py::handle type = i > 0 && i < int(std::size(e.stream)) && e.stream[i] ? e.stream[i] : e.error;
    py::object e1 = type(message);
    py::setattr(e1, "path", py::str(path));
    py::setattr(e1, "text", py::str(StreamResultText(r)));
    for (const Attribute& a : more)
        py::setattr(e1, a.first, a.second);
    // Python's error indicator must be set first: error_already_set takes the pending exception
    // from it when constructed.
    PyErr_SetObject(type.ptr(), e1.ptr());
    throw py::error_already_set();
}

[[noreturn]] void RaiseResult(StreamResult r, const std::string& path, const std::string& detail,
                              std::initializer_list<Attribute> more = {})
{
    // Builds "PATH: words" or "PATH: words: detail"; an empty detail leaves no trailing colon.
    std::string message = path + ": " + StreamResultText(r);
    if (!detail.empty())
        message += ": " + detail;
    RaiseResultText(r, path, message, more);
}

[[noreturn]] void RaiseBadOption(const std::string& path, const char* keyword, py::object value,
                                 _EnttecInterfaces kind, const StreamOptionsCheck& check = {})
{
    RaiseResult(StreamResult::BadOptions, path,
                std::string(keyword) + "=" + py::repr(value).cast<std::string>() + " (" +
                    Range(keyword, kind, check) + ")",
                {{"field", py::str(keyword)}});
}

_EnttecInterfaces KindOf(const std::string& kind, const std::string& path)
{
    if (kind == "pro")
        return DMX_USB_PRO;
    if (kind == "open")
        return OPEN_DMX_USB;
    // DMX_USB_PRO only fills the parameter: Range answers "kind" and "input" before it looks at
    // the interface. RaiseBadOption does not return, so no return value is needed here.
    RaiseBadOption(path, "kind", py::str(kind), DMX_USB_PRO);
}

InputMode InputOf(const std::string& input, const std::string& path)
{
    if (input == "all")
        return InputMode::AllFrames;
    if (input == "changes")
        return InputMode::ChangesOnly;
    if (input == "off")
        return InputMode::Off;
    RaiseBadOption(path, "input", py::str(input), DMX_USB_PRO);
}

const char* StateName(StreamState s)
{
    switch (s) {
    case StreamState::Running: return "running";
    case StreamState::Lost: return "lost";
    case StreamState::Stopped: return "stopped";
    }
    // Reached only by a value outside the enumerators above.
    return "stopped";
}

}  // namespace

// Py_CLEAR nulls the field before it drops the reference, so Python code run by that drop cannot
// see a stale pointer, and a second Clear() does nothing.
void Callback::Clear() { Py_CLEAR(fn); }

void CloseOpenStreams()
{
    // A copy, because Close() erases the stream from the set and would invalidate the iterator of
    // a loop over the set itself.
    const std::set<PyStream*> open = OpenStreams();
    for (PyStream* s : open)
        s->Close();
}

// A path as os.open takes it (str, bytes or os.PathLike); ValueError for an
// embedded NUL.
std::string PathOf(const py::object& path)
{
    // os.fspath hands str and bytes through, asks a PathLike for its path, and raises TypeError
    // for another type. Bytes are then kept as they are, without decoding, so a node name that is
    // not valid text still works.
    const py::object p = py::module_::import("os").attr("fspath")(path);
    if (PyBytes_Check(p.ptr())) {
        std::string bytes = p.cast<std::string>();
        if (bytes.find('\0') != std::string::npos)
            throw py::value_error("a path holds an embedded NUL");
        return bytes;
    }
    return TextArg(p, "a path");
}

PyStream::PyStream(const py::object& path, const std::string& kind, const py::object& rate,
                   const py::object& breakUs, const py::object& mabUs, const py::object& slots,
                   bool realtime, bool reconnect, const std::string& input, bool output,
                   const py::object& detectMs)
    : stream_(new DmxStream), path_(PathOf(path))
{
    // The kind comes before the int options, since OptionInt checks an oversized value against
    // `kind_`, and path_ is already set for the messages. If something here or in Open() throws,
    // ~PyStream does not run; Open() registers the object only on success, so no pointer to it
    // stays in the set.
    kind_ = KindOf(kind, path_);
    opt_.realtime = realtime;
    opt_.reconnect = reconnect;
    opt_.input = InputOf(input, path_);
    opt_.output = output;
    opt_.rate = OptionInt(rate, "rate");
    opt_.breakUs = OptionInt(breakUs, "break_us");
    opt_.mabUs = OptionInt(mabUs, "mab_us");
    opt_.slots = OptionInt(slots, "slots");
    opt_.detectMs = OptionInt(detectMs, "detect_ms");
    Open();
}

// An int option: one beyond an int is out of every range, and BadOptions
// says which (with the range the library's check gives for it).
int PyStream::OptionInt(const py::object& value, const char* keyword)
{
    PyObject* o = value.ptr();
    // Accepts what Python itself takes as an index, so True passes as 1 and integer types of other
    // packages work, while 40.0 and "40" raise TypeError.
    if (PyFloat_Check(o) || !PyIndex_Check(o))
        throw py::type_error(std::string(keyword) + " is an int, not " + Py_TYPE(o)->tp_name);
    const py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(o));
    // Null when the object's own __index__ raised; that exception is passed on unchanged.
    if (!whole)
        throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (overflow == 0 && v >= INT_MIN && v <= INT_MAX)
        return int(v);
    // Works on a copy, so a refused value never reaches `opt_`. A value that fits an int has
    // already returned above, even when it is out of the option's range: Open() checks those once
    // all the options are set.
    DmxStreamOptions probe = opt_;
    int* field = std::strcmp(keyword, "rate") == 0       ? &probe.rate
                 : std::strcmp(keyword, "break_us") == 0 ? &probe.breakUs
                 : std::strcmp(keyword, "mab_us") == 0   ? &probe.mabUs
                 : std::strcmp(keyword, "slots") == 0    ? &probe.slots
                                                         : &probe.detectMs;
    *field = overflow < 0 || v < 0 ? INT_MIN : INT_MAX;
    const StreamOptionsCheck check = CheckStreamOptionFields(kind_, probe);
    RaiseBadOption(path_, keyword, whole, kind_, check);
}

PyStream::~PyStream()
{
    Close();
    // Collected on the stream's own thread (the garbage collector may run in
    // a callback): the library's stream cannot be destroyed by its thread,
    // so another thread does it once the callback has returned.
    if (CallingStream() == stream_.get()) {
        // Ownership leaves the unique_ptr, which would otherwise delete the stream on this very
        // thread. The lambda captures the bare pointer and not `this`, because the Python side is
        // gone by the time it runs; detach() is needed since destroying a joinable std::thread
        // ends the process.
        DmxStream* stream = stream_.release();
        std::thread([stream] { delete stream; }).detach();
    }
}

void PyStream::Open()
{
    // Must precede the Stop() below, which waits for the stream's thread and so cannot be run by
    // that thread.
    if (CallingStream() == stream_.get())
        Raise(GetErrors().error,
              path_ + ": open() from the stream's own on_input callback: the stream closes once the "
                      "callback returns; open it again from outside the callback",
              {{"path", py::str(path_)}});
    if (closing_) {
        // Closed from its callback: the thread ends once that call returns.
        const Unlocked release;
        stream_->Stop();
    }
    // Cleared only after that wait, so State() goes on saying "stopped" until the old thread has
    // ended.
    closing_ = false;
    const StreamOptionsCheck check = CheckStreamOptionFields(kind_, opt_);
    // The field is tested because Keyword() compares it as a C string; a BadOptions without one is
    // left for the library's Open to report.
    if (check.result == StreamResult::BadOptions && check.field) {
        const char* keyword = Keyword(check.field);
        RaiseBadOption(path_, keyword, OptionValue(keyword, opt_), kind_, check);
    }
    if (check.result == StreamResult::RateTooHigh) {
        const int most = check.max;
        // Rounds up to whole microseconds, so the message does not understate the frame: 22760001
        // ns gives 22761 us.
        const int64_t frameUs = (OpenFrameNs(opt_.breakUs, opt_.mabUs, opt_.slots) + 999) / 1000;
        RaiseResult(StreamResult::RateTooHigh, path_,
                    "rate=" + std::to_string(opt_.rate) + ": a frame of " + std::to_string(frameUs) +
                        " us (break, mark, the start code and " + std::to_string(opt_.slots) +
                        " slots at 44 us, and the host's own) does not fit in 1/" +
                        std::to_string(opt_.rate) + " s; these settings hold at most " +
                        std::to_string(most) + " frames a second",
                    {{"field", py::str("rate")}, {"most", py::int_(most)}});
    }
    StreamResult r;
    {
        const Unlocked release;
        // Detecting a DMX USB PRO can take up to detect_ms, and other Python threads run
        // meanwhile. Nothing in this block may touch a Python object.
        r = stream_->Open(path_, kind_, opt_);
    }
    if (r != StreamResult::Ok)
        RaiseOpenFailure(r);
    OpenStreams().insert(this);
}

// As dmxusb says it: who holds a busy node, and what to do for an OPEN DMX
// USB, which never answers a detection.
void PyStream::RaiseOpenFailure(StreamResult r)
{
    // Zero means the system gave no error number, and .errno is then None.
    const int err = stream_->OpenErrno();
    const py::object errnoAttr = err != 0 ? py::object(py::int_(err)) : py::object(py::none());
    if (r == StreamResult::Busy) {
        // Three outcomes: no holder found gives .pid and .holder as None, a holder without a name
        // gives "?", and otherwise both are filled in. The lookup runs without the GIL; the Python
        // objects are built after it is back.
        std::optional<NodeHolder> holder;
        {
            const Unlocked release;
            holder = FindNodeHolder(path_);
        }
        const std::string name = holder && !holder->name.empty() ? Utf8(holder->name) : "?";
        RaiseResultText(r, path_,
                        path_ +
                            (holder
                                 ? ": in use by PID " + std::to_string(holder->pid) + " (" + name + ")"
                                 : ": in use by another program (which one cannot be seen here)") +
                            "; nothing was sent to it",
                        {{"errno", errnoAttr},
                         {"pid", holder ? py::object(py::int_(holder->pid)) : py::object(py::none())},
                         {"holder", holder ? py::object(py::str(name)) : py::object(py::none())}});
    }
    if (r == StreamResult::NoAnswer)
        RaiseResult(r, path_,
                    "no DMX USB PRO answered within " + std::to_string(opt_.detectMs) +
                        " ms; check that it is plugged in and that the path is its node (an OPEN DMX "
                        "USB never answers: give kind=\"open\")",
                    {{"errno", errnoAttr}});
    RaiseResult(r, path_, err != 0 ? std::string(std::strerror(err)) : std::string(),
                {{"errno", errnoAttr}});
}

void PyStream::Close()
{
    OpenStreams().erase(this);
    if (input_)
        input_->muted = true;
    // This branch may not wait for the thread, since it is that thread. It keeps the GIL and
    // leaves the join to a later Open() or to the destructor's helper.
    if (CallingStream() == stream_.get()) {
        // From the stream's own callback: the thread ends once it returns.
        closing_ = true;
        stream_->Stop();
        stream_->SetInputCallback(nullptr);
        if (input_) {
            input_->Clear();
            input_.reset();
        }
        return;
    }
    {
        // The stream's thread may be waiting for the GIL in a callback.
        const Unlocked release;
        stream_->Stop();
        stream_->SetInputCallback(nullptr);
    }
    // Tested afresh: while the GIL was released another Python thread may have closed the stream
    // too and dropped the holder.
    if (input_) {
        input_->Clear();
        input_.reset();
    }
}

// The count belongs to the holder, so it is 0 when no callback is set and starts again after
// close().
uint64_t PyStream::CallbackErrors() const { return input_ ? input_->errors : 0; }

std::string PyStream::State() const { return closing_ ? "stopped" : StateName(stream_->State()); }

py::object PyStream::Info() const
{
    // A lost stream still passes this test and gives what its last detection found.
    if (kind_ != DMX_USB_PRO || closing_ || stream_->State() == StreamState::Stopped)
        return py::none();
    return ToPython(
        InfoRecord(path_, stream_->Info(), EnvOr("DMXUSB_SYSFS", "/sys"), EnvOr("DMXUSB_DEV", "/dev")));
}

std::string PyStream::Repr() const
{
    return "<dmxusb.Stream " + path_ + " " + (kind_ == DMX_USB_PRO ? "pro " : "open ") + State() + ">";
}

}  // namespace dmxpy
