// Art-Net decoder: never reads outside the datagram; an ArtDmx or an
// ArtPollReply it takes encodes again to a packet that decodes to the same
// fields (an ArtDmx to the same bytes but for the protocol version).
#include <cstdlib>
#include <cstring>

#include <enttec/net/artnet.h>

using namespace enttec::net;

// Checks the Art-Net decoder and encoders against each other by a round trip: decode the input,
// encode the result, decode that again and compare. Rejected inputs end the run quietly, while any
// mismatch aborts so that the fuzzer records the input. The operation found by the first decode
// selects the encoder and the comparison.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ArtPacket p;
    if (DecodeArtNet(data, size, &p) != ArtReject::Ok)
        return 0;
    // Sized for the larger of a full 512-slot ArtDmx and an ArtPollReply, as the branches share
    // it.
    uint8_t out[kArtDmxHeaderBytes + 512 > kArtPollReplyBytes ? kArtDmxHeaderBytes + 512
                                                              : kArtPollReplyBytes];
    ArtPacket q;
    if (p.op == ArtOp::Dmx) {
        const size_t n = EncodeArtDmx(p.dmx, out, sizeof out);
        // The length is tested first because it bounds both comparisons. Bytes 10 and 11 hold the
        // protocol version and are skipped; input beyond the n encoded bytes is not compared.
        if (n != size_t(kArtDmxHeaderBytes + p.dmx.length) || std::memcmp(out, data, 10) != 0 ||
            std::memcmp(out + 12, data + 12, n - 12) != 0)
            abort();
        // Equal lengths are established before memcmp reads that many slots from both packets.
        if (DecodeArtNet(out, n, &q) != ArtReject::Ok || q.op != ArtOp::Dmx ||
            q.dmx.portAddress != p.dmx.portAddress || q.dmx.length != p.dmx.length ||
            q.dmx.sequence != p.dmx.sequence ||
            std::memcmp(q.dmx.data, p.dmx.data, size_t(p.dmx.length)) != 0)
            abort();
    } else if (p.op == ArtOp::PollReply) {
        const size_t n = EncodeArtPollReply(p.reply, out, sizeof out);
        // Replies are compared by field, not byte by byte, so input bytes outside these fields may
        // differ. strcmp relies on the decoder leaving both names terminated.
        if (n != size_t(kArtPollReplyBytes) || DecodeArtNet(out, n, &q) != ArtReject::Ok ||
            q.op != ArtOp::PollReply || q.reply.portAddress != p.reply.portAddress ||
            q.reply.bindIndex != p.reply.bindIndex || q.reply.goodOutput != p.reply.goodOutput ||
            q.reply.portType != p.reply.portType ||
            std::strcmp(q.reply.shortName, p.reply.shortName) != 0 ||
            std::strcmp(q.reply.longName, p.reply.longName) != 0 ||
            std::memcmp(q.reply.ip, p.reply.ip, 4) != 0)
            abort();
    } else if (p.op == ArtOp::Poll) {
        const size_t n = EncodeArtPoll(p.poll, out, sizeof out);
        if (n != size_t(kArtPollBytes) || DecodeArtNet(out, n, &q) != ArtReject::Ok ||
            q.op != ArtOp::Poll || q.poll.flags != p.poll.flags ||
            q.poll.diagPriority != p.poll.diagPriority)
            abort();
    }
    return 0;
}
