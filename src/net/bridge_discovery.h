// sACN universe discovery for the bridge: the sources heard announcing
// their universes (at most 64, each forgotten after 30 s of silence), the
// universes the bridge outputs that no list has held for 20 s while lists
// are heard, and the pages the bridge announces its own sent universes
// with. Given times; no I/O.
#ifndef ENTTECDMXUSB_NET_BRIDGE_DISCOVERY_H
#define ENTTECDMXUSB_NET_BRIDGE_DISCOVERY_H

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <enttec/net/sacn_discovery.h>

namespace enttec {
namespace net {
namespace bridge {

const int kHeardSourcesMax = 64;
const int64_t kHeardForgetNs = 30000000000;
const int64_t kUnannouncedNs = 20000000000;

struct HeardSource {
    std::string name;
    std::string cid;  // UUID text
    uint32_t address = 0;
    std::vector<int> universes;  // every page's, increasing
    int64_t lastNs = 0;
};

struct WatchEvent {
    enum class Kind { Source, SourceLost, Unannounced } kind = Kind::Source;
    HeardSource source;  // Source (new, or its list changed), SourceLost
    int universe = 0;  // Unannounced
};

class UniverseWatch {
public:
    // A page of a source's list, from `from`.
    void Take(const SacnUniverseList& list, uint32_t from, int64_t now);
    // Forgets silent sources and looks for unannounced universes among
    // `outputs` (each told once until it is announced again).
    void Tick(int64_t now, const std::set<int>& outputs);
    std::vector<WatchEvent> TakeEvents();
    std::vector<HeardSource> Sources() const;
    uint64_t Ignored() const { return ignored_; }  // lists of a 65th source

private:
    struct Source {
        HeardSource heard;
        std::map<int, std::vector<int>> pages;
        int lastPage = 0;
    };
    std::map<std::array<uint8_t, 16>, Source> sources_;
    // Per output universe: since when it is in no list (0: it is in one).
    std::map<int, int64_t> missingSince_;
    std::set<int> told_;
    int64_t lastListNs_ = 0;
    std::vector<WatchEvent> events_;
    uint64_t ignored_ = 0;
};

// The pages announcing `universes` (any order; sorted and made unique
// here), each a whole packet; one empty page for none.
std::vector<std::vector<uint8_t>> AnnouncePages(const uint8_t cid[16], const std::string& name,
                                                std::vector<uint16_t> universes);

}  // namespace bridge
}  // namespace net
}  // namespace enttec

#endif
