// dmxusb.Show: a show file (dmxusb-show(5)) read whole, with what
// `dmxusb play --info --json` gives, and its changes in order.
#include <enttec/show/show_player.h>

#include <vector>

#include "binding.h"

namespace dmxpy {

using namespace enttec::show;

namespace {

struct PyShow {
    std::string path;
    ShowHeader header;
    ShowSummary summary;
};

// The file opened and checked; dmxusb.Error with the reader's reason.
ShowReader& Opened(ShowReader& reader, const std::string& path)
{
    ShowResult r;
    {
        const Unlocked release;
        r = reader.Open(path);
    }
    if (!r.Ok())
        Raise(GetErrors().error, path + ": " + r.text, {{"path", py::str(path)}});
    return reader;
}

PyShow Load(const py::handle& path)
{
    PyShow s;
    s.path = TextArg(py::module_::import("os").attr("fsdecode")(path), "path");
    ShowReader reader;
    Opened(reader, s.path);
    s.header = reader.Header();
    const Unlocked release;
    s.summary = Summarize(reader);
    return s;
}

py::list Universes(const PyShow& s)
{
    py::list out;
    for (size_t u = 0; u < s.header.universes.size(); ++u) {
        py::dict d;
        d["name"] = Utf8Str(s.header.universes[u].Name());
        d["source"] = Utf8Str(s.header.universes[u].source);
        d["slots"] = s.header.universes[u].slots;
        d["changes"] = s.summary.universeChanges[u];
        out.append(d);
    }
    return out;
}

// (time in seconds, universe index, the universe's levels after it), the
// keyframes left out.
py::list Changes(const PyShow& s)
{
    ShowReader reader;
    Opened(reader, s.path);
    py::list out;
    ShowChange c;
    while (reader.Next(&c) == ReadStatus::Change) {
        if (c.keyframe)
            continue;
        const int slots = s.header.universes[size_t(c.universe)].slots;
        out.append(py::make_tuple(double(c.timeMs) / 1000, c.universe,
                                  py::bytes(reinterpret_cast<const char*>(c.levels), size_t(slots))));
    }
    return out;
}

}  // namespace

void BindShow(py::module_& m)
{
    py::class_<PyShow>(m, "Show", R"doc(A show file that `dmxusb record` made, read whole.

duration, universes (name, source, slots, changes), changes, bytes, complete
and cut_at_byte are what `dmxusb play --info --json` gives. Iterating gives
each change in order as (time_s, universe, levels): the time from the
recording's start, the universe's index in `universes`, and the universe's
levels after the change. A cut or damaged file is read up to the cut and
past the damage (complete is False); one that cannot be read at all (not a
show, a damaged header, a newer major version) raises dmxusb.Error.)doc")
        .def(py::init(&Load), py::arg("path"),
             "Reads the file at path (str, bytes or a path object) whole.")
        .def_property_readonly(
            "duration", [](const PyShow& s) { return double(s.summary.durationMs) / 1000; },
            "The show's length in seconds.")
        .def_property_readonly("universes", &Universes,
                               "The universes in the recording's order, as dicts.")
        .def_property_readonly(
            "changes", [](const PyShow& s) { return s.summary.changes; },
            "The changes the file holds (keyframes not counted).")
        .def_property_readonly(
            "bytes", [](const PyShow& s) { return s.summary.bytes; }, "The file's size.")
        .def_property_readonly(
            "complete", [](const PyShow& s) { return s.summary.complete; },
            "False for a file that is cut or damaged.")
        .def_property_readonly(
            "cut_at_byte",
            [](const PyShow& s) {
                return s.summary.cut ? py::object(py::int_(s.summary.bytes)) : py::object(py::none());
            },
            "Where a cut file ends, else None.")
        .def("__iter__", [](const PyShow& s) { return py::iter(Changes(s)); });
}

}  // namespace dmxpy
