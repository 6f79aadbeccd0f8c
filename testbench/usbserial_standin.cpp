// The USB-serial driver stand-in: the driver model and its API (the C
// library's calls are in usbserial_standin_calls.cpp).
#include "usbserial_standin_model.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace standin {
namespace model {

// Keeps one model of a USB-serial device for the whole process and decides which descriptors it
// applies to. Attach or Follow picks a character device number; the intercepted calls ask IsNode
// whether a descriptor has that number, then consult the shared State for failures, pending wire
// bytes and settings, and add an Event through Record. The flags and device number here are
// atomics so that IsNode can test them without a lock, while the rest of the model is guarded by
// State's mutex. Helpers that take a State& need that mutex held; the control functions, IsNode
// and Refollow must be entered without it.
std::atomic<bool> g_attached{false};
std::atomic<unsigned long> g_rdev{0};
std::atomic<bool> g_follow{false};

// Slots passed to Real along with the symbol's name; what Real returns is called to pass a request
// through.
std::atomic<IoctlFn> r_ioctl{nullptr};
std::atomic<SetAttrFn> r_tcsetattr{nullptr};
std::atomic<FlushFn> r_tcflush{nullptr};
std::atomic<SendBreakFn> r_tcsendbreak{nullptr};
std::atomic<DrainFn> r_tcdrain{nullptr};
std::atomic<WriteFn> r_write{nullptr};
std::atomic<CloseFn> r_close{nullptr};
std::atomic<ReadFn> r_read{nullptr};

// Never destroyed: interposed calls can come from other static destructors.
State& S()
{
    // The initialiser runs once even when several threads arrive together, and ResetModel has
    // finished before any of them gets the reference.
    static State* s = [] {
        auto* st = new State;
        st->ResetModel();
        return st;
    }();
    return *s;
}

// Declared early for IsNode. It locks the State's mutex itself, so calling IsNode with that mutex
// held would deadlock.
bool Refollow();

// fstat on every call: descriptors get reused behind our back.
bool IsNode(int fd)
{
    // Pairs with the release store in Attach, which comes after the one to g_rdev: a thread that
    // sees true here also sees the device number.
    if (!g_attached.load(std::memory_order_acquire))
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    if (st.st_rdev == g_rdev.load(std::memory_order_acquire))
        return true;
    // Another pty: perhaps the followed path has moved to it (a replug).
    unsigned maj = major(st.st_rdev);
    // Only pty slaves are worth a path lookup; other character devices are turned away here
    // without the cost of a stat and a lock.
    if (!g_follow.load(std::memory_order_acquire) || maj < kPtySlaveMajor ||
        maj >= kPtySlaveMajor + kPtySlaveMajors)
        return false;
    // The result is ignored on purpose: Refollow also returns false when another thread has just
    // made the move, so the numbers are compared again instead.
    Refollow();
    return st.st_rdev == g_rdev.load(std::memory_order_acquire);
}

// Under the lock: the errno with which this call of `req` fails by
// injection, 0 when it does not.
int Injected(State& s, Req req)
{
    // Take advances the countdown, so this must run once per intercepted call. With skip 2 and
    // times 1, two calls pass and the third fails.
    FailRule& f = s.fail[static_cast<int>(req)];
    return f.countdown.Take() ? f.err : 0;
}

// Under the lock.
int64_t LineBaudLocked(const State& s)
{
    if (!s.haveAttr)
        return 0;
    int64_t baud = SpeedToBaud(cfgetospeed(&s.attr));
    // The custom divisor counts only at 38400 and only when the speed bits equal ASYNC_SPD_CUST
    // exactly. A base of 24000000 with divisor 96 gives 250000; divisor 95 gives 252631, at which
    // ByteNs no longer models the wire.
    if (baud == 38400 && (s.serial.flags & ASYNC_SPD_MASK) == ASYNC_SPD_CUST &&
        s.serial.custom_divisor > 0)
        return s.serial.baud_base / s.serial.custom_divisor;
    return baud;
}

// Under the lock: one character's time on the wire, 0 when the wire is not
// modelled at this speed.
int64_t ByteNs(const State& s)
{
    if (LineBaudLocked(s) != kWireBaud)
        return 0;
    if (s.slowByteNs > 0)
        return s.slowByteNs;
    // For 8N2 the sum is 1 + 1 + 8 + 1 = 11 bits, and 11 * 1000000000 / 250000 = 44000 ns. The
    // product needs 64 bits.
    int bits = 1 + 1;  // start bit, one stop bit
    switch (s.attr.c_cflag & CSIZE) {
    case CS5: bits += 5; break;
    case CS6: bits += 6; break;
    case CS7: bits += 7; break;
    default: bits += 8; break;
    }
    if (s.attr.c_cflag & PARENB)
        ++bits;
    if (s.attr.c_cflag & CSTOPB)
        ++bits;
    return bits * int64_t(1000000000) / kWireBaud;
}

// Under the lock: bytes not yet fully out at `ns`; -1 when not modelled.
int Pending(const State& s, int64_t ns)
{
    int64_t byteNs = ByteNs(s);
    if (byteNs == 0)
        return -1;
    int64_t n = 0;
    for (const auto& st : s.stretches) {
        // Each stretch is a start and end time of continuous sending. What remains is rounded up,
        // so a byte partly out still counts: for a stretch from 0 to 440000 at 44000 ns a byte,
        // time 100000 leaves 340000 ns, which gives 8 bytes. A stretch that has not begun counts
        // in full.
        if (st.second > ns)
            n += (st.second - (ns > st.first ? ns : st.first) + byteNs - 1) / byteNs;
    }
    // stuckBytes is a floor, not an addition: with 3 stuck and 10 queued the answer is 10, and it
    // stays at 3 once the wire is idle.
    return int(n > s.stuckBytes ? n : s.stuckBytes);
}

// Builds the line in pieces through one buffer. Each piece must fit in it, because snprintf
// returns the length it wanted rather than the length it stored. Written bytes are appended one by
// one, so the length of a write is not bound by the buffer.
std::string FormatLine(const Event& e)
{
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%s %lld %d", ReqName(e.req), static_cast<long long>(e.ns),
                          e.result);
    std::string line(buf, n > 0 ? size_t(n) : 0);
    switch (e.req) {
    case Req::SetAttr:
        n = std::snprintf(buf, sizeof buf,
                          " iflag=0x%x oflag=0x%x cflag=0x%x lflag=0x%x ispeed=%lld "
                          "ospeed=%lld vmin=%u vtime=%u action=%d",
                          e.attr.c_iflag, e.attr.c_oflag, e.attr.c_cflag, e.attr.c_lflag,
                          static_cast<long long>(SpeedToBaud(cfgetispeed(&e.attr))),
                          static_cast<long long>(SpeedToBaud(cfgetospeed(&e.attr))),
                          unsigned(e.attr.c_cc[VMIN]), unsigned(e.attr.c_cc[VTIME]), e.arg);
        line.append(buf, n > 0 ? size_t(n) : 0);
        break;
    case Req::GetSerial:
    case Req::SetSerial:
        n = std::snprintf(buf, sizeof buf, " flags=0x%x divisor=%d baud_base=%d",
                          unsigned(e.serial.flags), e.serial.custom_divisor, e.serial.baud_base);
        line.append(buf, n > 0 ? size_t(n) : 0);
        break;
    case Req::ModemGet:
    case Req::ModemSet:
        n = std::snprintf(buf, sizeof buf, " lines=0x%x", unsigned(e.modem));
        line.append(buf, n > 0 ? size_t(n) : 0);
        break;
    case Req::SendBreak:
        n = std::snprintf(buf, sizeof buf, " duration=%d", e.arg);
        line.append(buf, n > 0 ? size_t(n) : 0);
        break;
    case Req::Write:
        if (e.byteNs > 0) {
            n = std::snprintf(buf, sizeof buf, " tx=%lld byte_ns=%lld", static_cast<long long>(e.txNs),
                              static_cast<long long>(e.byteNs));
            line.append(buf, n > 0 ? size_t(n) : 0);
        }
        for (uint8_t b : e.bytes) {
            n = std::snprintf(buf, sizeof buf, " %02x", unsigned(b));
            line.append(buf, n > 0 ? size_t(n) : 0);
        }
        break;
    default: break;
    }
    // -1 means that the count was not taken or the wire was not modelled; 0 is a real answer and
    // is printed.
    if (e.outq >= 0) {
        n = std::snprintf(buf, sizeof buf, " outq=%d", e.outq);
        line.append(buf, n > 0 ? size_t(n) : 0);
    }
    line.push_back('\n');
    return line;
}

