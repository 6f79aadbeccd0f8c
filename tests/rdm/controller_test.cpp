// The controller on a link straight to the emulator's responder model: each
// request is answered at once, as the widget would pass it on, so discovery
// and the response types are tested request by request, without timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "enttecdmxusb.h"
#include "monotonic_clock.h"
#include "rdm_responders.h"
#include "widget_labels.h"
#include <enttec/rdm/rdm_controller.h>

using namespace enttec::rdm;
using testbench::RdmBehaviour;
using testbench::RdmLine;
using testbench::RdmResponder;

namespace {

const Uid kOwn{0x7FF0, 0x1234AB09};

// Hands each request to the line and what comes back (label 5 payloads) to
// the controller; `tamper` may change or add answers first.
struct Link {
    RdmLine line;
    std::function<std::vector<std::vector<uint8_t>>(std::vector<uint8_t>)> tamper;
    RdmController* controller = nullptr;
    int sent = 0;

    RdmController::Send Sender()
    {
        return [this](int label, const uint8_t* p, int n) {
            ++sent;
            for (const testbench::Step& s : line.Handle(label, std::vector<uint8_t>(p, p + n))) {
                if (s.bytes[1] == testbench::label::kRdmReceiveTimeout) {
                    controller->TakeNoAnswer();
                    continue;
                }
                std::vector<uint8_t> payload(s.bytes.begin() + 4, s.bytes.end() - 1);
                std::vector<std::vector<uint8_t>> out = {payload};
                if (tamper)
                    out = tamper(payload);
                for (const auto& o : out)
                    controller->Take(o.data(), int(o.size()));
            }
            return true;
        };
    }
};

struct Fixture {
    Link link;
    ControllerSettings settings;
    std::unique_ptr<RdmController> c;

