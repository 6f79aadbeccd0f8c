// dmxusb.Stream's levels: s[...], set(), blackout() and the fades.
#include "stream.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace dmxpy {

using namespace enttec;

namespace {

// A slot number, 1 to `most`: TypeError for a non-int, IndexError beyond
// the range (as a sequence's index gives).
int SlotOf(const py::handle& slot, int most = 512)
{
    // Takes whatever has __index__, so numpy integers pass, and so does a bool: True is slot 1.
    PyObject* o = slot.ptr();
    if (PyFloat_Check(o) || !PyIndex_Check(o))
        throw py::type_error(std::string("a slot is an int 1 to 512, not ") + Py_TYPE(o)->tp_name);
    const py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(o));
    if (!whole)
        throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    // An int too large for long long sets overflow and no Python error, so it ends in the same
    // IndexError as 0 or 513 does.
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
    // Missing ends stand for 1 and 513, so s[:] is all 512 slots; s[10:13] gives first 10 and end
    // 13, which is slots 10, 11 and 12.
    const py::object start = range.attr("start"), stop = range.attr("stop"), step = range.attr("step");
    if (!step.is_none() && IntIn(step, INT64_MIN, INT64_MAX, "a slice's step") != 1)
        throw py::value_error("a slice of slots takes no step: slots first to last - 1");
    const int a = start.is_none() ? 1 : SlotOf(start, 513);
    const int b = stop.is_none() ? 513 : SlotOf(stop, 513);
    // Equal ends pass as an empty slice (s[5:5]), but reversed ones such as s[7:5] raise, where a
    // list would give an empty result.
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
    // Tries the cheapest form first: a plain copy for bytes and bytearray, then a buffer, then
    // item by item. Entries of out past the returned count are left unset, so callers must go by
    // the count.
    PyObject* o = levels.ptr();
    if (PyBytes_Check(o) || PyByteArray_Check(o)) {
        const size_t n =
            PyBytes_Check(o) ? size_t(PyBytes_GET_SIZE(o)) : size_t(PyByteArray_GET_SIZE(o));
        // Checked before the copy, as out has room for 512 bytes and no more.
        if (n > 512)
            throw py::value_error("at most 512 levels");
        std::memcpy(out, PyBytes_Check(o) ? PyBytes_AS_STRING(o) : PyByteArray_AS_STRING(o), n);
        return n;
    }
    if (PyObject_CheckBuffer(o)) {
        Py_buffer view;
        // Asks for one contiguous block, so that a single memcpy can take it; an exporter that
        // cannot give one raises its own error, which is passed on.
        if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
            throw py::error_already_set();
        // The item size alone is not enough: signed bytes (format 'b') are also one byte wide and
        // are refused. A missing format means unsigned bytes by the buffer protocol.
        const bool bytes = view.itemsize == 1 && (!view.format || std::strcmp(view.format, "B") == 0 ||
                                                  std::strcmp(view.format, "c") == 0);
        const size_t n = size_t(view.len);
        if (bytes && n <= 512)
            std::memcpy(out, view.buf, n);
        // Released before either throw below, so that a refused buffer does not stay locked by its
        // view.
        PyBuffer_Release(&view);
        if (!bytes)
            throw py::type_error("levels in a buffer are unsigned bytes (format 'B')");
        if (n > 512)
            throw py::value_error("at most 512 levels");
        return n;
    }
    // A str counts as a sequence in Python, so it is ruled out by name, giving this message
    // instead of one about its first character.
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

}  // namespace

// Slot and level are both checked before the stream is touched, so a bad value changes nothing.
void PyStream::SetItem(const py::object& key, const py::object& value)
{
    if (PySlice_Check(key.ptr())) {
        SetRange(py::reinterpret_borrow<py::slice>(key), value);
        return;
    }
    const int slot = SlotOf(key);
    stream_->SetSlot(slot, uint8_t(Level(value)));
}

