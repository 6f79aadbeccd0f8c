// dmxusb record and play end to end: a PRO's DMX input and loopback sACN
// (in a network namespace of the test's own) recorded, played to the
// emulator and compared with what was sent; sACN out, an unplug during play;
// cut, damaged and newer files.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "bridge_fixture.h"
#include "run_program.h"
#include "show_fixture.h"
#include "test_support.h"
#include "widget_emulator.h"

using namespace showtest;
using testbench::ProgramResult;
using testbench::RunProgram;
using testbench::WidgetEmulator;
using testsupport::NowNs;
using testsupport::SleepMs;
using testsupport::StandinEnv;
using testsupport::TempDir;

namespace {

// What a busy machine still keeps: a change's time against the one before.
const int64_t kSlackMs = 250;

// Runs the tool to its end and hands back its exit status and output. The path to the program is
// put in front, so callers start with the subcommand.
ProgramResult Dmxusb(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    std::vector<std::string> argv = {DMXUSB_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, env, 30000);
}

// The zero of `ms` depends on who fills the list: file time in Recorded, a running clock for sent
// and received looks. Compare times across lists only as distances from a common start.
struct Look {
    int64_t ms;
    std::vector<uint8_t> slots;  // the first few
};

// The file's changes (keyframes left out), each look's first n slots.
std::vector<Look> Recorded(const std::string& path, size_t n)
{
    ShowReader r;
    std::vector<Look> out;
    // A file that does not open gives an empty list, which the size check in ExpectSame then
    // reports.
    if (!r.Open(path).Ok())
        return out;
    ShowChange c;
    // Any status but Change ends the loop, so a cut or damaged file gives the changes before that
    // point with no sign of it. The universe is not looked at: changes of all universes land in
    // one list.
    while (r.Next(&c) == ReadStatus::Change) {
        if (!c.keyframe)
            out.push_back({c.timeMs, std::vector<uint8_t>(c.levels, c.levels + n)});
    }
    return out;
}

// Each distinct look the emulator got in label 6 messages, at its first arrival.
std::vector<Look> Played(const WidgetEmulator& emu, size_t n)
{
    std::vector<Look> out;
    for (const testbench::Message& m : emu.Messages()) {
        // Payload byte 0 is the start code, so n slots need n + 1 bytes and are copied from byte
        // 1.
        if (m.label != 6 || !m.endOk || m.payload.size() < n + 1)
            continue;
        std::vector<uint8_t> slots(m.payload.begin() + 1, m.payload.begin() + 1 + long(n));
        // Only the look just before is compared: A A B A gives A B A, so a return to an earlier
        // look still counts.
        if (out.empty() || out.back().slots != slots)
            out.push_back({m.ns / 1000000, slots});
    }
    return out;
}

// `got` holds `sent` in order (anything before the first of them aside),
// each at its time from the first within kSlackMs.
void ExpectSame(const std::vector<Look>& sent, std::vector<Look> got, const char* what)
{
    // If the first sent look never arrived, this empties `got` and the size check fails.
    while (!got.empty() && !sent.empty() && got.front().slots != sent.front().slots)
        got.erase(got.begin());
    // Equal sizes also make the indexing below valid.
    ASSERT_EQ(got.size(), sent.size()) << what;
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].slots, sent[i].slots) << what << " " << i;
        // Distances are compared, not times: sent at 1000 and 1120, got at 5003 and 5130 gives 120
        // against 127, 7 ms apart.
        EXPECT_NEAR(double(got[i].ms - got[0].ms), double(sent[i].ms - sent[0].ms), double(kSlackMs))
            << what << " " << i;
    }
}

// Replaces what the path held. The stream is a temporary, so the file is closed before the next
// program reads it.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

}  // namespace

