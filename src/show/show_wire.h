// The show file's building blocks (not installed): unsigned LEB128 varints,
// CRC-32 (IEEE 802.3, reflected, as zlib's), the magic, the record tags and
// the runs that hold a universe's slots.
#ifndef ENTTECDMXUSB_SHOW_WIRE_H
#define ENTTECDMXUSB_SHOW_WIRE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace enttec {
namespace show {

constexpr uint8_t kMagic[8] = {0x89, 'D', 'M', 'X', 'S', 'H', 'O', 'W'};
// Before every keyframe, so that a reader past a damaged stretch finds the
// next one.
constexpr uint8_t kSync[4] = {0xA5, 'K', 'E', 'Y'};
constexpr uint8_t kTagChange = 0x01;
constexpr uint8_t kTagKeyframe = 0x02;
constexpr uint8_t kTagEnd = 0x03;
// Tags 0x40..0x7F are optional records: a reader that does not know one
// skips it.
constexpr uint8_t kTagOptionalFirst = 0x40;
constexpr uint8_t kTagOptionalLast = 0x7F;
// A varint of more bytes than this is refused (2^63 and beyond).
constexpr int kMaxVarintBytes = 9;
// Gaps this short stay inside a run: a gap's own varints cost two bytes.
constexpr int kRunMergeGap = 2;

uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0);
void PutVarint(std::vector<uint8_t>& out, uint64_t v);
void PutU32(std::vector<uint8_t>& out, uint32_t v);
uint32_t GetU32(const uint8_t* p);

// Reads a varint at p[*at..n); false when it runs past n or over
// kMaxVarintBytes.
bool GetVarint(const uint8_t* p, size_t n, size_t* at, uint64_t* v);

// The runs of slots 0..slots-1 where `now` differs from `before` (before
// nullptr: where `now` is not 0): each gap (slots skipped since the last
// run's end), count, then the levels. Returns the slots that differ.
int PutRuns(std::vector<uint8_t>& out, const uint8_t* now, const uint8_t* before, int slots);
// Applies runs from p[at..n) to look (slots long); false when a run is
// empty or passes the slots. *changed counts the levels that moved.
bool ApplyRuns(const uint8_t* p, size_t n, size_t at, uint8_t* look, int slots, int* changed);

}  // namespace show
}  // namespace enttec

#endif
