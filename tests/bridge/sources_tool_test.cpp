// dmxusb sources in a network namespace of its own: what sources announce
// and what they send, the universes of a multicast-only sender seen through
// the groups the program joins from the announcements, and Art-Net senders.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bridge_fixture.h"
#include <enttec/net/sacn_discovery.h>

namespace bridgetest {
namespace {

using Json = nlohmann::json;

const uint32_t kHere = 0x7F000001;  // 127.0.0.1, inside the namespace

// Starts `argv` with its standard output on a pipe; Finish waits for it.
class Program {
public:
    // If the pipe cannot be made, both members stay -1; poll ignores a negative descriptor, so
    // Finish then returns -1 after its timeout.
    explicit Program(const std::vector<std::string>& argv)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // dup2 clears close-on-exec on the copy, so the program keeps standard output while
            // both original pipe ends close at execv.
            dup2(out[1], 1);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv failed. _exit leaves out the exit handlers and buffered
            // output copied from the test process.
            _exit(127);
        }
        // With this end left open here, read would never see the end of the output and Finish
        // would run into its timeout.
        close(out[1]);
        out_ = out[0];
    }
    // Kills and reaps a program that Finish did not wait for, such as one that timed out or a test
    // that stopped at a failed ASSERT.
    ~Program()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    // Its exit status and everything it printed (it must end within timeoutMs).
    int Finish(std::string* text, int timeoutMs)
    {
        const int64_t end = NowNs() + int64_t(timeoutMs) * 1000000;
        char buf[4096];
        for (;;) {
            pollfd p{out_, POLLIN, 0};
            // At least 1 ms, because a negative timeout would make poll wait without limit once
            // the deadline has passed.
            if (poll(&p, 1, int(std::max<int64_t>(1, (end - NowNs()) / 1000000))) <= 0)
                return -1;
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                break;
            text->append(buf, size_t(n));
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        // The process is reaped and its number may be used again, so the destructor must not
        // signal it.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

Bytes DiscoveryPacket(uint8_t id, const std::string& name, const std::vector<uint16_t>& universes)
{
    SacnUniverseList l;
    // All 16 bytes are the id, so id 1 is listed as 01010101-0101-0101-0101-010101010101.
    std::memset(l.cid, id, 16);
    std::memcpy(l.sourceName, name.data(), name.size());
    Bytes out(kSacnDiscoveryMaxPacket);
    // Encodes into a buffer of the largest size, then cuts it to the length written. The arguments
    // are evaluated before resize runs, so the encoder sees the full size.
    out.resize(EncodeSacnDiscovery(l, universes.data(), int(universes.size()), out.data(), out.size()));
    return out;
}

// The result points into doc and is valid only as long as doc is.
const Json* SourceNamed(const Json& doc, const std::string& name)
{
    for (const Json& s : doc["sacn"])
        if (s["name"] == name)
            return &s;
    return nullptr;
}

TEST(SourcesTool, ListsWhatIsAnnouncedAndSent)
{
    if (!InNamespace()) {
        std::string why;
        if (!RunInNamespace("SourcesTool.ListsWhatIsAnnouncedAndSent", &why) || !why.empty())
            GTEST_SKIP() << why;
        return;
    }
    Program tool({DMXUSB_PATH, "sources", "--for", "2", "--json", "--bind", "0.0.0.0"});
    Udp desk(0x7F000002), media(0x7F000003), art(0x7F000004);
    ASSERT_TRUE(desk.Ok() && media.Ok() && art.Ok());
    // The announcements are sent just once, so the program must be listening by then. The pauses
    // and the loop below take about 300 + 300 + 20 * 20 = 1000 ms of its 2 s.
    SleepMs(300);
    // "desk" announces 1 and 2 by multicast and unicasts data on 1; "media"
    // announces 7 and sends it by multicast only.
    ASSERT_TRUE(
        desk.Send(SacnGroup(kSacnDiscoveryUniverse), kSacnPort, DiscoveryPacket(1, "desk", {1, 2})));
    ASSERT_TRUE(
        media.Send(SacnGroup(kSacnDiscoveryUniverse), kSacnPort, DiscoveryPacket(2, "media", {7})));
    // Time to join the group of universe 7; data sent to it before that would not arrive.
    SleepMs(300);
    // The ids 1 and 2 are those of the announcements, so data and announcement belong to one
    // source.
    SacnSource d{1, 150, 1, 0, "desk"}, m{2, 90, 7, 0, "media"};
    for (int i = 0; i < 20; ++i) {
        desk.Send(kHere, kSacnPort, d.Packet(Bytes(512, uint8_t(i))));
        media.Send(SacnGroup(7), kSacnPort, m.Packet(Bytes(512, uint8_t(i))));
        // 0x0123 is net 1, subnet 2, universe 3, listed as 1.2.3; the 5 below is 0.0.5. Both come
        // from one address and make one sender.
        art.Send(kHere, kArtNetPort, ArtDmxPacket(0x0123, Bytes(512, uint8_t(i))));
        art.Send(kHere, kArtNetPort, ArtDmxPacket(5, Bytes(512, uint8_t(i))));
        SleepMs(20);
    }
    std::string out;
    ASSERT_EQ(tool.Finish(&out, 10000), 0) << out;
    const Json doc = Json::parse(out);

    const Json* deskJson = SourceNamed(doc, "desk");
    ASSERT_NE(deskJson, nullptr) << out;
    EXPECT_EQ((*deskJson)["cid"], "01010101-0101-0101-0101-010101010101");
    EXPECT_EQ((*deskJson)["address"], "127.0.0.2");
    EXPECT_EQ((*deskJson)["priority"], 150);
    EXPECT_EQ((*deskJson)["announced"], Json::array({1, 2}));
    // Universe 2 is announced but never sent, so it must be missing here.
    EXPECT_EQ((*deskJson)["sending"], Json::array({1}));
    EXPECT_GT((*deskJson)["rate"].get<double>(), 0);
    const Json* mediaJson = SourceNamed(doc, "media");
    ASSERT_NE(mediaJson, nullptr) << out;
    EXPECT_EQ((*mediaJson)["announced"], Json::array({7}));
    EXPECT_EQ((*mediaJson)["sending"], Json::array({7}))
        << "the group of an announced universe is joined";
    EXPECT_EQ((*mediaJson)["priority"], 90);

    ASSERT_EQ(doc["artnet"].size(), 1u) << out;
    EXPECT_EQ(doc["artnet"][0]["address"], "127.0.0.4");
    EXPECT_EQ(doc["artnet"][0]["port_addresses"], Json::array({"0.0.5", "1.2.3"}));
}

TEST(SourcesTool, TextTableAndRefusals)
{
    if (!InNamespace()) {
        std::string why;
        if (!RunInNamespace("SourcesTool.TextTableAndRefusals", &why) || !why.empty())
            GTEST_SKIP() << why;
        return;
    }
    Program tool({DMXUSB_PATH, "sources", "--for", "1", "--bind", "127.0.0.1"});
    Udp desk(0x7F000002);
    SleepMs(300);
    // Unicast, as the program is bound to 127.0.0.1. No data follows: the announcement alone must
    // list the source.
    ASSERT_TRUE(desk.Send(kHere, kSacnPort, DiscoveryPacket(3, "wing", {4, 5, 6, 9})));
    std::string out;
    ASSERT_EQ(tool.Finish(&out, 10000), 0) << out;
    EXPECT_NE(out.find("sACN sources: 1"), std::string::npos) << out;
    EXPECT_NE(out.find("wing"), std::string::npos) << out;
    // Runs of universes are joined: 4, 5, 6 and 9 become 4-6,9.
    EXPECT_NE(out.find("4-6,9"), std::string::npos) << out;
    EXPECT_NE(out.find("Art-Net senders: 0"), std::string::npos) << out;

    std::string none;
    // The arguments are well formed but the address cannot be used, which gives status 2; the
    // stray argument below gives 1.
    Program bad({DMXUSB_PATH, "sources", "--for", "1", "--bind", "192.0.2.3"});
    EXPECT_EQ(bad.Finish(&none, 10000), 2) << "an address of no interface here";
    Program extra({DMXUSB_PATH, "sources", "eth0"});
    EXPECT_EQ(extra.Finish(&none, 10000), 1);
}

}  // namespace
}  // namespace bridgetest
