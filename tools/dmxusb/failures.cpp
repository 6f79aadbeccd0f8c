/*
 * Turns a node that cannot be used into one message, one short reason and one exit status. The
 * Fail and FailLost calls all end in the Fail that takes text, reason and status: it writes the
 * message to standard error, adds a JSON object on standard output when the shared flag is on, and
 * hands the status back for the caller to return. The flag has to be set before a failure is
 * reported, since it is looked at only at that moment.
 */
#include "common.h"

#include <grp.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include <enttec/discovery.h>

namespace dmxusb {

void Error(const std::string& text) { std::fprintf(stderr, "dmxusb: %s\n", text.c_str()); }

namespace {

// The group that owns the node, "" when it cannot be told.
std::string NodeGroup(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::string();
    // getgrgid returns a pointer to storage that a later group lookup may overwrite, so the name
    // is copied into a string at once.
    const struct group* g = getgrgid(st.st_gid);
    return g && g->gr_name ? std::string(g->gr_name) : std::string();
}

std::string PermissionText(const std::string& path)
{
    const std::string group = NodeGroup(path);
    // Without a group name there is no command to suggest, and for root the advice would be to
    // join the root group, so both get the general wording.
    if (group.empty() || group == "root")
        return path + ": cannot open: permission denied; ask for read and write access to it";
    return path + ": cannot open: permission denied; the node belongs to the group '" + group +
           "': join it with 'sudo usermod -aG " + group + " $USER' and log in again";
}

// Who holds the node, where /proc shows it; nothing was written to it.
std::string BusyText(const std::string& path)
{
    const std::optional<NodeHolder> holder = FindNodeHolder(path);
    if (!holder)
        return path +
               ": in use by another program (which one cannot be seen here); nothing was sent to it";
    return path + ": in use by PID " + std::to_string(holder->pid) + " (" +
           (holder->name.empty() ? std::string("?") : Shown(holder->name)) +
           "); nothing was sent to it: stop that program first, or give another node";
}

std::string NoAnswerText(const std::string& path, const Command& c)
{
    // Held as a std::string so that the comparisons below compare characters, not pointers.
    const std::string command = c.name;
    return path + ": no DMX USB PRO answered within " + std::to_string(kDetectMs / 1000) +
           " s; check that it is plugged in and that DEVICE is its node" +
           (command == "send" ? "; for an OPEN DMX USB add --open"
            : command == "monitor"
                ? " (an OPEN DMX USB has no input to monitor)"
                : " (an OPEN DMX USB never answers: drive it with 'dmxusb send --open')");
}

}  // namespace

std::string FailureText(const std::string& path, const NodeFailure& f, const Command& c)
{
    switch (f.result) {
    case StreamResult::NoSuchNode:
        return path + ": no such node; 'dmxusb list' shows the USB serial nodes there are";
    case StreamResult::PermissionDenied: return PermissionText(path);
    case StreamResult::NotATerminal: {
        // This second look at the path only decides whether to add the remark about a regular
        // file. S_ISREG is reached only after stat has succeeded, so st is never read unfilled.
        struct stat st;
        const bool regular = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        return path + ": not a terminal" + (regular ? " (a regular file, left untouched)" : "") +
               "; give the interface's node, such as /dev/ttyUSB0 ('dmxusb list' shows them)";
    }
    case StreamResult::NoAnswer: return NoAnswerText(path, c);
    case StreamResult::Busy: return BusyText(path);
    case StreamResult::NoResources:
        return path + ": cannot start: " +
               (f.error != 0 ? std::strerror(f.error) : StreamResultText(f.result)) +
               "; the system is out of descriptors, memory or threads";
    default:
        // An error of 0 carries no errno, and strerror(0) would describe a success, so the
        // result's own text is used then.
        return path +
               ": cannot open: " + (f.error != 0 ? std::strerror(f.error) : StreamResultText(f.result));
    }
}

const char* FailureName(const NodeFailure& f)
{
    switch (f.result) {
    case StreamResult::Ok: return "";
    case StreamResult::NoSuchNode: return "no such node";
    case StreamResult::PermissionDenied: return "permission denied";
    case StreamResult::NotATerminal: return "not a terminal";
    case StreamResult::NoAnswer: return "no answer";
    case StreamResult::Busy: return "busy";
    // OpenFailed and NoResources share this name; only the message from FailureText tells them
    // apart.
    default: return "cannot open";
    }
}

namespace {

// Starts off and is only ever turned on here, for the rest of the process.
bool g_jsonFailures = false;

}  // namespace

void SetJsonFailures() { g_jsonFailures = true; }

bool JsonFailures() { return g_jsonFailures; }

Json FailureJson(const std::string& text, const char* reason, int exitStatus)
{
    // Json is an ordered_json, so the keys come out in the order they are assigned.
    Json doc;
    doc["error"] = text;
    doc["reason"] = reason;
    doc["exit"] = exitStatus;
    return doc;
}

int Fail(const std::string& text, const char* reason, int exitStatus)
{
    Error(text);
    if (g_jsonFailures)
        PrintJson(FailureJson(text, reason, exitStatus));
    return exitStatus;
}

// A status with no name of its own, EXIT_DONE included, gets the reason "failed".
int Fail(const std::string& text, int exitStatus)
{
    return Fail(text,
                exitStatus == EXIT_USAGE          ? "usage"
                : exitStatus == EXIT_NO_INTERFACE ? "no interface"
                : exitStatus == EXIT_LOST         ? "lost"
                                                  : "failed",
                exitStatus);
}

// Whatever the result, the status is EXIT_NO_INTERFACE; scripts tell busy from permission denied
// by the reason.
int Fail(const std::string& path, const NodeFailure& f, const Command& c)
{
    return Fail(FailureText(path, f, c), FailureName(f), EXIT_NO_INTERFACE);
}

int FailLost(const std::string& path)
{
    return Fail(path + ": the interface went away (unplugged?); plug it in again and retry", "lost",
                EXIT_LOST);
}

void PrintJson(const Json& doc)
{
    // Paths and texts from outside may be no UTF-8: replaced, never thrown over.
    const std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Standard output is fully buffered on a pipe; the flush lets a reader have the whole document
    // now, not when the process ends.
    std::fflush(stdout);
}

}  // namespace dmxusb
