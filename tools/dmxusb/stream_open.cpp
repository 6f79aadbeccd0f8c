#include "stream_open.h"

#include <cstdlib>

#include "common.h"

namespace dmxusb {

std::string DevRoot()
{
    const char* v = std::getenv("DMXUSB_DEV");
    return v && *v ? std::string(v) : std::string("/dev");
}

std::string FrameTooLongText(const DmxStreamOptions& o)
{
    // What the stream counts: break, mark, then the start code and the
    // slots at 44 us each.
    const int frameUs = o.breakUs + o.mabUs + (o.slots + 1) * 44;
    return "a frame of " + std::to_string(frameUs) + " us (break, mark, start code and " +
           std::to_string(o.slots) + " slots at 44 us) does not fit in 1/" + std::to_string(o.rate) +
           " s: lower --rate, --break or --mab";
}

int OpenStream(DmxStream& stream, const std::string& path, _EnttecInterfaces kind,
               const DmxStreamOptions& options, const char* command, const char* usage)
{
    // stat and access only (the stream opens the node): a regular file or a
    // node this user may not open is told before anything is opened.
    NodeCheck check = CheckNode(path);
    if (check.problem != NodeProblem::None) {
        Error(ProblemText(path, check));
        return EXIT_NO_INTERFACE;
    }
    StreamResult r;
    {
        WaitNotice notice(kind == DMX_USB_PRO ? "the DMX USB PRO on " + path + " to answer (at most " +
                                                    std::to_string((options.detectMs + 999) / 1000) + " s)"
                                              : "the OPEN DMX USB line on " + path,
                          kNoticeMs);
        r = stream.Open(path, kind, options);
    }
    switch (r) {
    case StreamResult::Ok:
        return -1;
    case StreamResult::RateTooHigh:
        return UsageError(std::string(command) + ": " + FrameTooLongText(options), usage);
    case StreamResult::BadOptions:
        return UsageError(std::string(command) + ": " + StreamResultText(r), usage);
    case StreamResult::NoSuchNode:
        check.problem = NodeProblem::NoSuchNode;
        break;
    case StreamResult::PermissionDenied:
        check.problem = NodeProblem::PermissionDenied;
        break;
    case StreamResult::NotATerminal:
        check.problem = NodeProblem::NotATerminal;
        break;
    case StreamResult::NoAnswer:
        Error(path + ": no DMX USB PRO answered within " + std::to_string((options.detectMs + 999) / 1000) +
              " s; check that it is plugged in and that DEVICE is its node" +
              (std::string(command) == "send" ? "; for an OPEN DMX USB add --open"
                                              : " (an OPEN DMX USB has no input to monitor)"));
        return EXIT_NO_INTERFACE;
    case StreamResult::AlreadyOpen:
    case StreamResult::OpenFailed:
    default:
        Error(path + ": cannot open: " + StreamResultText(r));
        return EXIT_NO_INTERFACE;
    }
    Error(ProblemText(path, check));
    return EXIT_NO_INTERFACE;
}

}  // namespace dmxusb
