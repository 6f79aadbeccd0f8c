#include <enttecdmxusb/rs232.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "monotonic_clock.h"

namespace {

const uint64_t kNoLimit = UINT64_MAX;

using monotonic::NowNs;
using monotonic::ToTimespec;

// Milliseconds to nanoseconds, clamped so a deadline of now + limit cannot
// overflow (about 290 years is "without limit" for every practical purpose).
int64_t msToNs(uint64_t ms)
{
    const uint64_t cap = uint64_t(INT64_MAX / 4) / 1000000;
    return int64_t(ms > cap ? cap : ms) * 1000000;
}

// Waits until fd is ready for `events` or the monotonic deadline passes; a
// signal handler that cuts the wait short does not end it. 1 ready (revents
// filled in), 0 deadline passed, -1 poll failed.
int pollUntil(int fd, short events, int64_t deadlineNs, short* revents)
{
    for (;;) {
        pollfd pfd = {fd, events, 0};
        const timespec left = ToTimespec(deadlineNs - NowNs());
        const int n = ppoll(&pfd, 1, &left, nullptr);
        if (n > 0) {
            *revents = pfd.revents;
            return 1;
        }
        if (n == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

speed_t speedConstant(int64_t speed)
{
    switch (speed) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 2500000: return B2500000;
    case 4000000: return B4000000;
    default: return B9600;
    }
}

// Makes the process the node's one owner: an exclusive advisory lock, which
// every open by this library asks for, and TIOCEXCL, which refuses further
// opens by anyone but root. A node that is no terminal (/dev/null, a regular
// file) is shared by every program on the machine and no interface sits
// behind it: it is not locked. false (errno EBUSY) when another open holds
// the lock; a lock that cannot be had for any other reason does not stop
// the open.
bool takeNode(int fd)
{
    if (!isatty(fd))
        return true;
    if (flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK) {
        errno = EBUSY;
        return false;
    }
    ioctl(fd, TIOCEXCL);
    return true;
}

}  // namespace

CRS232::CRS232() : portDescriptor(-1) {}

int32_t CRS232::OpenSerial(const std::string& path) { return OpenSerial(path, O_RDWR | O_NONBLOCK); }

int32_t CRS232::OpenSerial(const std::string& path, int32_t flags)
{
    if (portDescriptor != -1)
        CloseSerial();
    const int fd = open(path.c_str(), flags);
    if (fd == -1)
        return -1;
    if (!takeNode(fd)) {
        close(fd);
        errno = EBUSY;
        return -1;
    }
    portDescriptor = fd;
    return 0;
}

int32_t CRS232::SetSerialParams(int64_t speed, int32_t newDataBits, int32_t newParity,
                                int32_t newStopBits, int32_t newFlowControl)
{
    if (portDescriptor == -1)
        return -16;

    if (speed >= 300 && speed <= 115200)
        baudRate = speed;
    if (newDataBits >= 1 && newDataBits <= 16)
        dataBits = newDataBits;
    if (newParity == 'N' || newParity == 'E' || newParity == 'O')
        parity = newParity;
    if (newStopBits >= 1 && newStopBits <= 2)
        stopBits = newStopBits;
    if (newFlowControl >= 0 && newFlowControl <= 2)
        flowControl = newFlowControl;

    termios tio;
    if (tcgetattr(portDescriptor, &tio) != 0)
        return -16;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL;

    if (flowControl == 1)
        tio.c_cflag |= CRTSCTS;
    else
        tio.c_cflag &= ~CRTSCTS;
    if (flowControl == 2)
        tio.c_iflag |= IXON | IXOFF;
    else
        tio.c_iflag &= ~(IXON | IXOFF);

    tio.c_cflag &= ~CSIZE;
    if (dataBits <= 5)
        tio.c_cflag |= CS5;
    else if (dataBits == 6)
        tio.c_cflag |= CS6;
    else if (dataBits == 7)
        tio.c_cflag |= CS7;
    else
        tio.c_cflag |= CS8;

    if (stopBits == 2)
        tio.c_cflag |= CSTOPB;
    else
        tio.c_cflag &= ~CSTOPB;

    // "N" leaves PARODD as the device had it; only PARENB decides.
    if (parity == 'N') {
        tio.c_cflag &= ~PARENB;
    } else if (parity == 'E') {
        tio.c_cflag |= PARENB;
        tio.c_cflag &= ~PARODD;
    } else if (parity == 'O') {
        tio.c_cflag |= PARENB | PARODD;
    }

    const speed_t constant = speedConstant(speed);
    cfsetispeed(&tio, constant);
    cfsetospeed(&tio, constant);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;

    if (tcsetattr(portDescriptor, TCSANOW, &tio) != 0)
        return -16;

    const int flags = fcntl(portDescriptor, F_GETFL);
    if (flags != -1)
        fcntl(portDescriptor, F_SETFL, flags & ~O_NONBLOCK);
    return 0;
}

int32_t CRS232::SetCustomBaudRate(int32_t rate)
{
    if (portDescriptor == -1 || rate <= 0)
        return 0;
    serial_struct ss;
    // Nothing is written back from a record the driver did not fill in.
    if (ioctl(portDescriptor, TIOCGSERIAL, &ss) == -1)
        return 1;
    ss.flags &= ~ASYNC_SPD_MASK;
    ss.flags |= ASYNC_SPD_CUST;
    ss.custom_divisor = ss.baud_base / rate;
    ioctl(portDescriptor, TIOCSSERIAL, &ss);
    return 1;
}

int32_t CRS232::WaitingData(_Pending what, uint64_t timeoutMs)
{
    if (portDescriptor == -1)
        return 0;
    short events;
    short ready;
    // poll has no FD_SETSIZE limit. A hang-up or an error counts as ready, as
    // select reports it: the following read or write then tells what happened.
    switch (what) {
    case PENDING_READ:
        events = POLLIN;
        ready = POLLIN | POLLHUP | POLLERR;
        break;
    case PENDING_WRITE:
        events = POLLOUT;
        ready = POLLOUT | POLLHUP | POLLERR;
        break;
    case PENDING_EXCEPTION:
        events = POLLPRI;
        ready = POLLPRI;
        break;
    default: return 0;
    }
    pollfd pfd = {portDescriptor, events, 0};
    timespec limit;
    if (timeoutMs != kNoLimit)
        limit = ToTimespec(msToNs(timeoutMs));
    const int n = ppoll(&pfd, 1, timeoutMs == kNoLimit ? nullptr : &limit, nullptr);
    if (n <= 0)
        return 0;
    return (pfd.revents & ready) ? 1 : 0;
}

int64_t CRS232::RecvBufferEX(char* dest, uint64_t count, uint64_t timeoutMs)
{
    if (portDescriptor == -1)
        return 0;
    int64_t wanted = int64_t(count);
    char* pos = dest;
    // One deadline for the whole transfer.
    const int64_t deadline = NowNs() + msToNs(timeoutMs);
    while (wanted > 0) {
        pollfd pfd = {portDescriptor, POLLIN, 0};
        const timespec left = ToTimespec(deadline - NowNs());
        const int n = ppoll(&pfd, 1, &left, nullptr);
        // A wait cut short by a signal ends the call too, so a caller can use
        // a signal to end a read.
        if (n == -1)
            return 0;
        if (n == 0)
            return RX_TIMEOUT;
        if (pfd.revents & POLLNVAL)
            return 0;
        const ssize_t got = read(portDescriptor, pos, size_t(wanted));
        if (got == -1) {
            // Readiness reported but nothing there yet (a non-blocking
            // descriptor): wait again, but never past the deadline, even if
            // readiness keeps being reported.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (NowNs() >= deadline)
                    return RX_TIMEOUT;
                continue;
            }
            return 0;
        }
        // End of file: the terminal hung up (device unplugged), or the node is
        // no terminal at all. No more bytes will come.
        if (got == 0)
            return 0;
        pos += got;
        wanted -= got;
    }
    return int64_t(count);
}

int64_t CRS232::RecvAvailable(char* dest, uint64_t max, uint64_t timeoutMs)
{
    if (portDescriptor == -1)
        return 0;
    const int64_t deadline = NowNs() + msToNs(timeoutMs);
    for (;;) {
        short revents = 0;
        const int ready = pollUntil(portDescriptor, POLLIN, deadline, &revents);
        if (ready == -1)
            return -1;
        if (ready == 0)
            return RX_TIMEOUT;
        if (revents & POLLNVAL)
            return -1;
        if (max == 0)
            return 0;
        const ssize_t got = read(portDescriptor, dest, size_t(max));
        if (got > 0)
            return got;
        if (got == 0)
            return 0;
        if (errno == EINTR)
            continue;
        // Readiness was reported but another reader took the bytes, or the
        // driver had nothing after all: wait again, but never past the limit.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (NowNs() >= deadline)
                return RX_TIMEOUT;
            continue;
        }
        return -1;
    }
}