TEST(ShowTool, RecordsADmxInputAndPlaysItBackInOrderOnTime)
{
    TempDir dir("showtool");
    const std::string file = dir.File("in.dmxshow");
    WidgetEmulator in;
    ASSERT_TRUE(in.Ok());
    ProgramResult rec;
    // Dmxusb returns only when the program has ended, so it runs on a thread while the test acts
    // as the widget. `rec` may be read only after the join.
    std::thread recorder([&] {
        rec = Dmxusb({"record", file, "--from", in.NodePath(), "--for", "3"}, StandinEnv(in.NodePath()));
    });
    // The receive mode is asked for once the stream runs.
    ASSERT_TRUE(in.WaitForRequests(8, 1, 10000));
    SleepMs(200);
    std::vector<Look> sent;
    for (int i = 0; i < 15; ++i) {
        // Slot 0 differs in each look, so no two neighbours are equal: {1, 250, 99}, then {2, 243,
        // 0}.
        const std::vector<uint8_t> slots = {uint8_t(i + 1), uint8_t(250 - i * 7),
                                            uint8_t(i % 2 ? 0 : 99)};
        const std::vector<uint8_t> frame = {0, slots[0], slots[1], slots[2]};
        in.PushMessage(5, testbench::DmxInPayload(0, frame));
        sent.push_back({NowNs() / 1000000, slots});
        // The pauses add up to 5 * 120 + 10 * 40 = 1000 ms; the recording must outlast them.
        SleepMs(i % 3 == 0 ? 120 : 40);
    }
    recorder.join();
    ASSERT_EQ(rec.status, 0) << rec.err;
    const std::vector<Look> recorded = Recorded(file, 3);
    ExpectSame(sent, recorded, "recorded");

    WidgetEmulator out;
    ASSERT_TRUE(out.Ok());
    const ProgramResult play =
        Dmxusb({"play", file, "--to", out.NodePath()}, StandinEnv(out.NodePath()));
    ASSERT_EQ(play.status, 0) << play.err;
    // Compared with the recording, not with what was sent, so the time slack of recording and of
    // playing do not add up.
    ExpectSame(recorded, Played(out, 3), "played");
}

TEST(ShowTool, RecordsLoopbackSacnInANamespace)
{
    using namespace bridgetest;
    if (!InNamespace()) {
        std::string why;
        // The string has to match this test's own suite and name, since it picks the test to run
        // again inside the namespace.
        if (!RunInNamespace("ShowTool.RecordsLoopbackSacnInANamespace", &why) || !why.empty())
            GTEST_SKIP() << why;
        return;
    }
    TempDir dir("showtool");
    const std::string file = dir.File("net.dmxshow");
    ProgramResult rec;
    std::thread recorder([&] {
        rec = Dmxusb({"record", file, "--sacn", "7", "--sacn", "1", "--for", "2.5"});
    });
    // UDP packets sent before the recorder listens are lost, and there is no widget request to
    // wait for here.
    SleepMs(500);
    Udp desk(0x7F000002);
    ASSERT_TRUE(desk.Ok());
    SacnSource s{1, 100, 7, 0, "desk"};
    std::vector<Look> sent;
    for (int i = 0; i < 12; ++i) {
        const Bytes slots = {uint8_t(10 + i), uint8_t(i * 20), 7};
        ASSERT_TRUE(desk.Send(i % 2 ? 0x7F000001 : enttec::net::SacnGroup(7), enttec::net::kSacnPort,
                              s.Packet(slots)));
        sent.push_back({NowNs() / 1000000, slots});
        SleepMs(60);
    }
    recorder.join();
    ASSERT_EQ(rec.status, 0) << rec.err;
    ShowReader r;
    ASSERT_TRUE(r.Open(file).Ok());
    ASSERT_EQ(r.Header().universes.size(), 2u);
    // The universes keep the order of the command line, not that of their numbers.
    EXPECT_EQ(r.Header().universes[0].Name(), "sacn:7");
    EXPECT_EQ(r.Header().universes[1].Name(), "sacn:1");
    const std::vector<Look> recorded = Recorded(file, 3);
    // Nothing was sent to universe 1; a change recorded for it would make the list too long.
    ExpectSame(sent, recorded, "recorded");

    // Played by its name to the emulator.
    WidgetEmulator out;
    ASSERT_TRUE(out.Ok());
    const ProgramResult play =
        Dmxusb({"play", file, "--map", "sacn:7=" + out.NodePath()}, StandinEnv(out.NodePath()));
    ASSERT_EQ(play.status, 0) << play.err;
    ExpectSame(recorded, Played(out, 3), "played");
}

