// The USB-serial driver stand-in: libc interposers and the driver model.
#include "usbserial_standin.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace standin {
namespace {

constexpr int kBaudBase = 24000000;
constexpr int kDefaultModem = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR;
// The lines TIOCMSET can change; the rest are inputs from the device.
constexpr int kHostLines = TIOCM_DTR | TIOCM_RTS;

const char* const kNames[kReqCount] = {
    "SetAttr", "GetSerial", "SetSerial", "ModemGet", "ModemSet",
    "BreakOn", "BreakOff",  "SendBreak", "Drain",    "FlushIn",
    "FlushOut", "FlushBoth", "Write",    "Close"};

struct FailRule {
    int skip = 0;
    int times = 0;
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

    void ResetModel()
    {
        serial = serial_struct{};
        serial.baud_base = kBaudBase;
        serial.xmit_fifo_size = 256;
        attr = termios{};
        haveAttr = false;
        modem = kDefaultModem;
        breakOn = false;
        for (auto& f : fail)
            f = FailRule{};
        trace.clear();
    }
};

// Never destroyed: interposed calls can come from other static destructors.
State& S()
{
    static State* s = [] {
        auto* st = new State;
        st->ResetModel();
        return st;
    }();
    return *s;
}

std::atomic<bool> g_attached{false};
std::atomic<unsigned long> g_rdev{0};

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

std::atomic<IoctlFn> r_ioctl{nullptr};
std::atomic<SetAttrFn> r_tcsetattr{nullptr};
std::atomic<FlushFn> r_tcflush{nullptr};
std::atomic<SendBreakFn> r_tcsendbreak{nullptr};
std::atomic<DrainFn> r_tcdrain{nullptr};
std::atomic<WriteFn> r_write{nullptr};
std::atomic<CloseFn> r_close{nullptr};

int64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// fstat on every call: descriptors get reused behind our back.
bool IsNode(int fd)
{
    if (!g_attached.load(std::memory_order_acquire))
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    return st.st_rdev == g_rdev.load(std::memory_order_relaxed);
}

// Under the lock: does this call of `req` fail by injection?
bool Injected(State& s, Req req)
{
    FailRule& f = s.fail[static_cast<int>(req)];
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    if (f.times == 0)
        return false;
    if (f.times > 0)
        --f.times;
    return true;
}

std::string FormatLine(const Event& e)
{
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%s %lld %d", ReqName(e.req),
                          static_cast<long long>(e.ns), e.result);
    std::string line(buf, n > 0 ? size_t(n) : 0);
    switch (e.req) {
    case Req::SetAttr:
        n = std::snprintf(
            buf, sizeof buf,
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
                          unsigned(e.serial.flags), e.serial.custom_divisor,
                          e.serial.baud_base);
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
        for (uint8_t b : e.bytes) {
            n = std::snprintf(buf, sizeof buf, " %02x", unsigned(b));
            line.append(buf, n > 0 ? size_t(n) : 0);
        }
        break;
    default:
        break;
    }
    line.push_back('\n');
    return line;
}

// Under the lock.
void Record(State& s, Event&& e)
{
    if (s.traceFd >= 0) {
        std::string line = FormatLine(e);
        // The real write: ours would only check the descriptor again.
        ssize_t w = Real(r_write, "write")(s.traceFd, line.data(), line.size());
        (void)w;
    }
    if (s.memTrace)
        s.trace.push_back(std::move(e));
}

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
    if (Injected(s, req)) {
        result = -1;
        err = EIO;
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
        if (arg)
            std::memcpy(&e.serial, arg, sizeof e.serial);
        // As ftdi_sio: baud_base is the chip's and cannot be changed.
        if (result == 0 && e.serial.baud_base != s.serial.baud_base) {
            result = -1;
            err = EINVAL;
        }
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
    if (!Attach(node))
        return;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    // A long-running program would otherwise grow the trace without end.
    s.memTrace = false;
    const char* path = std::getenv("DMX_STANDIN_TRACE");
    if (path && *path)
        s.traceFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const char* fail = std::getenv("DMX_STANDIN_FAIL");
    std::string failures = fail ? fail : "";
    size_t pos = 0;
    while (pos <= failures.size() && !failures.empty()) {
        size_t end = failures.find(',', pos);
        if (end == std::string::npos)
            end = failures.size();
        std::string item = failures.substr(pos, end - pos);
        size_t c1 = item.find(':');
        Req req;
        if (ParseReq(item.substr(0, c1), &req)) {
            int skip = 0, times = -1;
            if (c1 != std::string::npos) {
                skip = std::atoi(item.c_str() + c1 + 1);
                size_t c2 = item.find(':', c1 + 1);
                if (c2 != std::string::npos)
                    times = std::atoi(item.c_str() + c2 + 1);
            }
            s.fail[static_cast<int>(req)] = FailRule{skip, times};
        }
        pos = end + 1;
    }
}
#endif

}  // namespace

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

