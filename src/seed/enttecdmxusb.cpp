#include <enttecdmxusb/enttecdmxusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fcntl.h>

#include <enttec/widget_rules.h>

#include "monotonic_clock.h"

namespace {

int64_t nowMs() { return monotonic::NowNs() / 1000000; }

uint64_t msUntil(int64_t deadlineMs)
{
    const int64_t left = deadlineMs - nowMs();
    return left > 0 ? uint64_t(left) : 0;
}

}  // namespace

EnttecDMXUSB::EnttecDMXUSB(_EnttecInterfaces kind, std::string device)
    : typeInterface(kind), available(false), firmwareMSB(0), firmwareLSB(0), serialNumber(),
      portName(device), portOpen(false), hasConfig(false), breakTime(0), mabTime(0), frameRate(0),
      rxBuffer(), serial(), dmxOut(), nbCanauxDMX(513), dmxInChanged(false), dmxIn(), dmxInLength(0),
      dmxInStatus(-1)
{
    openPort(device);
}

EnttecDMXUSB::~EnttecDMXUSB() { closePort(); }

int EnttecDMXUSB::openPort(std::string device)
{
    dmxInLength = 0;
    if (device.empty())
        return 0;
    // Only the two kinds have a line set-up and a name; anything else is
    // refused before the node is touched.
    if (typeInterface != DMX_USB_PRO && typeInterface != OPEN_DMX_USB)
        return 0;
    nbCanauxDMX = 513;
    portName = device;

    if (typeInterface == DMX_USB_PRO) {
        portOpen = openNode(device, O_RDWR | O_NONBLOCK);
        hasConfig = true;
    } else {
        portOpen = openNode(device, O_WRONLY | O_NOCTTY);
        hasConfig = false;
    }

    if (portOpen) {
        if (typeInterface == DMX_USB_PRO)
            enttec::SetUpProLine(serial);
        else
            enttec::SetUpOpenLine(serial);
        serial.Purge();

        if (typeInterface == DMX_USB_PRO) {
            SendDMX();
            sleep(100);
            serial.Purge();
            widgetRequestConfig();
            sleep(100);
            recieve();
        } else {
            available = true;
        }
    }

    if (!available) {
        closePort();
        return 0;
    }
    if (typeInterface == DMX_USB_PRO) {
        widgetRequestSerial();
        sleep(100);
        recieve();
    }
    return 1;
}

// Opens the node, unless it is a regular file: the detection would write its
// DMX frame and requests over the file's first bytes. Checked on the path, so
// nothing is opened, and again on the descriptor in case the path changed in
// between. true when open.
bool EnttecDMXUSB::openNode(const std::string& device, int32_t flags)
{
    if (CRS232::IsRegularFilePath(device))
        return false;
    if (serial.OpenSerial(device, flags) == -1)
        return false;
    if (serial.IsRegularFile() == 1) {
        serial.CloseSerial();
        return false;
    }
    return true;
}

void EnttecDMXUSB::closePort()
{
    available = false;
    if (portOpen) {
        serial.CloseSerial();
        portOpen = false;
    }
}

void EnttecDMXUSB::sleep(int micros)
{
    if (micros <= 0)
        return;
    // To an absolute time, so that a caller's signal handler, which cuts any
    // sleep short, cannot shorten a break or a mark.
    monotonic::SleepUntilNs(monotonic::NowNs() + int64_t(micros) * 1000);
}

void EnttecDMXUSB::writeBytes(const char* src, int count) { enttec::WriteEachByte(serial, src, count); }

int EnttecDMXUSB::sendPacket(int label, const char* data, int length)
{
    if (!portOpen && !available)
        return 0;
    // The length goes on the line as a signed 16-bit number.
    if (length < 0 || length > 32767 || (data == nullptr && length > 0))
        return 0;

    if (typeInterface == DMX_USB_PRO) {
        const char som = char(PKT_SOM);
        const char labelByte = char(label);
        const char header[2] = {char(length & 0xFF), char((length >> 8) & 0xFF)};
        const char eom = char(PKT_EOM);
        writeBytes(&som, 1);
        writeBytes(&labelByte, 1);
        writeBytes(header, 2);
        if (length > 0)
            writeBytes(data, length);
        writeBytes(&eom, 1);
    } else {
        // Raw DMX512 frame: break, mark-after-break, then the slots.
        serial.SetSerialBreak(1);
        sleep(88);
        serial.SetSerialBreak(0);
        sleep(8);
        if (length > 0)
            writeBytes(data, length);
    }
    return 1;
}