    explicit Fixture(int limitMs = 20)
    {
        settings.responseLimitMs = limitMs;
        c.reset(new RdmController(link.Sender(), settings, kOwn));
        link.controller = c.get();
    }
};

RdmResponder Make(Uid uid, RdmBehaviour b = RdmBehaviour::Normal)
{
    RdmResponder r;
    r.uid = uid;
    r.behaviour = b;
    r.footprints = {6, 12};
    r.manufacturer = "Acme";
    r.model = "Spot 575 with a long model name";
    return r;
}

std::vector<Uid> Sorted(std::vector<Uid> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

TEST(RdmController, FullDiscovery)
{
    struct Case {
        const char* name;
        std::vector<RdmResponder> responders;
        double maxPerResponder;  // discovery requests (branch, mute, un-mute) on average
    };
    std::vector<RdmResponder> two = {Make(Uid{0x4D41, 0x10}), Make(Uid{0x1234, 0x5678})};
    // Apart only in the last bit: the search splits down to it.
    std::vector<RdmResponder> neighbours = {Make(Uid{0x4D41, 0x10}), Make(Uid{0x4D41, 0x11})};
    std::vector<RdmResponder> mixed = testbench::RandomRdmResponders(6, 99);
    mixed[1].behaviour = RdmBehaviour::Late;
    mixed[2].behaviour = RdmBehaviour::Overflow;
    mixed[3].behaviour = RdmBehaviour::Nack;
    const Case cases[] = {
        {"none", {}, 0},
        {"one", {Make(Uid{0x4D41, 0x10})}, 4},  // un-mute, answer, mute, silence
        {"two colliding", two, 6},
        {"two neighbours", neighbours, 2 + 48 * 2},
        {"32 random", testbench::RandomRdmResponders(32, 1), 6},
        {"32 random, other seed", testbench::RandomRdmResponders(32, 2), 6},
        {"8 consecutive", testbench::ConsecutiveRdmResponders(8, 0x7FF0, 1), 20},
        {"late, overflow, nack among them", mixed, 6},
    };
    for (const Case& k : cases) {
        Fixture f;
        std::vector<Uid> expected;
        for (const RdmResponder& r : k.responders) {
            f.link.line.Add(r);
            expected.push_back(r.uid);
        }
        const Discovery d = f.c->DiscoverFull();
        EXPECT_TRUE(d.complete) << k.name;
        EXPECT_EQ(d.uids, Sorted(expected)) << k.name;
        EXPECT_EQ(f.c->Known(), d.uids) << k.name;
        // What the line saw is what the controller counted.
        const testbench::RdmLineCounts seen = f.link.line.Counts();
        EXPECT_EQ(seen.branches, d.branches) << k.name;
        EXPECT_EQ(seen.mutes, d.mutes) << k.name;
        EXPECT_EQ(seen.unmutes, d.unmutes) << k.name;
        EXPECT_EQ(d.mutes, int(expected.size())) << k.name << ": one mute each";
        if (!expected.empty()) {
            const double per = double(d.Requests()) / double(expected.size());
            EXPECT_LE(per, k.maxPerResponder) << k.name;
            std::printf("%s: %.2f requests a responder (%d branches, %d collisions)\n", k.name, per,
                        d.branches, d.collisions);
            EXPECT_GT(d.collisions, expected.size() > 1 ? 0 : -1) << k.name;
        } else {
            EXPECT_EQ(d.Requests(), 3) << "un-mute and the whole range silent twice";
        }
    }
}

TEST(RdmController, SilentMutedAndVanishingResponders)
{
    Fixture f;
    const auto all = testbench::RandomRdmResponders(10, 5);
    for (const RdmResponder& r : all)
        f.link.line.Add(r);
    f.link.line.Add(Make(Uid{0x0001, 0x00000001}, RdmBehaviour::Silent));
    // Muted before the discovery: the un-mute brings it back.
    f.link.line.SetMuted(all[3].uid, true);
    std::vector<Uid> expected;
    for (const auto& r : all)
        expected.push_back(r.uid);
    Discovery d = f.c->DiscoverFull();
    EXPECT_EQ(d.uids, Sorted(expected));

    // Incremental: one gone, two new; the known ones cost a mute each and no branch of their own.
    f.link.line.SetPresent(all[0].uid, false);
    const Uid fresh1{0x0002, 0x00000001}, fresh2{0xFFFE, 0xFFFFFFFE};
    f.link.line.Add(Make(fresh1));
    f.link.line.Add(Make(fresh2));
    f.link.line.ResetCounts();
    d = f.c->DiscoverIncremental();
    std::vector<Uid> now(expected.begin() + 1, expected.end());
    now.push_back(fresh1);
    now.push_back(fresh2);
    EXPECT_TRUE(d.complete);
    EXPECT_EQ(d.uids, Sorted(now));
    EXPECT_EQ(d.dropped, 1);
    EXPECT_EQ(d.unmutes, 0) << "the known stay muted";
    // One mute for each that is there, three tries for the one gone.
    EXPECT_EQ(d.mutes, int(expected.size()) - 1 + 2 + 3);
    EXPECT_LE(d.branches, 10) << "only the new ones are searched for";
    EXPECT_EQ(f.c->Known(), d.uids);
}

// Two drivers on one pair can give a frame that decodes cleanly as a UID
// nobody has: only the mute that the UID itself answers makes it a find.
TEST(RdmController, CleanLookingCollisionIsSplit)
{
    Fixture f;
    const Uid a{0x4D41, 0x10}, b{0x4D41, 0x13}, phantom{0x4D41, 0x11};
    f.link.line.Add(Make(a));
    f.link.line.Add(Make(b));
    int replaced = 0;
    f.link.tamper = [&](std::vector<uint8_t> p) {
        if (p[1] != kStartCode &&
            DecodeDiscoveryAnswer(p.data() + 1, p.size() - 1).outcome == DiscoveryOutcome::Collision) {
            uint8_t clean[kDiscoveryAnswerMax];
            const size_t n = EncodeDiscoveryAnswer(phantom, 7, clean, sizeof clean);
            p.assign(1, 0x00);
            p.insert(p.end(), clean, clean + n);
            ++replaced;
        }
        return std::vector<std::vector<uint8_t>>{p};
    };
    const Discovery d = f.c->DiscoverFull();
    EXPECT_GT(replaced, 0);
    EXPECT_TRUE(d.complete);
    EXPECT_EQ(d.uids, (std::vector<Uid>{a, b}));
    EXPECT_GT(d.mutes, 2) << "the phantom's mutes went unanswered";
}

// An answer that comes too late is, for the controller, no answer: a lost
// mute response (the responder is muted all the same) and a lost branch
// answer must not lose a responder.
TEST(RdmController, LostAnswersDoNotLoseResponders)
{
    struct Case {
        const char* name;
        bool branch;  // lose the first discovery answer; else the first mute response
    } cases[] = {{"a mute response", false}, {"a branch answer", true}};
    for (const Case& k : cases) {
        Fixture f;
        const auto all = testbench::RandomRdmResponders(5, 17);
        for (const RdmResponder& r : all)
            f.link.line.Add(r);
        int lost = 0;
        f.link.tamper = [&](std::vector<uint8_t> p) {
            const bool isMute =
                p.size() > 23 && p[1] == kStartCode && p[1 + 20] == 0x11 && p[1 + 22] == 0x02;
            const bool isBranch = p[1] != kStartCode;
            if (lost == 0 && (k.branch ? isBranch : isMute)) {
                ++lost;
                return std::vector<std::vector<uint8_t>>{};
            }
            return std::vector<std::vector<uint8_t>>{p};
        };
        const Discovery d = f.c->DiscoverFull();
        EXPECT_EQ(lost, 1) << k.name;
        std::vector<Uid> expected;
        for (const auto& r : all)
            expected.push_back(r.uid);
        EXPECT_EQ(d.uids, Sorted(expected)) << k.name;
        EXPECT_TRUE(d.complete) << k.name;
    }
}

TEST(RdmController, DiscoveryStopsAtItsRequestBound)
{
    Fixture f;
    f.settings.discoveryRequestLimit = 10;
    f.c.reset(new RdmController(f.link.Sender(), f.settings, kOwn));
    f.link.controller = f.c.get();
    for (const RdmResponder& r : testbench::RandomRdmResponders(32, 3))
        f.link.line.Add(r);
    const Discovery d = f.c->DiscoverFull();
    EXPECT_FALSE(d.complete);
    EXPECT_EQ(d.cut, DiscoveryCut::RequestBound);
    EXPECT_LE(d.Requests(), 11);
    EXPECT_EQ(f.link.sent, d.Requests());
    EXPECT_LT(d.uids.size(), 32u);
}

// Two responders with one UID. With the same preamble their branch answers
// are the same bytes, so the branch reads clean, and both take the mute and
// answer it together: a garbled answer, not silence. The UID is listed as
// shared, named in unresolved, and the discovery is incomplete. With other
// preambles the branch itself collides down to the UID, which is then only
// named in unresolved. The others are found either way, within the passes.
TEST(RdmController, TwoRespondersWithOneUid)
{
    const Uid twin{0x4D41, 0x00000042};
    struct Case {
        const char* name;
        int secondPreamble;
        bool shared;
    } cases[] = {{"same preamble", 7, true}, {"other preamble", 3, false}};
    for (const Case& k : cases) {
        Fixture f(5);  // answers come at once: the limit only times a garbled mute
        f.link.line.Add(Make(twin));
        RdmResponder second = Make(twin);
        second.preamble = k.secondPreamble;
        f.link.line.Add(second);
        std::vector<Uid> others;
        for (const RdmResponder& r : testbench::RandomRdmResponders(3, 12)) {
            f.link.line.Add(r);
            others.push_back(r.uid);
        }
        const Discovery d = f.c->DiscoverFull();
        EXPECT_FALSE(d.complete) << k.name;
        EXPECT_EQ(d.cut, DiscoveryCut::Unresolved) << k.name;
        ASSERT_EQ(d.unresolved.size(), 1u) << k.name;
        EXPECT_EQ(d.unresolved[0].lower, twin) << k.name;
        EXPECT_EQ(d.unresolved[0].upper, twin) << k.name;
        std::vector<Uid> listed = others;
        if (k.shared)
            listed.push_back(twin);
        EXPECT_EQ(d.uids, Sorted(listed)) << k.name;
        EXPECT_EQ(d.shared, k.shared ? std::vector<Uid>{twin} : std::vector<Uid>{}) << k.name;
        EXPECT_EQ(d.IsShared(twin), k.shared) << k.name;
        if (k.shared) {
            EXPECT_GE(f.c->Stats().garbled, 1u) << k.name;
            EXPECT_GE(f.link.line.Counts().garbled, 1) << k.name;
        }
        EXPECT_LE(d.Requests(), 3 * 2 * 49 + 20) << k.name << ": three passes down to one UID at most";
        if (!k.shared)
            continue;
        // An incremental discovery mutes the known ones first: the shared
        // UID's mute is garbled again, so it stays listed and shared.
        const Discovery again = f.c->DiscoverIncremental();
        EXPECT_FALSE(again.complete);
        EXPECT_EQ(again.cut, DiscoveryCut::Unresolved);
        EXPECT_EQ(again.uids, Sorted(listed));
        EXPECT_EQ(again.shared, std::vector<Uid>{twin});
        EXPECT_EQ(again.dropped, 0);
    }
    // Once one twin is gone, the same search is complete.
    Fixture f(5);
    f.link.line.Add(Make(twin));
    const Discovery again = f.c->DiscoverFull();
    EXPECT_TRUE(again.complete);
    EXPECT_EQ(again.cut, DiscoveryCut::None);
    EXPECT_TRUE(again.unresolved.empty());
    EXPECT_TRUE(again.shared.empty());
    EXPECT_EQ(again.uids, std::vector<Uid>{twin});
}

// On a line whose drivers fight as a wired AND, 7A70:00000065 and ...66
// together make exactly the clean answer of ...64. Once ...64 is muted an
// answer naming it can only be such a mix: the range is split, not ...64
// muted again until a bound. Random sets stay complete on that line.
TEST(RdmController, WiredAndAnswerNamingAMutedUidIsACollision)
{
    const std::vector<Uid> three = {Uid{0x7A70, 0x64}, Uid{0x7A70, 0x65}, Uid{0x7A70, 0x66}};
    {
        Fixture f;
        f.link.line.SetModel(testbench::RdmLineModel::WiredAnd);
        for (Uid u : three)
            f.link.line.Add(Make(u));
        const Discovery d = f.c->DiscoverFull();
        EXPECT_TRUE(d.complete) << DiscoveryCutText(d.cut);
        EXPECT_EQ(d.uids, three);
        EXPECT_EQ(d.mutes, 3) << "each muted once";
        EXPECT_LE(d.Requests(), 3 * 2 * 49) << "no loop until a bound";
    }
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        Fixture f;
        f.link.line.SetModel(testbench::RdmLineModel::WiredAnd);
        std::vector<Uid> expected;
        for (const RdmResponder& r : testbench::RandomRdmResponders(32, seed)) {
            f.link.line.Add(r);
            expected.push_back(r.uid);
        }
        const Discovery d = f.c->DiscoverFull();
        EXPECT_TRUE(d.complete) << "seed " << seed << ": " << DiscoveryCutText(d.cut);
        EXPECT_EQ(d.uids, Sorted(expected)) << "seed " << seed;
    }
}

// An ACK_TIMER past the limit is refused at once with the time it asked
// for; a caller's deadline cuts a late answer and a discovery alike.
TEST(RdmController, LateAnswersAndDeadlines)
{
    Fixture f;
    RdmResponder late = Make(Uid{0x4D41, 2}, RdmBehaviour::Late);
    late.ackTimerMs = 12000;
    f.link.line.Add(late);
    int64_t start = monotonic::NowNs();
    Result r = f.c->Get(late.uid, kPidDeviceInfo);
    EXPECT_EQ(r.status, Status::TooLate);
    EXPECT_EQ(r.ackTimerMs, 12000);
    EXPECT_LT(monotonic::NowNs() - start, 5000 * 1000000LL) << "not waited for";

    RdmLine& line = f.link.line;
    line.Clear();
    late.ackTimerMs = 800;
    line.Add(late);
    start = monotonic::NowNs();
    f.c->LimitUntil(start + 300 * 1000000LL);
    r = f.c->Get(late.uid, kPidDmxStartAddress);
    EXPECT_EQ(r.status, Status::OutOfTime);
    EXPECT_EQ(r.ackTimerMs, 800);
    EXPECT_LT(monotonic::NowNs() - start, 300 * 1000000LL);
    f.c->LimitUntil(start);
    const int sent = f.link.sent;
    EXPECT_EQ(f.c->Get(late.uid, kPidDeviceInfo).status, Status::OutOfTime);
    Discovery d = f.c->DiscoverFull();
    EXPECT_FALSE(d.complete);
    EXPECT_EQ(d.cut, DiscoveryCut::TimeBound);
    EXPECT_EQ(f.link.sent, sent) << "nothing sent past the deadline";
    f.c->LimitUntil(0);
    d = f.c->DiscoverFull();
    EXPECT_TRUE(d.complete);
    EXPECT_EQ(d.uids, std::vector<Uid>{late.uid});
}

// Mutation gaps: what a wrong byte order, transaction count or ACK_TIMER
// unit would get past the other tests.
TEST(RdmController, ASubDeviceGoesBigEndianAtOffset18)
{
    Fixture f;
    RdmResponder r = Make(Uid{0x4D41, 0x21});
    r.subDevices = 0x0102;  // 0x0201, the bytes swapped, is none of its own
    f.link.line.Add(r);
    const Result got = f.c->Get(r.uid, kPidDeviceInfo, nullptr, 0, 0x0102);
    EXPECT_TRUE(got.Ok()) << StatusText(got.status) << " " << got.nackReason;
    const std::vector<RdmLine::Heard> heard = f.link.line.Requests();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].bytes[18], 0x01);
    EXPECT_EQ(heard[0].bytes[19], 0x02);
    const Result other = f.c->Get(r.uid, kPidDeviceInfo, nullptr, 0, 0x0201);
    EXPECT_EQ(other.status, Status::Nack);
    EXPECT_EQ(other.nackReason, 0x0009) << "sub-device out of range";
}

