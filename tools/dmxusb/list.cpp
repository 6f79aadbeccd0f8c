// dmxusb list: the USB serial nodes, and with --probe which of them answer as
// a DMX USB PRO.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "common.h"
#include "discovery.h"

namespace dmxusb {

const char kListUsage[] = "usage: dmxusb list [--probe] [--all] [--json]\n";

namespace {

const char kListHelp[] =
    "usage: dmxusb list [--probe] [--all] [--json]\n"
    "Lists the USB serial nodes (ttyUSB*, ttyACM*): node, stable /dev/serial/by-id\n"
    "link, USB vendor:product, driver, serial, manufacturer and product. Nodes of\n"
    "FTDI 0403:6001, which both Enttec interfaces enumerate as, are marked with *.\n"
    "\n"
    "  -p, --probe   try a DMX USB PRO detection on each FTDI node; the detection\n"
    "                sends one DMX frame with every slot at level 0\n"
    "  -a, --all     with --probe: on every node, not only the FTDI ones\n"
    "  -j, --json    one JSON array of objects: node, by_id, vendor_id, product_id,\n"
    "                manufacturer, product, serial, driver (string or null), ftdi;\n"
    "                with --probe also answers (boolean) and either info (the\n"
    "                object 'dmxusb info --json' gives) or reason (why not)\n"
    "  -h, --help    this text\n"
    "\n"
    "DMXUSB_SYSFS and DMXUSB_DEV replace /sys and /dev.\n";

std::string EnvOr(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

struct Probe {
    bool tried = false;
    bool answers = false;
    std::string reason;  // why not, when tried and not answered
    WidgetInfo info;
};

Probe ProbeNode(const std::string& node)
{
    Probe p;
    p.tried = true;
    CRS232 port;
    const NodeCheck check = OpenPro(node, port);
    if (check.problem != NodeProblem::None) {
        p.reason = ProblemName(check.problem);
        return p;
    }
    const ProbeResult r = ProbeWidget(port, kDetectMs, &p.info);
    port.CloseSerial();
    p.answers = r == ProbeResult::Detected;
    if (!p.answers)
        p.reason = r == ProbeResult::Lost ? "lost" : "no answer";
    return p;
}

Json OrNull(const std::optional<std::string>& s)
{
    return s ? Json(*s) : Json(nullptr);
}

std::string Text(const std::optional<std::string>& s)
{
    return s && !s->empty() ? *s : std::string("-");
}

std::string ProbeText(const Probe& p)
{
    if (!p.tried)
        return "-";
    if (!p.answers)
        return p.reason;
    const InfoView v = ViewOf(p.info);
    return "DMX USB PRO " + v.firmware + (v.serial.empty() ? "" : " " + v.serial);
}

// Rows of cells as aligned columns, two blanks apart, no trailing blanks.
void PrintTable(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<size_t> width;
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            if (width.size() <= i)
                width.push_back(0);
            // Columns are measured in characters: count UTF-8 lead bytes only.
            size_t n = 0;
            for (unsigned char c : row[i])
                n += (c & 0xC0) != 0x80;
            width[i] = n > width[i] ? n : width[i];
        }
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                size_t n = 0;
                for (unsigned char c : row[i])
                    n += (c & 0xC0) != 0x80;
                line.append(width[i] - n + 2, ' ');
            }
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        std::printf("%s\n", line.c_str());
    }
}

}  // namespace

