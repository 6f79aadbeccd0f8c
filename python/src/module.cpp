// The module dmxusb: its exception classes and its parts.
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "binding.h"

namespace dmxpy {

namespace {

// Bare handles that own nothing by themselves, null until AddErrors fills them during import.
Errors g_errors;

// The exit hook's gate (never destroyed: parked threads wait on it while
// the process's static objects go).
struct ExitGate {
    std::mutex mu;
    std::condition_variable cv;
    bool exiting = false;
    int restoring = 0;  // threads past the gate, taking the GIL
};
// Made on the first call; the language makes that initialisation safe when several threads arrive
// together.
ExitGate& Gate()
{
    static auto* gate = new ExitGate();
    return *gate;
}
// Set by BeginExit on the thread that runs the hook, so that an Unlocked destroyed there later
// still takes the GIL back instead of parking.
thread_local bool t_exiter = false;

// A day: a longer timeout is no bound.
const double kLongestTimeoutS = 86400;

const char kModuleDoc[] =
    "Enttec DMX USB PRO and OPEN DMX USB interfaces from Python.\n"
    "\n"
    "Stream keeps an interface lit on a thread of the library's own: an OPEN DMX\n"
    "USB's break, mark and slots are timed there, a DMX USB PRO's input is read\n"
    "there, and a node that is unplugged is reopened when it comes back. Slots are\n"
    "numbered 1 to 512. Rdm finds and sets the RDM fixtures on a DMX USB PRO's\n"
    "line, Bridge takes sACN and Art-Net from the network, and list_interfaces()\n"
    "lists the USB serial nodes. Every call that waits releases the GIL.\n"
    "\n"
    "Failures raise subclasses of dmxusb.Error.";

// A new exception class dmxusb.NAME, kept for the interpreter's life.
py::handle NewError(py::module_& m, const char* name, const char* doc, py::handle base)
{
    const std::string full = std::string("dmxusb.") + name;
    PyObject* type = PyErr_NewExceptionWithDoc(full.c_str(), doc, base.ptr(), nullptr);
    if (!type)
        throw py::error_already_set();
    m.add_object(name, py::handle(type));  // add_object takes a reference of its own
    // The reference that PyErr_NewExceptionWithDoc returned is never released. It keeps the class
    // alive for GetErrors() even if the module's attribute is deleted.
    return py::handle(type);
}

struct StreamErrorDoc {
    enttec::StreamResult result;
    const char* name;
    const char* doc;
};

// One exception class per failed result. AddErrors indexes by the result's value, so the order of
// the rows does not matter.
const StreamErrorDoc kStreamErrors[] = {
    {enttec::StreamResult::BadOptions, "BadOptions",
     "An option is out of its range, or the kind is neither \"pro\" nor \"open\";\n"
     ".field names the keyword argument."},
    {enttec::StreamResult::RateTooHigh, "RateTooHigh",
     "OPEN DMX USB: a frame of this break, mark and slot count does not fit in\n"
     "1 / rate; .most is the highest rate these settings hold."},
    {enttec::StreamResult::AlreadyOpen, "AlreadyOpen",
     "open() on a stream that runs (or is lost): close() first."},
    {enttec::StreamResult::NoSuchNode, "NoSuchNode", "The path names nothing."},
    {enttec::StreamResult::PermissionDenied, "PermissionDenied",
     "The node cannot be opened for reading and writing (on Debian, join the\n"
     "dialout group)."},
    {enttec::StreamResult::NotATerminal, "NotATerminal",
     "The path is a regular file or no terminal: the line cannot be set up."},
    {enttec::StreamResult::OpenFailed, "OpenFailed", "Any other failure to open the node."},
    {enttec::StreamResult::NoAnswer, "NoAnswer",
     "DMX USB PRO: no configuration reply within detect_ms (an OPEN DMX USB\n"
     "never answers: use kind=\"open\")."},
    {enttec::StreamResult::Busy, "Busy",
     "Another program (or stream) holds the node; nothing was written to it."},
    {enttec::StreamResult::NoResources, "NoResources",
     "The system is out of what the stream needs (descriptors, memory, a thread);\n"
     ".errno tells which."},
};

}  // namespace

const Errors& GetErrors() { return g_errors; }

// Order matters: a class must exist before it is passed as a base, so Error comes first and
// RdmError precedes RdmNoResponse and RdmNack.
void AddErrors(py::module_& m)
{
    g_errors.error = NewError(m, "Error",
                              "The base of every dmxusb failure. .path is the node (or None), and\n"
                              "str() the library's text.",
                              PyExc_Exception);
    for (const StreamErrorDoc& e : kStreamErrors) {
        const int i = static_cast<int>(e.result);
        // Index 0 is refused along with anything past the array: with 16 slots, 1 to 15 are
        // accepted and 16 throws, which makes the import fail rather than write out of bounds.
        if (i <= 0 || i >= int(std::size(g_errors.stream)))
            throw std::logic_error("a stream result beyond the table");
        g_errors.stream[i] = NewError(m, e.name, e.doc, g_errors.error);
    }
    g_errors.badConfig = NewError(m, "BadConfig",
                                  "A bridge configuration that cannot run; .field names the field\n"
                                  "(\"outputs[1].sacn\"), and str() says what is wrong.",
                                  g_errors.error);
    g_errors.rdmError =
        NewError(m, "RdmError",
                 "An RDM request that failed: the base of RdmNoResponse and RdmNack, and\n"
                 "itself for a request that could not be sent (the stream is not\n"
                 "running, or the interface was lost). .uid and .pid name the request.",
                 g_errors.error);
    g_errors.rdmNoResponse = NewError(
        m, "RdmNoResponse", "The responder did not answer within the Rdm's wait_ms.", g_errors.rdmError);
    g_errors.rdmNack =
        NewError(m, "RdmNack",
                 "The responder refused (NACK): .reason in words, as dmxusb rdm gives it,\n"
                 "and .nack_reason the code.",
                 g_errors.rdmError);
    g_errors.rdmIncomplete =
        NewError(m, "RdmIncomplete",
                 "A discovery that did not end complete (dmxusb rdm discover's exit 6): .found\n"
                 "the responders it found (the dicts of discover()), .unresolved the UID ranges\n"
                 "whose answers still collided ({\"lower\": UID, \"upper\": UID}), .requests the\n"
                 "requests sent and .reason why (\"time bound\", \"request bound\",\n"
                 "\"unresolved collisions\", \"request not sent\"). discover(allow_incomplete=True)\n"
                 "returns the list instead.",
                 g_errors.error);
}

// Instantiates the class with the message, sets the attributes, makes the instance Python's
// pending error and throws the C++ exception that carries it. The GIL must be held, and the
// message must be valid UTF-8, since pybind11 decodes it strictly; text of unknown encoding goes
// through Utf8 first. If a setattr fails, that error propagates instead.
void Raise(py::handle type, const std::string& message, std::initializer_list<Attribute> attributes)
{
    py::object e = type(message);
    for (const Attribute& a : attributes)
        py::setattr(e, a.first, a.second);
    PyErr_SetObject(type.ptr(), e.ptr());
    throw py::error_already_set();
}

int64_t TimeoutMs(const py::handle& seconds)
{
    if (seconds.is_none())
        return -1;
    PyObject* o = seconds.ptr();
    // bool is a subclass of int, so it is refused first; otherwise True would pass as one second.
    if (PyBool_Check(o) || !(PyFloat_Check(o) || PyLong_Check(o) || PyIndex_Check(o)))
        throw py::type_error("a timeout is a number of seconds (None: no bound), not " +
                             std::string(Py_TYPE(o)->tp_name));
    double s = 0;
    if (PyFloat_Check(o)) {
        s = PyFloat_AS_DOUBLE(o);
    } else {
        const py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(o));
        if (!whole)
            throw py::error_already_set();
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
        // An int too large for long long becomes 86401, which ends as no bound below; one too
        // negative becomes -1, which ends as ValueError.
        s = overflow > 0 ? kLongestTimeoutS + 1 : overflow < 0 ? -1 : double(v);
    }
    // NaN compares false with everything, so without its own test it would slip past both range
    // checks and reach the cast to int64_t, which is undefined for it. Infinity is caught by the
    // next check and means no bound. For ordinary values, 0.0004 s gives 1 ms and 0 stays 0.
    if (std::isnan(s) || s < 0)
        throw py::value_error("a timeout is a number of seconds, 0 or more (None: no bound)");
    if (s > kLongestTimeoutS)
        return -1;
    // Rounded up, so a wait is never shorter than asked.
    return int64_t(std::ceil(s * 1000));
}

