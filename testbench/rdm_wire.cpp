/*
 * Turns RDM request frames into Request values and builds the frames that answer them, both with a
 * 16-bit additive checksum at the end. ReadRequest checks a whole frame before it fills anything
 * in, and Response copies the addressing fields back from that Request. Discovery answers have a
 * different shape, with each byte spread over two, so they have their own writer and their own
 * check. The functions share no state; the Put helpers append to the vector they are given, so the
 * order of calls is the order on the wire.
 */
#include "rdm_wire.h"

namespace testbench {
namespace wire {

namespace {

uint16_t Sum(const std::vector<uint8_t>& bytes, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += bytes[i];
    return uint16_t(sum);
}

void Put48(std::vector<uint8_t>* out, uint64_t v)
{
    for (int shift = 40; shift >= 0; shift -= 8)
        out->push_back(uint8_t(v >> shift));
}

}  // namespace

void Put16(std::vector<uint8_t>* out, uint16_t v)
{
    out->push_back(uint8_t(v >> 8));
    out->push_back(uint8_t(v));
}

void Put32(std::vector<uint8_t>* out, uint32_t v)
{
    Put16(out, uint16_t(v >> 16));
    Put16(out, uint16_t(v));
}

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

uint64_t Get48(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i)
        v = v << 8 | p[i];
    return v;
}

bool ReadRequest(const std::vector<uint8_t>& b, Request* out)
{
    // Message length counts slots 0 to the last data byte; two checksum
    // bytes follow.
    if (b.size() < size_t(kHeader) + 2 || b[0] != kStartCode || b[1] != kSubStartCode)
        return false;
    // A request without data has length 24, 26 bytes in all and b[23] equal to 0. The size test
    // above makes every header index valid, and the size test here does the same for the checksum
    // at b[length].
    const size_t length = b[2];
    if (length < size_t(kHeader) || b.size() != length + 2 || b[23] != length - kHeader)
        return false;
    if (Get16(&b[length]) != Sum(b, length))
        return false;
    out->destination = Get48(&b[3]);
    out->source = Get48(&b[9]);
    out->transaction = b[15];
    out->port = b[16];
    out->subDevice = Get16(&b[18]);
    out->commandClass = b[20];
    out->pid = Get16(&b[21]);
    out->data.assign(b.begin() + kHeader, b.begin() + long(length));
    return true;
}

std::vector<uint8_t> Response(const Request& to, uint64_t from, uint8_t type, uint8_t messageCount,
                              uint8_t commandClass, uint16_t pid, const std::vector<uint8_t>& data)
{
    // The length is one byte, so data may hold at most kMaxData bytes: 24 + 231 = 255. The caller
    // must keep to that, as nothing is checked here.
    std::vector<uint8_t> out = {kStartCode, kSubStartCode, uint8_t(kHeader + data.size())};
    Put48(&out, to.source);
    Put48(&out, from);
    out.push_back(to.transaction);
    out.push_back(type);
    out.push_back(messageCount);
    Put16(&out, to.subDevice);
    out.push_back(commandClass);
    Put16(&out, pid);
    out.push_back(uint8_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    // The sum is taken before Put16 appends, so it covers everything but itself.
    Put16(&out, Sum(out, out.size()));
    return out;
}

bool ChecksumHolds(const std::vector<uint8_t>& frame)
{
    const size_t n = frame.size();
    return n >= 2 && Get16(&frame[n - 2]) == Sum(frame, n - 2);
}

std::vector<uint8_t> DiscoveryAnswer(uint64_t uid, int preamble)
{
    std::vector<uint8_t> out(size_t(preamble), 0xFE);
    out.push_back(0xAA);
    std::vector<uint8_t> encoded;
    for (int shift = 40; shift >= 0; shift -= 8) {
        const uint8_t b = uint8_t(uid >> shift);
        // 0xAA and 0x55 share no bits, so ANDing the two halves gives b back: 0x12 becomes 0xBA
        // and 0x57, and 0xBA & 0x57 is 0x12.
        encoded.push_back(b | 0xAA);
        encoded.push_back(b | 0x55);
    }
    // Sums the twelve encoded bytes, not the six of the uid, and must run before the checksum's
    // own four are appended.
    const uint16_t sum = Sum(encoded, encoded.size());
    for (uint8_t b : {uint8_t(sum >> 8), uint8_t(sum)}) {
        encoded.push_back(b | 0xAA);
        encoded.push_back(b | 0x55);
    }
    out.insert(out.end(), encoded.begin(), encoded.end());
    return out;
}

bool IsCleanDiscoveryAnswer(const std::vector<uint8_t>& bytes)
{
    size_t i = 0;
    // Stops after seven 0xFE, so an eighth is compared with 0xAA below and fails.
    while (i < bytes.size() && i < size_t(kMaxPreamble) && bytes[i] == 0xFE)
        ++i;
    if (i >= bytes.size() || bytes[i] != 0xAA || bytes.size() - i - 1 != 16)
        return false;
    const std::vector<uint8_t> e(bytes.begin() + long(i) + 1, bytes.end());
    // Each pair's two halves are b | 0xAA and b | 0x55: their spare bits set.
    for (size_t k = 0; k < 16; k += 2)
        if ((e[k] & 0xAA) != 0xAA || (e[k + 1] & 0x55) != 0x55)
            return false;
    const uint16_t sum = Sum(e, 12);
    return uint16_t((e[12] & e[13]) << 8 | (e[14] & e[15])) == sum;
}

}  // namespace wire
}  // namespace testbench