int64_t CRS232::SendBlock(const char* src, uint64_t count, uint64_t timeoutMs)
{
    if (portDescriptor == -1)
        return 0;
    const int64_t deadline = NowNs() + msToNs(timeoutMs);
    uint64_t done = 0;
    while (done < count) {
        const ssize_t put = write(portDescriptor, src + done, size_t(count - done));
        if (put > 0) {
            done += uint64_t(put);
            continue;
        }
        if (put == -1 && errno == EINTR)
            continue;
        if (put == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return -1;
        // The driver's buffer is full: wait for room within the same limit,
        // and never past it, even if writability keeps being reported.
        if (NowNs() >= deadline)
            return TX_TIMEOUT;
        short revents = 0;
        const int ready = pollUntil(portDescriptor, POLLOUT, deadline, &revents);
        if (ready == -1)
            return -1;
        if (ready == 0)
            return TX_TIMEOUT;
        if (!(revents & POLLOUT))
            return -1;
    }
    return int64_t(count);
}

int32_t CRS232::SetNonBlocking(bool on)
{
    if (portDescriptor == -1)
        return -1;
    const int flags = fcntl(portDescriptor, F_GETFL);
    if (flags == -1)
        return -1;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(portDescriptor, F_SETFL, wanted) == -1 ? -1 : 0;
}

int32_t CRS232::OutputPending() const
{
    if (portDescriptor == -1)
        return -1;
    int pending = 0;
    if (ioctl(portDescriptor, TIOCOUTQ, &pending) == -1)
        return -1;
    return pending;
}

int32_t CRS232::GetLowLatency() const
{
    if (portDescriptor == -1)
        return -1;
    serial_struct ss;
    if (ioctl(portDescriptor, TIOCGSERIAL, &ss) == -1)
        return -1;
    return (ss.flags & ASYNC_LOW_LATENCY) ? 1 : 0;
}

int32_t CRS232::SetLowLatency(bool on)
{
    if (portDescriptor == -1)
        return -1;
    serial_struct ss;
    // Only a record the driver filled in is written back.
    if (ioctl(portDescriptor, TIOCGSERIAL, &ss) == -1)
        return -1;
    if (on)
        ss.flags |= ASYNC_LOW_LATENCY;
    else
        ss.flags &= ~ASYNC_LOW_LATENCY;
    return ioctl(portDescriptor, TIOCSSERIAL, &ss) == -1 ? -1 : 0;
}

int32_t CRS232::IsRegularFile() const
{
    if (portDescriptor == -1)
        return -1;
    struct stat st;
    if (fstat(portDescriptor, &st) == -1)
        return -1;
    return S_ISREG(st.st_mode) ? 1 : 0;
}

bool CRS232::IsRegularFilePath(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint8_t CRS232::RecvByte(uint64_t)
{
    if (portDescriptor == -1)
        return 0;
    uint8_t cell = 0x20;
    ssize_t ignored = read(portDescriptor, &cell, 1);
    (void)ignored;
    return cell;
}

int64_t CRS232::SendBuffer(const char* src, uint64_t count)
{
    if (portDescriptor == -1)
        return 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (write(portDescriptor, src + i, 1) <= 0)
            return -1;
    }
    return int64_t(count);
}

int64_t CRS232::SendByte(uint8_t byte)
{
    if (portDescriptor == -1)
        return 0;
    return write(portDescriptor, &byte, 1) > 0 ? 1 : -1;
}

void CRS232::CloseSerial()
{
    if (portDescriptor == -1)
        return;
    // Both go with the node before it is closed: a child that inherited the
    // descriptor would otherwise keep it locked. On a node that was not
    // locked (no terminal) both calls do nothing.
    ioctl(portDescriptor, TIOCNXCL);
    flock(portDescriptor, LOCK_UN);
    close(portDescriptor);
    portDescriptor = -1;
}

int32_t CRS232::flushInput()
{
    if (portDescriptor == -1)
        return 0;
    tcflush(portDescriptor, TCIFLUSH);
    return 1;
}

int32_t CRS232::flushOutput()
{
    if (portDescriptor == -1)
        return 0;
    tcflush(portDescriptor, TCOFLUSH);
    return 1;
}

void CRS232::Purge()
{
    flushInput();
    flushOutput();
}

int32_t CRS232::SetSerialBreak(int32_t on)
{
    if (portDescriptor == -1)
        return 0;
    return ioctl(portDescriptor, on ? TIOCSBRK : TIOCCBRK, 0);
}

int32_t CRS232::setModemBits(int32_t bits, int32_t on)
{
    if (portDescriptor == -1)
        return 0;
    int32_t lines = 0;
    // Writing back a word the driver never filled in would set lines at random.
    if (ioctl(portDescriptor, TIOCMGET, &lines) == -1)
        return -1;
    if (on)
        lines |= bits;
    else
        lines &= ~bits;
    return ioctl(portDescriptor, TIOCMSET, &lines);
}

int32_t CRS232::getModemBit(int32_t bit) const
{
    if (portDescriptor == -1)
        return 0;
    int32_t lines = 0;
    if (ioctl(portDescriptor, TIOCMGET, &lines) == -1)
        return -16;
    return lines & bit;
}

int32_t CRS232::SetSerialRTS(int32_t on) { return setModemBits(TIOCM_RTS, on); }

int32_t CRS232::SetSerialDTR(int32_t on) { return setModemBits(TIOCM_DTR, on); }

int32_t CRS232::SetSerialRTSDTR(int32_t on) { return setModemBits(TIOCM_RTS | TIOCM_DTR, on); }

int32_t CRS232::GetSerialDSR() const { return getModemBit(TIOCM_DSR); }

int32_t CRS232::GetSerialCTS() const { return getModemBit(TIOCM_CTS); }

int32_t CRS232::SendBreak()
{
    if (portDescriptor == -1)
        return 0;
    tcsendbreak(portDescriptor, 0);
    return 1;
}

void CRS232::WaitForTxEmpty()
{
    if (portDescriptor != -1)
        tcdrain(portDescriptor);
}

int64_t CRS232::SetSerialTimeouts(int64_t first, int64_t second)
{
    if (second >= 0)
        timeout2 = second;
    if (first >= 0)
        timeout1 = first;
    return 0;
}
