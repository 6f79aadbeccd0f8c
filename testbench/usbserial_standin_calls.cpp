// The stand-in's C library calls: ioctl, tcsetattr, tcflush, tcsendbreak,
// tcdrain, write, read and close, answered by the model for the node and
// passed through for every other descriptor.
#include "usbserial_standin_model.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace standin {
using namespace model;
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
    case TIOCOUTQ:
        if (standin::g_attached.load(std::memory_order_acquire)) {
            int64_t ns = standin::NowNs();
            if (standin::IsNode(fd)) {
                standin::State& s = standin::S();
                std::lock_guard<std::mutex> lock(s.mu);
                if (int err = standin::Injected(s, Req::OutQ)) {
                    errno = err;
                    return -1;
                }
                int pending = standin::Pending(s, ns);
                if (pending >= 0) {
                    if (!arg) {
                        errno = EFAULT;
                        return -1;
                    }
                    std::memcpy(arg, &pending, sizeof pending);
                    return 0;
                }
            }
        }
        break;
    default: break;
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
    int fail;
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
    errno = fail ? fail : err;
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
    int fail;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        fail = standin::Injected(s, req);
    }
    int result = 0;
    int err = errno;
    if (fail) {
        result = -1;
        err = fail;
    } else if (req != Req::FlushOut) {
        // A pty's output flush discards what the peer has not read yet; the
        // driver has already sent it, so only input is flushed.
        result = real(fd, TCIFLUSH);
        err = errno;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    standin::Event e = standin::Make(ns, req);
    e.result = result;
    if (req != Req::FlushIn) {
        e.outq = standin::Pending(s, ns);
        // What the driver still held for the wire is gone.
        if (result == 0 && e.outq > 0) {
            s.wireFree = ns;
            s.stretches.clear();
        }
    }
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
    int fail;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        fail = standin::Injected(s, Req::SendBreak);
    }
    int result = fail ? -1 : real(fd, duration);
    int err = fail ? fail : errno;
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
    int fail;
    int outq;
    int64_t idleAt;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        fail = standin::Injected(s, Req::Drain);
        outq = standin::Pending(s, ns);
        idleAt = s.wireFree;
        // A queue that never empties holds tcdrain too (bounded here, so
        // that a test sees the call instead of hanging).
        if (s.stuckBytes > 0)
            idleAt = ns + standin::kStuckDrainNs;
    }
    // Not under the lock: other threads go on meanwhile.
    if (!fail && outq > 0)
        testsupport::SleepUntilNs(idleAt);
    int result = fail ? -1 : real(fd);
    int err = fail ? fail : errno;
    std::lock_guard<std::mutex> lock(s.mu);
    standin::Event e = standin::Make(ns, Req::Drain);
    e.result = result;
    e.outq = outq;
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
    int fail;
    int64_t hold;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        fail = standin::Injected(s, Req::Write);
        hold = s.writeHoldNs;
        ++s.writesInFlight;
    }
    // Not under the lock: a blocking write must not stall the test's reads
    // of the trace.
    ssize_t result = fail ? -1 : real(fd, buf, count);
    int err = fail ? fail : errno;
    if (hold > 0)
        testsupport::SleepUntilNs(standin::NowNs() + hold);
    const int64_t returnedNs = standin::NowNs();
    std::lock_guard<std::mutex> lock(s.mu);
    --s.writesInFlight;
    standin::Event e = standin::Make(ns, Req::Write);
    e.doneNs = returnedNs;
    if (buf && count > 0) {
        const auto* p = static_cast<const uint8_t*>(buf);
        e.bytes.assign(p, p + count);
    }
    e.result = static_cast<int>(result);
    e.byteNs = standin::ByteNs(s);
    if (e.byteNs > 0) {
        // Queued behind what is still on the wire.
        const int64_t start = s.wireStartNs < 0 ? ns : returnedNs + s.wireStartNs;
        e.txNs = s.wireFree > start ? s.wireFree : start;
        if (result > 0) {
            s.wireFree = e.txNs + result * e.byteNs;
            std::vector<std::pair<int64_t, int64_t>> left;
            for (const auto& st : s.stretches)
                if (st.second > ns)
                    left.push_back(st);
            if (!left.empty() && left.back().second >= e.txNs)
                left.back().second = s.wireFree;
            else
                left.emplace_back(e.txNs, s.wireFree);
            s.stretches = std::move(left);
        }
    }
    standin::Record(s, std::move(e));
    errno = err;
    return result;
}

ssize_t read(int fd, void* buf, size_t count)
{
    auto real = standin::Real(standin::r_read, "read");
    if (!standin::g_attached.load(std::memory_order_acquire) || !standin::IsNode(fd))
        return real(fd, buf, count);
    int fail;
    {
        standin::State& s = standin::S();
        std::lock_guard<std::mutex> lock(s.mu);
        fail = standin::Injected(s, Req::Read);
    }
    if (fail) {
        errno = fail;
        return -1;
    }
    return real(fd, buf, count);
}

// What read becomes in a program built with _FORTIFY_SOURCE.
ssize_t __read_chk(int fd, void* buf, size_t count, size_t bufLen)
{
    if (count > bufLen)
        std::abort();
    return read(fd, buf, count);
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
    int fail;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        fail = standin::Injected(s, Req::Close);
    }
    // Linux releases the descriptor even when close reports an error.
    int result = real(fd);
    int err = errno;
    if (fail) {
        result = -1;
        err = fail;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    standin::Event e = standin::Make(ns, Req::Close);
    e.result = result;
    standin::Record(s, std::move(e));
    errno = err;
    return result;
}

}  // extern "C"
