// Merger: the sources of one output universe (sACN and Art-Net) merged into
// one set of levels. The merger reads no clock: every call is given the
// time (CLOCK_MONOTONIC ns, or a test's own), so the timeouts can be driven.
// It allocates only when constructed; one thread at a time.
#ifndef ENTTECDMXUSB_MERGER_H
#define ENTTECDMXUSB_MERGER_H

#include <cstdint>
#include <functional>
#include <vector>

#include <enttec/net/artnet.h>
#include <enttec/net/sacn.h>

namespace enttec {
namespace net {

// Equal priorities: each slot the highest level (HTP), or the level of the
// source whose value for that slot changed last (LTP; a source that keeps
// sending the same level does not take the slot back).
enum class MergeMode { Htp, Ltp };
enum class LossMode { Hold, Blackout };  // when the last source is lost
enum class Protocol { Sacn, ArtNet };

struct MergerOptions {
    MergeMode merge = MergeMode::Htp;
    LossMode loss = LossMode::Hold;
    int64_t holdNs = 0;  // Blackout: how long the last look stays first
    int artnetPriority = 100;  // 0..200 (0 the lowest): the priority Art-Net sources count at
    int maxSacnSources = 8;  // 1..64; more are refused
    int maxArtSources = 2;  // 1..64; a third is ignored while two are live
    int64_t sacnTimeoutNs = 2500000000;  // network data loss
    int64_t artTimeoutNs = 10000000000;
    int64_t artSyncTimeoutNs = 4000000000;  // without an ArtSync, a source's ArtDmx apply at once
};

// Sources that stop together go together: a source that times out while
// every other source of the universe has been silent longer than this is
// kept (held) until the last of them times out, and then all go as one, so
// the look they made is the one held. A source that still sends is lost by
// its own timeout alone.
const int64_t kStoppedTogetherNs = 1000000000;

// What became of one packet.
enum class PacketOutcome {
    Applied,  // its levels (or slot priorities) are the source's now, or at its ArtSync
    OutOfOrder,  // sACN sequence number 19 behind to equal: dropped
    Preview,  // sACN preview data: never output
    Terminated,  // sACN stream terminated: the source is gone, its levels unused
    TooManySources,  // a new source beyond the limit: refused
    StartCode,  // sACN start code neither 0x00 nor 0xDD: not levels
};
constexpr int kPacketOutcomeCount = static_cast<int>(PacketOutcome::StartCode) + 1;
const char* PacketOutcomeName(PacketOutcome t);  // "applied", "out of order", ...

struct MergeSource {
    Protocol protocol = Protocol::Sacn;
    uint8_t cid[16] = {};  // sACN
    uint32_t address = 0;  // IPv4, host byte order (Art-Net: the source's identity)
    uint8_t name[64] = {};  // sACN source name, zero-padded
    int priority = 0;  // sACN: of its last packet; Art-Net: the setting (0 the lowest)
    bool slotPriorities = false;  // sACN: 0xDD priorities in force (0: slot not driven)
    uint8_t sequence = 0;
    int64_t lastNs = 0;  // last packet taken
    int64_t lastPrioritiesNs = 0;
    uint64_t order = 0;  // merger-wide count at its last levels (0: none yet)
    uint64_t packets = 0;  // packets taken
    uint64_t sequenceFaults = 0;
    int levelCount = 0;  // slots it drives (0 until its first levels)
    int priorityCount = 0;
    uint8_t levels[512] = {};
    uint8_t slotPriority[512] = {};
    uint64_t slotChanged[512] = {};  // `order` when the slot's level last changed (LTP)
    int64_t syncNs = 0;  // Art-Net: its last ArtSync (0: none)
    bool syncPending = false;  // Art-Net: levels waiting for its next ArtSync
    int pendingCount = 0;
    uint8_t pending[512] = {};
    bool held = false;  // timed out, kept while its universe is silent
    bool live = false;
    bool lostInHold = false;  // lost as the last source: the held look is its own
};

// One packet of levels (or slot priorities) from a source, whatever its
// protocol: what the protocol's decoder gives the merger.
struct MergeInput {
    Protocol protocol = Protocol::Sacn;
    const uint8_t* cid = nullptr;  // 16 bytes: the source's identity where the protocol has one
        // (sACN); nullptr: the source is its address (Art-Net)
    uint32_t address = 0;  // the sender, host byte order
    const uint8_t* name = nullptr;  // 64 bytes, zero-padded; nullptr: the protocol names none
    int priority = -1;  // the packet's; -1: MergerOptions::artnetPriority
    bool sequenced = false;  // its sequence number counts (19 behind to equal: out of order)
    uint8_t sequence = 0;
    bool preview = false;  // preview data: never output
    bool terminated = false;  // the source ends its stream
    uint8_t startCode = kStartCodeLevels;  // kStartCodePriorities: slot priorities; others: not levels
    bool syncable = false;  // held for the source's sync (TakeArtSync) while it sends them
    const uint8_t* slots = nullptr;
    int slotCount = 0;
};
// An sACN data packet, or an ArtDmx, as the merger takes it (pointing into d).
MergeInput SacnInput(const SacnData& d, uint32_t address = 0);
MergeInput ArtDmxInput(const ArtDmx& d, uint32_t address);

struct MergerEvent {
    enum class Kind { Appeared, Lost } kind = Kind::Appeared;
    bool terminated = false;  // Lost: by stream terminated (else silence)
    const MergeSource* source = nullptr;  // valid during the call only
};

struct MergerStats {
    uint64_t taken[kPacketOutcomeCount] = {};  // packets by their outcome
    uint64_t sourcesSeen = 0;
    uint64_t sourcesLost = 0;  // by silence or termination
};

class Merger {
public:
    explicit Merger(const MergerOptions& options = MergerOptions());