// Levels are gathered in a local buffer and checked first, then handed over in one SetSlots call.
void PyStream::SetRange(const py::slice& range, const py::object& levels)
{
    int first = 0, end = 0;
    SlotsOf(range, &first, &end);
    uint8_t buf[512];
    const size_t n = TakeLevels(levels, buf);
    // The counts must match exactly, since slots cannot be inserted or removed as a list's items
    // can: s[1:4] takes 3 levels, no more and no fewer.
    if (n != size_t(end - first))
        throw py::value_error("s[" + std::to_string(first) + ":" + std::to_string(end) + "] takes " +
                              std::to_string(end - first) + " levels, not " + std::to_string(n));
    // An empty slice given no levels is valid and does nothing; first may then be 513, which is
    // not a slot.
    if (n > 0)
        stream_->SetSlots(first, buf, int(n));
}

// {slot: level} checked whole, before anything changes; the count.
int TakeTargets(const py::dict& levels, FadeTarget out[512], const char* what)
{
    // Indexed by slot number, so entry 0 stays unused. Different dict keys can yield the same slot
    // through __index__; the first one's level is kept, and out can never receive more than 512
    // entries.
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
    // Also guards the path below: with no targets lo and hi would stay 512 and 1, a count of -510.
    if (n == 0)
        return;
    // A fade of no time is one batch of any slots, while the stream is open.
    if (stream_->Fade(targets, n, 0))
        return;
    // Stopped: no thread takes the levels meanwhile; from the lowest slot
    // given to the highest, the others kept.
    uint8_t out[512];
    stream_->GetOutput(out);
    // Start values are reversed so that the first target sets both. For {3: 10, 7: 20} they end as
    // 3 and 7, and 5 levels go out from out + 2, slots 4 to 6 with the values just read.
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
    // A bool is an int to Python, so it is refused first; otherwise True would mean a fade of one
    // second.
    if (PyBool_Check(o) || !(PyFloat_Check(o) || PyIndex_Check(o)))
        throw py::type_error(std::string("a fade's time is a number of seconds, not ") +
                             Py_TYPE(o)->tp_name);
    const double seconds = PyFloat_AsDouble(o);
    // -1.0 is both PyFloat_AsDouble's failure value and a possible input, so the error flag
    // decides; a real -1.0 is refused by the range check below.
    if (seconds == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // an int too large for a float
        throw py::value_error("a fade takes 0 to " + std::to_string(kFadeMsMax / 1000) + " seconds");
    }
    // Written as a negation so that NaN, which fails every comparison, is refused along with
    // negative times; infinity fails the upper limit.
    if (!(seconds >= 0) || seconds * 1000 > double(kFadeMsMax))
        throw py::value_error("a fade takes 0 to " + std::to_string(kFadeMsMax / 1000) + " seconds");
    FadeTarget targets[512];
    const int n = TakeTargets(levels, targets, "fade()");
    if (n == 0)
        return;
    // Seconds become whole milliseconds, rounded to the nearest: 0.25 gives 250, and 0.0004 gives
    // 0, a fade of no time. An empty dict has returned before this, so it raises nothing even on a
    // stopped stream.
    if (!stream_->Fade(targets, n, int64_t(std::llround(seconds * 1000))))
        Raise(GetErrors().error, path_ + ": the stream is stopped: fades run while it is open",
              {{"path", py::str(path_)}});
}

bool PyStream::WaitFades(const py::object& timeout)
{
    return WaitInSlices(TimeoutMs(timeout), [this](int ms) { return stream_->WaitFades(ms); });
}

// Reads a copy of the whole output and picks from it; slot n lies at index n - 1.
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
    // For s[1:4] this copies 3 bytes from out + 0. An empty slice at 513 points just past the
    // array with length 0 and gives empty bytes.
    return py::bytes(reinterpret_cast<const char*>(out + first - 1), size_t(end - first));
}

// Always 512 bytes, indexed from 0 as bytes are: slot 1 is at [0], unlike in s[1].
py::bytes PyStream::All() const
{
    uint8_t out[512];
    stream_->GetOutput(out);
    return py::bytes(reinterpret_cast<const char*>(out), 512);
}

}  // namespace dmxpy
