// dmxusb list: the USB serial nodes, and with --probe which of them answer as
// a DMX USB PRO.
#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include <enttec/discovery.h>

namespace dmxusb {

namespace {

// Finds the USB serial nodes, optionally tries a DMX USB PRO detection on them, and prints the
// result as a table or as one JSON array. RunList drives it: options are checked first, then the
// nodes are listed, probed and handed to one of the two printers. The nodes and their probe
// results travel as two vectors matched by index, so both must keep the same length and order. A
// node that was not tried still has an entry, with its tried flag false, and the printers go by
// that flag.
const char kListHelp[] =
    "Lists the USB serial nodes (ttyUSB*, ttyACM*): node, its /dev/dmx name (the\n"
    "package's udev rule names each interface /dev/dmx/pro-SERIAL or\n"
    "/dev/dmx/open-SERIAL), USB vendor:product, driver, serial, manufacturer,\n"
    "product and stable /dev/serial/by-id link. Nodes of FTDI 0403:6001, which both\n"
    "Enttec interfaces enumerate as, are marked with *.\n"
    "\n"
    "@options@"
    "\n"
    "DMXUSB_SYSFS and DMXUSB_DEV replace /sys and /dev.\n";

struct ListArgs {
    bool probe = false, all = false, json = false;
};

const OptionRow<ListArgs> kListOptions[] = {
    {{"probe", 'p', nullptr,
      "try a DMX USB PRO detection on each FTDI node (it sends no DMX output: a widget keeps the look "
      "it holds)"},
     SetFlag<ListArgs, &ListArgs::probe>},
    {{"all", 'a', nullptr, "with --probe: on every node, not only the FTDI ones"},
     SetFlag<ListArgs, &ListArgs::all>},
    {{"json", 'j', nullptr,
      "one JSON array of objects: node, dmx_name, by_id, vendor_id, product_id, manufacturer, product, "
      "serial, "
      "driver (string or null), ftdi; with --probe also answers (boolean) and either info (the object "
      "'dmxusb info "
      "--json' gives) or reason (why not)"},
     SetFlag<ListArgs, &ListArgs::json>},
};

// The default state means "not tried". The info is meaningful only when answers is true, the
// reason only when tried is true and answers is false.
struct Probe {
    bool tried = false;
    bool answers = false;
    std::string reason;  // why not, when tried and not answered
    WidgetInfo info;
};

// Runs on a thread of its own for each node, so it reports failures through the returned value and
// prints nothing itself. A node that cannot be opened still counts as tried, with the open failure
// as its reason.
Probe ProbeNode(const std::string& node)
{
    Probe p;
    p.tried = true;
    CRS232 port;
    const NodeFailure f = OpenPro(node, port);
    if (f.result != StreamResult::Ok) {
        p.reason = FailureName(f);
        return p;
    }
    const ProbeResult r = ProbeWidget(port, kDetectMs, &p.info);
    port.CloseSerial();
    p.answers = r == ProbeResult::Detected;
    // Only a lost port gets its own word; any other outcome short of detection reads as no answer.
    if (!p.answers)
        p.reason = r == ProbeResult::Lost ? "lost" : FailureName({StreamResult::NoAnswer, 0});
    return p;
}

// Strings from sysfs (USB descriptor strings above all) are the device's to
// choose: JSON gives them whole (SerialNodeRecord); the table escapes and
// cuts them.
// Descriptor strings and ids in the table; paths (node, links) may be longer.
const size_t kMostText = 40;
const size_t kMostPath = 255;

// An absent string and an empty one both become "-", so that a cell never looks like a gap between
// columns.
std::string Text(const std::optional<std::string>& s, size_t most = kMostText)
{
    return s && !s->empty() ? Shown(*s, most) : std::string("-");
}

std::string ProbeText(const Probe& p)
{
    if (!p.tried)
        return "-";
    if (!p.answers)
        return p.reason;
    const InfoView v = ViewOf(p.info);
    return "DMX USB PRO " + v.firmware + (v.serial.empty() ? "" : " " + Shown(v.serial, kMostText));
}

// Rows of cells as aligned columns, two blanks apart, no trailing blanks.
void PrintTable(const std::vector<std::vector<std::string>>& rows)
{
    // Widths grow as longer rows turn up, so rows need not have equal numbers of cells. They count
    // what Columns reports rather than bytes, and the padding below must use the same measure to
    // line up.
    std::vector<size_t> width;
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            if (width.size() <= i)
                width.push_back(0);
            width[i] = std::max(width[i], Columns(row[i]));
        }
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The last cell gets no padding. For the others, a column 12 wide holding "NODE" gets
            // 12 - 4 + 2 = 10 blanks.
            if (i + 1 < row.size())
                line.append(width[i] - Columns(row[i]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        std::printf("%s\n", line.c_str());
    }
}

// --probe: the nodes to try, each on a thread of its own, so that silent ones
// (an OPEN DMX USB never answers) cost one detection limit in all, not one
// each.
std::vector<Probe> ProbeNodes(const std::vector<SerialNode>& nodes, bool all)
{
    // Sized before any thread starts: each thread writes only its own element and the vector never
    // grows, so no lock is needed.
    std::vector<Probe> probes(nodes.size());
    std::vector<size_t> todo;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (all || nodes[i].ftdi)
            todo.push_back(i);
    // The notice ends with this function, when its destructor stops the waiting thread. With
    // nothing to try, the loops below do nothing and it ends at once.
    WaitNotice notice(todo.size() == 1
                          ? "the DMX USB PRO on " + nodes[todo[0]].node + " to answer"
                          : std::to_string(todo.size()) + " nodes to answer as a DMX USB PRO",
                      kNoticeMs);
    const size_t kAtOnce = 32;
    // Batches bound the threads and open ports at one time. A batch starts only after the previous
    // one has been joined: 40 nodes run as 32 and then 8, which takes up to two detection limits.
    for (size_t start = 0; start < todo.size(); start += kAtOnce) {
        std::vector<std::thread> threads;
        for (size_t k = start; k < todo.size() && k < start + kAtOnce; ++k) {
            const size_t i = todo[k];
            // The index is captured by value because each pass has its own. The references stay
            // valid because the threads are joined before the vectors go away.
            threads.emplace_back([&probes, &nodes, i] { probes[i] = ProbeNode(nodes[i].node); });
        }
        for (std::thread& t : threads)
            t.join();
    }
    return probes;
}

void PrintListJson(const std::vector<SerialNode>& nodes, const std::vector<Probe>& probes)
{
    Json doc = Json::array();
    for (size_t i = 0; i < nodes.size(); ++i) {
        const SerialNode& n = nodes[i];
        Json o = SerialNodeRecord(n);
        // Untried nodes get no probe keys at all, which lets a reader tell "not tried" from "did
        // not answer". The latency timer is looked up only for a widget that answered.
        if (probes[i].tried)
            AddProbeKeys(probes[i].answers,
                         probes[i].answers ? InfoRecord(n.node, probes[i].info, NodeLatencyTimer(n.node))
                                           : Json(),
                         probes[i].reason, &o);
        doc.push_back(o);
    }
    PrintJson(doc);
}

// The cells must follow the order of the heading in PrintListTable. A null probe drops the PROBE
// cell, just as the heading does without --probe.
std::vector<std::string> TableRow(const SerialNode& n, const Probe* probe)
{
    // "-" stands for both ids missing; if only one is, "?" takes its place, as in "0403:?".
    const std::string id = !n.vendorId && !n.productId
                               ? std::string("-")
                               : Shown(n.vendorId.value_or("?"), kMostText) + ":" +
                                     Shown(n.productId.value_or("?"), kMostText);
    std::vector<std::string> row = {
        n.ftdi ? "*" : "", Shown(n.node, kMostPath), Text(n.dmxName, kMostPath), id,
        Text(n.driver),    Text(n.serial),           Text(n.manufacturer),       Text(n.product)};
    if (probe)
        row.push_back(ProbeText(*probe));
    row.push_back(Text(n.byId, kMostPath));
    return row;
}

void PrintListTable(const std::vector<SerialNode>& nodes, const std::vector<Probe>& probes, bool probe)
{
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> head = {"",       "NODE",   "DMX NAME",     "USB ID",
                                     "DRIVER", "SERIAL", "MANUFACTURER", "PRODUCT"};
    if (probe)
        head.push_back("PROBE");
    head.push_back("BY-ID");
    rows.push_back(head);
    bool anyFtdi = false;
    for (size_t i = 0; i < nodes.size(); ++i) {
        anyFtdi = anyFtdi || nodes[i].ftdi;
        rows.push_back(TableRow(nodes[i], probe ? &probes[i] : nullptr));
    }
    PrintTable(rows);
    if (anyFtdi)
        std::printf("* FTDI 0403:6001, as both Enttec interfaces enumerate%s\n",
                    probe ? "" : " ('dmxusb list --probe' tells which answer as a DMX USB PRO)");
}

int RunList(const Command& c, int argc, char** argv)
{
    ListArgs a;
    std::vector<std::string> operands;
    // A negative result means carry on; anything else is the exit status to return.
    const int parsed = ParseOptions(c, argc, argv, kListOptions, a, &operands);
    if (parsed >= 0)
        return parsed;
    const bool probe = a.probe, all = a.all, json = a.json;
    if (!operands.empty())
        return UsageError(c, "unexpected argument '" + Shown(operands[0]) + "'");
    if (all && !probe)
        return UsageError(c, "--all goes with --probe (list always shows every node)");

    const std::vector<SerialNode> nodes = ListSerialNodes(EnvOr("DMXUSB_SYSFS", "/sys"), DevRoot());
    // Without --probe the vector still has one default entry per node, so the printers can index
    // it freely.
    const std::vector<Probe> probes = probe ? ProbeNodes(nodes, all) : std::vector<Probe>(nodes.size());
    // Comes before the check for no nodes, so that a script gets an empty array rather than a
    // message.
    if (json) {
        PrintListJson(nodes, probes);
        return EXIT_DONE;
    }
    // Finding nothing is not a failure: the status is the same as for a full list.
    if (nodes.empty()) {
        Error("no USB serial node found; plug the interface in (and see 'dmesg' for what the kernel "
              "made of it)");
        return EXIT_DONE;
    }
    PrintListTable(nodes, probes, probe);
    return EXIT_DONE;
}

}  // namespace

const Command kListCommand = {
    "list",    "",
    "",        "the USB serial nodes, FTDI ones marked (--probe: which answer as a PRO)",
    kListHelp, OptionsOf(kListOptions),
    {},        nullptr,
    RunList};

}  // namespace dmxusb