// Under the lock.
void Record(State& s, Event&& e)
{
    // The text must be made before the event is moved into the trace below. The line goes out in a
    // single write.
    if (s.traceFd >= 0) {
        std::string line = FormatLine(e);
        // The real write: ours would only check the descriptor again.
        ssize_t w = Real(r_write, "write")(s.traceFd, line.data(), line.size());
        (void)w;
    }
    if (s.memTrace)
        s.trace.push_back(std::move(e));
}

// The time is a parameter because callers sample the clock on entry, before they wait for the
// lock, the pty or the wire.
Event Make(int64_t ns, Req req)
{
    Event e;
    e.ns = ns;
    e.req = req;
    return e;
}

// An ioctl on the node that the model answers. The lock is held.
int ModelIoctl(State& s, int64_t ns, unsigned long request, void* arg)
{
    Req req;
    switch (request) {
    case TIOCGSERIAL: req = Req::GetSerial; break;
    case TIOCSSERIAL: req = Req::SetSerial; break;
    case TIOCMGET: req = Req::ModemGet; break;
    case TIOCMSET: req = Req::ModemSet; break;
    case TIOCSBRK: req = Req::BreakOn; break;
    default: req = Req::BreakOff; break;
    }
    Event e = Make(ns, req);
    int result = 0;
    int err = 0;
    bool needsArg = req != Req::BreakOn && req != Req::BreakOff;
    if (req == Req::BreakOn || req == Req::BreakOff)
        e.outq = Pending(s, ns);
    // The failure rule is consulted before the argument, so a call with a null pointer still uses
    // up a step. From here on a non-zero result leaves the model unchanged, but the event is
    // recorded all the same.
    if ((err = Injected(s, req)) != 0) {
        result = -1;
    } else if (needsArg && arg == nullptr) {
        result = -1;
        err = EFAULT;
    }
    switch (req) {
    case Req::GetSerial:
        if (result == 0)
            std::memcpy(arg, &s.serial, sizeof s.serial);
        e.serial = s.serial;
        break;
    case Req::SetSerial:
        // Copied even when the call fails, so that the trace shows what was asked.
        if (arg)
            std::memcpy(&e.serial, arg, sizeof e.serial);
        // As ftdi_sio: baud_base is the chip's and cannot be changed.
        if (result == 0 && e.serial.baud_base != s.serial.baud_base) {
            result = -1;
            err = EINVAL;
        }
        // Only these two fields are taken over; the caller's other fields show up in the event
        // alone.
        if (result == 0) {
            s.serial.flags = e.serial.flags;
            s.serial.custom_divisor = e.serial.custom_divisor;
        }
        break;
    case Req::ModemGet:
        if (result == 0)
            std::memcpy(arg, &s.modem, sizeof s.modem);
        e.modem = s.modem;
        break;
    case Req::ModemSet:
        if (arg)
            std::memcpy(&e.modem, arg, sizeof e.modem);
        // Example: with the word at 0x126 (DTR, RTS, CTS, DSR), a request of 0x004 gives 0x120 |
        // 0x004 = 0x124. DTR drops, while CTS and DSR stay although the caller left them out.
        if (result == 0)
            s.modem = (s.modem & ~kHostLines) | (e.modem & kHostLines);
        break;
    case Req::BreakOn:
        if (result == 0)
            s.breakOn = true;
        break;
    default:
        if (result == 0)
            s.breakOn = false;
        break;
    }
    e.result = result;
    Record(s, std::move(e));
    // Set after Record, whose write to the trace file may change errno.
    if (result != 0)
        errno = err;
    return result;
}

