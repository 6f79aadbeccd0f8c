// sACN synchronisation for the bridge: data that names a synchronisation
// address is held, per source, address and output, until a sync packet of
// that source for that address comes; then everything held for them is
// given back at once, to be applied in one pass. No holding before a
// source's first sync for an address; when its syncs stop for 2.5 s it
// goes back to applying at once, unless its data asked for force
// synchronisation (then the held data waits for sync to come back). Sync
// packets follow the per-source sequence rule, per address. Given times; no
// I/O, no clock of its own.
#ifndef ENTTECDMXUSB_NET_BRIDGE_SYNC_H
#define ENTTECDMXUSB_NET_BRIDGE_SYNC_H

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <enttec/net/sacn.h>

namespace enttec {
namespace net {
namespace bridge {

const int64_t kSyncLossNs = 2500000000;  // the data loss timeout
const int kSyncSources = 256;  // source and address pairs followed

// A data packet kept whole, its slots its own.
struct HeldData {
    int output = -1;
    SacnData data;  // data.slots points into slots
    std::array<uint8_t, 512> slots{};
    uint32_t from = 0;
};

class SyncHold {
public:
    SyncHold() = default;
    SyncHold(const SyncHold&) = delete;
    SyncHold& operator=(const SyncHold&) = delete;

    // Data for `output`: true when it is held (a copy kept, the newest of
    // its universe replacing an older one), false to apply it now.
    bool Hold(int output, const SacnData& d, uint32_t from, int64_t now);
    // A sync packet: what it releases, in the order it was held; empty for
    // a sync out of sequence.
    std::vector<HeldData> Sync(const SacnSync& s, int64_t now);
    // Sources whose syncs stopped: back to applying at once (their held
    // data given back, to apply now), unless they forced synchronisation.
    std::vector<HeldData> Expire(int64_t now);
    // The synchronisation addresses that data has named (for the groups).
    std::set<int> Addresses() const { return addresses_; }
    // An output's held data is dropped (the output went away or restarted).
    void Forget(int output);
    uint64_t OutOfSequence() const { return outOfSequence_; }

private:
    using Key = std::tuple<std::array<uint8_t, 16>, uint16_t>;  // CID, address
    struct State {
        bool synced = false;  // a sync has come and not stopped
        bool force = false;  // the last data asked for force synchronisation
        bool haveSequence = false;
        uint8_t sequence = 0;
        int64_t lastSyncNs = 0;
        std::vector<HeldData> held;
    };
    static Key KeyOf(const uint8_t cid[16], uint16_t address);
    std::map<Key, State> states_;
    std::set<int> addresses_;
    uint64_t outOfSequence_ = 0;
};

}  // namespace bridge
}  // namespace net
}  // namespace enttec

#endif
