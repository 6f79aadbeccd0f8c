// Stand-in for the kernel's USB-serial driver, for tests on a pseudo-terminal.
//
// A pty refuses TIOCGSERIAL, TIOCSSERIAL, TIOCMGET and TIOCMSET, shows no
// break, has no transmit wire, and tcflush(TCOFLUSH) on the program's side
// throws away bytes the peer has not read yet (a USB-serial driver has
// already sent them). The stand-in defines ioctl, tcsetattr, tcflush,
// tcsendbreak, tcdrain, write, read and close, and for descriptors that refer
// to the attached node (same character device number, checked with fstat on
// every call) it models the driver and records a trace. Every other
// descriptor goes straight to the C library.
//
// Two builds of the same source:
//  - object library dmxstandin_obj, linked into a test executable, driven
//    through the functions below;
//  - preloadable module libdmxstandin.so, driven by the environment:
//      DMX_STANDIN_NODE=PATH         node to model: /dev/pts/N, or a link to
//                                    one that is followed (see Follow)
//      DMX_STANDIN_TRACE=/path       append one text line per event
//      DMX_STANDIN_FAIL=ModemGet,Write:2,SetSerial:0:1,Read:0:3:EAGAIN
//                                    failure injection,
//                                    NAME[:skip[:times[:errno]]]
//
// Model on the node:
//  - TIOCGSERIAL copies out the driver's serial_struct (baud_base 24000000,
//    flags 0, custom_divisor 0 after Reset); TIOCSSERIAL stores its flags and
//    custom_divisor, and refuses (EINVAL) a baud_base other than the driver's,
//    as ftdi_sio does: a caller must read the record before writing it.
//  - TIOCMGET gives the modem-line word; TIOCMSET changes only the lines a
//    host drives (DTR, RTS), the others come from the device (SetModemLines).
//    Default word: DTR | RTS | CTS | DSR, an FTDI-type interface plugged in
//    with the tty layer having raised DTR and RTS at open.
//  - TIOCSBRK / TIOCCBRK set and clear the break state.
//  - tcsetattr goes to the pty, but the trace and Attr() keep the termios as
//    asked: a pty forces CS8 and clears PARENB, so character size and parity
//    must be checked here.
//  - tcflush: TCIFLUSH goes to the pty; TCOFLUSH is recorded and discards
//    nothing from the pty; TCIOFLUSH flushes input only.
//  - tcsendbreak, tcdrain, write, close: recorded and passed through.
//  - read: passed through, not recorded (input would flood the trace); it
//    takes part in failure injection only.
//  - TIOCOUTQ: see the wire below; at other speeds the pty answers.
//
// The wire, only while the line runs at 250000 baud (LineBaud()), as for an
// OPEN DMX USB: written bytes leave one after another (from the call of
// write on, or later: StartWireAfterWrite) at the character time
// of the termios as asked (start bit, data bits, parity, stop bits: 44 us a
// byte for 8N2), each queued behind what is still on the wire. TIOCOUTQ
// gives the bytes not yet fully out; tcdrain returns once the wire is idle.
// A break does not stop the shifting: bytes that are on the wire while the
// break holds the line are lost to a receiver, and a break that starts
// while bytes are on the wire cuts the frame in flight (BreakOn records how
// many were pending). TCOFLUSH / TCIOFLUSH discard what is still queued for
// the wire. At any other speed none of this applies: writes, tcdrain and
// TIOCOUTQ behave as on the bare pty.
//
// An injected failure returns -1 with errno EIO (or the errno given to
// FailErrno) and does nothing else (a failing close still releases the
// descriptor, as Linux does).
//
// Trace file format, one line per event, fields separated by one space:
//   NAME NS RESULT [key=value ...] / [hex bytes]
//   SetAttr 1234 0 iflag=0x0 oflag=0x0 cflag=0x8bd lflag=0x0 ispeed=38400 ospeed=38400 vmin=1 vtime=0 action=0
//   GetSerial 1234 0 flags=0x0 divisor=0 baud_base=24000000
//   SetSerial 1234 0 flags=0x30 divisor=96 baud_base=24000000
//   ModemGet 1234 0 lines=0x126
//   ModemSet 1234 0 lines=0x124          (the word as asked)
//   BreakOn 1234 0 / BreakOff 1234 0 / Drain 1234 0 / Close 1234 0
//   SendBreak 1234 0 duration=0
//   FlushIn 1234 0 / FlushOut 1234 0 / FlushBoth 1234 0
//   Write 1234 1 7e                      (bytes as asked; RESULT = written)
// With the wire modelled, Write lines carry "tx=NS byte_ns=44000" before the
// bytes (when the first byte starts on the wire, and each byte's time), and
// BreakOn, BreakOff, Drain, FlushOut and FlushBoth lines carry "outq=N", the
// bytes still on the wire when the call came in.
// NS is CLOCK_MONOTONIC in nanoseconds, taken when the call came in; the
// flags and lines fields are hexadecimal, speeds in baud (0 when the termios
// speed code is unknown). testbench::ReadTraceFile parses these lines.
#ifndef DMX_TESTBENCH_USBSERIAL_STANDIN_H
#define DMX_TESTBENCH_USBSERIAL_STANDIN_H

#include <linux/serial.h>
#include <sys/types.h>
#include <termios.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace standin {

