// The dmxusb commands. A command is one entry of main's table: its name, its
// synopsis (written once: the usage line, the help's first line and the
// overview take it from here), a line for the overview, its help and its run
// function. run gets the arguments from the command name on (argv[0] is
// "list", "info", ...) and gives the exit status.
#ifndef DMXUSB_COMMANDS_H
#define DMXUSB_COMMANDS_H

namespace dmxusb {

struct Command {
    const char* name;
    const char* synopsis;  // after "dmxusb NAME ", e.g. "DEVICE [--json]"
    const char* summary;   // what it does, for 'dmxusb --help'
    const char* help;      // the help after the usage line
    int (*run)(const Command& self, int argc, char** argv);
};

extern const Command kListCommand;
extern const Command kInfoCommand;
extern const Command kSetCommand;
extern const Command kSendCommand;
extern const Command kMonitorCommand;
extern const Command kRdmCommand;
extern const Command kBridgeCommand;

}  // namespace dmxusb

#endif