int RunList(int argc, char** argv)
{
    static const struct option kOptions[] = {
        {"probe", no_argument, nullptr, 'p'}, {"all", no_argument, nullptr, 'a'},
        {"json", no_argument, nullptr, 'j'},  {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0}};
    bool probe = false, all = false, json = false;
    optind = 1;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":pajh", kOptions, nullptr)) != -1;) {
        switch (c) {
        case 'p': probe = true; break;
        case 'a': all = true; break;
        case 'j': json = true; break;
        case 'h': std::fputs(kListHelp, stdout); return EXIT_DONE;
        default: return UsageError("list: " + OptionProblem(c, argv), kListUsage);
        }
    }
    if (optind < argc)
        return UsageError(std::string("list: unexpected argument '") + argv[optind] + "'", kListUsage);
    if (all && !probe)
        return UsageError("list: --all goes with --probe (list always shows every node)", kListUsage);

    const std::vector<SerialNode> nodes =
        ListSerialNodes(EnvOr("DMXUSB_SYSFS", "/sys"), EnvOr("DMXUSB_DEV", "/dev"));
    std::vector<Probe> probes(nodes.size());
    if (probe) {
        // Each node on a thread of its own, so that silent ones (an OPEN DMX
        // USB never answers) cost one detection limit in all, not one each.
        std::vector<size_t> todo;
        for (size_t i = 0; i < nodes.size(); ++i)
            if (all || nodes[i].ftdi)
                todo.push_back(i);
        WaitNotice notice(todo.size() == 1 ? "the DMX USB PRO on " + nodes[todo[0]].node + " to answer"
                                           : std::to_string(todo.size()) + " nodes to answer as a DMX USB PRO",
                          kNoticeMs);
        const size_t kAtOnce = 32;
        for (size_t start = 0; start < todo.size(); start += kAtOnce) {
            std::vector<std::thread> threads;
            for (size_t k = start; k < todo.size() && k < start + kAtOnce; ++k) {
                const size_t i = todo[k];
                threads.emplace_back([&probes, &nodes, i] { probes[i] = ProbeNode(nodes[i].node); });
            }
            for (std::thread& t : threads)
                t.join();
        }
    }

    if (json) {
        Json doc = Json::array();
        for (size_t i = 0; i < nodes.size(); ++i) {
            const SerialNode& n = nodes[i];
            Json o;
            o["node"] = n.node;
            o["by_id"] = OrNull(n.byId);
            o["vendor_id"] = OrNull(n.vendorId);
            o["product_id"] = OrNull(n.productId);
            o["manufacturer"] = OrNull(n.manufacturer);
            o["product"] = OrNull(n.product);
            o["serial"] = OrNull(n.serial);
            o["driver"] = OrNull(n.driver);
            o["ftdi"] = n.ftdi;
            if (probes[i].tried) {
                o["answers"] = probes[i].answers;
                if (probes[i].answers) {
                    // Nested: info's own "serial" (the widget's) would clash
                    // with the USB serial string.
                    Json info;
                    info["device"] = n.node;
                    AddInfoKeys(probes[i].info, &info);
                    o["info"] = info;
                } else {
                    o["reason"] = probes[i].reason;
                }
            }
            doc.push_back(o);
        }
        PrintJson(doc);
        return EXIT_DONE;
    }

    if (nodes.empty()) {
        Error("no USB serial node found; plug the interface in (and see 'dmesg' for what the kernel made of it)");
        return EXIT_DONE;
    }
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> head = {"", "NODE", "USB ID", "DRIVER", "SERIAL", "MANUFACTURER", "PRODUCT"};
    if (probe)
        head.push_back("PROBE");
    head.push_back("BY-ID");
    rows.push_back(head);
    bool anyFtdi = false;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const SerialNode& n = nodes[i];
        anyFtdi = anyFtdi || n.ftdi;
        const std::string id = !n.vendorId && !n.productId
                                   ? std::string("-")
                                   : n.vendorId.value_or("?") + ":" + n.productId.value_or("?");
        std::vector<std::string> row = {n.ftdi ? "*" : "", n.node, id, Text(n.driver), Text(n.serial),
                                        Text(n.manufacturer), Text(n.product)};
        if (probe)
            row.push_back(ProbeText(probes[i]));
        row.push_back(Text(n.byId));
        rows.push_back(row);
    }
    PrintTable(rows);
    if (anyFtdi)
        std::printf("* FTDI 0403:6001, as both Enttec interfaces enumerate%s\n",
                    probe ? "" : " ('dmxusb list --probe' tells which answer as a DMX USB PRO)");
    return EXIT_DONE;
}

}  // namespace dmxusb
