// RdmController: an RDM controller on a DMX USB PRO. Requests go out as
// widget messages (label 7, discovery branches label 11) and answers come
// back in label 5 messages (status byte, then the response or the raw
// discovery answer). On a running DmxStream the requests go out between its
// label 6 messages, so DMX output keeps its rate meanwhile.
//
// One request is in flight at a time (calls from several threads take turns)
// and every wait is bounded: responseLimitMs for each answer, and for a
// whole discovery its time and request bounds. Every answer is checked
// against its request; one that does not match in every field is never
// taken (one for another transaction is counted as dropped, other faults as
// faults) and the wait goes on until the limit.
#ifndef ENTTECDMXUSB_RDM_CONTROLLER_H
#define ENTTECDMXUSB_RDM_CONTROLLER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <enttec/dmx_stream.h>
#include <enttec/rdm/rdm_codec.h>
#include <enttec/rdm/rdm_values.h>

namespace monotonic {
class CondVar;
}

namespace enttec {
namespace rdm {

struct ControllerSettings {
    // The controller's own UID. Unset: manufacturer 0x7FF0 (prototyping)
    // with the widget's serial number as the device ID (1 without one).
    std::optional<Uid> uid;
    // For one answer. The line gives 2.8 ms; the widget's USB round trip
    // adds a latency timer (up to 16 ms on an FTDI chip not in low-latency
    // mode) and a busy host its scheduling, hence the margin.
    int responseLimitMs = 50;
    // One whole discovery (full or incremental): its time and the requests
    // it may send (branches, mutes, un-mutes). Past either it stops and says
    // it is incomplete.
    int discoveryLimitMs = 60000;
    int discoveryRequestLimit = 20000;
    // ACK_TIMER: the longest wait for a late answer, all rounds together.
    int ackTimerLimitMs = 10000;
    // ACK_OVERFLOW: the most responses joined into one answer.
    int overflowLimit = 64;
    uint8_t port = 1;
};

enum class Status {
    Ok,
    NoResponse,  // nothing (well-formed) came within the limit
    Nack,  // answered NACK_REASON (nackReason)
    NotSent,  // the request could not be queued (stream not running, outbox full)
    BadRequest,  // parameter data over 231 bytes
    TooLong,  // more ACK_OVERFLOW parts than overflowLimit
    BadData,  // a typed helper got data of the wrong size
    BroadcastGet,  // a GET to a broadcast UID: refused before anything is sent (nothing may answer)
    TooLate,  // ACK_TIMER: the answer would come past ackTimerLimitMs (ackTimerMs: what it asked)
    OutOfTime,  // the caller's deadline (LimitUntil) came before the answer could
};
const char* StatusText(Status s);

struct Result {
    Status status = Status::NoResponse;
    uint16_t nackReason = 0;
    CommandClass commandClass = CommandClass::GetResponse;
    uint16_t pid = 0;
    std::vector<uint8_t> data;  // joined across ACK_OVERFLOW parts
    int responses = 0;  // responses taken for this answer
    // A SET to a broadcast UID (IsBroadcast): Ok once the request went out
    // (on a stream: written to the widget), with no response, since
    // responders never answer a broadcast.
    bool broadcast = false;
    // The time the last ACK_TIMER asked for, in ms (0: none came).
    int ackTimerMs = 0;
    bool Ok() const { return status == Status::Ok; }
};

// Why a discovery is incomplete.
enum class DiscoveryCut {
    None,
    TimeBound,  // discoveryLimitMs, or the caller's deadline (LimitUntil), came first
    RequestBound,  // discoveryRequestLimit requests sent
    Unresolved,  // answers still collided when the search ended (two responders with
    // one UID, or one that never confirms its mute): `unresolved`
    NotSent,  // a request could not be sent (the stream stopped or was lost)
};
// "time bound", "request bound", "unresolved collisions", "request not sent".
const char* DiscoveryCutText(DiscoveryCut c);
// Its short name, as dmxusb's --json gives it (`incomplete`): "time bound",
// "request bound", "unresolved collisions", "not sent"; "" for None.
const char* DiscoveryCutName(DiscoveryCut c);

struct UidRange {
    Uid lower, upper;
};

struct Discovery {
    std::vector<Uid> uids;  // in increasing order (shared ones too)
    bool complete = true;  // false when cut short (cut)
    DiscoveryCut cut = DiscoveryCut::None;
    // Found UIDs whose mute was answered garbled, every time it was asked:
    // something at that UID took the mute, and more than one responder may
    // have it (their answers collide). Each is also in uids and unresolved,
    // and the discovery is incomplete (Unresolved, unless a bound cut it
    // first). In increasing order.
    std::vector<Uid> shared;
    // The branches of the last pass whose answers collided down to a single
    // UID, and the shared UIDs (lower == upper), in increasing order.
    std::vector<UidRange> unresolved;
    int branches = 0;
    int mutes = 0;
    int unmutes = 0;
    int collisions = 0;
    int dropped = 0;  // known responders that no longer answered (incremental)
    int64_t elapsedNs = 0;
    int Requests() const { return branches + mutes + unmutes; }
    bool IsShared(Uid uid) const;
};

struct ControllerStats {
    uint64_t requests = 0;  // widget messages sent (labels 7 and 11)
    uint64_t responses = 0;  // responses taken
    uint64_t noResponse = 0;  // waits that ran out
    uint64_t dropped = 0;  // responses for another transaction (or none in flight)
    uint64_t faults = 0;  // responses wrong in another field
    uint64_t collisions = 0;  // discovery answers that were no clean answer
    uint64_t garbled = 0;  // responses that were no good frame (two responders at once)
    uint64_t noAnswer = 0;  // the widget's "no answer" messages that ended a wait
    uint64_t setAside = 0;  // queued answers to another request (QUEUED_MESSAGE)
};

template <class T>
struct Typed {
    Result result;
    T value{};
    bool Ok() const { return result.Ok(); }
};

struct Personality {
    uint8_t current = 0;
    uint8_t count = 0;
};

class RdmController {
public:
    // Sends one widget message (label, payload); false when it was not taken.
    using Send = std::function<bool(int label, const uint8_t* payload, int length)>;

