// CRS232: one POSIX terminal device (in practice the node a USB-serial driver
// creates for an interface, such as /dev/ttyUSB0), driven with termios, poll,
// read, write and ioctl. Every outcome is an integer result; nothing prints,
// allocates or throws.
#ifndef ENTTECDMXUSB_RS232_H
#define ENTTECDMXUSB_RS232_H

#include <cstdint>
#include <string>

// What WaitingData waits for.
enum _Pending { PENDING_READ = 0, PENDING_WRITE = 1, PENDING_EXCEPTION = 2 };

// Result of RecvBufferEX when the bytes did not all arrive in time.
const int RX_TIMEOUT = -10;
// Result of SendBlock when the limit ran out before all bytes went.
const int TX_TIMEOUT = -11;

class CRS232 {
public:
    // A closed port.
    CRS232();

    // Opens the node read-write and non-blocking (O_RDWR | O_NONBLOCK),
    // closing a descriptor already held first. 0 opened, -1 failed (closed).
    // A terminal is held exclusively while open: an exclusive flock, which
    // every open of this class asks for, and TIOCEXCL, both released by
    // CloseSerial. A terminal that another open holds is refused with errno
    // EBUSY, before anything is done on it.
    int32_t OpenSerial(const std::string& path);
    // The same with exactly the open flags given.
    int32_t OpenSerial(const std::string& path, int32_t flags);

    // Raw mode at the speed of the table (unknown speeds give B9600), with
    // the character format, CLOCAL, VMIN 1 / VTIME 0, and the descriptor made
    // blocking. Out-of-range arguments keep the earlier recorded value.
    // 0 applied, -16 not applied or port closed.
    int32_t SetSerialParams(int64_t speed, int32_t dataBits, int32_t parity, int32_t stopBits,
                            int32_t flowControl);

    // Sets the driver's custom divisor to baud_base / rate with ASYNC_SPD_CUST,
    // used at the next B38400 setting. 1 port open (even if the driver
    // refuses), 0 closed or rate <= 0 (no request made).
    int32_t SetCustomBaudRate(int32_t rate);

    // Waits until the descriptor is ready for `what`, at most `timeoutMs`
    // milliseconds (UINT64_MAX: no limit; 0: one poll). 1 ready, 0 not ready,
    // failed or closed.
    int32_t WaitingData(_Pending what, uint64_t timeoutMs);

    // Reads exactly `count` bytes within one limit for the whole transfer.
    // The count; RX_TIMEOUT when time ran out (bytes read stay in `dest`);
    // 0 when closed, when a wait or read failed, or at end of file.
    int64_t RecvBufferEX(char* dest, uint64_t count, uint64_t timeoutMs);

    // One read of one byte; the limit is not used (a configured port blocks
    // until a byte comes). The byte, 0x20 if the read delivered none, 0 closed.
    uint8_t RecvByte(uint64_t timeoutMs);

    // Writes `count` bytes, one write call per byte. The count, -1 at the
    // first write that gives 0 or less (earlier bytes were handed over),
    // 0 closed.
    int64_t SendBuffer(const char* src, uint64_t count);
    // 1 sent, -1 failed, 0 closed.
    int64_t SendByte(uint8_t byte);

    // Waits at most timeoutMs for bytes, then one read of up to `max` bytes:
    // whatever is there. A signal does not cut the wait short (it goes on
    // within the same limit). >0 bytes read; RX_TIMEOUT nothing came in time;
    // 0 end of file or closed; -1 read error.
    int64_t RecvAvailable(char* dest, uint64_t max, uint64_t timeoutMs);

    // Writes the block, in one write call whenever the driver takes it whole;
    // the rest (if any) within the same limit, waiting for writability with
    // poll. Never blocks past the limit (needs a non-blocking descriptor, see
    // SetNonBlocking); a write or wait cut short by a signal goes on within
    // it. The count written; TX_TIMEOUT the limit ran out (some bytes may have
    // gone); -1 write failed or hung up; 0 closed (and for a count of 0).
    int64_t SendBlock(const char* src, uint64_t count, uint64_t timeoutMs);

    // O_NONBLOCK on or off. 0 done, -1 failed or closed.
    int32_t SetNonBlocking(bool on);

    // Bytes the driver still holds for output (TIOCOUTQ); -1 when it cannot
    // tell or closed.
    int32_t OutputPending() const;

    // ASYNC_LOW_LATENCY via TIOCGSERIAL: 1 set, 0 clear, -1 cannot read
    // (closed or refused).
    int32_t GetLowLatency() const;
    // Sets or clears ASYNC_LOW_LATENCY (TIOCGSERIAL then TIOCSSERIAL).
    // 0 taken, -1 refused or closed.
    int32_t SetLowLatency(bool on);

    // Whether the open descriptor is a regular file (fstat): 1 it is, 0 it
    // is not, -1 closed or fstat failed.
    int32_t IsRegularFile() const;
    // Whether `path` names a regular file (stat, following links); false when
    // it does not exist or is anything else.
    static bool IsRegularFilePath(const std::string& path);

    // Clears TIOCEXCL, releases the lock and closes the descriptor; the port
    // is closed afterwards.
    void CloseSerial();

    // Discard unread input / unsent output. 1 port open, 0 closed.
    int32_t flushInput();
    int32_t flushOutput();
    void Purge();

    // Non-zero holds the line in break (TIOCSBRK), 0 ends it (TIOCCBRK).
    // The ioctl result (0 or -1), 0 if closed.
    int32_t SetSerialBreak(int32_t on);

    // Sets or clears TIOCM_RTS, leaving the other lines as read.
    // The TIOCMSET result (0 or -1); -1 when TIOCMGET fails (nothing written
    // back); 0 if closed.
    int32_t SetSerialRTS(int32_t on);

    // The platform's standard break (tcsendbreak 0). 1 port open, 0 closed.
    int32_t SendBreak();
    // Returns once all written output has been transmitted.
    void WaitForTxEmpty();
    // Records non-negative values in timeout1 / timeout2. Always 0.
    int64_t SetSerialTimeouts(int64_t first, int64_t second);

    // As SetSerialRTS, for TIOCM_DTR alone and for TIOCM_RTS | TIOCM_DTR.
    int32_t SetSerialDTR(int32_t on);
    int32_t SetSerialRTSDTR(int32_t on);

    // The line's bit (TIOCM_DSR 256, TIOCM_CTS 32) when raised, 0 when low or
    // closed, -16 when the lines cannot be read.
    int32_t GetSerialDSR() const;
    int32_t GetSerialCTS() const;

    int64_t GetBaudRate() const { return baudRate; }
    int32_t GetDataBits() const { return dataBits; }
    int32_t GetParity() const { return parity; }
    int32_t GetStopBits() const { return stopBits; }
    int32_t GetFlowControl() const { return flowControl; }
    int32_t GetPortDescriptor() const { return portDescriptor; }
    int64_t GetTimeout1() const { return timeout1; }
    int64_t GetTimeout2() const { return timeout2; }

private:
    int32_t setModemBits(int32_t bits, int32_t on);
    int32_t getModemBit(int32_t bit) const;

    int64_t baudRate = 9600;
    int32_t dataBits = 8;
    int32_t parity = 'N';
    int32_t stopBits = 1;
    int32_t flowControl = 0;
    int32_t portDescriptor;
    int64_t timeout1 = 0;
    int64_t timeout2 = 0;
};

#endif