TEST(RdmController, TransactionNumbersRiseAndALateAnswerIsNeverTheNextOnes)
{
    Fixture f;
    RdmResponder r = Make(Uid{0x4D41, 0x22});
    r.startAddress = 10;
    f.link.line.Add(r);
    for (int i = 0; i < 300; ++i)  // through the wrap at 255
        ASSERT_TRUE(f.c->GetIdentify(r.uid).Ok()) << i;
    const std::vector<RdmLine::Heard> heard = f.link.line.Requests();
    ASSERT_EQ(heard.size(), 300u);
    for (size_t i = 1; i < heard.size(); ++i)
        EXPECT_EQ(uint8_t(heard[i].bytes[15]), uint8_t(heard[i - 1].bytes[15] + 1)) << i;

    // The answer to a GET that timed out (start address 10) comes only as
    // the same GET is asked again, after the address became 20.
    std::vector<uint8_t> held;
    bool hold = true, alone = false;
    f.link.tamper = [&](std::vector<uint8_t> p) {
        if (hold) {
            held = p;
            hold = false;
            return std::vector<std::vector<uint8_t>>{};
        }
        if (alone)
            return std::vector<std::vector<uint8_t>>{held};
        return std::vector<std::vector<uint8_t>>{held, p};
    };
    EXPECT_EQ(f.c->GetStartAddress(r.uid).result.status, Status::NoResponse);
    ASSERT_FALSE(held.empty());
    f.link.line.Clear();
    r.startAddress = 20;
    f.link.line.Add(r);
    const uint64_t dropped = f.c->Stats().dropped;
    Typed<uint16_t> next = f.c->GetStartAddress(r.uid);
    ASSERT_TRUE(next.Ok()) << StatusText(next.result.status);
    EXPECT_EQ(next.value, 20) << "the late answer was taken";
    EXPECT_EQ(f.c->Stats().dropped, dropped + 1);
    alone = true;  // and with only the late one coming: no answer at all
    EXPECT_EQ(f.c->GetStartAddress(r.uid).result.status, Status::NoResponse);
}

