// dmxusb.Stream: a DmxStream owned by a Python object.
#ifndef DMXUSB_PYTHON_STREAM_H
#define DMXUSB_PYTHON_STREAM_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "binding.h"

namespace dmxpy {

// A Python callable called on the stream's thread. Its reference is taken
// and dropped only with the GIL held: Clear() drops it once the library no
// longer calls it, so the library's copy of the holder may go on any thread.
struct Callback {
    PyObject* fn = nullptr;  // under the GIL
    bool reported = false;  // the first exception was shown
    uint64_t errors = 0;  // exceptions it raised
    // Set before the stream stops or the callback is replaced: calls still
    // to come return at once, so close() waits only for one in progress.
    std::atomic<bool> muted{false};
    void Clear();  // with the GIL
};

class PyStream {
public:
    // The int options as given: TypeError for another type, BadOptions
    // (naming the keyword) beyond their range.
    PyStream(const py::object& path, const std::string& kind, const py::object& rate,
             const py::object& breakUs, const py::object& mabUs, const py::object& slots, bool realtime,
             bool reconnect, const std::string& input, bool output, const py::object& detectMs);
    ~PyStream();
    PyStream(const PyStream&) = delete;
    PyStream& operator=(const PyStream&) = delete;

    void Open();
    void Close();
    enttec::DmxStream& Native() { return *stream_; }
    const std::string& Path() const { return path_; }
    _EnttecInterfaces Kind() const { return kind_; }

    // s[slot] or s[first:end].
    void SetItem(const py::object& key, const py::object& value);
    void SetMany(const py::dict& levels);
    py::object GetItem(const py::object& key) const;
    py::bytes All() const;
    void Blackout() { stream_->Blackout(); }
    void Fade(const py::dict& levels, const py::object& seconds);
    bool WaitFades(const py::object& timeout);
    bool Fading() const { return stream_->FadesRunning(); }

    py::object WaitInput(const py::object& timeout);
    void OnInput(const py::object& fn);
    uint64_t CallbackErrors() const;

    std::string State() const;
    enttec::DmxStreamStats Stats() const { return stream_->Stats(); }
    py::object Info() const;
    std::string Repr() const;

private:
    void SetRange(const py::slice& range, const py::object& levels);
    py::bytes GetRange(const py::slice& range) const;
    int OptionInt(const py::object& value, const char* keyword);
    [[noreturn]] void RaiseOpenFailure(enttec::StreamResult r);

    std::unique_ptr<enttec::DmxStream> stream_;
    std::string path_;
    _EnttecInterfaces kind_;
    enttec::DmxStreamOptions opt_;
    std::shared_ptr<Callback> input_;
    uint64_t lastSequence_ = 0;  // the last frame wait_input gave
    // close() was called from this stream's callback: the thread ends when
    // that call returns (the library joins it at the next Open or Stop).
    bool closing_ = false;
};

// The stream whose on_input callback this thread runs now (nullptr: none).
const enttec::DmxStream* CallingStream();

// The record of `dmxusb info --json` (the front end's builder) for what a
// detection found: device, kind, firmware, break_count, break_us,
// mab_count, mab_us, rate, serial, low_latency and latency_timer_ms, the
// node's, read from sysfs under the roots (by default $DMXUSB_SYSFS and
// $DMXUSB_DEV, as for dmxusb).
nlohmann::ordered_json InfoRecord(const std::string& device, const enttec::WidgetInfo& info,
                                  const std::string& sysRoot, const std::string& devRoot);
// $NAME, or `fallback` when it is unset or empty.
std::string EnvOr(const char* name, const char* fallback);
// "SCHED_FIFO" or "SCHED_OTHER", as dmxusb send --json gives the policy.
const char* PolicyName(int policy);
// The stream's counters as plain values, with StreamStats's names.
py::dict StatsDict(const enttec::DmxStreamStats& s);

}  // namespace dmxpy

#endif