void EnttecDMXUSB::SendDMX()
{
    sendPacket(PKT_DMXOUT, reinterpret_cast<const char*>(dmxOut), nbCanauxDMX);
}

void EnttecDMXUSB::widgetRequestConfig() { sendPacket(PKT_GETCFG, nullptr, 0); }

void EnttecDMXUSB::widgetRequestSerial() { sendPacket(PKT_GETSERIAL, nullptr, 0); }

void EnttecDMXUSB::widgetRecieveOnChangeMode()
{
    const char mode = 1;
    sendPacket(PKT_DMXIN_MODE, &mode, 1);
}

void EnttecDMXUSB::widgetRecieveAllMode()
{
    const char mode = 0;
    sendPacket(PKT_DMXIN_MODE, &mode, 1);
}

int EnttecDMXUSB::SetWidgetParameters(int breakCount, int mabCount, int rate)
{
    if (typeInterface != DMX_USB_PRO || !available)
        return 0;
    return enttec::SendWidgetParameters(serial, breakCount, mabCount, rate);
}

// Reads exactly `count` bytes by the monotonic deadline, as RecvBufferEX does,
// except that a signal handler cutting a wait or a read short is not an end:
// the transfer goes on where it stopped, within the same deadline. `count`;
// RX_TIMEOUT when time ran out (bytes read stay in `dest`); 0 at end of file
// or a read error.
int EnttecDMXUSB::readBytes(char* dest, int count, int64_t deadlineMs)
{
    int done = 0;
    while (done < count) {
        const int64_t got =
            serial.RecvAvailable(dest + done, uint64_t(count - done), msUntil(deadlineMs));
        if (got == RX_TIMEOUT)
            return RX_TIMEOUT;
        if (got <= 0)
            return 0;
        done += int(got);
    }
    return count;
}

// One byte of a reply, within D_TIMEOUT and within what is left of the call.
// 1 read, RX_TIMEOUT, or 0 at end of file or a read error.
int EnttecDMXUSB::readReplyByte(uint8_t* byte, int64_t deadlineMs)
{
    const int64_t limit = std::min(deadlineMs, nowMs() + D_TIMEOUT);
    return readBytes(reinterpret_cast<char*>(byte), 1, limit);
}

// Reads `length` bytes of a message into rxBuffer within one D_TIMEOUT. Bytes
// beyond the buffer are read and dropped so the stream stays in step.
// `length`, RX_TIMEOUT, or 0 at end of file or a read error.
int EnttecDMXUSB::readPayload(int length, int64_t deadlineMs)
{
    const int64_t limit = std::min(deadlineMs, nowMs() + D_TIMEOUT);
    const int kept = std::min(length, int(sizeof rxBuffer));
    int got = readBytes(rxBuffer, kept, limit);
    if (got != kept)
        return got;
    char dropped[512];
    for (int left = length - kept; left > 0; left -= got) {
        const int chunk = std::min(left, int(sizeof dropped));
        got = readBytes(dropped, chunk, limit);
        if (got != chunk)
            return got;
    }
    return length;
}

