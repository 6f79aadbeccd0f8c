// ShowPlayer: a show file out through streams (or any sink), each change at
// its recorded time counted from one start time, so that nothing drifts:
// the change recorded at t ms goes out at start + (t - from) / speed,
// whenever the previous one went. The player reads no clock: Start and Step
// are given the time (CLOCK_MONOTONIC ns, or a test's own), and Step says
// when it next has work. One thread at a time; nothing allocated per step.
#ifndef ENTTECDMXUSB_SHOW_PLAYER_H
#define ENTTECDMXUSB_SHOW_PLAYER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <enttec/dmx_stream.h>
#include <enttec/show/show_file.h>

namespace enttec {
namespace show {

constexpr double kSpeedMin = 0.1;
constexpr double kSpeedMax = 10.0;

struct PlayerOptions {
    bool loop = false;  // from startMs to endMs again, forever
    int64_t startMs = 0;  // play from here (the look there is set at once)
    int64_t endMs = -1;  // and to here (-1: the file's end)
    double speed = 1.0;  // kSpeedMin..kSpeedMax
    bool blackoutAtEnd = false;  // without loop: every output to 0 at the end
};

// Where a universe goes: a stream (SetSlots, one call a step) or a function
// (an sACN sender, a test), or nowhere when both are empty.
struct PlayerOutput {
    DmxStream* stream = nullptr;
    std::function<void(const uint8_t* levels, int slots)> send;
};

// What a whole read of the file found.
struct ShowSummary {
    int64_t durationMs = 0;  // the end record's, else the last record's time
    uint64_t changes = 0;  // change records (keyframes not counted)
    std::vector<uint64_t> universeChanges;
    uint64_t bytes = 0;
    bool complete = false;  // the end record was read and nothing was damaged
    bool cut = false;  // the file ends inside a record or without its end
    uint64_t cutAtByte = 0;  // where the last whole record ended
    std::vector<ShowDamage> damages;
};
// Reads the reader's file whole from its first record (and rewinds it).
ShowSummary Summarize(ShowReader& reader);

class ShowPlayer {
public:
    // Opens the file and reads it whole once (Summary()); refuses options
    // out of range (BadArgument) and a file that cannot be played (the
    // reader's error), before anything is sent.
    ShowResult Open(const std::string& path, const PlayerOptions& options);
    ShowResult OpenBytes(std::vector<uint8_t> bytes, const PlayerOptions& options);
    const ShowHeader& Header() const { return reader_.Header(); }
    const ShowSummary& Summary() const { return summary_; }

    // Universe u's output (u in the header's order); unset ones go nowhere.
    void SetOutput(int u, PlayerOutput output);

    // Plays from nowNs: the look at startMs goes out at once.
    void Start(int64_t nowNs);
    // Sends every change due by nowNs (each universe once, with all its
    // changes), loops or ends when the part is over; returns the time of
    // the next change or end (INT64_MAX once done).
    int64_t Step(int64_t nowNs);
    bool Done() const { return done_; }

    int64_t PositionMs() const { return positionMs_; }  // in the file's time
    int64_t PartEndMs() const { return partEndMs_; }
    uint64_t Loops() const { return loops_; }  // passes finished (loop)
    // The look universe u has now (kMaxSlots).
    const uint8_t* Look(int u) const { return &looks_[size_t(u) * kMaxSlots]; }

private:
    ShowResult Prepare(const ShowResult& opened, const PlayerOptions& options);
    int64_t DueNs(int64_t ms) const;
    void Seek();
    bool Fetch();
    void Output(int u);
    void EndPass(int64_t nowNs);

    ShowReader reader_;
    ShowSummary summary_;
    PlayerOptions options_;
    int64_t speedMilli_ = 1000;
    std::vector<PlayerOutput> outputs_;
    std::vector<uint8_t> looks_;
    std::vector<uint8_t> touched_;
    ShowChange pending_;
    bool hasPending_ = false;
    bool fileOver_ = false;
    bool done_ = true;
    int64_t startNs_ = 0;
    int64_t partEndMs_ = 0;
    int64_t loopBaseMs_ = 0;
    int64_t positionMs_ = 0;
    uint64_t loops_ = 0;
};

}  // namespace show
}  // namespace enttec

#endif
