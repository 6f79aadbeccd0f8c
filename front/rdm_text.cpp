/*
 * Turns RDM identifiers, codes and bytes into the strings that text and JSON output share. PIDs
 * and NACK reasons without a known name fall back to their hex number, and a responder's own text
 * is cut and escaped first.
 */
#include "rdm_text.h"

#include <cstdio>

#include "text.h"

namespace dmxusb {

using namespace enttec::rdm;

std::string UidText(Uid uid)
{
    // Four hex digits, a colon, eight more and the ending zero: 4 + 1 + 8 + 1 = 14.
    char text[14];
    FormatUid(uid, text);
    return text;
}

std::string PidText(uint16_t pid)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", unsigned(pid));
    return buf;
}

std::string PidLabel(uint16_t pid)
{
    const char* name = PidName(pid);
    return name ? std::string(name) : PidText(pid);
}

std::string Hex(const std::vector<uint8_t>& data)
{
    std::string out;
    for (uint8_t b : data) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02X", unsigned(b));
        out += buf;
    }
    return out;
}

std::string NackText(uint16_t reason)
{
    const char* text = NackReasonText(reason);
    if (text)
        return text;
    char buf[32];
    std::snprintf(buf, sizeof buf, "reason 0x%04X", unsigned(reason));
    return buf;
}

std::string TextShown(const std::string& text)
{
    // Without a zero byte, find gives npos and substr keeps the whole text.
    return Shown(text.substr(0, text.find('\0')), kMaxLabel);
}

}  // namespace dmxusb
