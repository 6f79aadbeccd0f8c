// The interface object's rules as free functions, for the parts built beside
// it that speak to the same line or read the same byte stream: the line
// set-up of each kind, the widget parameters message, the input rules of the
// reader and the serial number's text.
#ifndef ENTTECDMXUSB_WIDGET_RULES_H
#define ENTTECDMXUSB_WIDGET_RULES_H

#include <cstdint>
#include <string>

#include <enttecdmxusb/enttecdmxusb.h>

namespace enttec {

// Line set-up of each kind, exactly as the interface object does it on an
// open port: PRO SetSerialParams(4000000, 8, 'N', 1, 0); OPEN
// SetCustomBaudRate(250000), SetSerialParams(38400, 8, 'N', 2, 0),
// SetSerialRTS(0). The SetSerialParams result: 0 applied, -16 not (the node
// is no terminal, or the port is closed).
int32_t SetUpProLine(CRS232& port);
int32_t SetUpOpenLine(CRS232& port);

// Writes `count` bytes one write call per byte, as the interface object
// sends everything; a write cut short by a signal is made again, any other
// failure (a descriptor that would block included) stops it. true when every
// byte went.
bool WriteEachByte(CRS232& port, const char* src, int count);

// Sends label 4 on an open DMX USB PRO line, one write call per byte:
// 7E 04 05 00 00 00 BB MM RR E7. 1 sent; 0 refused (a value out of range or
// the port closed: nothing written) or a write failed.
int SendWidgetParameters(CRS232& port, int breakCount, int mabCount, int rate);

// The input rules of the reader, for other readers of the same byte stream.
// Applies a label 9 payload (its first `length` bytes, already capped to what
// was read) to a 513-byte universe, as processUpdatePacket does.
void ApplyDmxInUpdate(const uint8_t* payload, int length, uint8_t* universe);
// Copies `count` (0..513) frame bytes (start code first) into the universe
// where they differ; true if any did.
bool ApplyDmxInFrame(const uint8_t* frame, int count, uint8_t* universe);
// The serial number the reader makes of a label 10 reply's four bytes: two
// upper-case hex digits each, in the order received ("1234AB09").
std::string SerialNumberText(const uint8_t* bytes);

}  // namespace enttec

#endif