    // On a link of the caller's: `send` carries the requests, and the caller
    // hands every label 5 payload it receives to Take.
    RdmController(Send send, const ControllerSettings& settings, Uid ownUid);
    // On a running DMX USB PRO stream: its SendMessage, and a subscription
    // to its messages (DmxStream::SubscribeMessages) that ends with the
    // controller, so other listeners share the stream's messages. The stream
    // must outlive the controller and stay where it is (a debug build
    // asserts when the stream goes first). One controller to a stream: two
    // would put requests on the line at once.
    explicit RdmController(DmxStream& stream, const ControllerSettings& settings = ControllerSettings());
    ~RdmController();
    RdmController(const RdmController&) = delete;
    RdmController& operator=(const RdmController&) = delete;

    // A label 5 payload (status byte, then what came off the line), from
    // any thread.
    void Take(const uint8_t* payload, int length);
    // The widget's label 12 (PKT_RDM_TIMEOUT): the request it last put on
    // the line heard nothing. It ends the wait for that request at once;
    // without it (firmware that does not send it) each wait runs to
    // responseLimitMs. One that may belong to an earlier request whose wait
    // ran out first is not taken for the current one. Any thread.
    void TakeNoAnswer();

    Uid OwnUid() const { return own_; }
    const ControllerSettings& Settings() const { return settings_; }
    ControllerStats Stats() const;

    // GET or SET of any PID (ACK, ACK_TIMER, ACK_OVERFLOW and NACK handled).
    // A SET to a broadcast UID (all devices, or all of one manufacturer)
    // goes out once and waits for no answer (Result::broadcast); a GET to
    // one is BroadcastGet, nothing sent. After ACK_TIMER only a queued
    // answer of the request's own command class and PID is taken: any other
    // (an answer queued for an earlier request, a broadcast SET's) is set
    // aside and the queue asked again, within ackTimerLimitMs.
    Result Get(Uid uid, uint16_t pid, const uint8_t* data = nullptr, int length = 0,
               uint16_t subDevice = kSubDeviceRoot);
    Result Set(Uid uid, uint16_t pid, const uint8_t* data, int length,
               uint16_t subDevice = kSubDeviceRoot);
    // A GET or SET made by another controller (its source UID and
    // transaction number: a gateway's), put on the line in turn with this
    // controller's own requests. The one response that matches it comes
    // back in *response as it came (ACK_TIMER and ACK_OVERFLOW are the
    // caller's to follow), from its start code through its checksum, with
    // the request's transaction number; Result's status, commandClass, pid
    // and data tell it too. A request to a broadcast UID is only sent.
    Result Relay(const Frame& request, std::vector<uint8_t>* response);

    // Called on the discovering thread after each request of a discovery,
    // with what it has found so far (for a progress display).
    using Progress = std::function<void(const Discovery& sofar)>;
    // UN_MUTE all, then the binary search with MUTE and collision splitting,
    // done again until a pass ends with the whole range silent (a mute that
    // brought no response is asked again first: it may have muted anyway).
    // No such pass within kSearchPasses: incomplete, Unresolved.
    Discovery DiscoverFull(const Progress& progress = nullptr);
    // Mutes the UIDs found before (those that no longer answer are dropped),
    // then searches for responders still unmuted: the new ones.
    Discovery DiscoverIncremental(const Progress& progress = nullptr);

