// dmxusb: finds, inspects, sets up, drives and watches Enttec DMX USB PRO and
// OPEN DMX USB interfaces from the shell and from scripts.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "common.h"
#include <enttec/version.h>

namespace {

using namespace dmxusb;

// Picks the command named by the first argument and hands it the rest of the command line; help,
// version and the completion script are answered here. The kDmxusb table ties it together: the
// lookup, the overview, the list of names in error messages and the completion script are all made
// from it, so a command added there appears in each. Whatever the chosen function returns becomes
// the exit status of the process.
const char kUsage[] = "usage: dmxusb COMMAND [OPTIONS]   (dmxusb --help, dmxusb COMMAND --help)\n";

const char kHelp[] = "Finds, inspects, sets up, drives and watches Enttec DMX USB PRO and OPEN DMX USB\n"
                     "interfaces.\n"
                     "\n"
                     "commands:\n"
                     "@commands@"
                     "\n"
                     "@options@"
                     "\n"
                     "DEVICE is the interface's node, such as /dev/ttyUSB0, or its /dev/serial/by-id/\n"
                     "name. Detecting a DMX USB PRO (info, set, send, monitor, rdm, list --probe)\n"
                     "asks for its parameters only: no DMX output is sent, so a widget holding a\n"
                     "look keeps it (send then sends its own levels at once).\n"
                     "\n"
                     "Results go to standard output (with --json: one JSON document), messages to\n"
                     "standard error. Exit status: 0 done; 1 bad usage; 2 no interface (no such node,\n"
                     "cannot open, not a terminal, no answer); 3 the interface was lost and not back;\n"
                     "rdm: 4 the responder did not answer, 5 it refused (NACK).\n"
                     "DMXUSB_SYSFS replaces /sys for list; DMXUSB_DEV replaces /dev for list, and for\n"
                     "send and monitor where they look for a node's stable link after an unplug.\n"
                     "See dmxusb(1).\n";

// dmxusb itself: its commands, in the order the overview lists them, and its
// own options (taken by main, before any command).
const Command kDmxusb = {
    "",
    "COMMAND [OPTIONS]",
    "",
    "",
    kHelp,
    {{"help", 'h', nullptr, "this text (dmxusb help COMMAND, dmxusb COMMAND --help: the command's)"},
     {"version", 'V', nullptr, "the version, and the library's"}},
    {&kListCommand, &kInfoCommand, &kSetCommand, &kSendCommand, &kMonitorCommand, &kRdmCommand,
     &kBridgeCommand, &kSourcesCommand, &kRecordCommand, &kPlayCommand},
    nullptr,
    nullptr};

std::string Overview()
{
    return "usage: dmxusb " + std::string(kDmxusb.operands) + "\n" + HelpBody(kDmxusb);
}

// Joins the names with commas for the unknown command message; the separator is left out while the
// string is still empty.
std::string CommandNames()
{
    std::string names;
    for (const Command* c : kDmxusb.subcommands)
        names += std::string(names.empty() ? "" : ", ") + c->name;
    return names;
}

// Matches the whole name exactly, with no abbreviations. It serves both levels, the commands of
// dmxusb and the subcommands of a command; one without subcommands, such as list, gives null for
// every name.
const Command* Find(const Command& in, const std::string& name)
{
    for (const Command* c : in.subcommands)
        if (name == c->name)
            return c;
    return nullptr;
}

int UnknownCommand(const std::string& name)
{
    return UsageError("unknown command '" + Shown(name) + "'; the commands are " + CommandNames(),
                      kUsage);
}

// dmxusb help [COMMAND [SUBCOMMAND]] and dmxusb --help [COMMAND ...].
int Help(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs(Overview().c_str(), stdout);
        return EXIT_DONE;
    }
    const Command* c = Find(kDmxusb, argv[2]);
    if (!c)
        return UnknownCommand(argv[2]);
    // Each further word must be a subcommand of the one before it. "dmxusb help list x" ends here
    // as an unexpected argument, since list has no subcommands.
    for (int i = 3; i < argc; ++i) {
        const Command* sub = Find(*c, argv[i]);
        if (!sub)
            return UsageError("unexpected argument '" + Shown(argv[i]) + "'", kUsage);
        c = sub;
    }
    std::fputs(HelpText(*c).c_str(), stdout);
    return EXIT_DONE;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return UsageError("no command given", kUsage);
    const std::string command = argv[1];
    if (command == "help" || command == "-h" || command == "--help")
        return Help(argc, argv);
    if (command == "-V" || command == "--version") {
        if (argc > 2)
            return UsageError("unexpected argument '" + Shown(argv[2]) + "'", kUsage);
        std::printf("dmxusb %s (libenttecdmxusb %s)\n", DMXUSB_VERSION, enttec::LibraryVersion());
        return EXIT_DONE;
    }
    // The build's: the bash completion, made from the tables.
    if (command == "--completion" && argc == 2) {
        // Reached only when nothing follows the option; with more arguments it falls through and
        // is reported as an unknown option below.
        std::fputs(CompletionScript(kDmxusb).c_str(), stdout);
        return EXIT_DONE;
    }
    // The command sees its own name as argv[0]: "dmxusb list --json" has argc 3 here and 2 there.
    // It is also passed its own table entry, which its option parsing and usage errors need. The
    // null run of kDmxusb is never called, because that entry is not among its own subcommands.
    if (const Command* c = Find(kDmxusb, command))
        return c->run(*c, argc - 1, argv + 1);
    // Tested after the lookup, only to choose the better message. An empty argument has no first
    // character to look at and goes on to the unknown command message.
    if (!command.empty() && command[0] == '-')
        return UsageError("unknown option '" + Shown(command) + "' (a command comes first)", kUsage);
    return UnknownCommand(command);
}