int EnttecDMXUSB::recieve()
{
    if (!portOpen && !available)
        return 0;
    const int64_t callEnd = nowMs() + D_RECV_TIMEOUT;
    for (;;) {
        // Checked here as well as in the waits: a stream that never pauses
        // would otherwise keep a zero-length wait succeeding for ever.
        if (nowMs() >= callEnd)
            return 0;
        // Hunt for the start byte, dropping whatever comes before it.
        char som;
        if (readBytes(&som, 1, callEnd) != 1)
            return 0;
        if (uint8_t(som) != PKT_SOM)
            continue;

        const int64_t headerEnd = std::min(callEnd, nowMs() + D_TIMEOUT);
        const int got = readBytes(rxBuffer, 3, headerEnd);
        if (got == 0)
            return 0;
        // A header cut short leaves an earlier label in rxBuffer: hunt on.
        if (got != 3)
            continue;

        switch (uint8_t(rxBuffer[0])) {
        case PKT_GETCFG: {
            uint8_t cfg[5];
            int r = 1;
            for (int i = 0; i < 5 && r == 1; ++i)
                r = readReplyByte(&cfg[i], callEnd);
            if (r == 0)
                return 0;
            // A reply cut short is not taken. Further payload bytes and the
            // end byte are left to the hunt.
            if (r != 1)
                continue;
            firmwareLSB = cfg[0];
            firmwareMSB = cfg[1];
            breakTime = cfg[2];
            mabTime = cfg[3];
            frameRate = cfg[4];
            available = true;
            hasConfig = true;
            return 1;
        }
        case PKT_GETSERIAL: {
            uint8_t number[4];
            uint8_t byte = 0;
            int r = 1;
            for (int i = 0; i < 4 && r == 1; ++i)
                r = readReplyByte(&number[i], callEnd);
            if (r == 1)
                r = readReplyByte(&byte, callEnd);
            if (r == 0)
                return 0;
            if (r != 1 || byte != PKT_EOM)
                continue;
            serialNumber = enttec::SerialNumberText(number);
            return 1;
        }
        case PKT_DMXIN: return takeDMXIn(callEnd);
        case PKT_DMXIN_UPDATE: return takeDMXInUpdate(callEnd);
        default:
            // Not handled: its payload and end byte go to the hunt.
            continue;
        }
    }
}

int EnttecDMXUSB::takeDMXIn(int64_t callEnd)
{
    bool changed = false;
    dmxInLength = makeword16(uint8_t(rxBuffer[1]), uint8_t(rxBuffer[2]));
    const int length = dmxInLength;

    uint8_t status = 0;
    const int r = readReplyByte(&status, callEnd);
    if (r == 0)
        return 0;
    if (r != 1) {
        printf("<RX> timeout");
        return 0;
    }
    if (length > 0) {
        dmxInStatus = status;
        // The rest of the payload, then the end byte at position length - 1.
        const int got = readPayload(length, callEnd);
        if (got == 0)
            return 0;
        if (got == RX_TIMEOUT) {
            printf("<RX> timeout");
            return 0;
        }
        changed = enttec::ApplyDmxInFrame(reinterpret_cast<const uint8_t*>(rxBuffer),
                                          std::min(length - 1, 513), dmxIn);
    }
    // With length 0 the byte read above was the end byte: there is no status
    // and no frame.

    printf("<RX> length : %d\n", dmxInLength);
    if (dmxInStatus != 0)
        puts("<RX> data invalid !");
    if (dmxIn[0] != 0)
        puts("<RX> non-zero startcode recieved, possible RDM frame ?");
    if (changed)
        dmxInChanged = true;
    return 1;
}

int EnttecDMXUSB::takeDMXInUpdate(int64_t callEnd)
{
    dmxInLength = makeword16(uint8_t(rxBuffer[1]), uint8_t(rxBuffer[2]));
    const int got = readPayload(dmxInLength + 1, callEnd);
    if (got == 0)
        return 0;
    if (got == RX_TIMEOUT) {
        printf("timeout");
        return 0;
    }
    processUpdatePacket();
    dmxInChanged = true;
    return 1;
}

void EnttecDMXUSB::processUpdatePacket()
{
    // The payload is dmxInLength bytes at the start of rxBuffer.
    enttec::ApplyDmxInUpdate(reinterpret_cast<const uint8_t*>(rxBuffer),
                             std::min(dmxInLength, int(sizeof rxBuffer)), dmxIn);
}

int EnttecDMXUSB::makeword16(unsigned char lsb, unsigned char msb) { return msb * 256 + lsb; }

