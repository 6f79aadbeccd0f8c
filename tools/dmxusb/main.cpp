// dmxusb: finds, inspects, sets up, drives and watches Enttec DMX USB PRO and
// OPEN DMX USB interfaces from the shell and from scripts.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "common.h"

namespace {

const char kUsage[] =
    "usage: dmxusb COMMAND [OPTIONS]   (dmxusb --help, dmxusb COMMAND --help)\n";

const char kHelp[] =
    "usage: dmxusb COMMAND [OPTIONS]\n"
    "Finds, inspects, sets up, drives and watches Enttec DMX USB PRO and OPEN DMX USB\n"
    "interfaces.\n"
    "\n"
    "commands:\n"
    "  list [--probe] [--all] [--json]\n"
    "        the USB serial nodes, FTDI ones marked (--probe: which answer as a PRO)\n"
    "  info DEVICE [--json]\n"
    "        a DMX USB PRO's firmware, output break, mark, rate and serial number\n"
    "  set DEVICE [--break COUNT] [--mab COUNT] [--rate FPS] [--json]\n"
    "        changes a DMX USB PRO's output break, mark-after-break and rate\n"
    "  send DEVICE [--open] [--rate HZ] [--break US] [--mab US] [--for SECONDS]\n"
    "              [--stdin] [--json] [SLOTS=LEVEL ...]\n"
    "        sends levels continuously (--open: to an OPEN DMX USB) until stopped\n"
    "  monitor DEVICE [--changes] [--for SECONDS]\n"
    "        shows the DMX input a DMX USB PRO receives\n"
    "  bridge DEVICE [--open] [--sacn UNIVERSE] [--artnet PORT-ADDRESS] [...]\n"
    "  bridge --config FILE [--json]\n"
    "        sACN and Art-Net from the network out through the interfaces\n"
    "\n"
    "  -h, --help      this text (dmxusb COMMAND --help: the command's)\n"
    "  -V, --version   the version\n"
    "\n"
    "DEVICE is the interface's node, such as /dev/ttyUSB0, or its /dev/serial/by-id/\n"
    "name. Detecting a DMX USB PRO (info, set, send, monitor, list --probe) sends it\n"
    "one DMX frame with every slot at level 0: fixtures on its output go dark for a\n"
    "moment.\n"
    "\n"
    "Results go to standard output (with --json: one JSON document), messages to\n"
    "standard error. Exit status: 0 done; 1 bad usage; 2 no interface (no such node,\n"
    "cannot open, not a terminal, no answer); 3 the interface was lost and not back.\n"
    "DMXUSB_SYSFS and DMXUSB_DEV replace /sys and /dev for list and send.\n"
    "See dmxusb(1).\n";

}  // namespace

int main(int argc, char** argv)
{
    using namespace dmxusb;
    if (argc < 2)
        return UsageError("no command given", kUsage);
    const std::string command = argv[1];
    if (command == "-h" || command == "--help") {
        std::fputs(kHelp, stdout);
        return EXIT_DONE;
    }
    if (command == "-V" || command == "--version") {
        std::printf("dmxusb %s\n", DMXUSB_VERSION);
        return EXIT_DONE;
    }
    struct Entry {
        const char* name;
        int (*run)(int, char**);
    };
    static const Entry kCommands[] = {
        {"list", RunList}, {"info", RunInfo}, {"set", RunSet},
        {"send", RunSend}, {"monitor", RunMonitor}, {"bridge", RunBridge},
    };
    for (const Entry& e : kCommands)
        if (command == e.name)
            return e.run(argc - 1, argv + 1);
    if (!command.empty() && command[0] == '-')
        return UsageError("unknown option '" + command + "' (a command comes first)", kUsage);
    return UsageError("unknown command '" + command + "'; the commands are list, info, set, send, monitor, bridge",
                      kUsage);
}
