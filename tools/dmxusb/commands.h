// The dmxusb commands. Each takes the arguments from the command name on
// (argv[0] is "list", "info", ...) and gives the exit status.
#ifndef DMXUSB_COMMANDS_H
#define DMXUSB_COMMANDS_H

namespace dmxusb {

int RunList(int argc, char** argv);
int RunInfo(int argc, char** argv);
int RunSet(int argc, char** argv);
int RunSend(int argc, char** argv);
int RunMonitor(int argc, char** argv);
int RunBridge(int argc, char** argv);

// Usage lines, as the help texts and the bad-usage messages give them.
extern const char kListUsage[];
extern const char kInfoUsage[];
extern const char kSetUsage[];
extern const char kSendUsage[];
extern const char kMonitorUsage[];
extern const char kBridgeUsage[];

}  // namespace dmxusb

#endif
