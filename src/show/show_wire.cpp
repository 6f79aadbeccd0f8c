/*
 * Encodes and decodes the byte-level pieces of a show file: checksums, integers and runs of
 * changed slots. PutRuns and ApplyRuns are a pair built on the varints: one writes the difference
 * between two looks, the other replays it onto a look. The writing side appends to a caller's
 * vector, while the reading side checks each length against the input before using it.
 */
#include "show_wire.h"

#include <cstring>

namespace enttec {
namespace show {

namespace {

// Each entry is the result of eight bitwise CRC steps on one byte value, so that Crc32 needs one
// lookup per byte.
struct CrcTable {
    uint32_t entry[256];
    CrcTable()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[i] = c;
        }
    }
};

const CrcTable kCrcTable;

}  // namespace

// The inversions at both ends cancel between calls, so a CRC can be continued: pass the result for
// the first part as crc with the second part.
uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc)
{
    crc = ~crc;
    for (size_t i = 0; i < n; ++i)
        crc = kCrcTable.entry[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Low seven bits first, with the high bit set on all but the last byte: 300 becomes 0xAC 0x02.
void PutVarint(std::vector<uint8_t>& out, uint64_t v)
{
    while (v >= 0x80) {
        out.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    out.push_back(uint8_t(v));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

uint32_t GetU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// *v is written only on success, but *at moves past the bytes read even on failure. Nine bytes
// carry 63 bits, so the largest shift is 56.
bool GetVarint(const uint8_t* p, size_t n, size_t* at, uint64_t* v)
{
    uint64_t value = 0;
    for (int i = 0; i < kMaxVarintBytes; ++i) {
        if (*at >= n)
            return false;
        const uint8_t b = p[(*at)++];
        value |= uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            *v = value;
            return true;
        }
    }
    return false;
}

namespace {

constexpr uint8_t kZeros[16] = {};

// The first slot from i on that differs, by blocks of 16 where they agree.
int NextDiff(const uint8_t* now, const uint8_t* before, int i, int slots)
{
    // The bound keeps memcmp inside both arrays; the tail under 16 slots is left to the loop
    // below.
    while (i + 16 <= slots && std::memcmp(now + i, before ? before + i : kZeros, 16) == 0)
        i += 16;
    while (i < slots && now[i] == (before ? before[i] : 0))
        ++i;
    return i;
}

}  // namespace

int PutRuns(std::vector<uint8_t>& out, const uint8_t* now, const uint8_t* before, int slots)
{
    auto differs = [&](int i) { return before ? now[i] != before[i] : now[i] != 0; };
    int changed = 0;
    int end = 0;  // where the last run ended
    int i = 0;
    while (i < slots) {
        i = NextDiff(now, before, i, slots);
        if (i >= slots)
            break;
        int last = i;  // the last differing slot of this run
        // Looks ahead past at most kRunMergeGap equal slots. If slots 4 and 7 differ, one run
        // covers 4 to 7 and two changes are counted for four levels written; if 4 and 8 differ,
        // they become two runs.
        for (int j = i + 1; j < slots && j - last <= kRunMergeGap + 1; ++j) {
            if (differs(j))
                last = j;
        }
        PutVarint(out, uint64_t(i - end));
        PutVarint(out, uint64_t(last - i + 1));
        for (int j = i; j <= last; ++j) {
            out.push_back(now[j]);
            changed += differs(j) ? 1 : 0;
        }
        end = last + 1;
        i = end;
    }
    return changed;
}

// On false, look may already hold the earlier runs and *changed is untouched. Empty input is valid
// and moves nothing.
bool ApplyRuns(const uint8_t* p, size_t n, size_t at, uint8_t* look, int slots, int* changed)
{
    int pos = 0;
    int moved = 0;
    while (at < n) {
        uint64_t gap = 0;
        uint64_t count = 0;
        if (!GetVarint(p, n, &at, &gap) || !GetVarint(p, n, &at, &count))
            return false;
        // gap is tested first so that the subtraction after it cannot wrap. With 512 slots and pos
        // 500, a gap of 10 leaves room for a count of at most 2.
        if (count == 0 || gap > uint64_t(slots - pos) || count > uint64_t(slots - pos) - gap ||
            count > n - at)
            return false;
        pos += int(gap);
        for (uint64_t k = 0; k < count; ++k, ++pos, ++at) {
            moved += look[pos] != p[at] ? 1 : 0;
            look[pos] = p[at];
        }
    }
    *changed = moved;
    return true;
}

}  // namespace show
}  // namespace enttec