bool Attach(const std::string& nodePath)
{
    struct stat st;
    if (stat(nodePath.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.ResetModel();
    g_rdev.store(st.st_rdev, std::memory_order_relaxed);
    g_attached.store(true, std::memory_order_release);
    return true;
}

void Detach()
{
    g_attached.store(false, std::memory_order_release);
}

bool Attached()
{
    return g_attached.load(std::memory_order_acquire);
}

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
    if (!s.haveAttr)
        return 0;
    int64_t baud = SpeedToBaud(cfgetospeed(&s.attr));
    if (baud == 38400 && (s.serial.flags & ASYNC_SPD_MASK) == ASYNC_SPD_CUST &&
        s.serial.custom_divisor > 0)
        return s.serial.baud_base / s.serial.custom_divisor;
    return baud;
}

void Fail(Req req, int skip, int times)
{
    int i = static_cast<int>(req);
    if (i < 0 || i >= kReqCount)
        return;
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.fail[i] = FailRule{skip < 0 ? 0 : skip, times};
}

std::vector<Event> Trace()
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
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
    s.trace.clear();
}

std::vector<uint8_t> WrittenBytes()
{
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<uint8_t> out;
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

using standin::Req;

extern "C" {

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    switch (request) {
    case TIOCGSERIAL:
    case TIOCSSERIAL:
    case TIOCMGET:
    case TIOCMSET:
    case TIOCSBRK:
    case TIOCCBRK:
        if (standin::g_attached.load(std::memory_order_acquire)) {
            int64_t ns = standin::NowNs();
            if (standin::IsNode(fd)) {
                standin::State& s = standin::S();
                std::lock_guard<std::mutex> lock(s.mu);
                return standin::ModelIoctl(s, ns, request, arg);
            }
        }
        break;
    default:
        break;
    }
    return standin::Real(standin::r_ioctl, "ioctl")(fd, request, arg);
}

int tcsetattr(int fd, int action, const struct termios* t) noexcept
{
    auto real = standin::Real(standin::r_tcsetattr, "tcsetattr");
    if (!standin::g_attached.load(std::memory_order_acquire))
        return real(fd, action, t);
    int64_t ns = standin::NowNs();
    if (!standin::IsNode(fd))
        return real(fd, action, t);
    standin::State& s = standin::S();
    bool fail;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        fail = standin::Injected(s, Req::SetAttr);
    }
    int result = -1;
    if (!fail && t) {
        // A pty forces CS8 and no parity, and Debian's C library then reports
        // EINVAL because the settings read back differ from those asked. A
        // USB-serial driver takes any character format, so the pty gets the
        // format it keeps and the model keeps the one asked for.
        struct termios onPty = *t;
        onPty.c_cflag = (onPty.c_cflag & ~tcflag_t(CSIZE | PARENB)) | CS8;
        result = real(fd, action, &onPty);
    } else if (!fail) {
        result = real(fd, action, t);
    }
    int err = errno;
    std::lock_guard<std::mutex> lock(s.mu);
    standin::Event e = standin::Make(ns, Req::SetAttr);
    e.arg = action;
    if (t)
        e.attr = *t;
    e.result = result;
    if (result == 0) {
        s.attr = *t;
        s.haveAttr = true;
    }
    standin::Record(s, std::move(e));
    errno = fail ? EIO : err;
    return result;
}