int64_t IntIn(const py::handle& value, int64_t lo, int64_t hi, const char* what)
{
    PyObject* o = value.ptr();
    // The float test also stops a float subclass that defines __index__. A bool passes here, as 0
    // or 1, unlike in TimeoutMs.
    if (PyFloat_Check(o) || !PyIndex_Check(o))
        throw py::type_error(std::string(what) + " is an int, not " + Py_TYPE(o)->tp_name);
    const py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(o));
    if (!whole)
        throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    // On overflow v is -1, which could lie inside lo..hi, so the overflow flag has to be tested as
    // well. The message prints the Python int, not v, and so shows the value that was given.
    if (overflow != 0 || v < lo || v > hi)
        throw py::value_error(std::string(what) + " is " + std::to_string(lo) + " to " +
                              std::to_string(hi) + ", not " + py::repr(whole).cast<std::string>());
    return v;
}

// The UTF-8 buffer belongs to the str object, so it is copied, by length rather than up to the
// first NUL, which lets the search below find an embedded one. A str with lone surrogates has no
// UTF-8 form and raises Python's own encoding error.
std::string TextArg(const py::handle& value, const char* what)
{
    if (!PyUnicode_Check(value.ptr()))
        throw py::type_error(std::string(what) + " is a str, not " + Py_TYPE(value.ptr())->tp_name);
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
    if (!utf8)
        throw py::error_already_set();
    std::string text(utf8, size_t(n));
    if (text.find('\0') != std::string::npos)
        throw py::value_error(std::string(what) + " holds an embedded NUL");
    return text;
}

