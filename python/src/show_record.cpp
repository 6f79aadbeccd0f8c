// dmxusb.record: DMX inputs and network universes into a show file, as
// `dmxusb record` makes it, through the library's ShowRecorder.
#include <enttec/net/artnet.h>
#include <enttec/show/show_recorder.h>

#include <time.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "binding.h"

namespace dmxpy {

using namespace enttec;
using namespace enttec::show;

namespace {

// The start, the slice ends, the finish and the duration all come from this clock, so they can be
// compared and subtracted.
int64_t NowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

const char kSourceForm[] =
    "a source is (\"dmxin\", node), (\"sacn\", universe) or (\"artnet\", \"NET.SUB.UNI\" or a "
    "port-address)";

// Turns one (kind, value) pair into a source. Nothing is opened here, so a bad pair late in the
// list is refused before any port or interface is touched.
RecorderSource SourceOf(const py::handle& o)
{
    if (!py::isinstance<py::tuple>(o) || py::len(o) != 2)
        throw py::value_error(kSourceForm);
    const std::string kind = TextArg(o[py::int_(0)], "kind");
    const py::handle value = o[py::int_(1)];
    RecorderSource s;
    if (kind == "dmxin") {
        // Sets no kind: it relies on a new RecorderSource being a DmxIn one, which is what
        // OpenInputs looks for.
        s.device = TextArg(py::module_::import("os").attr("fsdecode")(value), "node");
    } else if (kind == "sacn") {
        s.kind = SourceKind::Sacn;
        s.number = int(IntIn(value, 1, 63999, "an sACN universe"));
    } else if (kind == "artnet") {
        s.kind = SourceKind::ArtNet;
        if (py::isinstance<py::str>(value)) {
            const std::string text = TextArg(value, "port-address");
            // Net, sub-net and universe are packed into one number, net * 256 + sub * 16 +
            // universe: "1.2.3" gives 256 + 32 + 3 = 291, and "127.15.15" gives the highest,
            // 32767.
            if (!net::ParsePortAddress(text.c_str(), &s.number))
                throw py::value_error(
                    "an Art-Net port-address is NET.SUB.UNI (0-127.0-15.0-15) or 0 to 32767");
        } else {
            s.number = int(IntIn(value, 0, 32767, "an Art-Net port-address"));
        }
    } else {
        throw py::value_error(kSourceForm);
    }
    return s;
}

RecorderOptions OptionsOf(const std::string& bind, const py::handle& allow, const std::string& merge,
                          const std::string& loss, bool force)
{
    RecorderOptions o;
    o.bind = bind;
    // None leaves the list as the options have it by default.
    if (!allow.is_none()) {
        for (const py::handle& a : allow)
            o.allow.push_back(TextArg(a, "allow"));
    }
    // Unknown words are refused first, so the choice below can take whatever is not "htp" as
    // "ltp". The same goes for loss.
    if (merge != "htp" && merge != "ltp")
        throw py::value_error("merge is \"htp\" or \"ltp\"");
    o.merge.merge = merge == "htp" ? net::MergeMode::Htp : net::MergeMode::Ltp;
    if (loss != "hold" && loss != "blackout")
        throw py::value_error("loss is \"hold\" or \"blackout\"");
    o.merge.loss = loss == "hold" ? net::LossMode::Hold : net::LossMode::Blackout;
    o.force = force;
    return o;
}

// The DMX inputs' streams, each feeding its universe; the stream's
// exception for the first that cannot be opened.
std::vector<std::unique_ptr<DmxStream>> OpenInputs(const std::vector<RecorderSource>& sources,
                                                   ShowRecorder& rec)
{
    std::vector<std::unique_ptr<DmxStream>> streams;
    for (size_t u = 0; u < sources.size(); ++u) {
        // Network sources are passed over, so the returned vector can be shorter than sources and
        // its indexes are not universe numbers.
        if (sources[u].kind != SourceKind::DmxIn)
            continue;
        DmxStreamOptions o;
        o.output = false;
        o.input = InputMode::AllFrames;
        auto stream = std::make_unique<DmxStream>();
        // Set before Open, so that the first frames have somewhere to go. It is given u, the place
        // in the full source list, so an input listed after a network source still feeds its own
        // universe.
        stream->SetInputCallback(rec.InputCallback(int(u)));
        StreamResult r;
        {
            const Unlocked release;
            r = stream->Open(sources[u].device, DMX_USB_PRO, o);
        }
        if (r != StreamResult::Ok) {
            {
                const Unlocked release;
                // Stops the inputs opened so far; the one that failed has not been added to the
                // list yet.
                for (auto& s : streams)
                    s->Stop();
            }
            Raise(GetErrors().stream[int(r)], sources[u].device + ": " + StreamResultText(r),
                  {{"path", py::str(sources[u].device)}, {"text", py::str(StreamResultText(r))}});
        }
        streams.push_back(std::move(stream));
    }
    return streams;
}

// Reads its figures from the recorder after the file has been finished. endNs is passed in so that
// the duration does not include the time taken to stop and finish.
py::dict Summary(const std::string& path, ShowRecorder& rec, int64_t endNs)
{
    py::list universes;
    for (const ShowUniverse& u : rec.Header().universes) {
        py::dict d;
        d["name"] = Utf8Str(u.Name());
        d["source"] = Utf8Str(u.source);
        universes.append(d);
    }
    py::dict out;
    out["file"] = Utf8Str(path);
    out["duration_s"] = double(rec.Ms(endNs)) / 1000;
    out["universes"] = universes;
    out["changes"] = rec.Changes();
    out["bytes"] = rec.Bytes();
    return out;
}

// seconds in milliseconds, -1 for None.
int64_t LimitMs(const py::handle& seconds)
{
    // -1 is free to mean "no bound" because an accepted number gives at least 1.
    if (seconds.is_none())
        return -1;
    if (!py::isinstance<py::int_>(seconds) && !py::isinstance<py::float_>(seconds))
        throw py::type_error("seconds is a number or None");
    const double s = seconds.cast<double>();
    // The negated test refuses NaN along with zero and negatives. The upper limit is compared as a
    // double, before the cast, so infinity or a huge number cannot overflow the integer.
    if (!(s > 0) || s * 1000 >= double(kMaxTimeMs))
        throw py::value_error("seconds is more than 0 (and less than 34 years)");
    // Rounds to the nearest millisecond but never down to 0: 2.5 gives 2500, and 0.0004 gives 1,
    // not 0.
    return std::max<int64_t>(1, int64_t(s * 1000 + 0.5));
}

void Fail(const std::string& path, const ShowResult& r)
{
    Raise(GetErrors().error, path + ": " + r.text, {{"path", py::str(path)}});
}

// Steps the recorder until `seconds` (None: until Ctrl-C) with the GIL
// released; the file is finished on the way out, an interrupt's too.
void RecordFor(ShowRecorder& rec, int64_t limitMs, int64_t startNs)
{
    // Without a bound the end is the largest time there is, so the comparisons below need no
    // special case. With 2500 ms it is startNs + 2500000000.
    const int64_t endNs = limitMs < 0 ? INT64_MAX : startNs + limitMs * 1000000;
    WaitInSlices(limitMs, [&](int ms) {
        // The slice ends at the recording's end if that comes first, so the last slice does not
        // run over.
        const int64_t sliceEnd = std::min(endNs, NowNs() + int64_t(ms) * 1000000);
        // Step may return before the slice is over, hence the loop. A failure ends it at once and
        // is not thrown from here: Record goes on to finish the file and raises from that result.
        while (rec.Failure().Ok() && NowNs() < sliceEnd)
            rec.Step(sliceEnd, -1);
        return !rec.Failure().Ok() || NowNs() >= endNs;
    });
}

// Checks the arguments, binds the network, opens the inputs, creates the file, records and
// finishes. Each stage that fails undoes what the earlier ones opened, and the file comes last, so
// a busy port or a missing interface leaves no file behind.
py::dict Record(const py::handle& pathArg, const py::handle& sourcesArg, const py::handle& seconds,
                const std::string& bind, const py::handle& allow, const std::string& merge,
                const std::string& loss, bool force)
{
    const std::string path = TextArg(py::module_::import("os").attr("fsdecode")(pathArg), "path");
    std::vector<RecorderSource> sources;
    for (const py::handle& o : sourcesArg)
        sources.push_back(SourceOf(o));
    if (sources.empty() || sources.size() > size_t(kMaxUniverses))
        throw py::value_error("give 1 to 64 sources");
    const RecorderOptions options = OptionsOf(bind, allow, merge, loss, force);
    const int64_t limitMs = LimitMs(seconds);
    ShowRecorder rec;
    // Returns the reason as text, empty on success.
    const std::string bound = rec.Listen(sources, options);
    if (!bound.empty())
        Raise(GetErrors().error, bound);
    // The streams' callbacks lead into rec. As rec is declared first it is destroyed last, so a
    // callback does not outlive its recorder; keep this order.
    std::vector<std::unique_ptr<DmxStream>> streams = OpenInputs(sources, rec);
    // Taken once the inputs are open, so the time spent opening them counts neither in the
    // recording nor against its limit.
    const int64_t startNs = NowNs();
    ShowResult r;
    {
        const Unlocked release;
        r = rec.Create(path, startNs);
    }
    // The test is made twice because the streams are stopped with the GIL released, while Fail
    // needs it held.
    if (!r.Ok()) {
        const Unlocked release;
        for (auto& s : streams)
            s->Stop();
    }
    if (!r.Ok())
        Fail(path, r);
    // The inputs are stopped before the file is finished, so that no callback hands over a frame
    // while it is being closed. Both ways out of the recording use this.
    auto finish = [&] {
        const Unlocked release;
        for (auto& s : streams)
            s->Stop();
        return rec.Finish(NowNs());
    };
    try {
        // Ctrl-C arrives here as a Python exception. The file is finished and the same exception
        // is thrown on; the result of that finish is dropped, so the caller sees the interrupt.
        RecordFor(rec, limitMs, startNs);
    } catch (py::error_already_set&) {
        finish();
        throw;
    }
    // Taken before the inputs are stopped, so the reported duration is that of the recording
    // alone.
    const int64_t endNs = NowNs();
    r = finish();
    if (!r.Ok())
        Fail(path, r);
    return Summary(path, rec, endNs);
}

}  // namespace

void BindShowRecord(py::module_& m)
{
    // seconds has no default, so a recording without an end has to be asked for with None. The
    // options after it can be given by keyword only.
    m.def("record", &Record, py::arg("path"), py::arg("sources"), py::arg("seconds"), py::kw_only(),
          py::arg("bind") = "0.0.0.0", py::arg("allow") = py::none(), py::arg("merge") = "htp",
          py::arg("loss") = "hold", py::arg("force") = false,
          R"doc(Records DMX into the show file at path, as `dmxusb record` does.

sources, in the file's order, each one of:
  ("dmxin", node): the DMX input of the DMX USB PRO on node (`--from`);
  ("sacn", N): sACN universe N, 1 to 63999 (`--sacn`);
  ("artnet", "NET.SUB.UNI") or ("artnet", port_address): an Art-Net
  port-address, 0 to 32767 (`--artnet`).
Network universes are received as the bridge receives them: bind, allow
(CIDR networks), merge ("htp" or "ltp") and loss ("hold" or "blackout") as
the tool's options. Records for seconds (None: until Ctrl-C, which ends the
file cleanly and is raised). The file is written as path + ".part" and
renamed at the end; an existing file is refused unless force. Returns
what `dmxusb record --json` prints: file, duration_s, universes (name,
source), changes and bytes. Raises dmxusb.Error when a port cannot be had
or the file cannot be written, the stream's exceptions for an interface.)doc");
}

}  // namespace dmxpy
