// How a dmxusb command fails: its exit statuses, the one message for each
// reason a node cannot be used (with what to do next), and with --json the
// failure's object on standard output.
#ifndef DMXUSB_FAILURES_H
#define DMXUSB_FAILURES_H

#include <string>

#include <nlohmann/json.hpp>

#include "commands.h"
#include <enttec/dmx_stream.h>

namespace dmxusb {

using Json = nlohmann::ordered_json;

enum Exit { EXIT_DONE = 0, EXIT_USAGE = 1, EXIT_NO_INTERFACE = 2, EXIT_LOST = 3 };

// "dmxusb: TEXT" on standard error.
void Error(const std::string& text);

// Why a node cannot be used, as the library's results say it: Ok,
// NoSuchNode, PermissionDenied, NotATerminal, Busy (another open holds the
// node), OpenFailed (with errno), NoAnswer (a DMX USB PRO detection).
struct NodeFailure {
    enttec::StreamResult result = enttec::StreamResult::Ok;
    int error = 0;  // errno, for OpenFailed and NoResources
};
// The one message for each failure to open or detect, with what to do next;
// `c` the command it happened in (what an OPEN DMX USB user should do
// differs).
std::string FailureText(const std::string& path, const NodeFailure& f, const Command& c);
// A short name for a failure, as list --json and the JSON failures give it
// ("no such node", "busy", ...).
const char* FailureName(const NodeFailure& f);
// With --json (told by ParseOptions), a failure also writes one JSON object
// to standard output: error (the message), reason (a short name) and exit.
bool JsonFailures();
// Turns them on (ParseOptions, for a --json anywhere on the command line).
void SetJsonFailures();
// The failure's JSON object (for a command whose result object carries it).
Json FailureJson(const std::string& text, const char* reason, int exitStatus);
// Prints a failure's message (and its JSON object); gives its exit status.
int Fail(const std::string& text, const char* reason, int exitStatus);
// The same with the reason told by the exit status ("usage", "no interface",
// "lost", else "failed").
int Fail(const std::string& text, int exitStatus);
int Fail(const std::string& path, const NodeFailure& f, const Command& c);
// "PATH: the interface went away (unplugged?) ...", exit EXIT_LOST.
int FailLost(const std::string& path);
// Writes text (a JSON document: dump and newline) to standard output.
void PrintJson(const Json& doc);

}  // namespace dmxusb

#endif
