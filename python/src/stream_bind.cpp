// dmxusb.Stream's bindings, InputFrame and StreamStats; the dicts of
// `dmxusb info --json` and of the counters.
#include "stream.h"

#include <sched.h>

#include <cstdlib>

#include <enttec/widget_probe.h>

#include "bridge_records.h"
#include "json_py.h"
#include "records.h"
#include "text.h"

namespace dmxpy {

using namespace enttec;

namespace {

std::string FrameText(const DmxInputFrame& f)
{
    // The slots are left out to keep the text to one line, for example <dmxusb.InputFrame
    // sequence=7 status=0 start_code=0 length=513>.
    return "<dmxusb.InputFrame sequence=" + std::to_string(f.sequence) +
           " status=" + std::to_string(f.status) + " start_code=" + std::to_string(f.startCode) +
           " length=" + std::to_string(f.length) + ">";
}

}  // namespace

std::string EnvOr(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    // getenv gives null for an unset name, so the pointer is tested before its first character.
    // The result is a copy, which a later change of the environment does not touch.
    return v && *v ? v : fallback;
}

// dmxusb::Json has to be the same type as the nlohmann::ordered_json that stream.h declares for
// this function; the ordered kind keeps the keys in the order they were added.
dmxusb::Json InfoRecord(const std::string& device, const WidgetInfo& info, const std::string& sysRoot,
                        const std::string& devRoot)
{
    // The latency timer is read anew from the node on each call, whereas `info` holds what the
    // detection found earlier, so the two halves of a record can date from different moments.
    return dmxusb::InfoRecord(device, info, ReadLatencyTimer(device, sysRoot, devRoot));
}

// Any policy other than SCHED_FIFO is reported as "SCHED_OTHER", SCHED_RR included. Both names are
// literals, so the pointer stays valid for good.
const char* PolicyName(int policy) { return policy == SCHED_FIFO ? "SCHED_FIFO" : "SCHED_OTHER"; }

// Goes through the same kind of JSON record as the info dict, so a counter appears here only if
// StreamStatsRecord writes it; a field added to the StreamStats class below does not show up by
// itself.
py::dict StatsDict(const DmxStreamStats& s) { return ToPython(dmxusb::StreamStatsRecord(s)); }

namespace {

void BindFrameAndStats(py::module_& m)
{
    // No constructor is bound, so Python code gets these objects from a stream and cannot make its
    // own, and every attribute is read-only.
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
                // The length is given outright because the slots are binary: a level of 0 would
                // end a C string. The bytes object is a copy of all 512 slots, however short the
                // message was, so `length` is what tells how much the last message carried.
                return py::bytes(reinterpret_cast<const char*>(f.slots), 512);
            },
            "The 512 input slots as bytes, slot 1 first.")
        .def("__repr__", &FrameText);

    // PyStream::Stats() returns by value, so each read of Stream.stats gives a new object whose
    // counters stand still. To measure a rate, a caller reads it twice and takes the difference:
    // frames_sent of 400 and then 440 one second later is 40 frames a second.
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
            // Only five of the counters are shown; the timings, the policy and the flags are read
            // through their attributes.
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
    // __iter__ is needed although __getitem__ exists: Python's fallback would index from 0, while
    // the slots start at 1. It walks the bytes that All() returned, so a level changed during the
    // loop is not seen by it, and `x in s` tests for a level, not for a slot number. Keys and
    // levels arrive as plain Python objects, which lets the PyStream methods tell a slot from a
    // slice and choose the exception. The bound of wait_fades defaults to None, so a call without
    // one blocks for as long as a fade runs.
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
    // close() drops the callback along with its error count, and open() does not put it back:
    // after close() and open() a program has to call on_input again, and callback_errors reads 0
    // until then. The properties are computed at each access, so state may differ between two
    // reads in one expression. `stats` and `info` hand out values that do not follow the stream.
    // `fn` is taken as any object so that None can reach OnInput and remove the callback.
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
    // The frame and the counters are registered before Stream, whose methods return them, so that
    // their Python names are known when pybind11 writes the signatures into the docstrings.
    BindFrameAndStats(m);
    // The signature in this text is written by hand. Its defaults repeat those of the py::arg list
    // below and have to be changed together with them. The slice example follows Python's rule of
    // an excluded end: 2:5 is 5 - 2 = 3 slots, hence three levels. Stopping at collection comes
    // from ~PyStream, which calls Close().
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
    // The types in py::init, the py::arg names and the PyStream constructor must keep one order,
    // since the names are matched to the parameters by position alone. The int options are taken
    // as py::object so that OptionInt sees the value: with an int parameter pybind11 would turn
    // 2**31 away with a general TypeError before the constructor could name the option and its
    // range. The flags, `kind` and `input` are converted by pybind11 itself. __enter__ returns by
    // reference because PyStream cannot be copied, so `with Stream(...) as s` binds the object
    // that was just made.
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
                // The three exception arguments are accepted and ignored, so the stream stops the
                // same way whether the block ended normally or not. A close() already made inside
                // the block does no harm here.
                s.Close();
                // A true value would make Python swallow the exception of the block.
                return false;
            },
            "close(); an exception of the with block goes on.");
    // Both helpers add to the class object made above and are split only by subject; `c` is passed
    // by reference, and a method bound twice under one name would become an overload, not a
    // replacement.
    BindLevels(c);
    BindInputAndState(c);
}

}  // namespace dmxpy
