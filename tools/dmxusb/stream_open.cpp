/*
 * Opens a DMX stream for a command and turns each way it can fail into a printed message and an
 * exit status. OpenStream checks the node, opens the stream under a waiting notice, then sorts the
 * result: problems with the options become usage errors, the others failures of the node.
 * EndStatus does the same for a stream lost by the end of the run.
 */
#include "stream_open.h"

namespace dmxusb {

std::string FrameTooLongText(const DmxStreamOptions& o)
{
    // Rounded up to whole microseconds, so the message never shows a frame shorter than it is:
    // 22700500 ns reads as 22701.
    const int64_t frameUs = (OpenFrameNs(o.breakUs, o.mabUs, o.slots) + 999) / 1000;
    const int most = OpenMaxRate(o.breakUs, o.mabUs, o.slots);
    return "--rate " + std::to_string(o.rate) + ": a frame of " + std::to_string(frameUs) +
           " \xC2\xB5s (break " + std::to_string(o.breakUs) + ", mark " + std::to_string(o.mabUs) +
           ", the start code and " + Count(o.slots, "slot") + " at " +
           std::to_string(kOpenSlotNs / 1000) + " \xC2\xB5s, and " +
           std::to_string(kOpenFrameOverheadNs / 1000) +
           " \xC2\xB5s of the host's own) does not fit in 1/" + std::to_string(o.rate) +
           " s; these settings hold at most " + std::to_string(most) +
           " frames/s: lower --rate, or shorten --break, --mab or --slots";
}

int OpenStream(const Command& c, DmxStream& stream, const std::string& path, _EnttecInterfaces kind,
               const DmxStreamOptions& options)
{
    // stat and access only (the stream opens the node): a regular file or a
    // node this user may not open is told before anything is opened.
    NodeFailure f = CheckNode(path);
    if (f.result != StreamResult::Ok)
        return Fail(path, f, c);
    {
        // The block limits the notice's life to the wait, so it is destroyed before a failure is
        // printed below. The seconds are rounded up: 1500 ms reads as 2 s.
        WaitNotice notice(kind == DMX_USB_PRO
                              ? "the DMX USB PRO on " + path + " to answer (at most " +
                                    std::to_string((options.detectMs + 999) / 1000) + " s)"
                              : "the OPEN DMX USB line on " + path,
                          kNoticeMs);
        f.result = stream.Open(path, kind, options);
        f.error = stream.OpenErrno();
    }
    switch (f.result) {
    case StreamResult::Ok: return -1;
    case StreamResult::RateTooHigh: return UsageError(c, FrameTooLongText(options));
    case StreamResult::BadOptions: return UsageError(c, StreamResultText(f.result));
    default: return Fail(path, f, c);
    }
}

std::string LostAtEndText(const std::string& path)
{
    return path + ": the interface was lost and is not back; plug it in again";
}

int EndStatus(const std::string& path, bool lost)
{
    return lost ? Fail(LostAtEndText(path), "lost", EXIT_LOST) : EXIT_DONE;
}

}  // namespace dmxusb
