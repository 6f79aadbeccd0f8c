#include <enttec/widget_rules.h>

#include <algorithm>
#include <cstring>

namespace enttec {

int32_t SetUpProLine(CRS232& port) { return port.SetSerialParams(4000000, 8, 'N', 1, 0); }

int32_t SetUpOpenLine(CRS232& port)
{
    // With ASYNC_SPD_CUST set the serial layer runs a B38400 line at
    // baud_base / custom_divisor, so the divisor must be in place before
    // 38400 is selected: 250000 baud, 8N2.
    port.SetCustomBaudRate(250000);
    const int32_t applied = port.SetSerialParams(38400, 8, 'N', 2, 0);
    port.SetSerialRTS(0);
    return applied;
}

bool WriteEachByte(CRS232& port, const char* src, int count)
{
    for (int i = 0; i < count; ++i) {
        if (port.SendBlock(src + i, 1, 0) != 1)
            return false;
    }
    return true;
}

int SendWidgetParameters(CRS232& port, int breakCount, int mabCount, int rate)
{
    if (port.GetPortDescriptor() == -1)
        return 0;
    if (breakCount < WIDGET_BREAK_MIN || breakCount > WIDGET_BREAK_MAX || mabCount < WIDGET_MAB_MIN ||
        mabCount > WIDGET_MAB_MAX || rate < WIDGET_RATE_MIN || rate > WIDGET_RATE_MAX)
        return 0;
    // No user configuration bytes: their length, 0, comes first (low byte first).
    const char message[10] = {
        char(PKT_SOM), char(PKT_SETCFG), 5, 0, 0, 0, char(breakCount), char(mabCount),
        char(rate),    char(PKT_EOM)};
    return WriteEachByte(port, message, int(sizeof message)) ? 1 : 0;
}

void ApplyDmxInUpdate(const uint8_t* payload, int length, uint8_t* universe)
{
    // A message may claim more level bytes than it carries, or positions past
    // the universe: the update stops at the first of either.
    if (length < 1)
        return;
    const int base = 8 * payload[0];
    int examined = 0;
    int taken = 0;
    for (int i = 1; i <= 5 && i < length; ++i) {
        for (unsigned char bit = 0; bit < 8; ++bit, ++examined) {
            if (!EnttecDMXUSB::isbiton(payload[i], bit))
                continue;
            const int level = 6 + taken;
            const int position = base + examined;
            if (level >= length || position > 512)
                return;
            universe[position] = payload[level];
            ++taken;
        }
    }
}

std::string SerialNumberText(const uint8_t* bytes)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char digits[3];
        EnttecDMXUSB::hexToStr(bytes[i], 2, digits);
        text += digits;
    }
    return text;
}

bool ApplyDmxInFrame(const uint8_t* frame, int count, uint8_t* universe)
{
    // Copying every byte once any differs leaves the same universe as copying
    // only those that differ, and compares and copies whole blocks.
    const size_t n = size_t(std::max(0, std::min(count, 513)));
    const bool changed = memcmp(frame, universe, n) != 0;
    if (changed)
        memcpy(universe, frame, n);
    return changed;
}

}  // namespace enttec
