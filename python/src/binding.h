// What the parts of the Python module share: the exception classes, raising
// one with its attributes, and timeouts in seconds.
#ifndef DMXUSB_PYTHON_BINDING_H
#define DMXUSB_PYTHON_BINDING_H

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include <enttec/dmx_stream.h>

namespace dmxpy {

namespace py = pybind11;

// The exception classes, made once when the module is imported and kept for
// the interpreter's life.
struct Errors {
    py::handle error;
    py::handle stream[16];  // by StreamResult; [Ok] unused
    py::handle badConfig;
    py::handle rdmError, rdmNoResponse, rdmNack, rdmIncomplete;
};
const Errors& GetErrors();
void AddErrors(py::module_& m);

using Attribute = std::pair<const char*, py::object>;
// Raises `type` with `message` and the attributes set on the instance.
[[noreturn]] void Raise(py::handle type, const std::string& message,
                        std::initializer_list<Attribute> attributes = {});

// A timeout in seconds (a number, or None for no bound) as milliseconds, -1
// for no bound (None, or more than a day); ValueError when negative or NaN,
// TypeError when not a number.
int64_t TimeoutMs(const py::handle& seconds);

// Waits go in slices of this, so that Ctrl-C (a signal for the main
// thread) is taken.
constexpr int64_t kSliceMs = 200;

// Calls done(ms) with the GIL released, a slice at a time, until it returns
// true or limitMs (-1: no bound) has passed; whether it returned true. A
// signal's exception (KeyboardInterrupt) is raised between slices.
template <class Done>
bool WaitInSlices(int64_t limitMs, Done done);

// An int (or an object with __index__) in lo..hi: TypeError for another
// type, ValueError beyond the range ("WHAT is LO to HI").
int64_t IntIn(const py::handle& value, int64_t lo, int64_t hi, const char* what);
// Text for the library: ValueError when it holds a NUL, which a C string
// would cut short.
std::string TextArg(const py::handle& value, const char* what);

// Bytes as UTF-8, what is not valid UTF-8 replaced (U+FFFD), as a py::str
// takes it.
std::string Utf8(const std::string& bytes);
py::str Utf8Str(const std::string& bytes);

// The GIL released for a call into the library, as py::gil_scoped_release,
// but safe at interpreter exit: once the module's exit hook has run, a
// thread other than the exiting one that comes back parks for good instead
// of taking the GIL (Python would end it with pthread_exit there, an unwind
// that std::terminate stops when it meets a destructor).
class Unlocked {
public:
    Unlocked();
    ~Unlocked();
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* state_;
};
// True once the exit hook has begun: a thread of the library must not take
// the GIL then.
bool Exiting();
// Called by the exit hook, with the GIL: from now on other threads park,
// and those already on their way back to the GIL get it first.
void BeginExit();

template <class Done>
bool WaitInSlices(int64_t limitMs, Done done)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end =
        Clock::now() + std::chrono::milliseconds(std::max<int64_t>(limitMs, 0));
    for (;;) {
        int64_t waitMs = kSliceMs;
        if (limitMs >= 0) {
            const int64_t left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            waitMs = std::max<int64_t>(0, std::min(left, kSliceMs));
        }
        bool ended = false;
        {
            const Unlocked release;
            ended = done(int(waitMs));
        }
        if (ended)
            return true;
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
        if (limitMs >= 0 && Clock::now() >= end)
            return false;
    }
}

void BindStream(py::module_& m);
// Stops every stream still open (the exit hook).
void CloseOpenStreams();
void BindDiscovery(py::module_& m);
void BindRdm(py::module_& m);
void BindBridge(py::module_& m);
void BindShow(py::module_& m);
void BindShowRecord(py::module_& m);

}  // namespace dmxpy

#endif