#ifdef DMX_STANDIN_FROM_ENV
// Module build: configured by the environment of the program it is loaded in.
__attribute__((constructor)) void ConfigureFromEnv()
{
    const char* node = std::getenv("DMX_STANDIN_NODE");
    if (!node || !*node)
        return;
    // Must come before the failure rules are set, since it resets the model and would clear them.
    Follow(node);
    const char* fail = std::getenv("DMX_STANDIN_FAIL");
    std::vector<FailItem> failures;
    ParseFailList(fail ? fail : "", &failures, nullptr);
    // FailErrno takes the lock itself, so this loop has to finish before the lock below.
    for (const FailItem& f : failures)
        FailErrno(f.req, f.err, f.skip, f.times);
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // A long-running program would otherwise grow the trace without end.
    s.memTrace = false;
    const char* path = std::getenv("DMX_STANDIN_TRACE");
    // O_APPEND keeps what the file already holds, and O_CLOEXEC keeps the descriptor out of
    // programs started by exec. If open fails, traceFd is negative and Record skips the file.
    if (path && *path)
        s.traceFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}
#endif

// Under no lock: looks the followed path up again and moves the model when
// it names another device now.
bool Refollow()
{
    State& s = S();
    std::string path;
    {
        // The path is copied so that the stat below runs without the lock and cannot stall other
        // threads.
        std::lock_guard<std::mutex> lock(s.mu);
        path = s.followPath;
    }
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    std::lock_guard<std::mutex> lock(s.mu);
    // Checked again under the lock: meanwhile another thread may have made the move, or Attach,
    // Follow or Detach may have changed the path.
    if (st.st_rdev == g_rdev.load(std::memory_order_relaxed) || s.followPath != path)
        return false;
    // ResetDriver rather than ResetModel, because failure rules and trace must outlive a replug.
    s.ResetDriver();
    g_rdev.store(st.st_rdev, std::memory_order_release);
    return true;
}

}  // namespace model

