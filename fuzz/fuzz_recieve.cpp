// Coverage-guided fuzz target for the reply reader EnttecDMXUSB::recieve.
// Each input is a byte stream as an interface would send it. It goes into a
// pipe read by a fresh object (reader_pipe.h), and recieve() is
// called until it gives 0 with the stream used up. After every call the bytes
// it consumed (seen through FIONREAD) are compared with what the accessors
// show.
#include "enttecdmxusb.h"
#include "reader_pipe.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using fuzzpipe::Fail;

// A call must end within the reader's bound plus some slack.
const int64_t CALL_LIMIT_MS = 1100;

struct State {
    uint8_t dmxIn[513];
    int length;
    int status;
    bool changed;
    uint8_t fwLSB, fwMSB, breakTime, mabTime, frameRate;
    bool hasConfig;
    bool available;
    std::string serial;
    // The reader has no business with the output side.
    uint8_t dmxOut[513];
    int nbCanauxDMX;
};

State observe(EnttecDMXUSB& dev)
{
    State s;
    memcpy(s.dmxIn, dev.GetDMXIn(), sizeof s.dmxIn);
    s.length = dev.GetDMXInLength();
    s.status = dev.GetDMXInStatus();
    s.changed = dev.IsDMXInChanged();
    s.fwLSB = dev.GetFirmwareLSB();
    s.fwMSB = dev.GetFirmwareMSB();
    s.breakTime = dev.GetBreakTime();
    s.mabTime = dev.GetMabTime();
    s.frameRate = dev.GetFrameRate();
    s.hasConfig = dev.HasConfig();
    s.available = dev.IsAvailable();
    s.serial = dev.GetSerialNumber();
    memcpy(s.dmxOut, dev.GetDMXOut(), sizeof s.dmxOut);
    s.nbCanauxDMX = dev.GetNbCanauxDMX();
    return s;
}

bool sameConfig(const State& a, const State& b)
{
    return a.fwLSB == b.fwLSB && a.fwMSB == b.fwMSB && a.breakTime == b.breakTime &&
           a.mabTime == b.mabTime && a.frameRate == b.frameRate && a.hasConfig == b.hasConfig &&
           a.available == b.available;
}

bool sameUniverse(const State& a, const State& b)
{
    return memcmp(a.dmxIn, b.dmxIn, sizeof a.dmxIn) == 0 && a.changed == b.changed;
}

// The bytes one call consumed are w[0..n). A call that took a message stops
// reading right after it, so the message is the tail of w. Each check below
// asks whether the tail is a message of one kind whose effect matches the
// state seen after the call.

bool tookConfig(const uint8_t* w, size_t n, const State& before, const State& after)
{
    if (n < 9 || w[n - 9] != PKT_SOM || w[n - 8] != PKT_GETCFG)
        return false;
    const uint8_t* cfg = w + n - 5;
    return after.fwLSB == cfg[0] && after.fwMSB == cfg[1] && after.breakTime == cfg[2] &&
           after.mabTime == cfg[3] && after.frameRate == cfg[4] && after.hasConfig && after.available &&
           after.serial == before.serial && sameUniverse(before, after) &&
           after.length == before.length && after.status == before.status;
}

bool tookSerial(const uint8_t* w, size_t n, const State& before, const State& after)
{
    if (n < 9 || w[n - 9] != PKT_SOM || w[n - 8] != PKT_GETSERIAL || w[n - 1] != PKT_EOM)
        return false;
    char expected[9];
    snprintf(expected, sizeof expected, "%02X%02X%02X%02X", w[n - 5], w[n - 4], w[n - 3], w[n - 2]);
    return after.serial == expected && sameConfig(before, after) && sameUniverse(before, after) &&
           after.length == before.length && after.status == before.status;
}

// Offset of a header 7E label lo hi for `length` such that header, payload
// and end byte fill the tail of w (5 + length bytes), or -1.
long dmxHeader(const uint8_t* w, size_t n, int label, int length)
{
    if (length < 0 || n < size_t(5 + length))
        return -1;
    const size_t h = n - 5 - size_t(length);
    if (w[h] != PKT_SOM || w[h + 1] != label || w[h + 2] != (length & 0xFF) || w[h + 3] != (length >> 8))
        return -1;
    return long(h);
}

// Label 5: status byte, then start code and levels, then the end byte.
bool tookFrame(const uint8_t* w, size_t n, const State& before, const State& after)
{
    const int length = after.length;
    const long h = dmxHeader(w, n, PKT_DMXIN, length);
    if (h < 0 || !sameConfig(before, after) || after.serial != before.serial)
        return false;
    const uint8_t* payload = w + h + 4;
    if (after.status != (length > 0 ? payload[0] : before.status))
        return false;
    bool anyChange = false;
    for (int p = 0; p <= 512; ++p) {
        // Payload byte length is the end byte; it never enters the universe.
        const uint8_t expected = p + 1 < length ? payload[1 + p] : before.dmxIn[p];
        if (after.dmxIn[p] != expected)
            return false;
        anyChange |= after.dmxIn[p] != before.dmxIn[p];
    }
    return after.changed == (before.changed || anyChange);
}