    // A deadline for everything after it, on CLOCK_MONOTONIC (0: none): a
    // request whose answer could not come by then is not sent (OutOfTime),
    // a late answer that would come after it is not waited for
    // (OutOfTime), and a discovery stops there (TimeBound). Any thread.
    void LimitUntil(int64_t monotonicNs);
    // What the last discovery found (and incremental discoveries kept).
    std::vector<Uid> Known() const;

    Typed<DeviceInfo> GetDeviceInfo(Uid uid);
    // DEVICE_LABEL, MANUFACTURER_LABEL, DEVICE_MODEL_DESCRIPTION,
    // SOFTWARE_VERSION_LABEL (any text PID).
    Typed<std::string> GetText(Uid uid, uint16_t pid);
    Result SetDeviceLabel(Uid uid, const std::string& label);
    Typed<Personality> GetPersonality(Uid uid);
    Result SetPersonality(Uid uid, uint8_t personality);
    // DMX_PERSONALITY_DESCRIPTION of one personality (1..255); BadData when
    // the answer is for another.
    Typed<PersonalityDescription> GetPersonalityDescription(Uid uid, uint8_t personality);
    Typed<uint16_t> GetStartAddress(Uid uid);
    Result SetStartAddress(Uid uid, uint16_t address);
    Typed<bool> GetIdentify(Uid uid);
    Result SetIdentify(Uid uid, bool on);

private:
    enum class Waiting { Nothing, Response, Branch };
    struct Answer {
        bool got = false;
        bool ended = false;  // the widget said nothing answered (label 12)
        bool garbled = false;  // a response came that was no good frame
        Frame frame;  // Response: data points into bytes
        uint8_t bytes[kMaxFrame + 1] = {};
        DiscoveryDecoded discovery;  // Branch
    };
    enum class MuteAnswer { Confirmed, Silent, Garbled };

    // One request, one answer: false when nothing came in time. For a
    // broadcast the request is only sent.
    bool Exchange(const Frame& request, Answer* answer, Status* failed);
    Result Execute(CommandClass cc, Uid uid, uint16_t pid, const uint8_t* data, int length,
                   uint16_t subDevice);
    // ACK_TIMER: waits the time it asks for; false (r's status set) when
    // that is past the ACK_TIMER limit (*timerEnd, set by the first one) or
    // the caller's deadline.
    bool WaitAckTimer(const Frame& f, int64_t* timerEnd, Result* r);
    Frame MakeRequest(CommandClass cc, Uid uid, uint16_t pid, const uint8_t* data, int length,
                      uint16_t subDevice);
    // Discovery steps; false once a bound is reached.
    bool Budget(Discovery* d, int64_t startNs) const;
    int64_t Deadline() const;
    MuteAnswer Mute(Uid uid, bool mute, Discovery* d);
    // A clean branch answer in its range: true when it is taken (muted, or
    // shared), false when it must be split as a collision.
    bool TakeFound(Uid uid, bool single, Discovery* d, const Progress& progress);
    // Request messages put on the line whose end (an answer, or label 12)
    // may still come; requires mu_.
    void EndOfEarlier();
    bool UnmuteAll(Discovery* d);
    // One pass of the search: true when it ended with the whole range
    // silent; *heardAny whether any branch was answered.
    bool Search(Discovery* d, int64_t startNs, bool* heardAny, const Progress& progress);
    void SearchAll(Discovery* d, int64_t startNs, const Progress& progress);

    Send send_;
    ControllerSettings settings_;
    Uid own_;
    // On a stream: its messages, until the destructor resets it first; and
    // the wait for a broadcast's request to be written.
    MessageSubscription subscription_;
    std::function<bool(int timeoutMs)> written_;

    std::mutex turn_;  // one request in flight
    mutable std::mutex mu_;
    // Timed waits on the library's one clock.
    std::unique_ptr<monotonic::CondVar> cv_;
    Waiting waiting_ = Waiting::Nothing;
    Frame inFlight_;
    Answer* answer_ = nullptr;
    uint8_t transaction_ = 0;
    // Requests before the one in flight that the widget may still end: a
    // label 12 or an answer is theirs first.
    int unended_ = 0;
    int64_t deadlineNs_ = 0;
    ControllerStats stats_;
    std::vector<Uid> known_;
};

// The UID a controller on this widget takes by default: 7FF0 and the serial
// number's eight hexadecimal digits as the device ID (1 when there are none).
Uid DefaultControllerUid(const std::string& serialNumber);

}  // namespace rdm
}  // namespace enttec

#endif
