// Show files made in memory for the tests: a scripted recording and what a
// reader gives back from bytes.
#ifndef DMX_TESTS_SHOW_FIXTURE_H
#define DMX_TESTS_SHOW_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include <enttec/show/show_file.h>

namespace showtest {

using namespace enttec::show;

struct Step {
    int64_t ms;
    int universe;
    std::vector<std::pair<int, uint8_t>> slots;  // slot index 0.., level
};

struct Seen {
    int64_t ms;
    int universe;
    bool keyframe;
    std::vector<uint8_t> look;
};

inline ShowHeader TwoUniverses()
{
    ShowHeader h;
    h.startUnixMs = 1700000000000;
    ShowUniverse a;
    a.kind = SourceKind::Sacn;
    a.number = 1;
    a.source = "0.0.0.0";
    ShowUniverse b;
    b.kind = SourceKind::ArtNet;
    b.number = 0x123;
    b.slots = 24;
    h.universes = {a, b};
    return h;
}

// Encodes the steps (each applied to the universe's running look), ending at endMs
// (-1: no end record, as a recording cut off).
inline std::vector<uint8_t> Encode(const ShowHeader& h, const std::vector<Step>& steps, int64_t endMs)
{
    ShowEncoder enc;
    if (!enc.Begin(h).Ok())
        return {};
    std::vector<std::vector<uint8_t>> looks(h.universes.size(), std::vector<uint8_t>(512, 0));
    for (const Step& s : steps) {
        for (auto [slot, level] : s.slots)
            looks[size_t(s.universe)][size_t(slot)] = level;
        enc.Take(s.universe, s.ms, looks[size_t(s.universe)].data(),
                 h.universes[size_t(s.universe)].slots);
    }
    if (endMs >= 0)
        enc.End(endMs);
    return enc.Pending();
}

// Everything a reader gives, and how it ended.
inline std::vector<Seen> ReadAll(ShowReader& r, ReadStatus* last)
{
    std::vector<Seen> seen;
    ShowChange c;
    ReadStatus s;
    while ((s = r.Next(&c)) == ReadStatus::Change)
        seen.push_back(
            {c.timeMs, c.universe, c.keyframe, std::vector<uint8_t>(c.levels, c.levels + 512)});
    *last = s;
    return seen;
}

}  // namespace showtest

#endif
