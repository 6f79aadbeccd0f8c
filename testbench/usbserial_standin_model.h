// The stand-in's driver model, shared by its two halves (not a public
// header): the model and its API (usbserial_standin.cpp) and the C library's
// calls it stands in for (usbserial_standin_calls.cpp).
#ifndef DMX_TESTBENCH_USBSERIAL_STANDIN_MODEL_H
#define DMX_TESTBENCH_USBSERIAL_STANDIN_MODEL_H

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fail_rules.h"
#include "test_support.h"
#include "usbserial_standin.h"

namespace standin {
namespace model {

constexpr int kBaudBase = 24000000;
constexpr int kDefaultModem = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR;
// The lines TIOCMSET can change; the rest are inputs from the device.
constexpr int kHostLines = TIOCM_DTR | TIOCM_RTS;

// UNIX98 pseudo-terminal slaves: majors 136 to 143.
constexpr unsigned kPtySlaveMajor = 136;
constexpr unsigned kPtySlaveMajors = 8;
// The speed at which the wire is modelled (an OPEN DMX USB line).
constexpr int64_t kWireBaud = 250000;
// How long tcdrain holds on a stuck queue before it gives up.
constexpr int64_t kStuckDrainNs = 2000000000;

struct FailRule {
    testbench::FailCountdown countdown;
    int err = EIO;
};

struct State {
    std::mutex mu;
    serial_struct serial{};
    termios attr{};
    bool haveAttr = false;
    int modem = kDefaultModem;
    bool breakOn = false;
    FailRule fail[kReqCount];
    std::vector<Event> trace;
    bool memTrace = true;
    int traceFd = -1;
    // When the last byte handed to the wire has fully left it.
    int64_t wireFree = 0;
    // The stretches of the wire still to go out (first byte's start, when
    // the last is out): more than one only when a late start left a gap.
    std::vector<std::pair<int64_t, int64_t>> stretches;
    // -1: the wire takes a write's bytes as the write is called; else only
    // this long after it has returned.
    int64_t wireStartNs = -1;
    // SlowWire: one byte's time on the wire in place of the line's (0: the
    // line's); StickQueue: what TIOCOUTQ never goes below.
    int64_t slowByteNs = 0;
    int stuckBytes = 0;
    // HoldWrites: how long each write takes beyond the pty's own time; the
    // writes under way now.
    int64_t writeHoldNs = 0;
    int writesInFlight = 0;
    // Follow(): the path looked up again after a replug.
    std::string followPath;

    // A freshly plugged driver: failure rules and trace stay.
    void ResetDriver()
    {
        serial = serial_struct{};
        serial.baud_base = kBaudBase;
        serial.xmit_fifo_size = 256;
        attr = termios{};
        haveAttr = false;
        modem = kDefaultModem;
        breakOn = false;
        wireFree = 0;
        stretches.clear();
        wireStartNs = -1;
        slowByteNs = 0;
        stuckBytes = 0;
        writeHoldNs = 0;
    }
    void ResetModel()
    {
        ResetDriver();
        for (auto& f : fail)
            f = FailRule{};
        trace.clear();
    }
};

// The one model; never destroyed: interposed calls can come from other
// static destructors.
State& S();

extern std::atomic<bool> g_attached;
extern std::atomic<unsigned long> g_rdev;
extern std::atomic<bool> g_follow;

template <typename Fn>
Fn Real(std::atomic<Fn>& slot, const char* name)
{
    Fn f = slot.load(std::memory_order_acquire);
    if (!f) {
        f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        if (!f)
            std::abort();  // no libc below us: nothing sensible to do
        slot.store(f, std::memory_order_release);
    }
    return f;
}

using IoctlFn = int (*)(int, unsigned long, ...);
using SetAttrFn = int (*)(int, int, const termios*);
using FlushFn = int (*)(int, int);
using SendBreakFn = int (*)(int, int);
using DrainFn = int (*)(int);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using CloseFn = int (*)(int);
using ReadFn = ssize_t (*)(int, void*, size_t);

extern std::atomic<IoctlFn> r_ioctl;
extern std::atomic<SetAttrFn> r_tcsetattr;
extern std::atomic<FlushFn> r_tcflush;
extern std::atomic<SendBreakFn> r_tcsendbreak;
extern std::atomic<DrainFn> r_tcdrain;
extern std::atomic<WriteFn> r_write;
extern std::atomic<CloseFn> r_close;
extern std::atomic<ReadFn> r_read;

using testsupport::NowNs;

// fstat on every call: descriptors get reused behind our back. True for the
// node being modelled (following a replug when asked).
bool IsNode(int fd);
// Under the lock: the errno with which this call of `req` fails by
// injection, 0 when it does not.
int Injected(State& s, Req req);
// Under the lock: one character's time on the wire, 0 when the wire is not
// modelled at this speed; the bytes not yet fully out at `ns`, -1 when not
// modelled.
int64_t ByteNs(const State& s);
int Pending(const State& s, int64_t ns);
// Under the lock: the event into the trace (and the trace file).
void Record(State& s, Event&& e);
Event Make(int64_t ns, Req req);
// An ioctl on the node that the model answers. The lock is held.
int ModelIoctl(State& s, int64_t ns, unsigned long request, void* arg);

}  // namespace model
}  // namespace standin

#endif