// The widget's label 12 ends the request it belongs to. One that comes
// after its request's wait ran out (a slow widget), or after a broadcast
// that nothing answers, belongs to that earlier request: it must not cut the
// next request short.
TEST(RdmController, ALabel12ForAnEarlierRequestIsNotTheNextOnes)
{
    struct Case {
        const char* name;
        bool broadcast;  // the earlier request: a broadcast SET, else a GET whose wait ran out
    } cases[] = {{"a wait that ran out", false}, {"a broadcast", true}};
    for (const Case& k : cases) {
        RdmLine line;
        const Uid there{0x4D41, 0x33}, gone{0x4D41, 0x34};
        RdmResponder r = Make(there);
        r.startAddress = 42;
        line.Add(r);
        line.SetNoAnswerMessages(false);
        int stale = 0;
        RdmController* self = nullptr;
        ControllerSettings settings;
        settings.responseLimitMs = 20;
        RdmController c(
            [&](int label, const uint8_t* p, int n) {
                // The earlier request's label 12 comes first, then this one's answer.
                for (; stale > 0; --stale)
                    self->TakeNoAnswer();
                for (const testbench::Step& step : line.Handle(label, std::vector<uint8_t>(p, p + n))) {
                    const std::vector<uint8_t> payload(step.bytes.begin() + 4, step.bytes.end() - 1);
                    if (step.bytes[1] == testbench::label::kRdmReceiveTimeout)
                        self->TakeNoAnswer();
                    else
                        self->Take(payload.data(), int(payload.size()));
                }
                return true;
            },
            settings, kOwn);
        self = &c;
        if (k.broadcast)
            EXPECT_TRUE(c.SetIdentify(kBroadcast, true).Ok()) << k.name;
        else
            EXPECT_EQ(c.GetIdentify(gone).result.status, Status::NoResponse) << k.name;
        stale = 1;
        const Typed<uint16_t> address = c.GetStartAddress(there);
        ASSERT_TRUE(address.Ok()) << k.name << ": " << StatusText(address.result.status);
        EXPECT_EQ(address.value, 42) << k.name;
        EXPECT_EQ(c.Stats().noAnswer, 0u) << k.name;
        // Nothing earlier is left: a label 12 now ends its own request.
        line.SetNoAnswerMessages(true);
        EXPECT_EQ(c.GetIdentify(gone).result.status, Status::NoResponse) << k.name;
        EXPECT_EQ(c.Stats().noAnswer, 1u) << k.name;
    }
}

