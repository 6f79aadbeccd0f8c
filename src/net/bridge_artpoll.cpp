/*
 * Decides whether an ArtPoll is answered, then builds and sends the replies. Admit weighs a poll
 * against a small table of pollers and a count for the current second, and enters the poll in both
 * only when it returns true. Reply changes no state and reads only the total of admitted polls,
 * for the node report, so it belongs after an Admit that returned true.
 */
#include "bridge_artpoll.h"

#include <cstdio>

#include <enttec/net/artnet.h>
#include <enttec/rdm/rdm_controller.h>

#include "bridge_sockets.h"

namespace enttec {
namespace net {
namespace bridge {

namespace {

const int64_t kMs = 1000000;
const int64_t kPollIntervalNs = 100 * kMs;
const int kPollsPerSecond = 50;
// Art-Net's OEM code for a product of no registered OEM.
const uint16_t kOemUnknown = 0x00FF;
// Status2 bit 3: the node takes 15-bit port-addresses (Art-Net 3 and 4).
const uint8_t kStatus2PortAddress15 = 0x08;
// Status2 bit 0: the node is configured from a web browser.
const uint8_t kStatus2WebPage = 0x01;

void CopyText(char* out, size_t size, const std::string& text)
{
    std::snprintf(out, size, "%s", text.c_str());
}

}  // namespace

bool ArtPollResponder::Admit(uint32_t poller, int64_t now)
{
    if (!IsUnicast(poller))
        return false;
    if (now - windowNs_ >= 1000 * kMs) {
        windowNs_ = now;
        inWindow_ = 0;
    }
    // The search ends on the poller's own entry or, failing that, on the one answered longest ago,
    // which a new poller takes over.
    Poller* slot = &pollers_[0];
    for (Poller& p : pollers_) {
        if (p.address == poller) {
            slot = &p;
            break;
        }
        if (p.ns < slot->ns)
            slot = &p;
    }
    // A refused poll leaves the entry's time alone, so steady polling is thinned out and not shut
    // out: polls at 0, 60 and 120 ms are answered at 0 and 120.
    if ((slot->address == poller && now - slot->ns < kPollIntervalNs) || inWindow_ >= kPollsPerSecond)
        return false;
    slot->address = poller;
    slot->ns = now;
    ++inWindow_;
    ++answered_;
    return true;
}

int ArtPollResponder::Reply(int fd, uint32_t poller, uint32_t self, const std::string& shortName,
                            const std::vector<ArtPollPort>& ports) const
{
    const sockaddr_in to = Sockaddr(poller, kArtNetPort);
    int sent = 0;
    int bindIndex = 0;
    for (const ArtPollPort& port : ports) {
        ArtPollReply r;
        // Highest byte first: 0x0A000005 becomes 10, 0, 0, 5.
        for (int i = 0; i < 4; ++i)
            r.ip[i] = r.bindIp[i] = uint8_t(self >> (24 - 8 * i));
        CopyText(r.shortName, sizeof r.shortName, shortName);
        CopyText(r.longName, sizeof r.longName, port.longName);
        std::snprintf(r.nodeReport, sizeof r.nodeReport, "#0001 [%04u] %s", unsigned(answered_ % 10000),
                      port.up ? "OK" : "interface lost");
        r.portAddress = uint16_t(port.portAddress);
        r.bindIndex = uint8_t(++bindIndex);
        r.acnPriority = uint8_t(port.priority);
        r.oem = kOemUnknown;
        // The maker of the RDM UID the node's controller takes.
        r.esta = rdm::DefaultControllerUid(std::string()).manufacturer;
        r.status2 = uint8_t(kStatus2PortAddress15 | (webPage ? kStatus2WebPage : 0));
        if (port.rdm)
            r.status1 |= 0x02;
        r.goodOutputB = port.goodOutputB;
        uint8_t good = 0;
        if (port.up && port.liveSources > 0)
            good |= 0x80;
        if (port.liveSources > 1)
            good |= 0x08;
        if (port.ltp)
            good |= 0x02;
        // Two live sources under LTP on a running interface give 0x80 | 0x08 | 0x02 = 0x8A.
        r.goodOutput = good;
        uint8_t out[kArtPollReplyBytes];
        const size_t n = EncodeArtPollReply(r, out, sizeof out);
        // MSG_DONTWAIT drops a reply when the socket's buffer is full, so the caller never waits;
        // a reply that could not be encoded is not counted either.
        if (n && sendto(fd, out, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                     ssize_t(n))
            ++sent;
    }
    return sent;
}

}  // namespace bridge
}  // namespace net
}  // namespace enttec