    // A packet of any protocol. Its universe or port-address is the
    // caller's business; a sender's address where the source has a CID is
    // kept for information only.
    PacketOutcome Take(const MergeInput& in, int64_t nowNs);
    // Take of one protocol's packet (for callers that hold one).
    PacketOutcome TakeSacn(const SacnData& d, int64_t nowNs, uint32_t address = 0)
    {
        return Take(SacnInput(d, address), nowNs);
    }
    PacketOutcome TakeArtDmx(const ArtDmx& d, uint32_t address, int64_t nowNs)
    {
        return Take(ArtDmxInput(d, address), nowNs);
    }
    // An ArtSync from `address`: that Art-Net source's ArtDmx apply at its
    // ArtSyncs from now on (until artSyncTimeoutNs passes without one), and
    // what it sent since the last one applies now. Other sources, sACN
    // above all, are never held. False when no Art-Net source here has that
    // address: nothing changes.
    bool TakeArtSync(uint32_t address, int64_t nowNs);
    // Sources silent past their timeout are lost (those that stopped
    // together as one, see kStoppedTogetherNs); the blackout falls when its
    // hold time is over; ArtDmx left waiting for an ArtSync past its time
    // apply. Call it at NextDeadlineNs() at the latest.
    void Tick(int64_t nowNs);
    // The earliest time Tick has work (INT64_MAX: none).
    int64_t NextDeadlineNs() const;

    const uint8_t* Levels() const { return output_; }  // slots 1..512
    // True once after each change of Levels().
    bool TakeChanged();
    int LiveSources() const { return live_; }  // held ones too
    // Timed out but kept while their universe is silent (kStoppedTogetherNs):
    // the next packet of another source of the universe loses them.
    int HeldSources() const { return held_; }
    const std::vector<MergeSource>& Sources() const { return sources_; }
    const MergerStats& Stats() const { return stats_; }
    const MergerOptions& Options() const { return options_; }
    // New settings for the sources as they are: none is dropped and the look
    // is merged again by the new rules (Art-Net sources at the new
    // priority). A lower source limit refuses new sources only. With no
    // source live, a held look stays or, for Blackout, stays the new hold
    // time from nowNs. May allocate (a higher limit).
    void SetOptions(const MergerOptions& options, int64_t nowNs);

    // Called during Take and Tick when a source appears or
    // is lost.
    void SetEventCallback(std::function<void(const MergerEvent&)> cb) { event_ = std::move(cb); }

private:
    MergeSource* Find(Protocol protocol, const uint8_t* cid, uint32_t address);
    MergeSource* Add(Protocol protocol, int64_t nowNs);
    int LimitOf(Protocol protocol) const;
    int64_t TimeoutOf(const MergeSource& s) const;
    PacketOutcome Judge(const MergeInput& in, MergeSource* s, int64_t nowNs);
    void StoreInput(MergeSource& s, const MergeInput& in, int64_t nowNs);
    void Drop(MergeSource& s, bool terminated);
    void AfterLoss(int64_t nowNs);
    void Remove(MergeSource& s, bool terminated, int64_t nowNs);
    void Heard(MergeSource& s, int64_t nowNs);
    void Settle(int64_t nowNs);
    void StoreLevels(MergeSource& s, const uint8_t* data, int count);
    PacketOutcome Applied(MergeSource& s, bool added);
    PacketOutcome Count(PacketOutcome t);
    void BlackoutIfDue(int64_t nowNs);
    void ForgetHeldLook();  // the lost sources no longer made the look
    void Recompute();

    MergerOptions options_;
    std::vector<MergeSource> sources_;  // maxSacnSources + maxArtSources slots
    std::function<void(const MergerEvent&)> event_;
    MergerStats stats_;
    uint8_t output_[512] = {};
    bool changed_ = false;
    int live_ = 0;
    int held_ = 0;
    uint64_t order_ = 0;
    int64_t blackoutAtNs_ = INT64_MAX;
};

}  // namespace net
}  // namespace enttec

#endif