TEST(ShowTool, CutDamagedAndNewerFiles)
{
    TempDir dir("showtool");
    std::vector<Step> steps;
    for (int i = 1; i <= 20; ++i)
        steps.push_back({int64_t(i) * 30, 0, {{0, uint8_t(i)}}});
    std::vector<uint8_t> whole = Encode(TwoUniverses(), steps, 700);
    const std::string cut = dir.File("cut.dmxshow");
    // The end record goes too. Of 20 changes 30 ms apart 19 stay whole, the last at 19 * 30 = 570
    // ms, which is the 0.570 s expected below.
    std::vector<uint8_t> cutBytes(whole.begin(), whole.end() - 10);  // inside the last change
    WriteFile(cut, cutBytes);
    ProgramResult info = Dmxusb({"play", "--info", "--json", cut});
    ASSERT_EQ(info.status, 0) << info.err;
    const nlohmann::json doc = nlohmann::json::parse(info.out);
    EXPECT_EQ(doc["complete"], false);
    EXPECT_EQ(doc["cut_at_byte"], cutBytes.size());
    EXPECT_EQ(doc["universes"][0]["name"], "sacn:1");
    EXPECT_EQ(doc["universes"][0]["changes"], 19);
    EXPECT_NE(info.err.find("the file ends at byte " + std::to_string(cutBytes.size()) +
                            " (0.570 s) inside a record"),
              std::string::npos)
        << info.err;

    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const ProgramResult play = Dmxusb({"play", cut, "--to", emu.NodePath()}, StandinEnv(emu.NodePath()));
    EXPECT_EQ(play.status, 0) << play.err;
    EXPECT_NE(play.err.find("inside a record"), std::string::npos) << play.err;
    // The last message is written when play ends; the emulator may still be reading it.
    std::vector<Look> got = Played(emu, 1);
    // The empty check must come first, as back() needs an element.
    for (int waited = 0; waited < 2000 && (got.empty() || got.back().slots[0] != 19); waited += 20) {
        SleepMs(20);
        got = Played(emu, 1);
    }
    ASSERT_FALSE(got.empty());
    // No other look may follow the last whole change: a blackout on exit would show up here as 0.
    EXPECT_EQ(got.back().slots[0], 19);

    std::vector<uint8_t> newer = whole;
    // Byte 8 holds the major version, as the refusal's text shows.
    newer[8] = 2;
    const std::string newerFile = dir.File("newer.dmxshow");
    WriteFile(newerFile, newer);
    // What the emulator got from the play above must not count in the check for requests below.
    emu.ClearReceived();
    const ProgramResult refused =
        Dmxusb({"play", newerFile, "--to", emu.NodePath()}, StandinEnv(emu.NodePath()));
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("show format 2.0; this reader reads 1.x"), std::string::npos)
        << refused.err;
    EXPECT_EQ(emu.Requests(3), 0) << "the interface is not even opened";

    std::vector<uint8_t> flipped = whole;
    // One bit changes and the length does not, so the damage has to be found from the contents.
    flipped[whole.size() / 2] ^= 0x40;
    const std::string flippedFile = dir.File("flipped.dmxshow");
    WriteFile(flippedFile, flipped);
    info = Dmxusb({"play", "--info", "--json", flippedFile});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(nlohmann::json::parse(info.out)["complete"], false);
    EXPECT_NE(info.err.find("damaged at byte"), std::string::npos) << info.err;

    const ProgramResult exists = Dmxusb({"record", cut, "--sacn", "1", "--for", "1"});
    EXPECT_EQ(exists.status, 1);
    EXPECT_NE(exists.err.find("exists (--force replaces it)"), std::string::npos) << exists.err;
}

