// dmxusb.Stream, InputFrame and StreamStats.
#include "stream.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include <enttec/discovery.h>
#include <enttec/widget_probe.h>

namespace dmxpy {

using namespace enttec;

namespace {

// Streams that are open, so that the interpreter's exit stops them before a
// stream's thread could wait for a GIL that is gone. Under the GIL.
std::set<PyStream*>& OpenStreams()
{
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
    for (const auto& n : kNames)
        if (std::strcmp(field, n.first) == 0)
            return n.second;
    return field;
}

// The values an option may take, as the library's check gives them.
std::string Range(const std::string& keyword, _EnttecInterfaces kind, const StreamOptionsCheck& check)
{
    if (keyword == "kind")
        return "\"pro\" or \"open\"";
    if (keyword == "input")
        return "\"all\", \"changes\" or \"off\"";
    if (keyword == "output")
        return "True for an OPEN DMX USB";
    if (keyword == "start_lost")
        return "needs reconnect";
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
    py::handle type = i > 0 && i < int(std::size(e.stream)) && e.stream[i] ? e.stream[i] : e.error;
    py::object e1 = type(message);
    py::setattr(e1, "path", py::str(path));
    py::setattr(e1, "text", py::str(StreamResultText(r)));
    for (const Attribute& a : more)
        py::setattr(e1, a.first, a.second);
    PyErr_SetObject(type.ptr(), e1.ptr());
    throw py::error_already_set();
}

[[noreturn]] void RaiseResult(StreamResult r, const std::string& path, const std::string& detail,
                              std::initializer_list<Attribute> more = {})
{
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

void ShowCallbackError(py::error_already_set& e)
{
    try {
        py::module_ sys = py::module_::import("sys");
        py::object err = sys.attr("stderr");
        if (err.is_none())
            return;
        err.attr("write")(
            "dmxusb: an on_input callback raised; the stream goes on (its later exceptions "
            "are counted in Stream.callback_errors, not shown):\n");
        py::module_::import("traceback")
            .attr("print_exception")(e.type(), e.value(), e.trace(), py::arg("file") = err);
        err.attr("flush")();
    } catch (py::error_already_set&) {
        // Nothing left to tell it with.
    }
}

// The stream whose callback this thread runs now, if any.
thread_local const DmxStream* t_calling = nullptr;

struct CallingStream {
    const DmxStream* before;
    explicit CallingStream(const DmxStream* s) : before(t_calling) { t_calling = s; }
    ~CallingStream() { t_calling = before; }
};

// A slot number, 1 to `most`: TypeError for a non-int, IndexError beyond
// the range (as a sequence's index gives).
int SlotOf(const py::handle& slot, int most = 512)
{
    PyObject* o = slot.ptr();
    if (PyFloat_Check(o) || !PyIndex_Check(o))
        throw py::type_error(std::string("a slot is an int 1 to 512, not ") + Py_TYPE(o)->tp_name);
    const py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(o));
    if (!whole)
        throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (overflow != 0 || v < 1 || v > most)
        throw py::index_error(most == 512 ? "slots are numbered 1 to 512, not " +
                                                py::repr(whole).cast<std::string>()
                                          : std::string("slots are numbered 1 to 512: a slice is "
                                                        "s[first:last + 1], from 1 up to 513"));
    return int(v);
}

// Slot numbers of a slice: Python's half-open range over 1..512.
void SlotsOf(const py::slice& range, int* first, int* end)
{
    const py::object start = range.attr("start"), stop = range.attr("stop"), step = range.attr("step");
    if (!step.is_none() && IntIn(step, INT64_MIN, INT64_MAX, "a slice's step") != 1)
        throw py::value_error("a slice of slots takes no step: slots first to last - 1");
    const int a = start.is_none() ? 1 : SlotOf(start, 513);
    const int b = stop.is_none() ? 513 : SlotOf(stop, 513);
    if (b < a)
        throw py::index_error("slots are numbered 1 to 512: a slice is s[first:last + 1], "
                              "from 1 up to 513");
    *first = a;
    *end = b;
}

int Level(const py::handle& v) { return int(IntIn(v, 0, 255, "a level")); }

// Levels from bytes, a bytearray, any buffer of bytes, or a sequence of
// ints; at most 512 go into out. The count.
size_t TakeLevels(const py::object& levels, uint8_t out[512])
{
    PyObject* o = levels.ptr();
    if (PyBytes_Check(o) || PyByteArray_Check(o)) {
        const size_t n =
            PyBytes_Check(o) ? size_t(PyBytes_GET_SIZE(o)) : size_t(PyByteArray_GET_SIZE(o));
        if (n > 512)
            throw py::value_error("at most 512 levels");
        std::memcpy(out, PyBytes_Check(o) ? PyBytes_AS_STRING(o) : PyByteArray_AS_STRING(o), n);
        return n;
    }
    if (PyObject_CheckBuffer(o)) {
        Py_buffer view;
        if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
            throw py::error_already_set();
        const bool bytes = view.itemsize == 1 && (!view.format || std::strcmp(view.format, "B") == 0 ||
                                                  std::strcmp(view.format, "c") == 0);
        const size_t n = size_t(view.len);
        if (bytes && n <= 512)
            std::memcpy(out, view.buf, n);
        PyBuffer_Release(&view);
        if (!bytes)
            throw py::type_error("levels in a buffer are unsigned bytes (format 'B')");
        if (n > 512)
            throw py::value_error("at most 512 levels");
        return n;
    }
    if (!PySequence_Check(o) || PyUnicode_Check(o))
        throw py::type_error("levels are bytes or a sequence of ints 0 to 255");
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(levels);
    const size_t n = seq.size();
    if (n > 512)
        throw py::value_error("at most 512 levels");
    for (size_t i = 0; i < n; ++i) {
        out[i] = uint8_t(Level(seq[i]));
    }
    return n;
}

const char* StateName(StreamState s)
{
    switch (s) {
    case StreamState::Running: return "running";
    case StreamState::Lost: return "lost";
    case StreamState::Stopped: return "stopped";
    }
    return "stopped";
}

std::string FrameText(const DmxInputFrame& f)
{
    return "<dmxusb.InputFrame sequence=" + std::to_string(f.sequence) +
           " status=" + std::to_string(f.status) + " start_code=" + std::to_string(f.startCode) +
           " length=" + std::to_string(f.length) + ">";
}

}  // namespace

void Callback::Clear() { Py_CLEAR(fn); }

void CloseOpenStreams()
{
    const std::set<PyStream*> open = OpenStreams();
    for (PyStream* s : open)
        s->Close();
}

// A path as os.open takes it (str, bytes or os.PathLike); ValueError for an
// embedded NUL.
std::string PathOf(const py::object& path)
{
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
    if (PyFloat_Check(o) || !PyIndex_Check(o))
        throw py::type_error(std::string(keyword) + " is an int, not " + Py_TYPE(o)->tp_name);
    const py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(o));
    if (!whole)
        throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (overflow == 0 && v >= INT_MIN && v <= INT_MAX)
        return int(v);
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
    if (t_calling == stream_.get()) {
        DmxStream* stream = stream_.release();
        std::thread([stream] { delete stream; }).detach();
    }
}

