// Opening a node for the commands that talk to a DMX USB PRO themselves
// (info, set, list --probe): the checks that tell why a node is no
// interface, the line set up, the robust detection and the "waiting for"
// notice.
#ifndef DMXUSB_NODE_OPEN_H
#define DMXUSB_NODE_OPEN_H

#include <string>

#include "failures.h"
#include "rs232.h"
#include <enttec/widget_probe.h>

namespace dmxusb {

// How long a DMX USB PRO has to answer the configuration request.
const int kDetectMs = 1000;
// After this long without an answer, a terminal is told what is awaited.
const int kNoticeMs = 300;

// stat and access only: opens nothing. A regular file, a directory or a
// character device that is no tty is NotATerminal.
NodeFailure CheckNode(const std::string& path);

// CheckNode, then opens the node (a regular file never, and never as a
// controlling terminal nor for a child) and checks that it is a terminal;
// prints nothing. Ok when open (nothing written).
NodeFailure OpenNode(const std::string& path, CRS232& port);
// OpenNode, then the line set up as a DMX USB PRO's, non-blocking.
NodeFailure OpenPro(const std::string& path, CRS232& port);

// ProbeWidget with the notice on a terminal's standard error after
// kNoticeMs. Prints nothing else.
enttec::ProbeResult Detect(CRS232& port, const std::string& path, enttec::WidgetInfo* info);

// Prints "dmxusb: waiting for WHAT ..." on standard error once `afterMs`
// have passed, unless destroyed (or Done called) first; only when standard
// error is a terminal.
class WaitNotice {
public:
    WaitNotice(std::string what, int afterMs);
    ~WaitNotice();
    WaitNotice(const WaitNotice&) = delete;
    WaitNotice& operator=(const WaitNotice&) = delete;
    void Done();

private:
    struct State;
    State* state_;
};

}  // namespace dmxusb

#endif
