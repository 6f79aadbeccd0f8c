// RDM responders on the emulated DMX USB PRO's line. Their bytes are their
// own (rdm_wire.h), never the library's codec: a fault in the codec shows.
//
// The emulator hands each RDM request to an RdmLine (WidgetEmulator::
// SetRdmHandler) and plays the answer it gives, as this project models the
// widget: label 7 carries a request from its start code 0xCC through its
// checksum, and a response comes back as label 5 (status byte 0, then the
// frame from 0xCC); label 11 carries a discovery request, and the answer
// comes back as label 5 with the status byte and the raw bytes off the line,
// preamble included. Nothing comes back when no responder answers. Each
// answer is delayed by the time the line would take (break, slots at
// 250000 baud, the responder's turnaround).
//
// Every unmuted responder in a DISC_UNIQUE_BRANCH range answers at once;
// their answers overlap from the same start. The line (RdmLineModel) is
// either Mixed, each overlapping byte the AND of the drivers' bytes at even
// positions and the OR at odd ones, a mix that would still decode as one
// clean answer getting its last checksum byte broken; or WiredAnd, every
// bit the AND of the drivers' (a driver sending 0 wins), which can make the
// clean answer of a UID that did not answer. Drivers that send the same
// bytes (responders with one UID, the same preamble) make those bytes on
// either line. Responses to one request from more than one responder (two
// with one UID) never come clean: each makes its own break, so the frame
// combines as the line does and its checksum is broken.
//
// After a request of label 7 or 11 that heard nothing (broadcasts too), the
// line sends the widget's label 12 once it has waited the 2.8 ms a
// controller gives the line, unless SetNoAnswerMessages(false) (older
// firmware).
//
// Behaviours beside the normal responder:
//   Late      every GET and SET (but QUEUED_MESSAGE) is answered ACK_TIMER
//             (ackTimerMs, in 100 ms units rounded up) and the real answer
//             queued; GET QUEUED_MESSAGE gives it once its time has come
//             (ACK_TIMER with what is left before; an empty queue gives
//             STATUS_MESSAGES with no data).
//   Overflow  answers longer than overflowChunk bytes come in chunks, each
//             but the last ACK_OVERFLOW; the same request repeated gets the
//             next chunk, any other request starts again.
//   Nack      every GET and SET is answered NACK_REASON nackReason
//             (discovery and mute work as usual).
//   Silent    answers nothing at all, discovery included.
//   Empty     every GET is answered ACK with no parameter data (discovery,
//             mute and SET work as usual).
#ifndef DMX_TESTBENCH_RDM_RESPONDERS_H
#define DMX_TESTBENCH_RDM_RESPONDERS_H

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rdm_wire.h"
#include "widget_emulator.h"
#include <enttec/rdm/rdm_codec.h>  // the Uid and DeviceInfo types only

namespace testbench {

enum class RdmBehaviour { Normal, Late, Overflow, Nack, Silent, Empty };
// "normal", "late", "overflow", "nack", "silent", "empty".
const char* RdmBehaviourName(RdmBehaviour b);

struct RdmResponder {
    enttec::rdm::Uid uid;
    std::string manufacturer = "Testbench";
    std::string model = "Emulated fixture";
    std::string label;
    std::string software = "1.0";
    uint16_t modelId = 1;
    uint16_t category = 0x0101;
    uint32_t softwareVersion = 1;
    uint8_t sensors = 0;
    std::vector<uint16_t> footprints = {1};  // one per personality (1 to 255 of them)
    uint8_t personality = 1;  // 1-based
    uint16_t startAddress = 1;  // 1..512
    // Sub-devices 1..subDevices answer as the root does.
    uint16_t subDevices = 0;
    // DMX_PERSONALITY_DESCRIPTION's texts, one per personality (a missing
    // one empty); none: that PID is unknown to it.
    std::vector<std::string> personalityNames;
    bool identify = false;
    RdmBehaviour behaviour = RdmBehaviour::Normal;
    int preamble = 7;  // discovery answer preamble, 0..7
    int ackTimerMs = 200;  // Late
    int overflowChunk = 8;  // Overflow
    uint16_t nackReason = 0x0004;  // Nack (write protect)
    // Not on the line (vanished): hears and answers nothing.
    bool present = true;

    uint16_t Footprint() const;  // of the current personality
    enttec::rdm::DeviceInfo Info() const;
    std::vector<uint8_t> DeviceInfoData() const;  // its 19 bytes
};

// What the line carried: requests by kind.
struct RdmLineCounts {
    int branches = 0;  // DISC_UNIQUE_BRANCH (label 11)
    int mutes = 0;  // DISC_MUTE
    int unmutes = 0;  // DISC_UN_MUTE
    int requests = 0;  // every other request (GET, SET)
    int collisions = 0;  // branches answered by more than one responder
    int garbled = 0;  // other requests answered by more than one responder
    int noAnswer = 0;  // label 12 messages sent
    int badFrames = 0;  // requests that were no good frame
};

enum class RdmLineModel { Mixed, WiredAnd };

class RdmLine {
public:
    RdmLine() = default;
    RdmLine(const RdmLine&) = delete;
    RdmLine& operator=(const RdmLine&) = delete;

