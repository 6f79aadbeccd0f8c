// One hexadecimal digit's value, for the library's own files (not
// installed): UIDs, a widget's serial text, sysfs's USB ids.
#ifndef ENTTECDMXUSB_HEX_DIGIT_H
#define ENTTECDMXUSB_HEX_DIGIT_H

namespace enttec {

// 0 to 15 for 0-9, a-f and A-F; -1 for anything else.
inline int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace enttec

#endif
