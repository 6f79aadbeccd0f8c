// ProbeWidget: detects a DMX USB PRO on an open, set-up line with the
// interface object's exchange, but robust where that one gives up: a widget
// left in receive mode sends received-DMX messages all the time, and the
// probe passes over them until the configuration reply comes.
#ifndef ENTTECDMXUSB_WIDGET_PROBE_H
#define ENTTECDMXUSB_WIDGET_PROBE_H

#include <cstdint>
#include <optional>
#include <string>

#include <enttec/widget_parser.h>
#include <enttecdmxusb/rs232.h>

namespace enttec {

struct WidgetInfo {
    uint8_t firmwareMSB = 0, firmwareLSB = 0, breakTime = 0, mabTime = 0, frameRate = 0;
    std::string serialNumber;  // 8 hex digits as the interface object makes them; empty if none
    // The exchange ran with the node in low latency (ASYNC_LOW_LATENCY already
    // set, or taken when asked); false: the node refused it (or cannot tell),
    // and its answers came as its latency timer let them.
    bool lowLatency = false;
};

enum class ProbeResult { Detected, NoAnswer, Lost /* hang-up, EOF or write failure */ };

// On an open, set-up DMX USB PRO line (SetUpProLine): low latency asked for
// (see below), the input purged, the configuration request, then once its
// reply has come the serial-number request; any other message read
// meanwhile is passed over (input messages still update the parser's
// universe). Nothing else is written: no DMX output message, so a widget
// keeps the look it holds. Everything within limitMs, signals included; the
// writes are bounded only on a non-blocking descriptor
// (CRS232::SetNonBlocking). Detected: the configuration reply came (info
// filled; serialNumber empty when no serial-number reply came in time).
// NoAnswer: no configuration reply within limitMs, or the line did not take
// the requests in time. Lost: a write failed, the line hung up or gave end
// of file. info is only written on Detected. Prints nothing. `parser`
// (optional) is the caller's, so input bytes read meanwhile are not lost; it
// is fed and ticked with the monotonic time in milliseconds.
//
// Low latency: a USB-serial chip holds received bytes for its latency timer
// (an FTDI chip 16 ms by default) before it hands them to the host, and each
// answer would wait that long. When ASYNC_LOW_LATENCY is clear the probe sets
// it (TIOCGSERIAL, TIOCSSERIAL) for its exchange and clears it again before it
// returns, leaving the node as found; a node that refuses is probed all the
// same (info->lowLatency says which).
ProbeResult ProbeWidget(CRS232& port, int limitMs, WidgetInfo* info, WidgetParser* parser = nullptr);

// The latency timer of a node's USB-serial chip in milliseconds, as the
// driver gives it in sysfs (ftdi_sio: sysRoot/class/tty/NAME/device/
// latency_timer; 1 while ASYNC_LOW_LATENCY is set). NAME is the tty that
// nodePath resolves to (links such as dmx/ and serial/by-id followed): the
// name it resolves to, else the entry of sysRoot/class/tty whose devRoot/NAME
// resolves to the same file. Absent when the node has no such attribute (not
// a USB-serial port, a driver without one, nothing at that path) or it holds
// no number of 0..255. The roots are arguments so that a fixture tree can
// stand in, as for ListSerialNodes.
std::optional<int> ReadLatencyTimer(const std::string& nodePath, const std::string& sysRoot = "/sys",
                                    const std::string& devRoot = "/dev");

}  // namespace enttec

#endif