void PyStream::Open()
{
    if (t_calling == stream_.get())
        Raise(GetErrors().error,
              path_ + ": open() from the stream's own on_input callback: the stream closes once the "
                      "callback returns; open it again from outside the callback",
              {{"path", py::str(path_)}});
    if (closing_) {
        // Closed from its callback: the thread ends once that call returns.
        const Unlocked release;
        stream_->Stop();
    }
    closing_ = false;
    const StreamOptionsCheck check = CheckStreamOptionFields(kind_, opt_);
    if (check.result == StreamResult::BadOptions && check.field) {
        const char* keyword = Keyword(check.field);
        RaiseBadOption(path_, keyword, OptionValue(keyword, opt_), kind_, check);
    }
    if (check.result == StreamResult::RateTooHigh) {
        const int most = check.max;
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
    const int err = stream_->OpenErrno();
    const py::object errnoAttr = err != 0 ? py::object(py::int_(err)) : py::object(py::none());
    if (r == StreamResult::Busy) {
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
    if (t_calling == stream_.get()) {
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
    if (input_) {
        input_->Clear();
        input_.reset();
    }
}

void PyStream::SetItem(const py::object& key, const py::object& value)
{
    if (PySlice_Check(key.ptr())) {
        SetRange(py::reinterpret_borrow<py::slice>(key), value);
        return;
    }
    const int slot = SlotOf(key);
    stream_->SetSlot(slot, uint8_t(Level(value)));
}

void PyStream::SetRange(const py::slice& range, const py::object& levels)
{
    int first = 0, end = 0;
    SlotsOf(range, &first, &end);
    uint8_t buf[512];
    const size_t n = TakeLevels(levels, buf);
    if (n != size_t(end - first))
        throw py::value_error("s[" + std::to_string(first) + ":" + std::to_string(end) + "] takes " +
                              std::to_string(end - first) + " levels, not " + std::to_string(n));
    if (n > 0)
        stream_->SetSlots(first, buf, int(n));
}

// {slot: level} checked whole, before anything changes; the count.
int TakeTargets(const py::dict& levels, FadeTarget out[512], const char* what)
{
    bool given[513] = {};
    int n = 0;
    for (const auto& kv : levels) {
        if (PyFloat_Check(kv.first.ptr()) || !PyIndex_Check(kv.first.ptr()))
            throw py::type_error(std::string(what) + " takes {slot: level, ...} with ints");
        const int slot = SlotOf(kv.first);
        const int level = Level(kv.second);
        if (!given[slot])
            out[n++] = FadeTarget{int(slot), uint8_t(level)};
        given[slot] = true;
    }
    return n;
}

void PyStream::SetMany(const py::dict& levels)
{
    FadeTarget targets[512];
    const int n = TakeTargets(levels, targets, "set()");
    if (n == 0)
        return;
    // A fade of no time is one batch of any slots, while the stream is open.
    if (stream_->Fade(targets, n, 0))
        return;
    // Stopped: no thread takes the levels meanwhile; from the lowest slot
    // given to the highest, the others kept.
    uint8_t out[512];
    stream_->GetOutput(out);
    int lo = 512, hi = 1;
    for (int i = 0; i < n; ++i) {
        out[targets[i].slot - 1] = targets[i].level;
        lo = std::min(lo, targets[i].slot);
        hi = std::max(hi, targets[i].slot);
    }
    stream_->SetSlots(lo, out + lo - 1, hi - lo + 1);
}

void PyStream::Fade(const py::dict& levels, const py::object& time)
{
    PyObject* o = time.ptr();
    if (PyBool_Check(o) || !(PyFloat_Check(o) || PyIndex_Check(o)))
        throw py::type_error(std::string("a fade's time is a number of seconds, not ") +
                             Py_TYPE(o)->tp_name);
    const double seconds = PyFloat_AsDouble(o);
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // an int too large for a float
        throw py::value_error("a fade takes 0 to " + std::to_string(kFadeMsMax / 1000) + " seconds");
    }
    if (!(seconds >= 0) || seconds * 1000 > double(kFadeMsMax))
        throw py::value_error("a fade takes 0 to " + std::to_string(kFadeMsMax / 1000) + " seconds");
    FadeTarget targets[512];
    const int n = TakeTargets(levels, targets, "fade()");
    if (n == 0)
        return;
    if (!stream_->Fade(targets, n, int64_t(std::llround(seconds * 1000))))
        Raise(GetErrors().error, path_ + ": the stream is stopped: fades run while it is open",
              {{"path", py::str(path_)}});
}

bool PyStream::WaitFades(const py::object& timeout)
{
    return WaitInSlices(TimeoutMs(timeout), [this](int ms) { return stream_->WaitFades(ms); });
}

py::object PyStream::GetItem(const py::object& key) const
{
    if (PySlice_Check(key.ptr()))
        return GetRange(py::reinterpret_borrow<py::slice>(key));
    const int slot = SlotOf(key);
    uint8_t out[512];
    stream_->GetOutput(out);
    return py::int_(out[slot - 1]);
}

py::bytes PyStream::GetRange(const py::slice& range) const
{
    int first = 0, end = 0;
    SlotsOf(range, &first, &end);
    uint8_t out[512];
    stream_->GetOutput(out);
    return py::bytes(reinterpret_cast<const char*>(out + first - 1), size_t(end - first));
}

py::bytes PyStream::All() const
{
    uint8_t out[512];
    stream_->GetOutput(out);
    return py::bytes(reinterpret_cast<const char*>(out), 512);
}

py::object PyStream::WaitInput(const py::object& timeout)
{
    DmxInputFrame frame;
    bool got = false;
    WaitInSlices(TimeoutMs(timeout), [&](int ms) {
        got = stream_->WaitInput(lastSequence_, ms, &frame);
        return got || stream_->State() == StreamState::Stopped;
    });
    if (!got)
        return py::none();
    lastSequence_ = frame.sequence;
    return py::cast(frame);
}

void PyStream::OnInput(const py::object& fn)
{
    if (!fn.is_none() && !PyCallable_Check(fn.ptr()))
        throw py::type_error("on_input takes a callable fn(frame), or None");
    std::shared_ptr<Callback> next;
    std::function<void(const DmxInputFrame&)> call;
    if (!fn.is_none()) {
        next = std::make_shared<Callback>();
        next->fn = fn.inc_ref().ptr();
        call = [holder = next, stream = stream_.get()](const DmxInputFrame& frame) {
            if (holder->muted || Exiting())
                return;
            const py::gil_scoped_acquire gil;
            if (!holder->fn)
                return;
            const CallingStream calling(stream);
            try {
                // Held for the call: fn may drop its own reference.
                const py::object fn = py::reinterpret_borrow<py::object>(holder->fn);
                fn(frame);
            } catch (py::error_already_set& e) {
                ++holder->errors;
                if (!holder->reported) {
                    holder->reported = true;
                    ShowCallbackError(e);
                }
            } catch (const std::exception&) {
                ++holder->errors;
            }
        };
    }
    if (input_)
        input_->muted = true;
    if (t_calling == stream_.get()) {
        stream_->SetInputCallback(std::move(call));  // after this call
    } else {
        // Returns once the old callback is not running (it may be waiting
        // for the GIL).
        const Unlocked release;
        stream_->SetInputCallback(std::move(call));
    }
    if (input_)
        input_->Clear();
    input_ = std::move(next);
}

uint64_t PyStream::CallbackErrors() const { return input_ ? input_->errors : 0; }

std::string PyStream::State() const { return closing_ ? "stopped" : StateName(stream_->State()); }

py::object PyStream::Info() const
{
    if (kind_ != DMX_USB_PRO || closing_ || stream_->State() == StreamState::Stopped)
        return py::none();
    return InfoDict(path_, stream_->Info(), EnvOr("DMXUSB_SYSFS", "/sys"), EnvOr("DMXUSB_DEV", "/dev"));
}

std::string PyStream::Repr() const
{
    return "<dmxusb.Stream " + path_ + " " + (kind_ == DMX_USB_PRO ? "pro " : "open ") + State() + ">";
}

std::string EnvOr(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

py::dict InfoDict(const std::string& device, const WidgetInfo& info, const std::string& sysRoot,
                  const std::string& devRoot)
{
    py::dict d;
    d["device"] = device;
    d["kind"] = "pro";
    d["firmware"] = std::to_string(info.firmwareMSB) + "." + std::to_string(info.firmwareLSB);
    d["break_count"] = int(info.breakTime);
    // count x 10.67 exactly in hundredths, as dmxusb info gives it.
    d["break_us"] = info.breakTime * 1067 / 100.0;
    d["mab_count"] = int(info.mabTime);
    d["mab_us"] = info.mabTime * 1067 / 100.0;
    d["rate"] = int(info.frameRate);
    d["serial"] =
        info.serialNumber.empty() ? py::object(py::none()) : py::object(Utf8Str(info.serialNumber));
    d["low_latency"] = info.lowLatency;
    const std::optional<int> timer = ReadLatencyTimer(device, sysRoot, devRoot);
    d["latency_timer_ms"] = timer ? py::object(py::int_(*timer)) : py::object(py::none());
    return d;
}

const char* PolicyName(int policy) { return policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_OTHER"; }

py::dict StatsDict(const DmxStreamStats& s)
{
    py::dict d;
    d["frames_sent"] = s.framesSent;
    d["late_frames"] = s.lateFrames;
    d["worst_late_ns"] = s.worstLateNs;
    d["last_break_ns"] = s.lastBreakNs;
    d["last_mab_ns"] = s.lastMabNs;
    d["reconnects"] = s.reconnects;
    d["reopen_failures"] = s.reopenFailures;
    d["lost_count"] = s.lostCount;
    d["input_frames"] = s.inputFrames;
    d["resyncs"] = s.resyncs;
    d["policy"] = PolicyName(s.policy);
    d["realtime_refused"] = s.realtimeRefused;
    d["low_latency"] = s.lowLatency;
    return d;
}

namespace {

void BindFrameAndStats(py::module_& m)
{
    py::class_<DmxInputFrame>(
        m, "InputFrame", "One input message of a DMX USB PRO, as wait_input() and on_input() give it.")
        .def_readonly("sequence", &DmxInputFrame::sequence,
                      "1 for the stream's first input message, then one more for each.")
        .def_readonly("status", &DmxInputFrame::status,
                      "The status byte of the last label 5 message with a payload (-1: none yet).")
        .def_readonly("start_code", &DmxInputFrame::startCode, "The start code of the input universe.")
        .def_readonly("length", &DmxInputFrame::length, "The payload length of the last input message.")
        .def_property_readonly(
            "slots",
            [](const DmxInputFrame& f) {
                return py::bytes(reinterpret_cast<const char*>(f.slots), 512);
            },
            "The 512 input slots as bytes, slot 1 first.")
        .def("__repr__", &FrameText);

    py::class_<DmxStreamStats>(m, "StreamStats", "The stream's counters, as Stream.stats gives them.")
        .def_readonly("frames_sent", &DmxStreamStats::framesSent,
                      "OPEN DMX USB frames or DMX USB PRO label 6 messages written whole.")
        .def_readonly("late_frames", &DmxStreamStats::lateFrames,
                      "OPEN DMX USB: breaks that began more than 1 ms after their deadline.")
        .def_readonly("worst_late_ns", &DmxStreamStats::worstLateNs,
                      "OPEN DMX USB: the latest break start after its deadline, in ns.")
        .def_readonly("last_break_ns", &DmxStreamStats::lastBreakNs,
                      "OPEN DMX USB: the last break as timed by the stream, in ns.")
        .def_readonly("last_mab_ns", &DmxStreamStats::lastMabNs,
                      "OPEN DMX USB: the last mark-after-break as timed by the stream, in ns.")
        .def_readonly("reconnects", &DmxStreamStats::reconnects,
                      "Times the node came back and a frame went out whole after it.")
        .def_readonly("reopen_failures", &DmxStreamStats::reopenFailures, "Reopen attempts that failed.")
        .def_readonly("lost_count", &DmxStreamStats::lostCount, "Times the stream became lost.")
        .def_readonly("input_frames", &DmxStreamStats::inputFrames,
                      "DMX USB PRO: input messages taken (labels 5 and 9).")
        .def_readonly("resyncs", &DmxStreamStats::resyncs,
                      "DMX USB PRO: the message parser's resynchronisations.")
        .def_property_readonly(
            "policy", [](const DmxStreamStats& s) { return PolicyName(s.policy); },
            "The scheduling policy of the stream's thread, as dmxusb send --json gives it:\n"
            "\"SCHED_FIFO\" or \"SCHED_OTHER\".")
        .def_readonly("realtime_refused", &DmxStreamStats::realtimeRefused,
                      "realtime=True was asked and SCHED_FIFO refused.")
        .def_readonly("low_latency", &DmxStreamStats::lowLatency,
                      "DMX USB PRO: the driver took the low-latency request.")
        .def("__repr__", [](const DmxStreamStats& s) {
            return "<dmxusb.StreamStats frames_sent=" + std::to_string(s.framesSent) +
                   " late_frames=" + std::to_string(s.lateFrames) +
                   " reconnects=" + std::to_string(s.reconnects) +
                   " lost_count=" + std::to_string(s.lostCount) +
                   " input_frames=" + std::to_string(s.inputFrames) + ">";
        });
}

// s[...], set, blackout and the fades.
void BindLevels(py::class_<PyStream>& c)
{
    c.def("__setitem__", &PyStream::SetItem, py::arg("slot"), py::arg("level"),
          "s[slot] = level: one slot, 1 to 512, to a level 0 to 255.\n"
          "s[first:end] = levels: slots first to end - 1 in one batch, from bytes or a\n"
          "sequence of ints of that length. IndexError for a slot beyond 1 to 512,\n"
          "ValueError for a level beyond 0 to 255, TypeError for what is no int.")
        .def("__getitem__", &PyStream::GetItem, py::arg("slot"),
             "s[slot]: the level of one slot, 1 to 512.\n"
             "s[first:end]: the levels of slots first to end - 1 as bytes; s[:] is all 512.")
        .def(
            "__len__", [](const PyStream&) { return 512; }, "512: the slots of a universe.")
        .def(
            "__iter__", [](const PyStream& s) { return s.All().attr("__iter__")(); },
            "The 512 levels, slot 1 first.")
        .def("set", &PyStream::SetMany, py::arg("levels"),
             "The slots of {slot: level, ...} to their levels, in one batch.")
        .def("blackout", &PyStream::Blackout, "Every slot to 0, in one batch; ends every fade.")
        .def("fade", &PyStream::Fade, py::arg("levels"), py::arg("seconds"),
             "Fades the slots of {slot: level, ...} from where they are to those levels\n"
             "over `seconds` (0 to a day), linearly, on the stream's thread: every OPEN DMX\n"
             "USB frame, or every DMX USB PRO message, carries the levels of its own time\n"
             "(rounded to the nearest level, a half toward the target), all the slots of\n"
             "one fade at the same point. Setting a fading slot ends its fade; close()\n"
             "ends them all. Raises Error when the stream is stopped.")
        .def("wait_fades", &PyStream::WaitFades, py::arg("timeout") = py::none(),
             "Waits until no fade runs, at most `timeout` seconds (None: without a bound);\n"
             "True when none runs. Releases the GIL while it waits.")
        .def_property_readonly(
            "fading", [](const PyStream& s) { return s.Fading(); }, "True while a fade runs.");
}

// wait_input, on_input, and what the stream tells of itself.
void BindInputAndState(py::class_<PyStream>& c)
{
    c.def("wait_input", &PyStream::WaitInput, py::arg("timeout") = py::none(),
          "Waits for an input frame newer than the last one wait_input gave, at most\n"
          "`timeout` seconds (None: without a bound), and returns the latest one as an\n"
          "InputFrame, or None when the time passed or the stream stopped. Releases\n"
          "the GIL while it waits.")
        .def("on_input", &PyStream::OnInput, py::arg("fn"),
             "Calls fn(frame) with each input message, on the stream's thread with the GIL\n"
             "taken; keep it short. None removes it; once on_input returns, the old fn is\n"
             "never called again. An exception in fn is shown once on standard error and\n"
             "counted in callback_errors; the stream goes on.")
        .def_property_readonly("callback_errors", &PyStream::CallbackErrors,
                               "Exceptions the current on_input callback raised.")
        .def_property_readonly("state", &PyStream::State, "\"running\", \"lost\" or \"stopped\".")
        .def_property_readonly("stats", &PyStream::Stats, "The stream's counters (StreamStats).")
        .def_property_readonly("info", &PyStream::Info,
                               "DMX USB PRO: what the last detection found, with the keys of\n"
                               "`dmxusb info --json`; None for an OPEN DMX USB or a stopped stream.")
        .def_property_readonly("path", &PyStream::Path, "The node the stream was opened on.")
        .def_property_readonly(
            "kind", [](const PyStream& s) { return s.Kind() == DMX_USB_PRO ? "pro" : "open"; },
            "\"pro\" or \"open\".")
        .def("__repr__", &PyStream::Repr);
}

}  // namespace

void BindStream(py::module_& m)
{
    BindFrameAndStats(m);
    py::class_<PyStream> c(m, "Stream", R"doc(An interface kept lit by the library's own thread.

Stream(path, kind="pro", rate=40, break_us=176, mab_us=16, slots=512,
       realtime=False, reconnect=True, input="all", output=True, detect_ms=1000)

Opens the node at `path` (a DMX USB PRO, or with kind="open" an OPEN DMX USB)
and starts the stream; a DMX USB PRO is detected first (at most detect_ms).
An OPEN DMX USB gets `rate` frames a second of break (break_us), mark
(mab_us) and `slots` slots; a DMX USB PRO gets a message whenever the levels
change, at most `rate` a second and at least once a second. `input` is the
DMX USB PRO's receive mode: "all" frames, "changes" only, or "off".
`output=False` sends no levels (a DMX USB PRO that only listens).
`realtime=True` asks for SCHED_FIFO for the stream's thread. With
`reconnect`, an unplugged node is reopened when it comes back.

Slots are numbered 1 to 512: s[1] = 255; s[2:5] = (10, 20, 30) sets slots 2,
3 and 4 in one batch; s[:] reads all 512 levels as bytes. A batch goes out
whole in one frame. Failures to open raise the subclasses of dmxusb.Error
named after them (NoSuchNode, Busy, NoAnswer, ...).

A context manager: the stream stops at the end of the with block, at
close(), or when the object is collected.)doc");
    c.def(py::init<const py::object&, const std::string&, const py::object&, const py::object&,
                   const py::object&, const py::object&, bool, bool, const std::string&, bool,
                   const py::object&>(),
          py::arg("path"), py::arg("kind") = "pro", py::arg("rate") = 40, py::arg("break_us") = 176,
          py::arg("mab_us") = 16, py::arg("slots") = 512, py::arg("realtime") = false,
          py::arg("reconnect") = true, py::arg("input") = "all", py::arg("output") = true,
          py::arg("detect_ms") = 1000,
          "Opens the node and starts the stream (see the class); raises the Error\n"
          "subclass named after the failure, with .errno where the system gave one.")
        .def("open", &PyStream::Open,
             "Opens the stream again after close(), with the same settings; AlreadyOpen\n"
             "while it runs or is lost.")
        .def("close", &PyStream::Close,
             "Stops the stream's thread and closes the node; drops the on_input callback.\n"
             "It waits for an on_input call in progress to return (frames after it are\n"
             "not handed to the callback), then at most 100 ms. Called from the on_input\n"
             "callback itself, it means \"close once this callback returns\": the state\n"
             "is \"stopped\" at once and the callback is not called again. The levels are\n"
             "kept. Does nothing when stopped.")
        .def(
            "__enter__", [](PyStream& s) -> PyStream& { return s; }, py::return_value_policy::reference,
            "The stream itself.")
        .def(
            "__exit__",
            [](PyStream& s, py::args) {
                s.Close();
                return false;
            },
            "close(); an exception of the with block goes on.");
    BindLevels(c);
    BindInputAndState(c);
}

}  // namespace dmxpy