TEST(ShowTool, PlaysAUniverseAsSacnInANamespace)
{
    using namespace bridgetest;
    if (!InNamespace()) {
        std::string why;
        if (!RunInNamespace("ShowTool.PlaysAUniverseAsSacnInANamespace", &why) || !why.empty())
            GTEST_SKIP() << why;
        return;
    }
    TempDir dir("showtool");
    std::vector<Step> steps;
    std::vector<Look> sent;
    for (int i = 0; i < 10; ++i) {
        steps.push_back({100 + int64_t(i) * 50, 0, {{0, uint8_t(i + 1)}, {2, uint8_t(200 - i)}}});
        // Slot 1 is in no step and stays 0, but the expected look must name it: step 3 gives {4,
        // 0, 197} at 250 ms.
        sent.push_back({100 + int64_t(i) * 50, {uint8_t(i + 1), 0, uint8_t(200 - i)}});
    }
    const std::string file = dir.File("out.dmxshow");
    WriteFile(file, Encode(TwoUniverses(), steps, 800));
    // Bound and joined to the group before the player starts, so that the first looks are not
    // missed.
    Udp rx(0, enttec::net::kSacnPort);
    ASSERT_TRUE(rx.Ok());
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(enttec::net::SacnGroup(5));
    m.imr_interface.s_addr = htonl(0x7F000001);
    ASSERT_EQ(setsockopt(rx.Fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
    ProgramResult play;
    std::thread player([&] { play = Dmxusb({"play", file, "--sacn-out", "5"}); });
    std::vector<Look> got;
    Bytes b;
    // Two seconds without a packet end the loop, so the player's start has to take less than that.
    while (rx.Receive(&b, 2000)) {
        enttec::net::SacnPacket p;
        ASSERT_EQ(enttec::net::DecodeSacn(b.data(), b.size(), &p), enttec::net::SacnReject::Ok);
        // The file calls this universe sacn:1; the packets must carry the number from the command
        // line.
        EXPECT_EQ(p.data.universe, 5);
        std::vector<uint8_t> slots(p.data.slots, p.data.slots + 3);
        // Repeats of an unchanged look are dropped, leaving one entry for each change.
        if (got.empty() || got.back().slots != slots)
            got.push_back({NowNs() / 1000000, slots});
    }
    player.join();
    EXPECT_EQ(play.status, 0) << play.err;
    ExpectSame(sent, got, "sent as sACN");
}

TEST(ShowTool, AnInterfaceLostDuringPlayComesBackWhereTheClockSays)
{
    TempDir dir("showtool");
    // Slot 1 counts tenths of a second for 4 s.
    std::vector<Step> steps;
    for (int i = 1; i <= 40; ++i)
        steps.push_back({int64_t(i) * 100, 0, {{0, uint8_t(i)}}});
    const std::string file = dir.File("count.dmxshow");
    WriteFile(file, Encode(TwoUniverses(), steps, 4000));
    WidgetEmulator emu;
    ASSERT_TRUE(emu.Ok());
    const std::string dev = dir.File("dev");
    ASSERT_TRUE(emu.SetDevRoot(dev));
    const std::string link = emu.LinkPath();
    int64_t backMs = 0;
    std::thread plug([&] {
        // Waiting for play's own messages puts the unplug in the middle of the show. On a time-out
        // `backMs` stays 0 and is caught after the join.
        if (!emu.WaitForRequests(6, 5, 10000))
            return;
        SleepMs(800);
        emu.Unplug();
        SleepMs(1000);
        emu.Replug();
        backMs = NowNs() / 1000000;
    });
    std::vector<std::string> env = StandinEnv(link);
    env.push_back("DMXUSB_DEV=" + dev);
    const ProgramResult play = Dmxusb({"play", file, "--to", link}, env);
    plug.join();
    ASSERT_EQ(play.status, 0) << play.err;
    ASSERT_GT(backMs, 0);
    const std::vector<Look> got = Played(emu, 1);
    // The level at 1 and the first after the return: the show went on meanwhile.
    int64_t startMs = 0;
    const Look* after = nullptr;
    for (const Look& l : got) {
        if (l.slots[0] == 1 && startMs == 0)
            startMs = l.ms - 100;
        // A level of 0 tells no show time, so it is passed over.
        if (l.ms > backMs && l.slots[0] != 0 && !after)
            after = &l;
    }
    ASSERT_GT(startMs, 0);
    ASSERT_NE(after, nullptr);
    // Level 25 arriving 2530 ms after the start is 30 ms off. The extra 100 is there because each
    // level stands for a whole tenth of a second.
    EXPECT_NEAR(double(after->slots[0]) * 100, double(after->ms - startMs), double(kSlackMs) + 100)
        << "back at " << int(after->slots[0]) << " after " << after->ms - startMs << " ms";
    // Back at 2200 ms, the level must be above 22 - 3 = 19. The unplug was at least a second
    // earlier, near level 12, so a show that had paused would fail.
    EXPECT_GT(int(after->slots[0]), int((backMs - startMs) / 100) - 3) << "not where it was lost";
    EXPECT_EQ(got.back().slots[0], 40);
}