bool EnttecDMXUSB::isbiton(int value, unsigned char bit)
{
    if (bit > 31)
        return false;
    return ((uint32_t(value) >> bit) & 1u) != 0;
}

void EnttecDMXUSB::hexToStr(int value, int digits, char* out)
{
    int n = 0;
    for (int pos = digits - 1; pos >= 0; --pos) {
        const unsigned shift = 4u * unsigned(pos);
        const unsigned group = shift < 32 ? (uint32_t(value) >> shift) & 0xFu : 0u;
        out[n++] = char(group < 10 ? '0' + group : 'A' + (group - 10));
    }
    out[n] = '\0';
}

void EnttecDMXUSB::intToStr(int value, char* out)
{
    int n = 0;
    // The magnitude as unsigned, so the most negative int has one too.
    unsigned magnitude = unsigned(value);
    if (value < 0) {
        out[n++] = '-';
        magnitude = 0u - magnitude;
    }
    unsigned divisor = 1;
    while (magnitude / divisor > 9)
        divisor *= 10;
    while (divisor != 0) {
        out[n++] = char('0' + magnitude / divisor);
        magnitude %= divisor;
        divisor /= 10;
    }
    out[n] = '\0';
}

int EnttecDMXUSB::SetCanalDMX(int channel, uint8_t level)
{
    if (channel < 1 || channel > 512)
        return 0;
    dmxOut[channel] = level;
    return 1;
}

int EnttecDMXUSB::SetNbCanauxDMX(int start, int count)
{
    if (start < 1 || start > 512 || count < 1 || count > 512 - start)
        return 0;
    nbCanauxDMX = start + count;
    return 1;
}

int EnttecDMXUSB::ResetCanauxDMX(int first, int end)
{
    if (first < 1 || first > 512 || end < 1 || end > 512)
        return 0;
    for (int channel = first; channel < end; ++channel)
        dmxOut[channel] = 0;
    return 1;
}

int EnttecDMXUSB::SendDatasDMX(const uint8_t* levels, int start, int count)
{
    if (levels == nullptr || start < 1 || start > 512 || count < 1 || count > 512 - start)
        return 0;
    memcpy(dmxOut + start, levels, size_t(count));
    nbCanauxDMX = start + count;
    SendDMX();
    return 1;
}

std::string EnttecDMXUSB::GetConfiguration()
{
    std::string result;
    char line[256] = {};
    if (typeInterface != DMX_USB_PRO)
        return result;

    widgetRequestConfig();
    sleep(100);
    recieve();
    widgetRequestSerial();
    sleep(100);
    recieve();

    if (!hasConfig)
        return result;
    snprintf(line, sizeof line, "Firmware: %d.%d\n", firmwareMSB, firmwareLSB);
    result += line;
    snprintf(line, sizeof line, "BreakTime: %.2f ms\n", breakTime * 10.67);
    result += line;
    snprintf(line, sizeof line, "MABTime: %.2f ms\n", mabTime * 10.67);
    result += line;
    snprintf(line, sizeof line, "Frames Per Second: %d\n", frameRate);
    result += line;
    if (!serialNumber.empty()) {
        snprintf(line, sizeof line, "Serial Number: %s\n", serialNumber.c_str());
        result += line;
    }
    return result;
}

void EnttecDMXUSB::DisplayConfig()
{
    if (typeInterface != DMX_USB_PRO) {
        puts("Interface OPEN DMX USB : no data config for this interface !");
        return;
    }
    if (!hasConfig) {
        puts("Interface DMX USB PRO : no data config for this interface !");
        return;
    }
    puts("Interface DMX USB PRO");
    printf("Firmware: %d.%d\n", firmwareMSB, firmwareLSB);
    printf("BreakTime: %.2f ms\n", breakTime * 10.67);
    printf("MABTime: %.2f ms\n", mabTime * 10.67);
    printf("Frames Per Second: %d\n", frameRate);
    if (frameRate == 0 || frameRate > 40)
        puts("warning: invalid frame rate");
    if (!serialNumber.empty())
        printf("Serial Number: %s\n", serialNumber.c_str());
}
