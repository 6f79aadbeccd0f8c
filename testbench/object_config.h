// The widget parameters an interface object shows, laid out as the parser's
// WidgetMessage::config (firmware LSB, firmware MSB, break, mark-after-break,
// rate), so the two compare byte for byte. Header only, for the tests and the
// fuzz targets.
#ifndef DMX_TESTBENCH_OBJECT_CONFIG_H
#define DMX_TESTBENCH_OBJECT_CONFIG_H

#include <cstdint>

#include "enttecdmxusb.h"

namespace testbench {

inline void ObjectConfig(const EnttecDMXUSB& dev, uint8_t out[5])
{
    out[0] = dev.GetFirmwareLSB();
    out[1] = dev.GetFirmwareMSB();
    out[2] = dev.GetBreakTime();
    out[3] = dev.GetMabTime();
    out[4] = dev.GetFrameRate();
}

}  // namespace testbench

#endif