using namespace model;

// On false nothing has been touched, so an earlier attachment stays in force. On success
// g_attached is stored last, after the device number it vouches for.
bool Attach(const std::string& nodePath)
{
    struct stat st;
    if (stat(nodePath.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.ResetModel();
    s.followPath.clear();
    g_follow.store(false, std::memory_order_release);
    g_rdev.store(st.st_rdev, std::memory_order_release);
    g_attached.store(true, std::memory_order_release);
    return true;
}

bool Follow(const std::string& path)
{
    // Attach locks the mutex itself and clears followPath, so it has to run before both the lock
    // and the new path below.
    bool now = Attach(path);
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!now) {
        // Unplugged at the start: no node yet, the first pty the path names
        // becomes it.
        s.ResetModel();
        // Attached with device number 0 means no node yet: a pty fails to match in IsNode, which
        // then calls Refollow.
        g_rdev.store(0, std::memory_order_release);
        g_attached.store(true, std::memory_order_release);
    }
    s.followPath = path;
    g_follow.store(true, std::memory_order_release);
    return now;
}

bool Reresolve() { return g_follow.load(std::memory_order_acquire) && Refollow(); }

unsigned long NodeDevice()
{
    // g_rdev keeps its old value after Detach, hence the test. The result is also 0 while a
    // followed path has not yet named a device.
    return g_attached.load(std::memory_order_acquire) ? g_rdev.load(std::memory_order_acquire) : 0;
}

// The model and its trace are left alone, so both can still be read afterwards.
void Detach()
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.followPath.clear();
    g_follow.store(false, std::memory_order_release);
    g_attached.store(false, std::memory_order_release);
}

bool Attached() { return g_attached.load(std::memory_order_acquire); }

void Reset()
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.ResetModel();
}

void SetModemLines(int lines)
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Replaces the whole word, DTR and RTS included, unlike TIOCMSET, which is masked.
    s.modem = lines;
}

int ModemLines()
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.modem;
}

bool BreakOn()
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.breakOn;
}

serial_struct Serial()
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.serial;
}

termios Attr()
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.attr;
}

int64_t LineBaud()
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    return LineBaudLocked(s);
}

void Fail(Req req, int skip, int times) { FailErrno(req, EIO, skip, times); }

void FailErrno(Req req, int err, int skip, int times)
{
    int i = static_cast<int>(req);
    if (i < 0 || i >= kReqCount)
        return;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Replaces any earlier rule for this call and restarts its count. An errno of 0 or less
    // becomes EIO, because Injected uses 0 to say that the call does not fail.
    s.fail[i] = FailRule{testbench::FailCountdown{skip < 0 ? 0 : skip, times}, err > 0 ? err : EIO};
}

void StartWireAfterWrite(int64_t delayNs)
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // 0 and -1 differ. For a write called at 1000 that returns at 5000 on an idle wire, -1 starts
    // the first byte at 1000, 0 at 5000 and 200 at 5200.
    s.wireStartNs = delayNs < 0 ? -1 : delayNs;
}

void SlowWire(int64_t byteNs)
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Stretches already queued keep their end times; Pending merely divides what is left of them
    // by the new byte time.
    s.slowByteNs = byteNs > 0 ? byteNs : 0;
}

void StickQueue(int bytes)
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.stuckBytes = bytes > 0 ? bytes : 0;
}

void HoldWrites(int64_t ns)
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // write copies this value on entry, so a change does not affect writes already under way.
    s.writeHoldNs = ns > 0 ? ns : 0;
}

int WritesInFlight()
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Writes that fail by injection are counted too, until they return.
    return s.writesInFlight;
}

int WirePending()
{
    int64_t ns = NowNs();
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    int n = Pending(s, ns);
    return n < 0 ? 0 : n;
}

std::vector<Event> Trace()
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Returned as a copy, since other threads may go on appending once the lock is released.
    return s.trace;
}

std::vector<Event> Trace(Req only)
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<Event> out;
    for (const Event& e : s.trace)
        if (e.req == only)
            out.push_back(e);
    return out;
}

void ClearTrace()
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // Clears only the events in memory; the trace file, failure rules and wire are not touched.
    s.trace.clear();
}

std::vector<uint8_t> WrittenBytes()
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<uint8_t> out;
    // A short write adds only what was accepted: 5 bytes asked with result 3 gives the first 3.
    for (const Event& e : s.trace)
        if (e.req == Req::Write && e.result > 0)
            out.insert(out.end(), e.bytes.begin(), e.bytes.begin() + e.result);
    return out;
}

size_t WriteCount()
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    size_t n = 0;
    for (const Event& e : s.trace)
        n += e.req == Req::Write;
    return n;
}

}  // namespace standin