// Bad bytes never raise: "a", 0xFF, "b" becomes "a", U+FFFD, "b". The GIL must be held, for Utf8
// too, which makes the round trip through a str.
py::str Utf8Str(const std::string& bytes)
{
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), "replace");
    if (!text)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

std::string Utf8(const std::string& bytes) { return Utf8Str(bytes).cast<std::string>(); }

// The calling thread must hold the GIL; the saved state belongs to this thread, so the object has
// to be destroyed on it too.
Unlocked::Unlocked() : state_(PyEval_SaveThread()) {}

// The exit test and the count happen under one lock. A returning thread therefore either sees the
// exit and parks, or is counted before BeginExit looks, and BeginExit then waits for it.
Unlocked::~Unlocked()
{
    ExitGate& g = Gate();
    if (!t_exiter) {
        std::unique_lock<std::mutex> lock(g.mu);
        if (g.exiting) {
            lock.unlock();
            // The mutex was released first, or Exiting() and the other returning threads would
            // block on it. pause() returns after a signal handler has run, hence the loop.
            for (;;)
                pause();
        }
        ++g.restoring;
    }
    // Done without the gate's mutex: this can block until another thread gives up the GIL, and
    // BeginExit locks that mutex while holding the GIL, so keeping it here could deadlock.
    PyEval_RestoreThread(state_);
    if (!t_exiter) {
        const std::lock_guard<std::mutex> lock(g.mu);
        --g.restoring;
        g.cv.notify_all();
    }
}

// Needs no GIL. A false answer may be out of date as soon as it returns, since the lock covers
// only the read.
bool Exiting()
{
    ExitGate& g = Gate();
    const std::lock_guard<std::mutex> lock(g.mu);
    return g.exiting;
}

// Closes the gate, then gives up the GIL until every thread counted in restoring has taken it and
// gone on. Returns with the GIL held again.
void BeginExit()
{
    ExitGate& g = Gate();
    t_exiter = true;
    {
        const std::lock_guard<std::mutex> lock(g.mu);
        // From here restoring can only fall, because later arrivals park before they are counted;
        // the wait below depends on that.
        g.exiting = true;
    }
    // Threads already past the gate need the GIL to get on.
    PyThreadState* state = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(g.mu);
        g.cv.wait(lock, [&g] { return g.restoring == 0; });
    }
    PyEval_RestoreThread(state);
}

}  // namespace dmxpy

PYBIND11_MODULE(dmxusb, m)
{
    m.doc() = dmxpy::kModuleDoc;
    m.attr("__version__") = DMXUSB_VERSION;
    // Comes before the other parts so that the exception handles are filled before anything bound
    // below can raise through them.
    dmxpy::AddErrors(m);
    dmxpy::BindStream(m);
    dmxpy::BindDiscovery(m);
    dmxpy::BindRdm(m);
    dmxpy::BindBridge(m);
    dmxpy::BindShow(m);
    dmxpy::BindShowRecord(m);
    // At exit, before Python ends the threads still inside the module: they
    // park, and open streams stop before their threads could want the GIL.
    pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function([] {
        dmxpy::BeginExit();
        dmxpy::CloseOpenStreams();
    }));
}
