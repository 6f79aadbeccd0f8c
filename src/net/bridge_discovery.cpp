/*
 * Tracks which sACN sources announce which universes, and builds the pages of the bridge's own
 * announcement. Take merges the pages of each source, keyed by CID, and Tick drops silent sources
 * and then looks for output universes that the remaining lists lack. Both queue events, which
 * TakeEvents hands over and clears. Time comes only from the caller, so nothing expires unless
 * Tick is called.
 */
#include "bridge_discovery.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <enttec/net/dmx_bridge.h>

namespace enttec {
namespace net {
namespace bridge {

namespace {

// The field may fill all 64 bytes without a null, so the length is bounded here.
std::string NameOf(const uint8_t name[64])
{
    size_t n = 0;
    while (n < 64 && name[n])
        ++n;
    return std::string(reinterpret_cast<const char*>(name), n);
}

}  // namespace

void UniverseWatch::Take(const SacnUniverseList& list, uint32_t from, int64_t now)
{
    std::array<uint8_t, 16> cid{};
    std::memcpy(cid.data(), list.cid, 16);
    auto it = sources_.find(cid);
    const bool fresh = it == sources_.end();
    if (fresh) {
        // A full table turns away only new sources; those already in it go on being updated.
        if (int(sources_.size()) >= kHeardSourcesMax) {
            ++ignored_;
            return;
        }
        it = sources_.emplace(cid, Source()).first;
        it->second.heard.cid = CidText(list.cid);
    }
    lastListNs_ = now;
    Source& s = it->second;
    // Another last page means the list was divided anew. Without the clear, a source going from
    // three pages to one would keep the universes of the two old pages.
    if (list.lastPage != s.lastPage) {
        s.pages.clear();
        s.lastPage = list.lastPage;
    }
    std::vector<int>& page = s.pages[list.page];
    page.clear();
    for (int i = 0; i < list.count; ++i)
        page.push_back(list.UniverseAt(i));
    std::vector<int> all;
    for (const auto& kv : s.pages)
        all.insert(all.end(), kv.second.begin(), kv.second.end());
    // Sorted and unique, so that lists compare equal whatever page a universe is on, and because
    // Tick's binary_search needs the order.
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    // Worked out before the old values are overwritten below. A source with two pages can thus
    // raise two events, one as each page first arrives.
    const bool news = fresh || all != s.heard.universes || s.heard.address != from ||
                      s.heard.name != NameOf(list.sourceName);
    s.heard.name = NameOf(list.sourceName);
    s.heard.address = from;
    s.heard.universes = all;
    s.heard.lastNs = now;
    if (news) {
        WatchEvent e;
        e.kind = WatchEvent::Kind::Source;
        e.source = s.heard;
        events_.push_back(e);
    }
}

void UniverseWatch::Tick(int64_t now, const std::set<int>& outputs)
{
    for (auto it = sources_.begin(); it != sources_.end();) {
        if (now - it->second.heard.lastNs < kHeardForgetNs) {
            ++it;
            continue;
        }
        WatchEvent e;
        e.kind = WatchEvent::Kind::SourceLost;
        e.source = it->second.heard;
        events_.push_back(e);
        it = sources_.erase(it);
    }
    // Only while lists are heard: a network without discovery says nothing.
    const bool hearing = !sources_.empty() && lastListNs_ != 0;
    // A universe no longer output loses its timer, so it starts a new wait if it comes back.
    for (auto it = missingSince_.begin(); it != missingSince_.end();)
        it = outputs.count(it->first) ? std::next(it) : missingSince_.erase(it);
    for (int u : outputs) {
        bool listed = false;
        for (const auto& kv : sources_)
            listed = listed || std::binary_search(kv.second.heard.universes.begin(),
                                                  kv.second.heard.universes.end(), u);
        if (listed || !hearing) {
            // 0 stands for no wait running. When no source is left the wait restarts too, but
            // told_ is kept, so the same gap is not reported twice.
            missingSince_[u] = 0;
            if (listed)
                told_.erase(u);
            continue;
        }
        int64_t& since = missingSince_[u];
        if (since == 0)
            since = now;
        // A universe first missed at a Tick at 100 s is reported by the first Tick from 120 s on,
        // if it stays unlisted.
        if (now - since >= kUnannouncedNs && !told_.count(u)) {
            told_.insert(u);
            WatchEvent e;
            e.kind = WatchEvent::Kind::Unannounced;
            e.universe = u;
            events_.push_back(e);
        }
    }
}

std::vector<WatchEvent> UniverseWatch::TakeEvents()
{
    std::vector<WatchEvent> out;
    out.swap(events_);
    return out;
}

std::vector<HeardSource> UniverseWatch::Sources() const
{
    std::vector<HeardSource> out;
    for (const auto& kv : sources_)
        out.push_back(kv.second.heard);
    return out;
}

std::vector<std::vector<uint8_t>> AnnouncePages(const uint8_t cid[16], const std::string& name,
                                                std::vector<uint16_t> universes)
{
    std::sort(universes.begin(), universes.end());
    universes.erase(std::unique(universes.begin(), universes.end()), universes.end());
    universes.erase(std::remove_if(universes.begin(), universes.end(),
                                   [](uint16_t u) { return u < 1 || u > kSacnMaxUniverse; }),
                    universes.end());
    SacnUniverseList l;
    std::memcpy(l.cid, cid, 16);
    // At most 63 bytes are copied, so the field's last byte is not written.
    std::memcpy(l.sourceName, name.data(), std::min<size_t>(name.size(), 63));
    const int pages = SacnDiscoveryPages(int(universes.size()));
    std::vector<std::vector<uint8_t>> out;
    // The page number is one byte, so 256 pages is the limit, and lastPage is capped to match.
    for (int p = 0; p < pages && p < 256; ++p) {
        l.page = uint8_t(p);
        l.lastPage = uint8_t(std::min(pages, 256) - 1);
        const int first = p * kSacnDiscoveryPageMax;
        // Full pages except for the last, which takes the rest: one universe more than
        // kSacnDiscoveryPageMax leaves a count of 1 for the second page.
        const int count = std::min<int>(kSacnDiscoveryPageMax, int(universes.size()) - first);
        std::vector<uint8_t> b(kSacnDiscoveryMaxPacket);
        // The buffer starts at the largest packet size and is cut to the length the encoder
        // returns.
        b.resize(EncodeSacnDiscovery(l, universes.data() + first, count, b.data(), b.size()));
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace bridge
}  // namespace net
}  // namespace enttec