int tcflush(int fd, int queue) noexcept
{
    auto real = standin::Real(standin::r_tcflush, "tcflush");
    if (!standin::g_attached.load(std::memory_order_acquire))
        return real(fd, queue);
    int64_t ns = standin::NowNs();
    if (!standin::IsNode(fd))
        return real(fd, queue);
    Req req;
    switch (queue) {
    case TCIFLUSH: req = Req::FlushIn; break;
    case TCOFLUSH: req = Req::FlushOut; break;
    case TCIOFLUSH: req = Req::FlushBoth; break;
    default: return real(fd, queue);  // let the pty report EINVAL
    }
    standin::State& s = standin::S();
    bool fail;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        fail = standin::Injected(s, req);
    }
    int result = 0;
    int err = errno;
    if (fail) {
        result = -1;
        err = EIO;
    } else if (req != Req::FlushOut) {
        // A pty's output flush discards what the peer has not read yet; the
        // driver has already sent it, so only input is flushed.
        result = real(fd, TCIFLUSH);
        err = errno;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    standin::Event e = standin::Make(ns, req);
    e.result = result;
    standin::Record(s, std::move(e));
    errno = err;
    return result;
}

int tcsendbreak(int fd, int duration) noexcept
{
    auto real = standin::Real(standin::r_tcsendbreak, "tcsendbreak");
    if (!standin::g_attached.load(std::memory_order_acquire))
        return real(fd, duration);
    int64_t ns = standin::NowNs();
    if (!standin::IsNode(fd))
        return real(fd, duration);
    standin::State& s = standin::S();
    bool fail;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        fail = standin::Injected(s, Req::SendBreak);
    }
    int result = fail ? -1 : real(fd, duration);
    int err = fail ? EIO : errno;
    std::lock_guard<std::mutex> lock(s.mu);
    standin::Event e = standin::Make(ns, Req::SendBreak);
    e.arg = duration;
    e.result = result;
    standin::Record(s, std::move(e));
    errno = err;
    return result;
}

int tcdrain(int fd)
{
    auto real = standin::Real(standin::r_tcdrain, "tcdrain");
    if (!standin::g_attached.load(std::memory_order_acquire))
        return real(fd);
    int64_t ns = standin::NowNs();
    if (!standin::IsNode(fd))
        return real(fd);
    standin::State& s = standin::S();
    bool fail;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        fail = standin::Injected(s, Req::Drain);
    }
    int result = fail ? -1 : real(fd);
    int err = fail ? EIO : errno;
    std::lock_guard<std::mutex> lock(s.mu);
    standin::Event e = standin::Make(ns, Req::Drain);
    e.result = result;
    standin::Record(s, std::move(e));
    errno = err;
    return result;
}

ssize_t write(int fd, const void* buf, size_t count)
{
    auto real = standin::Real(standin::r_write, "write");
    if (!standin::g_attached.load(std::memory_order_acquire))
        return real(fd, buf, count);
    int64_t ns = standin::NowNs();
    if (!standin::IsNode(fd))
        return real(fd, buf, count);
    standin::State& s = standin::S();
    bool fail;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        fail = standin::Injected(s, Req::Write);
    }
    // Not under the lock: a blocking write must not stall the test's reads
    // of the trace.
    ssize_t result = fail ? -1 : real(fd, buf, count);
    int err = fail ? EIO : errno;
    std::lock_guard<std::mutex> lock(s.mu);
    standin::Event e = standin::Make(ns, Req::Write);
    if (buf && count > 0) {
        const auto* p = static_cast<const uint8_t*>(buf);
        e.bytes.assign(p, p + count);
    }
    e.result = static_cast<int>(result);
    standin::Record(s, std::move(e));
    errno = err;
    return result;
}

int close(int fd)
{
    auto real = standin::Real(standin::r_close, "close");
    if (!standin::g_attached.load(std::memory_order_acquire))
        return real(fd);
    int64_t ns = standin::NowNs();
    if (!standin::IsNode(fd))
        return real(fd);
    standin::State& s = standin::S();
    bool fail;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        fail = standin::Injected(s, Req::Close);
    }
    // Linux releases the descriptor even when close reports an error.
    int result = real(fd);
    int err = errno;
    if (fail) {
        result = -1;
        err = EIO;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    standin::Event e = standin::Make(ns, Req::Close);
    e.result = result;
    standin::Record(s, std::move(e));
    errno = err;
    return result;
}

}  // extern "C"
