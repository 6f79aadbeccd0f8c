// Names of the stand-in's requests, speed codes and the failure-list syntax:
// shared by the stand-in itself and by dmxemu, which checks a --fail list
// before it starts anything.
#include <termios.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "usbserial_standin.h"

namespace standin {
namespace {

// Indexed by the numeric value of Req in both directions, so the order here must follow the enum.
// Each of the kReqCount slots needs a name, since the loops below read them all as strings.
const char* const kNames[kReqCount] = {
    "SetAttr", "GetSerial", "SetSerial", "ModemGet", "ModemSet",
    "BreakOn", "BreakOff",  "SendBreak", "Drain",    "FlushIn",
    "FlushOut", "FlushBoth", "Write",    "Close",    "Read",
    "OutQ"};

const struct {
    const char* name;
    int value;
} kErrnos[] = {{"EIO", EIO},       {"EAGAIN", EAGAIN}, {"EINTR", EINTR},
               {"EPIPE", EPIPE},   {"ENXIO", ENXIO},   {"ENODEV", ENODEV},
               {"EBADF", EBADF},   {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY},
               {"ETIMEDOUT", ETIMEDOUT}};

// Accepts a decimal number from min to 1000000000, a limit that fits an int. On failure *out is
// left as it was.
bool ParseCount(const std::string& text, int min, int* out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtol reports overflow only through errno, so an old value has to be cleared first. The
    // *end test refuses trailing text such as "12x".
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > 1000000000)
        return false;
    *out = int(v);
    return true;
}

// Tries the names first, then a plain number of at least 1, so an errno missing from the table can
// still be given by value. "0" is refused.
bool ParseErrno(const std::string& text, int* out)
{
    for (const auto& e : kErrnos) {
        if (text == e.name) {
            *out = e.value;
            return true;
        }
    }
    return ParseCount(text, 1, out);
}

std::string KnownNames()
{
    std::string all;
    for (const char* n : kNames)
        all += std::string(all.empty() ? "" : ", ") + n;
    return all;
}

}  // namespace

// Returns null for a value outside the table.
const char* ReqName(Req req)
{
    int i = static_cast<int>(req);
    return i >= 0 && i < kReqCount ? kNames[i] : nullptr;
}

bool ParseReq(const std::string& name, Req* out)
{
    for (int i = 0; i < kReqCount; ++i) {
        if (name == kNames[i]) {
            *out = static_cast<Req>(i);
            return true;
        }
    }
    return false;
}

// An empty list is valid and means no failures. On false, *out may already hold the items before
// the bad one; `error` may be null.
bool ParseFailList(const std::string& list, std::vector<FailItem>* out, std::string* error)
{
    out->clear();
    if (list.empty())
        return true;
    size_t pos = 0;
    for (;;) {
        size_t end = list.find(',', pos);
        // "Write:1:2,Drain" yields "Write:1:2", then "Drain". A trailing comma yields an empty
        // item, which is refused as an unknown name.
        std::string item = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        std::vector<std::string> parts;
        // Empty parts are kept, so "Write::2" has an empty SKIP that ParseCount refuses. At least
        // one part is always pushed, which makes parts[0] below valid.
        for (size_t p = 0;;) {
            size_t c = item.find(':', p);
            parts.push_back(item.substr(p, c == std::string::npos ? std::string::npos : c - p));
            if (c == std::string::npos)
                break;
            p = c + 1;
        }
        FailItem f;
        if (!ParseReq(parts[0], &f.req)) {
            if (error)
                *error = "unknown request name \"" + parts[0] + "\" in \"" + item +
                         "\" (known: " + KnownNames() + ")";
            return false;
        }
        // Each size test guards the index after it, and parts left out keep the values FailItem
        // starts with. "Write:2:-1:EAGAIN" sets skip 2, times -1 and err EAGAIN.
        if (parts.size() > 4 || (parts.size() > 1 && !ParseCount(parts[1], 0, &f.skip)) ||
            (parts.size() > 2 && !ParseCount(parts[2], -1, &f.times)) ||
            (parts.size() > 3 && !ParseErrno(parts[3], &f.err))) {
            if (error)
                *error = "bad failure \"" + item +
                         "\": NAME[:SKIP[:TIMES[:ERRNO]]], SKIP 0 or more, TIMES -1 (all) or "
                         "more, ERRNO a name such as EAGAIN or a number";
            return false;
        }
        out->push_back(f);
        if (end == std::string::npos)
            return true;
        pos = end + 1;
    }
}

// Uses a table because a speed_t code need not equal its baud rate. B0 and an unlisted code both
// give 0, so callers cannot tell them apart.
int64_t SpeedToBaud(speed_t code)
{
    static const struct { speed_t code; int64_t baud; } table[] = {
        {B0, 0}, {B50, 50}, {B75, 75}, {B110, 110}, {B134, 134}, {B150, 150},
        {B200, 200}, {B300, 300}, {B600, 600}, {B1200, 1200}, {B1800, 1800},
        {B2400, 2400}, {B4800, 4800}, {B9600, 9600}, {B19200, 19200},
        {B38400, 38400}, {B57600, 57600}, {B115200, 115200},
        {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
        {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
        {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000},
        {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000},
        {B4000000, 4000000}};
    for (const auto& row : table)
        if (row.code == code)
            return row.baud;
    return 0;
}

}  // namespace standin
