// dmxusb.Stream's input: wait_input() and the on_input callback.
#include "stream.h"

namespace dmxpy {

using namespace enttec;

namespace {

// The stream whose callback this thread runs now, if any.
thread_local const DmxStream* t_calling = nullptr;

// Names the stream this thread is calling back for, and puts the former value back when the scope
// ends, also when the callback throws, so a nested call keeps the outer mark.
struct Calling {
    const DmxStream* before;
    explicit Calling(const DmxStream* s) : before(t_calling) { t_calling = s; }
    ~Calling() { t_calling = before; }
};

// Needs the GIL, which the callback's lambda holds when it calls this.
void ShowCallbackError(py::error_already_set& e)
{
    try {
        py::module_ sys = py::module_::import("sys");
        py::object err = sys.attr("stderr");
        // sys.stderr can be None in a Python started without standard streams; the report is then
        // dropped.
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

}  // namespace

const DmxStream* CallingStream() { return t_calling; }

py::object PyStream::WaitInput(const py::object& timeout)
{
    DmxInputFrame frame;
    bool got = false;
    WaitInSlices(TimeoutMs(timeout), [&](int ms) {
        got = stream_->WaitInput(lastSequence_, ms, &frame);
        // A stopped stream ends the wait early; without a frame the answer is None, as after a
        // timeout.
        return got || stream_->State() == StreamState::Stopped;
    });
    if (!got)
        return py::none();
    // Moves only when a frame came, so a wait that got nothing leaves the next one to start from
    // the same sequence.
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
        // The lambda shares ownership of the Callback, so replacing input_ cannot free it during a
        // call; the stream pointer only serves as the mark in t_calling.
        call = [holder = next, stream = stream_.get()](const DmxInputFrame& frame) {
            if (holder->muted || Exiting())
                return;
            const py::gil_scoped_acquire gil;
            // Looked at again under the GIL, since fn may have been cleared while this thread
            // waited for it.
            if (!holder->fn)
                return;
            const Calling calling(stream);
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
    // Muted before the swap, so an old callback that has not yet passed its first check returns
    // without waiting for the GIL.
    if (input_)
        input_->muted = true;
    // Inside the stream's own callback, waiting for the running call to end would be waiting for
    // itself.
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

}  // namespace dmxpy
