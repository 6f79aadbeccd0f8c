// The framing of a widget message: start byte, label, length, payload, end byte.
#include <enttec/widget_parser.h>

#include <cstring>

namespace enttec {

size_t EncodeWidgetMessage(int label, const uint8_t* payload, int length, uint8_t* out, size_t cap)
{
    if (length < 0 || length > 32767 || (payload == nullptr && length > 0) || out == nullptr)
        return 0;
    const size_t size = 5 + size_t(length);
    if (cap < size)
        return 0;
    out[0] = uint8_t(PKT_SOM);
    out[1] = uint8_t(label);
    out[2] = uint8_t(length & 0xFF);
    out[3] = uint8_t((length >> 8) & 0xFF);
    if (length > 0)
        memcpy(out + 4, payload, size_t(length));
    out[4 + length] = uint8_t(PKT_EOM);
    return size;
}

}  // namespace enttec