// A responder that answers ACK_TIMER queues the answer of a broadcast SET
// too, which nobody collects: the next GET's QUEUED_MESSAGE brings that
// SET_RESPONSE first. Only the answer of the request's own class and PID is
// taken; the old one is set aside, never given as the value.
TEST(RdmController, AQueuedAnswerMustBeTheRequestsOwn)
{
    Fixture f;
    RdmResponder late = Make(Uid{0x7FF0, 0x02}, RdmBehaviour::Late);
    late.ackTimerMs = 100;
    f.link.line.Add(late);
    for (uint16_t address : {55, 22}) {
        ASSERT_TRUE(f.c->SetStartAddress(kBroadcast, address).Ok());
        const Typed<uint16_t> got = f.c->GetStartAddress(late.uid);
        ASSERT_TRUE(got.Ok()) << address << ": " << StatusText(got.result.status);
        EXPECT_EQ(got.value, address);
    }
    ASSERT_TRUE(f.c->SetIdentify(kBroadcast, true).Ok());
    const Typed<bool> on = f.c->GetIdentify(late.uid);
    ASSERT_TRUE(on.Ok()) << StatusText(on.result.status);
    EXPECT_TRUE(on.value);
    EXPECT_EQ(f.c->Stats().setAside, 3u) << "each broadcast's SET_RESPONSE";
}