// Label 9: start group, 40 changed bits, one level byte per set bit in bit
// order. Every position that changed must be one whose bit is set and whose
// level byte lies inside the payload, and must hold that byte.
bool tookUpdate(const uint8_t* w, size_t n, const State& before, const State& after)
{
    const int length = after.length;
    const long h = dmxHeader(w, n, PKT_DMXIN_UPDATE, length);
    if (h < 0 || !sameConfig(before, after) || after.serial != before.serial ||
        after.status != before.status || !after.changed)
        return false;
    const uint8_t* payload = w + h + 4;
    for (int p = 0; p <= 512; ++p) {
        if (after.dmxIn[p] == before.dmxIn[p])
            continue;
        if (length < 1)
            return false;
        const int offset = p - 8 * payload[0];
        if (offset < 0 || offset >= 40 || 1 + offset / 8 >= length)
            return false;
        int rank = 0;
        for (int b = 0; b < offset; ++b)
            rank += (payload[1 + b / 8] >> (b % 8)) & 1;
        if (!((payload[1 + offset / 8] >> (offset % 8)) & 1))
            return false;
        if (6 + rank >= length || after.dmxIn[p] != payload[6 + rank])
            return false;
    }
    return true;
}

// A call that took nothing may only have recorded the header (and the status
// byte) of a label 5 or 9 message cut short.
bool tookNothing(const uint8_t* w, size_t n, const State& before, const State& after)
{
    if (!sameConfig(before, after) || after.serial != before.serial || !sameUniverse(before, after))
        return false;
    bool lengthSeen = after.length == before.length;
    bool statusSeen = after.status == before.status;
    for (size_t h = 0; h + 4 <= n; ++h) {
        if (w[h] != PKT_SOM || (w[h + 1] != PKT_DMXIN && w[h + 1] != PKT_DMXIN_UPDATE))
            continue;
        if (EnttecDMXUSB::makeword16(w[h + 2], w[h + 3]) == after.length) {
            lengthSeen = true;
            if (w[h + 1] == PKT_DMXIN && h + 4 < n && w[h + 4] == after.status)
                statusSeen = true;
        }
    }
    return lengthSeen && statusSeen;
}

int64_t elapsedMs(std::chrono::steady_clock::time_point since)
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now() - since).count();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzpipe::Init("fuzz_recieve");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int objectFd = -1;
    const std::unique_ptr<EnttecDMXUSB> object = fuzzpipe::ObjectReading(data, size, &objectFd);
    EnttecDMXUSB& dev = *object;

    size_t consumed = 0;
    for (;;) {
        const State before = observe(dev);
        const auto start = std::chrono::steady_clock::now();
        const int result = dev.recieve();
        const int64_t took = elapsedMs(start);
        if (took > CALL_LIMIT_MS)
            Fail("recieve took %lld ms (result %d, %zu of %zu bytes consumed before)", (long long)took,
                 result, consumed, size);

        int left = 0;
        if (ioctl(objectFd, FIONREAD, &left) == -1)
            Fail("FIONREAD: %s", strerror(errno));
        const size_t now = size - size_t(left);
        if (now < consumed)
            Fail("consumed count went back from %zu to %zu", consumed, now);
        const uint8_t* w = data + consumed;
        const size_t n = now - consumed;
        const State after = observe(dev);
        if (memcmp(after.dmxOut, before.dmxOut, sizeof after.dmxOut) != 0 ||
            after.nbCanauxDMX != before.nbCanauxDMX)
            Fail("recieve changed the output universe");

        if (result == 1) {
            if (!tookConfig(w, n, before, after) && !tookSerial(w, n, before, after) &&
                !tookFrame(w, n, before, after) && !tookUpdate(w, n, before, after))
                Fail("result 1 after bytes %zu..%zu, but no message of a handled kind "
                     "ends there that accounts for the state (dmxInLength %d)",
                     consumed, now, after.length);
        } else if (result == 0) {
            if (!tookNothing(w, n, before, after))
                Fail("result 0 after bytes %zu..%zu, but the state changed", consumed, now);
            // With every byte already in the pipe, only the end of the stream or
            // the reader's own time limit ends a call without a message.
            if (left != 0 && took < D_RECV_TIMEOUT - 5)
                Fail("result 0 after %lld ms with %d bytes unread", (long long)took, left);
        } else {
            Fail("recieve gave %d", result);
        }
        consumed = now;
        if (result == 0 && left == 0)
            break;
    }
    return 0;
}