enum class Req {
    SetAttr,  // tcsetattr
    GetSerial,  // ioctl TIOCGSERIAL
    SetSerial,  // ioctl TIOCSSERIAL
    ModemGet,  // ioctl TIOCMGET
    ModemSet,  // ioctl TIOCMSET
    BreakOn,  // ioctl TIOCSBRK
    BreakOff,  // ioctl TIOCCBRK
    SendBreak,  // tcsendbreak
    Drain,  // tcdrain
    FlushIn,  // tcflush TCIFLUSH
    FlushOut,  // tcflush TCOFLUSH
    FlushBoth,  // tcflush TCIOFLUSH
    Write,  // write
    Close,  // close
    Read,  // read (never recorded in the trace)
    OutQ,  // ioctl TIOCOUTQ (never recorded in the trace)
};
constexpr int kReqCount = static_cast<int>(Req::OutQ) + 1;

// "SetAttr", "Write", ...; nullptr for a value outside the enumeration.
const char* ReqName(Req req);
// The inverse of ReqName; false for an unknown name.
bool ParseReq(const std::string& name, Req* out);

struct Event {
    int64_t ns = 0;  // CLOCK_MONOTONIC at call entry
    Req req = Req::Write;
    int result = 0;  // what the call returned (-1 on failure)
    int arg = 0;  // SendBreak: duration; SetAttr: optional_actions
    termios attr{};  // SetAttr: as asked
    serial_struct serial{};  // GetSerial: given out; SetSerial: as asked
    int modem = 0;  // ModemGet: given out; ModemSet: as asked
    std::vector<uint8_t> bytes;  // Write: as asked (result says how many went)
    int64_t doneNs = 0;  // Write: CLOCK_MONOTONIC when the call returned
    // The wire (250000 baud only, else 0 / -1):
    int64_t txNs = 0;  // Write: when its first byte starts on the wire
    int64_t byteNs = 0;  // Write: one character's time on the wire
    int outq = -1;  // BreakOn, BreakOff, Drain, FlushOut, FlushBoth:
        // bytes still on the wire at call entry
};

// One item of a failure list: NAME[:skip[:times[:errno]]].
struct FailItem {
    Req req = Req::Write;
    int skip = 0;
    int times = -1;
    int err = EIO;
};
// Parses "Write:2,Read:0:3:EAGAIN"; errno by name (EIO, EAGAIN, EINTR,
// EPIPE, ENXIO, ENODEV, EBADF, EINVAL, ENOTTY, ETIMEDOUT) or number. false
// with a message naming the bad item (and the known names) in *error.
bool ParseFailList(const std::string& list, std::vector<FailItem>* out, std::string* error);

// Models `nodePath` from now on (its st_rdev), as a freshly plugged driver:
// model at its defaults, no failures, empty trace. false when the path is not
// a character device (nothing is attached then).
bool Attach(const std::string& nodePath);
// As Attach, and follows `path` (for example a by-id link): whenever a
// pseudo-terminal descriptor that is not the node is used, the path is looked
// up again, and when it now names another device (a replug), the model moves
// there as a freshly plugged driver: model and wire at their defaults,
// failure rules and trace kept. While the path names nothing (unplugged),
// the old node stays attached. false when the path is not a character device
// now: it is followed all the same, and the first pty it names becomes the
// node. Attach (or Detach) stops following.
bool Follow(const std::string& path);
// Looks the followed path up now (what a call on a new descriptor does):
// true when the model moved to another device. Call it after a replug before
// changing the model (SetModemLines, ...), which the move would reset.
bool Reresolve();
// Device number of the node being modelled (0 when detached).
unsigned long NodeDevice();
// Stops modelling; every descriptor goes straight through again.
void Detach();
bool Attached();
// Model back to defaults, failures cleared, trace cleared. Stays attached.
void Reset();

void SetModemLines(int lines);
int ModemLines();
bool BreakOn();
serial_struct Serial();
// Last termios applied with success, as asked (all zero before any).
termios Attr();
// The speed the line would run at: the termios output speed, or
// baud_base / custom_divisor when that speed is 38400 and ASYNC_SPD_CUST is
// set with a non-zero divisor (what the Linux serial layer does). 0 before
// any termios or for an unknown speed code.
int64_t LineBaud();

// The next calls of `req` on the node: `skip` succeed normally, then `times`
// fail (-1 = all later calls). Fail(req, 0, 0) clears it.
void Fail(Req req, int skip = 0, int times = -1);
// The same with another errno than EIO (e.g. Req::Read with EAGAIN).
void FailErrno(Req req, int err, int skip = 0, int times = -1);

// From now on the wire takes a write's bytes only once the write has
// returned and `delayNs` more have passed (a driver that holds them until
// its next transfer): a program cannot tell from its own clock when they
// leave, only from TIOCOUTQ. Negative: as the write is called (the default,
// and again after Reset or a replug).
void StartWireAfterWrite(int64_t delayNs);

// From now on each byte takes `byteNs` on the wire whatever the line's
// settings (a driver that lets its queue go one byte at a time); 0: the
// line's own character time again (also after Reset or a replug).
void SlowWire(int64_t byteNs);
// From now on TIOCOUTQ never gives fewer than `bytes` (a driver whose last
// bytes never leave), and tcdrain holds 2 s before it returns; 0 ends it.
void StickQueue(int bytes);

// From now on each write on the node returns `ns` later than the pty's
// write did (a driver that blocks in its USB transfer); 0 ends it (also
// Reset or a replug). WritesInFlight: the writes on the node under way now.
void HoldWrites(int64_t ns);
int WritesInFlight();

// Bytes still on the wire now (what TIOCOUTQ gives); 0 when the wire is not
// modelled.
int WirePending();

std::vector<Event> Trace();
std::vector<Event> Trace(Req only);
void ClearTrace();
// Bytes that Write calls handed over (result > 0), in order.
std::vector<uint8_t> WrittenBytes();
// Number of Write calls, failed ones included.
size_t WriteCount();

// termios speed code to baud (B38400 -> 38400); 0 when unknown.
int64_t SpeedToBaud(speed_t code);

}  // namespace standin

#endif
