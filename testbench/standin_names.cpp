// Names of the stand-in's requests, speed codes and the failure-list syntax:
// shared by the stand-in itself and by dmxemu, which checks a --fail list
// before it starts anything.
#include <termios.h>

#include <cerrno>

#include "fail_rules.h"
#include "usbserial_standin.h"

namespace standin {
namespace {

const char* const kNames[kReqCount] = {
    "SetAttr", "GetSerial", "SetSerial", "ModemGet",  "ModemSet", "BreakOn", "BreakOff", "SendBreak",
    "Drain",   "FlushIn",   "FlushOut",  "FlushBoth", "Write",    "Close",   "Read",     "OutQ"};

const testbench::ErrnoName kErrnos[] = {
    {"EIO", EIO},       {"EAGAIN", EAGAIN},      {"EINTR", EINTR}, {"EPIPE", EPIPE},
    {"ENXIO", ENXIO},   {"ENODEV", ENODEV},      {"EBADF", EBADF}, {"EINVAL", EINVAL},
    {"ENOTTY", ENOTTY}, {"ETIMEDOUT", ETIMEDOUT}};

const testbench::FailSyntax kSyntax = {
    "request", kNames, kReqCount, kErrnos, int(sizeof kErrnos / sizeof kErrnos[0]), -1};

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

bool ParseFailList(const std::string& list, std::vector<FailItem>* out, std::string* error)
{
    std::vector<testbench::FailRule> rules;
    const bool ok = testbench::ParseFailList(list, kSyntax, &rules, error);
    out->clear();
    for (const testbench::FailRule& r : rules)
        out->push_back(FailItem{static_cast<Req>(r.name), r.skip, r.times, r.err != 0 ? r.err : EIO});
    return ok;
}

int64_t SpeedToBaud(speed_t code)
{
    static const struct {
        speed_t code;
        int64_t baud;
    } kTable[] = {{B0, 0},
                  {B50, 50},
                  {B75, 75},
                  {B110, 110},
                  {B134, 134},
                  {B150, 150},
                  {B200, 200},
                  {B300, 300},
                  {B600, 600},
                  {B1200, 1200},
                  {B1800, 1800},
                  {B2400, 2400},
                  {B4800, 4800},
                  {B9600, 9600},
                  {B19200, 19200},
                  {B38400, 38400},
                  {B57600, 57600},
                  {B115200, 115200},
                  {B230400, 230400},
                  {B460800, 460800},
                  {B500000, 500000},
                  {B576000, 576000},
                  {B921600, 921600},
                  {B1000000, 1000000},
                  {B1152000, 1152000},
                  {B1500000, 1500000},
                  {B2000000, 2000000},
                  {B2500000, 2500000},
                  {B3000000, 3000000},
                  {B3500000, 3500000},
                  {B4000000, 4000000}};
    for (const auto& row : kTable)
        if (row.code == code)
            return row.baud;
    return 0;
}

}  // namespace standin