TEST(RdmController, AckTimerCountsTenthsOfASecond)
{
    Fixture f;
    RdmResponder r = Make(Uid{0x4D41, 0x23}, RdmBehaviour::Late);
    r.ackTimerMs = 500;  // ACK_TIMER 5
    f.link.line.Add(r);
    ASSERT_TRUE(f.c->SetStartAddress(r.uid, 42).Ok());
    const std::vector<RdmLine::Heard> heard = f.link.line.Requests();
    ASSERT_GE(heard.size(), 2u);
    for (size_t i = 1; i < heard.size(); ++i) {
        const uint16_t pid = uint16_t(heard[i].bytes[21] << 8 | heard[i].bytes[22]);
        EXPECT_EQ(pid, kPidQueuedMessage);
        EXPECT_GE(heard[i].ns - heard[0].ns, 500 * 1000000LL) << "QUEUED_MESSAGE " << i << " came early";
    }
}

TEST(RdmController, ResponseTypes)
{
    Fixture f(100);
    const Uid normal{0x4D41, 1}, late{0x4D41, 2}, overflow{0x4D41, 3}, nack{0x4D41, 4},
        silent{0x4D41, 5};
    f.link.line.Add(Make(normal));
    RdmResponder l = Make(late, RdmBehaviour::Late);
    l.ackTimerMs = 250;
    f.link.line.Add(l);
    RdmResponder o = Make(overflow, RdmBehaviour::Overflow);
    o.overflowChunk = 5;
    f.link.line.Add(o);
    RdmResponder n = Make(nack, RdmBehaviour::Nack);
    n.nackReason = 0x0004;
    f.link.line.Add(n);
    f.link.line.Add(Make(silent, RdmBehaviour::Silent));

    // ACK
    Typed<std::string> model = f.c->GetText(normal, kPidDeviceModelDescription);
    ASSERT_TRUE(model.Ok()) << StatusText(model.result.status);
    EXPECT_EQ(model.value, "Spot 575 with a long model name");
    EXPECT_EQ(model.result.responses, 1);

    // ACK_OVERFLOW: 31 bytes in parts of 5, joined.
    model = f.c->GetText(overflow, kPidDeviceModelDescription);
    ASSERT_TRUE(model.Ok()) << StatusText(model.result.status);
    EXPECT_EQ(model.value, "Spot 575 with a long model name");
    EXPECT_EQ(model.result.responses, 7);
    Typed<DeviceInfo> info = f.c->GetDeviceInfo(overflow);
    ASSERT_TRUE(info.Ok()) << StatusText(info.result.status);
    EXPECT_EQ(info.value.footprint, 6);

    // ACK_TIMER: waits, then QUEUED_MESSAGE brings the answer of the SET.
    const auto start = std::chrono::steady_clock::now();
    Result set = f.c->SetStartAddress(late, 101);
    EXPECT_TRUE(set.Ok()) << StatusText(set.status);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(set.commandClass, CommandClass::SetResponse);
    EXPECT_GE(set.responses, 2);
    Typed<uint16_t> address = f.c->GetStartAddress(late);
    ASSERT_TRUE(address.Ok());
    EXPECT_EQ(address.value, 101);

    // NACK with its reason.
    Result r = f.c->SetStartAddress(nack, 5);
    EXPECT_EQ(r.status, Status::Nack);
    EXPECT_EQ(r.nackReason, 0x0004);
    EXPECT_STREQ(NackReasonText(r.nackReason), "write protect");
    r = f.c->SetStartAddress(normal, 600);
    EXPECT_EQ(r.status, Status::Nack);
    EXPECT_EQ(r.nackReason, 0x0006);

    // Silence: no response. The widget's label 12 ends the wait; without
    // it (older firmware) never before the limit.
    r = f.c->Get(silent, kPidDeviceInfo);
    EXPECT_EQ(r.status, Status::NoResponse);
    EXPECT_EQ(f.c->Stats().noAnswer, 1u);
    f.link.line.SetNoAnswerMessages(false);
    const auto quiet = std::chrono::steady_clock::now();
    r = f.c->Get(silent, kPidDeviceInfo);
    EXPECT_EQ(r.status, Status::NoResponse);
    EXPECT_GE(std::chrono::steady_clock::now() - quiet, std::chrono::milliseconds(100));
    EXPECT_EQ(f.c->Stats().noResponse, 2u);
    EXPECT_EQ(f.c->Stats().noAnswer, 1u);
}

