/*
 * Turns the frames of a DMX input into sACN packets. MakeInput prepares the socket, the
 * destination and a packet with the fixed fields; BeginInput hooks SendInput to the stream, which
 * then fills a copy of that packet for each frame; EndInput stops this and tells receivers that
 * the source is gone. The sequence counter is shared by the level packets and the closing ones, so
 * the numbering runs on.
 */
#include "bridge_inputs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>

#include "bridge_sockets.h"

namespace enttec {
namespace net {
namespace bridge {

namespace {

// On the input stream's thread.
void SendInput(Input& in, const DmxInputFrame& f)
{
    // Only frames with start code 0 carry levels; others are left out, as is a frame that arrives
    // while EndInput is at work.
    if (f.startCode != 0 || in.stopping)
        return;
    SacnData d = in.packet;
    d.sequence = in.sequence.fetch_add(1);
    d.slots = f.slots;
    // Two less than the frame's length, kept within 0 to 512: a length of 514 gives 512 slots, a
    // length of 1 gives none.
    d.slotCount = std::max(0, std::min(512, f.length - 2));
    uint8_t out[kSacnMaxPacket];
    const size_t n = EncodeSacnData(d, out, sizeof out);
    // Does not block the stream's thread: when the socket cannot take the datagram the frame is
    // lost, its sequence number is used up, and it is not counted as sent.
    if (n && sendto(in.fd, out, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&in.to),
                    sizeof in.to) == ssize_t(n))
        ++in.sent;
}

}  // namespace

std::unique_ptr<Input> MakeInput(const BridgeInput& c, uint32_t bind, const uint8_t cid[16],
                                 const std::string& name, std::unique_ptr<BridgeStream> stream,
                                 BridgeError* error)
{
    auto in = std::make_unique<Input>();
    in->config = c;
    in->bind = bind;
    in->fd = BoundSocket(bind, 0, error);
    if (in->fd < 0)
        return nullptr;
    if (bind != INADDR_ANY) {
        in_addr ifaddr;
        ifaddr.s_addr = htonl(bind);
        // Multicast leaves by the bound interface rather than by the one the routing table would
        // choose.
        setsockopt(in->fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
    }
    uint32_t to = SacnGroup(c.sacnUniverse);
    if (!c.to.empty())
        ParseIpv4(c.to, &to);
    in->to = Sockaddr(to, kSacnPort);
    std::memcpy(in->packet.cid, cid, 16);
    // Gives each universe's source its own CID: a last byte of 0x10 becomes 0x11 for universe 1
    // and 0x12 for universe 2.
    in->packet.cid[15] = uint8_t(in->packet.cid[15] ^ uint8_t(c.sacnUniverse));
    // Cut to 63 bytes and a terminator. The device's directory is dropped; without a slash,
    // rfind's npos plus 1 is 0 and the whole name stays.
    std::snprintf(reinterpret_cast<char*>(in->packet.sourceName), 64, "%s",
                  (name + " " + c.device.substr(c.device.rfind('/') + 1)).c_str());
    in->packet.priority = uint8_t(c.priority);
    in->packet.universe = uint16_t(c.sacnUniverse);
    in->open = std::move(stream);
    return in;
}

StreamResult BeginInput(Input& in, const std::function<void()>& wake, int* err)
{
    // The callback keeps this bare pointer, so the Input must stay where it is as long as the
    // stream can call it.
    Input* self = &in;
    in.open->stream->SetInputCallback([self](const DmxInputFrame& f) { SendInput(*self, f); });
    DmxStreamOptions opt;
    opt.output = false;
    opt.input = InputMode::AllFrames;
    opt.realtime = true;
    opt.devRoot = in.config.devRoot;
    return in.open->Begin(in.config.device, DMX_USB_PRO, opt, wake, err);
}

void EndInput(Input& in)
{
    in.stopping = true;
    if (in.open)
        in.open->End();
    // Receivers drop the source at once rather than after the loss time.
    SacnData d = in.packet;
    // Sent three times, as a single datagram may be lost.
    d.options = kSacnOptionTerminated;
    uint8_t out[kSacnMaxPacket];
    for (int i = 0; i < 3; ++i) {
        d.sequence = in.sequence.fetch_add(1);
        const size_t n = EncodeSacnData(d, out, sizeof out);
        (void)!sendto(in.fd, out, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&in.to),
                      sizeof in.to);
    }
    CloseFd(in.fd);
}

}  // namespace bridge
}  // namespace net
}  // namespace enttec
