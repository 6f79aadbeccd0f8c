// ProbeWidget: detects a DMX USB PRO on an open, set-up line with the
// interface object's exchange, but robust where that one gives up: a widget
// left in receive mode sends received-DMX messages all the time, and the
// probe passes over them until the configuration reply comes.
#ifndef ENTTECDMXUSB_WIDGET_PROBE_H
#define ENTTECDMXUSB_WIDGET_PROBE_H

#include <cstdint>
#include <string>

#include <enttecdmxusb/rs232.h>
#include <enttec/widget_parser.h>

namespace enttec {

struct WidgetInfo {
    uint8_t firmwareMSB = 0, firmwareLSB = 0, breakTime = 0, mabTime = 0, frameRate = 0;
    std::string serialNumber;   // 8 hex digits as the interface object makes them; empty if none
};

enum class ProbeResult { Detected, NoAnswer, Lost /* hang-up, EOF or write failure */ };

// On an open, set-up DMX USB PRO line (SetUpProLine): an all-zero DMX frame
// (label 6, 513 bytes), a 100 us pause, the input purged, the configuration
// request, then once its reply has come the serial-number request; any other
// message read meanwhile is passed over (input messages still update the
// parser's universe). Everything within limitMs, signals included; the writes
// are bounded only on a non-blocking descriptor (CRS232::SetNonBlocking).
// Detected: the configuration reply came (info filled; serialNumber empty when
// no serial-number reply came in time). NoAnswer: no configuration reply
// within limitMs, or the line did not take the requests in time. Lost: a
// write failed, the line hung up or gave end of file. info is only written on
// Detected. Prints nothing. `parser` (optional) is the caller's, so input
// bytes read meanwhile are not lost; it is fed and ticked with the monotonic
// time in milliseconds.
ProbeResult ProbeWidget(CRS232& port, int limitMs, WidgetInfo* info, WidgetParser* parser = nullptr);

}  // namespace enttec

#endif