TEST(RdmController, TypedHelpers)
{
    Fixture f;
    const Uid u{0x4D41, 0x77};
    f.link.line.Add(Make(u));
    ASSERT_TRUE(f.c->SetStartAddress(u, 101).Ok());
    Typed<DeviceInfo> info = f.c->GetDeviceInfo(u);
    ASSERT_TRUE(info.Ok());
    EXPECT_EQ(info.value.startAddress, 101);
    ASSERT_TRUE(f.c->SetPersonality(u, 2).Ok());
    Typed<Personality> p = f.c->GetPersonality(u);
    ASSERT_TRUE(p.Ok());
    EXPECT_EQ(p.value.current, 2);
    EXPECT_EQ(p.value.count, 2);
    EXPECT_EQ(f.c->GetDeviceInfo(u).value.footprint, 12);
    ASSERT_TRUE(f.c->SetIdentify(u, true).Ok());
    EXPECT_TRUE(f.c->GetIdentify(u).value);
    ASSERT_TRUE(f.c->SetDeviceLabel(u, "Stage left").Ok());
    EXPECT_EQ(f.c->GetText(u, kPidDeviceLabel).value, "Stage left");
    EXPECT_EQ(f.c->SetDeviceLabel(u, std::string(33, 'x')).status, Status::BadRequest);
    EXPECT_EQ(f.c->GetText(u, kPidManufacturerLabel).value, "Acme");
    RdmResponder now;
    f.link.line.Get(u, &now);
    EXPECT_EQ(now.label, "Stage left");
    EXPECT_TRUE(now.identify);
}

