// Show files: the reader never reads outside its input, never loops without
// moving on, gives times that never go back and universes the header holds,
// and reads the same twice (Rewind). With the first byte odd the input is a
// script for the encoder instead, and the reader must give back exactly
// what was taken.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <enttec/show/show_file.h>

using namespace enttec::show;

namespace {

size_t ReadThrough(ShowReader& r, size_t size)
{
    ShowChange c;
    int64_t last = 0;
    size_t n = 0;
    ReadStatus s;
    while ((s = r.Next(&c)) == ReadStatus::Change) {
        if (c.timeMs < last || c.universe < 0 || size_t(c.universe) >= r.Header().universes.size() ||
            c.changed < 0 || c.changed > kMaxSlots || !c.levels)
            abort();
        last = c.timeMs;
        // Each change takes bytes of its own: more changes than bytes is a loop.
        if (++n > size)
            abort();
    }
    if (s == ReadStatus::Failed || r.CutAtByte() > r.Size())
        abort();
    return n;
}

void Decode(const uint8_t* data, size_t size)
{
    ShowReader r;
    if (!r.OpenBytes(std::vector<uint8_t>(data, data + size)).Ok())
        return;
    const size_t first = ReadThrough(r, size);
    r.Rewind();
    if (ReadThrough(r, size) != first)
        abort();
}

void RoundTrip(const uint8_t* data, size_t size)
{
    ShowHeader h;
    const int universes = 1 + data[0] % 3;
    for (int u = 0; u < universes; ++u) {
        ShowUniverse x;
        x.number = u + 1;
        x.slots = 1 + (u == 1 ? 23 : 511);
        h.universes.push_back(x);
    }
    ShowEncoder enc;
    if (!enc.Begin(h).Ok())
        abort();
    std::vector<std::vector<uint8_t>> looks(size_t(universes), std::vector<uint8_t>(512, 0));
    struct Taken {
        int64_t ms;
        int u;
        std::vector<uint8_t> look;
    };
    std::vector<Taken> taken;
    int64_t ms = 0;
    // At most 256 steps: longer inputs add nothing but time.
    for (size_t i = 1; i + 3 < size && i < 1024; i += 4) {
        ms += int64_t(data[i]) * 37;
        const int u = data[i + 1] % universes;
        const int slot = data[i + 2] % h.universes[size_t(u)].slots;
        std::vector<uint8_t>& look = looks[size_t(u)];
        const bool moved = look[size_t(slot)] != data[i + 3];
        look[size_t(slot)] = data[i + 3];
        enc.Take(u, ms, look.data(), h.universes[size_t(u)].slots);
        if (moved)
            taken.push_back({ms, u, look});
    }
    enc.End(ms + 1);
    ShowReader r;
    if (!r.OpenBytes(enc.Pending()).Ok())
        abort();
    ShowChange c;
    size_t k = 0;
    ReadStatus s;
    while ((s = r.Next(&c)) == ReadStatus::Change) {
        if (c.keyframe)
            continue;
        if (k >= taken.size() || c.timeMs != taken[k].ms || c.universe != taken[k].u ||
            std::memcmp(c.levels, taken[k].look.data(), 512) != 0)
            abort();
        ++k;
    }
    if (s != ReadStatus::End || k != taken.size() || !r.Damages().empty() || r.EndMs() != ms + 1)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0 && (data[0] & 1))
        RoundTrip(data, size);
    else
        Decode(data, size);
    return 0;
}
