// dmxusb.Stream: a DmxStream owned by a Python object.
#ifndef DMXUSB_PYTHON_STREAM_H
#define DMXUSB_PYTHON_STREAM_H

#include <cstdint>
#include <memory>
#include <string>

#include "binding.h"

namespace dmxpy {

// A Python callable called on the stream's thread. Its reference is taken
// and dropped only with the GIL held: Clear() drops it once the library no
// longer calls it, so the library's copy of the holder may go on any thread.
struct Callback {
    PyObject* fn = nullptr;  // under the GIL
    bool reported = false;  // the first exception was shown
    uint64_t errors = 0;  // exceptions it raised
    void Clear();  // with the GIL
};

class PyStream {
public:
    PyStream(std::string path, const std::string& kind, int rate, int breakUs, int mabUs, int slots,
             bool realtime, bool reconnect, const std::string& input, bool output, int detectMs);
    ~PyStream();
    PyStream(const PyStream&) = delete;
    PyStream& operator=(const PyStream&) = delete;

    void Open();
    void Close();
    enttec::DmxStream& Native() { return *stream_; }
    const std::string& Path() const { return path_; }
    _EnttecInterfaces Kind() const { return kind_; }

    void SetItem(int slot, int level);
    void SetRange(const py::slice& range, const py::object& levels);
    void SetMany(const py::dict& levels);
    py::object GetItem(int slot) const;
    py::bytes GetRange(const py::slice& range) const;
    py::bytes All() const;
    void Blackout() { stream_->Blackout(); }
    void Fade(const py::dict& levels, double seconds);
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
    std::unique_ptr<enttec::DmxStream> stream_;
    std::string path_;
    _EnttecInterfaces kind_;
    enttec::DmxStreamOptions opt_;
    std::shared_ptr<Callback> input_;
    uint64_t lastSequence_ = 0;  // the last frame wait_input gave
};

// The keys of `dmxusb info --json` for what a detection found (kind,
// firmware, break_count, break_us, mab_count, mab_us, rate, serial).
py::dict InfoDict(const std::string& device, const enttec::WidgetInfo& info);

}  // namespace dmxpy

#endif