TEST(RdmController, AnswersThatDoNotMatchAreNeverTaken)
{
    Fixture f(30);
    const Uid u{0x4D41, 0x99};
    f.link.line.Add(Make(u));
    std::vector<uint8_t> previous;
    struct Case {
        const char* name;
        std::function<std::vector<std::vector<uint8_t>>(std::vector<uint8_t>)> tamper;
        bool taken;
        uint64_t dropped, faults;
    } cases[] = {
        {"an old transaction first, then the answer",
         [&](std::vector<uint8_t> p) {
             std::vector<uint8_t> old = p;
             old[1 + 15] -= 1;
             uint32_t sum = 0;
             for (size_t i = 1; i + 2 < old.size(); ++i)
                 sum += old[i];
             old[old.size() - 2] = uint8_t(sum >> 8);
             old[old.size() - 1] = uint8_t(sum);
             return std::vector<std::vector<uint8_t>>{old, p};
         },
         true, 1, 0},
        {"a bad checksum only",
         [](std::vector<uint8_t> p) {
             p.back() ^= 0x40;
             return std::vector<std::vector<uint8_t>>{p};
         },
         false, 0, 1},
        {"DMX input in between",
         [](std::vector<uint8_t> p) {
             return std::vector<std::vector<uint8_t>>{{0x00, 0x00, 0x10, 0x20}, p};
         },
         true, 0, 0},
    };
    for (const Case& k : cases) {
        const ControllerStats before = f.c->Stats();
        f.link.tamper = k.tamper;
        const Typed<uint16_t> a = f.c->GetStartAddress(u);
        EXPECT_EQ(a.Ok(), k.taken) << k.name << ": " << StatusText(a.result.status);
        const ControllerStats after = f.c->Stats();
        EXPECT_EQ(after.dropped - before.dropped, k.dropped) << k.name;
        EXPECT_EQ(after.faults - before.faults, k.faults) << k.name;
    }
    // An answer with nothing in flight is dropped and counted.
    const uint8_t stray[] = {0x00, 0xCC, 0x01, 0x18};
    const uint64_t before = f.c->Stats().dropped;
    f.c->Take(stray, sizeof stray);
    EXPECT_EQ(f.c->Stats().dropped, before + 1);
}

TEST(RdmController, DefaultUidFromTheSerialNumber)
{
    EXPECT_EQ(DefaultControllerUid("1234AB09"), (Uid{0x7FF0, 0x1234AB09}));
    EXPECT_EQ(DefaultControllerUid(""), (Uid{0x7FF0, 1}));
    EXPECT_EQ(DefaultControllerUid("12G4AB09"), (Uid{0x7FF0, 1}));
    EXPECT_EQ(DefaultControllerUid("FFFFFFFF"), (Uid{0x7FF0, 1})) << "never a broadcast";
    ControllerSettings s;
    s.uid = Uid{0x4D41, 5};
    RdmController c([](int, const uint8_t*, int) { return false; }, s, kOwn);
    EXPECT_EQ(c.OwnUid(), (Uid{0x4D41, 5}));
    EXPECT_EQ(c.Get(Uid{1, 1}, kPidDeviceInfo).status, Status::NotSent);
}

}  // namespace
