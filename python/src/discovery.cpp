// dmxusb.list_interfaces: the USB serial nodes, with the keys of
// `dmxusb list --json`.
#include <cstdlib>
#include <thread>
#include <vector>

#include <enttec/discovery.h>

#include "json_py.h"
#include "records.h"
#include "stream.h"

namespace dmxpy {

using namespace enttec;

namespace {

// The outcome for one node. `result` has a meaning only when `tried` is set, and `info` only when
// `result` is Ok; a node that was not probed keeps these defaults.
struct Probe {
    bool tried = false;
    StreamResult result = StreamResult::NoAnswer;
    WidgetInfo info;
};

// A DMX USB PRO detection as `dmxusb list --probe` makes it: one all-zero
// DMX frame, the configuration and serial-number requests, nothing else.
Probe ProbeNode(const std::string& node, const std::string& devRoot)
{
    Probe p;
    p.tried = true;
    DmxStreamOptions o;
    // Output, input and reconnecting are all off, as the stream is opened for the detection alone
    // and stopped straight after.
    o.output = false;
    o.input = InputMode::Off;
    o.reconnect = false;
    o.devRoot = devRoot;
    DmxStream stream;
    p.result = stream.Open(node, DMX_USB_PRO, o);
    if (p.result == StreamResult::Ok)
        p.info = stream.Info();
    stream.Stop();
    return p;
}

// The short names `dmxusb list --json` gives as reason.
const char* ReasonName(StreamResult r)
{
    // Results without a name of their own, OpenFailed and NoResources among them, read as "cannot
    // open".
    switch (r) {
    case StreamResult::NoSuchNode: return "no such node";
    case StreamResult::PermissionDenied: return "permission denied";
    case StreamResult::NotATerminal: return "not a terminal";
    case StreamResult::NoAnswer: return "no answer";
    case StreamResult::Busy: return "busy";
    default: return "cannot open";
    }
}

std::string RootOf(const py::object& given, const char* what, const char* env, const char* fallback)
{
    if (!given.is_none())
        return TextArg(given, what);
    const char* v = std::getenv(env);
    return v && *v ? v : fallback;
}

py::list ListInterfaces(bool probe, const py::object& sysfs, const py::object& dev)
{
    const std::string sysRoot = RootOf(sysfs, "sysfs", "DMXUSB_SYSFS", "/sys");
    const std::string devRoot = RootOf(dev, "dev", "DMXUSB_DEV", "/dev");
    std::vector<SerialNode> nodes;
    std::vector<Probe> probes;
    {
        const Unlocked release;
        nodes = ListSerialNodes(sysRoot, devRoot);
        probes.resize(nodes.size());
        if (probe) {
            // Side by side: a node that never answers (an OPEN DMX USB) costs
            // one detection limit in all.
            std::vector<std::thread> threads;
            for (size_t i = 0; i < nodes.size(); ++i)
                if (nodes[i].ftdi)
                    threads.emplace_back([&, i] { probes[i] = ProbeNode(nodes[i].node, devRoot); });
            for (std::thread& t : threads)
                t.join();
        }
    }
    py::list out;
    for (size_t i = 0; i < nodes.size(); ++i) {
        // The records of dmxusb list --json, from the same builders.
        dmxusb::Json o = dmxusb::SerialNodeRecord(nodes[i]);
        if (probes[i].tried) {
            const bool answers = probes[i].result == StreamResult::Ok;
            dmxusb::AddProbeKeys(answers,
                                 answers ? InfoRecord(nodes[i].node, probes[i].info, sysRoot, devRoot)
                                         : dmxusb::Json(),
                                 answers ? "" : ReasonName(probes[i].result), &o);
        }
        out.append(ToPython(o));
    }
    return out;
}

}  // namespace

// sysfs and dev default to None, not to a path, so the environment is looked up at each call and
// not once at import.
void BindDiscovery(py::module_& m)
{
    m.def("list_interfaces", &ListInterfaces, py::arg("probe") = false, py::arg("sysfs") = py::none(),
          py::arg("dev") = py::none(),
          R"doc(The USB serial nodes (ttyUSB*, ttyACM*), as a list of dicts with the keys of
`dmxusb list --json`: node, dmx_name, by_id, vendor_id, product_id, manufacturer,
product, serial, driver (str or None) and ftdi (FTDI 0403:6001, as both
Enttec interfaces enumerate).

probe=True tries a DMX USB PRO detection on each FTDI node, side by side
(one all-zero DMX frame is sent): those dicts also have answers, and either
info (the keys of `dmxusb info --json`) or reason (why not). sysfs and dev
replace /sys and /dev (default: $DMXUSB_SYSFS and $DMXUSB_DEV, as for
dmxusb). Releases the GIL while it looks.)doc");
}

}  // namespace dmxpy