    // Installs this line as the emulator's RDM handler; the line must
    // outlive the emulator's use of it (SetRdmHandler(nullptr) or Stop).
    void Attach(WidgetEmulator& emu);

    void Add(const RdmResponder& r);
    void Clear();
    void SetModel(RdmLineModel model);
    // Label 12 after a request that heard nothing; on by default.
    void SetNoAnswerMessages(bool on);
    // false when no responder has that UID.
    bool SetPresent(enttec::rdm::Uid uid, bool present);
    bool SetMuted(enttec::rdm::Uid uid, bool muted);
    // A copy of the responder's state now; false when none has that UID.
    bool Get(enttec::rdm::Uid uid, RdmResponder* out) const;
    bool Muted(enttec::rdm::Uid uid) const;
    std::vector<enttec::rdm::Uid> Uids() const;
    RdmLineCounts Counts() const;
    void ResetCounts();
    // Every GET and SET request the line carried (well-formed), with when.
    struct Heard {
        int64_t ns;  // CLOCK_MONOTONIC
        std::vector<uint8_t> bytes;  // the frame from 0xCC through its checksum
    };
    std::vector<Heard> Requests() const;

    // The answer to one widget message of label 7 or 11 (the handler).
    std::vector<Step> Handle(int label, const std::vector<uint8_t>& payload);

private:
    struct Queued {
        int64_t readyNs;
        uint8_t commandClass;
        uint16_t pid;
        uint8_t type;
        std::vector<uint8_t> data;
    };
    struct State {
        RdmResponder r;
        bool muted = false;
        std::deque<Queued> queue;
        // Overflow: the request being answered in chunks and the next offset.
        std::vector<uint8_t> overflowKey;
        size_t overflowAt = 0;
    };

    std::vector<Step> Branch(const wire::Request& request, size_t requestSize);
    // The drivers' bytes together on the line (the model), each from the
    // same start.
    std::vector<uint8_t> Combine(const std::vector<std::vector<uint8_t>>& drivers) const;
    // Label 12 when `steps` is empty (and the line sends it).
    std::vector<Step> OrNoAnswer(std::vector<Step> steps, size_t requestSize);
    // The response of one responder, empty when it sends none.
    std::vector<uint8_t> Respond(State& s, const wire::Request& request);
    std::vector<uint8_t> Reply(const State& s, const wire::Request& request, uint8_t type,
                               const std::vector<uint8_t>& data, uint8_t cc, uint16_t pid) const;
    // The normal answer: type (ACK or NACK_REASON) and data; applies SETs.
    void Answer(State& s, const wire::Request& request, uint8_t* type, std::vector<uint8_t>* data);

    mutable std::mutex mu_;
    RdmLineModel model_ = RdmLineModel::Mixed;
    bool noAnswerMessages_ = true;
    std::vector<State> responders_;
    RdmLineCounts counts_;
    std::vector<Heard> heard_;
};

// Line time of an exchange: break and mark, the request's slots, the
// responder's turnaround and the answer's slots, in microseconds.
int RdmLineTimeUs(size_t requestBytes, size_t answerBytes);

// `n` responders with random UIDs (manufacturer and device drawn from
// `seed`, all different, none a broadcast).
std::vector<RdmResponder> RandomRdmResponders(int n, uint32_t seed);
// `n` responders of one maker with device IDs first, first + 1, ...
std::vector<RdmResponder> ConsecutiveRdmResponders(int n, uint16_t manufacturer, uint32_t first);

// A JSON list of responders, either an array of objects or {"responders":
// [...]}. Keys (all optional but "uid"): uid ("MMMM:DDDDDDDD"), manufacturer,
// model, label, software (texts up to 32 bytes), model_id, category,
// software_version, sensors, footprints (array, one per personality),
// personality_names (array of texts), sub_devices, personality,
// start_address, identify (bool), behaviour ("normal", "late",
// "overflow", "nack", "silent", "empty"), preamble, ack_timer_ms,
// overflow_chunk, nack_reason, shared_uid (bool: this responder has the
// UID of another on purpose; without it a second one is refused). false
// for anything else (a key given twice too), *problem "line N: responder
// K: what" (the front end's reader gives the lines).
bool ParseRdmResponders(const std::string& text, std::vector<RdmResponder>* out, std::string* problem);

// What dmxemu puts on its line.
struct RdmSetup {
    std::vector<RdmResponder> responders;
    RdmLineModel model = RdmLineModel::Mixed;
    bool noAnswerMessages = true;
    // Applies the line's settings and adds the responders.
    void ApplyTo(RdmLine& line) const;
};

// dmxemu's RDM options, at argv[*i]:
//   --rdm FILE              responders from a JSON file (above)
//   --rdm-random N          N responders with random UIDs
//   --rdm-consecutive N     N responders 7FF0:00000001 onwards
//   --rdm-seed S            the seed of the --rdm-random after it (default 1)
//   --rdm-wired-and         the line's model WiredAnd
//   --rdm-no-timeout        no label 12 (as older firmware)
// 1 when taken (*i on its last argument, responders added to out), 0 when
// argv[*i] is none of them, -1 with *problem set when its value is wrong.
int TakeRdmOption(int argc, char** argv, int* i, RdmSetup* out, std::string* problem);
extern const char kRdmOptionsHelp[];

}  // namespace testbench

#endif
