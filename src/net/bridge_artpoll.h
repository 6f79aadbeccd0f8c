// The bridge's ArtPoll responder: which polls are answered, and the replies,
// one ArtPollReply per Art-Net output, to the poller's address, port 6454.
#ifndef ENTTECDMXUSB_NET_BRIDGE_ARTPOLL_H
#define ENTTECDMXUSB_NET_BRIDGE_ARTPOLL_H

#include <cstdint>
#include <string>
#include <vector>

namespace enttec {
namespace net {
namespace bridge {

// What a reply tells of one Art-Net output.
struct ArtPollPort {
    int portAddress = 0;
    std::string longName;
    bool up = false;  // the interface runs
    int liveSources = 0;
    bool ltp = false;
    int priority = 0;
    bool rdm = false;  // an RDM gateway port
    uint8_t goodOutputB = 0x80;  // its RDM bits (0x80: RDM off)
};

class ArtPollResponder {
public:
    // Whether a poll from `poller` at `now` is answered: a unicast poller,
    // at most once per poller in 100 ms and 50 polls a second in all, so a
    // flood of polls (with forged source addresses too) is never turned
    // into a flood of replies.
    bool Admit(uint32_t poller, int64_t now);
    // Sends the replies of an admitted poll on `fd`, `self` as the node's
    // address; the number sent whole.
    int Reply(int fd, uint32_t poller, uint32_t self, const std::string& shortName,
              const std::vector<ArtPollPort>& ports) const;

    bool webPage = false;  // Status2 bit 0: the node has a web page

private:
    static constexpr int kPollers = 16;
    struct Poller {
        uint32_t address = 0;
        int64_t ns = 0;
    };
    Poller pollers_[kPollers];
    int64_t windowNs_ = 0;
    int inWindow_ = 0;
    uint64_t answered_ = 0;
};

}  // namespace bridge
}  // namespace net
}  // namespace enttec

#endif
