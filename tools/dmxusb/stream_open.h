// Opening a DmxStream for send and monitor, with the node checks and the
// messages of the other commands.
#ifndef DMXUSB_STREAM_OPEN_H
#define DMXUSB_STREAM_OPEN_H

#include <string>

#include "common.h"
#include <enttec/dmx_stream.h>

namespace dmxusb {

// OPEN DMX USB: the message for a rate whose period the frame (break, mark,
// start code and slots) does not fit (CheckStreamOptions gives RateTooHigh).
std::string FrameTooLongText(const DmxStreamOptions& options);

// Checks the node (a regular file is never opened), opens the stream and, for
// a DMX USB PRO, detects it (with the notice on a terminal). Prints the
// reason on failure. -1 open, else the exit status.
int OpenStream(const Command& c, DmxStream& stream, const std::string& path, _EnttecInterfaces kind,
               const DmxStreamOptions& options);

// "PATH: the interface was lost and is not back; ...".
std::string LostAtEndText(const std::string& path);
// The end of a command on a stream: that failure when the stream is lost
// (EXIT_LOST), else EXIT_DONE.
int EndStatus(const std::string& path, bool lost);

}  // namespace dmxusb

#endif
