// Art-Net RDM decoder (ArtTodRequest, ArtTodData, ArtTodControl, ArtRdm):
// never reads outside the datagram; whatever it takes, the encoder writes
// again to a packet that decodes to the same fields, its UIDs and RDM packet
// byte for byte.
#include <cstdlib>
#include <cstring>

#include <enttec/net/artnet_rdm.h>

using namespace enttec::net;

namespace {

// The sum has room for a full ArtRdm packet or a full ArtTodData one, so one static buffer serves
// whichever case runs.
uint8_t out[kArtRdmHeader + kArtRdmMaxPacket + kArtTodDataHeader + 6 * kArtTodMaxUids];

// Unlike assert, this still stops the run when NDEBUG is defined.
void Check(bool ok)
{
    if (!ok)
        abort();
}

// p must come from decoding this same data, which has to stay alive: p.rdm.packet points into it.
void RoundTrip(const ArtRdmPacket& p, const uint8_t* data, size_t size)
{
    ArtRdmPacket q;
    size_t n = 0;
    switch (p.op) {
    case ArtRdmOp::TodRequest:
        n = EncodeArtTodRequest(p.todRequest, out, sizeof out);
        Check(n == size_t(kArtTodRequestFixed + p.todRequest.count));
        Check(DecodeArtRdm(out, n, &q) == ArtRdmReject::Ok && q.op == p.op);
        Check(q.todRequest.net == p.todRequest.net && q.todRequest.count == p.todRequest.count);
        // The counts were found equal above, so p's count bounds both sides of this comparison.
        Check(std::memcmp(q.todRequest.address, data + 24, size_t(p.todRequest.count)) == 0);
        break;
    case ArtRdmOp::TodData:
        n = EncodeArtTodData(p.todData, out, sizeof out);
        Check(n == size_t(kArtTodDataHeader + 6 * p.todData.uidCount));
        // Six bytes go to each UID, so two UIDs make n the header plus 12. The input's size is not
        // compared here, so bytes after the last UID are ignored.
        Check(std::memcmp(out + 12, data + 12, 2) == 0 && std::memcmp(out + 20, data + 20, n - 20) == 0);
        Check(DecodeArtRdm(out, n, &q) == ArtRdmReject::Ok && q.op == p.op);
        Check(q.todData.uidTotal == p.todData.uidTotal &&
              q.todData.portAddress == p.todData.portAddress);
        break;
    case ArtRdmOp::TodControl:
        n = EncodeArtTodControl(p.todControl, out, sizeof out);
        Check(n == size_t(kArtTodControlBytes) && std::memcmp(out + 21, data + 21, 3) == 0);
        Check(DecodeArtRdm(out, n, &q) == ArtRdmReject::Ok && q.op == p.op);
        break;
    case ArtRdmOp::Rdm:
        // The packet must be a view into the input, not a copy, and must end exactly where the
        // datagram does.
        Check(p.rdm.packet == data + kArtRdmHeader &&
              size == size_t(kArtRdmHeader + p.rdm.packetLength));
        // With no data the pointer is not looked at; otherwise its whole range must lie inside the
        // datagram.
        Check(p.rdm.frame.dataLength == 0 ||
              (p.rdm.frame.data >= data && p.rdm.frame.data + p.rdm.frame.dataLength <= data + size));
        n = EncodeArtRdm(p.rdm, out, sizeof out);
        // Testing n == size first keeps the comparisons below within the input.
        Check(n == size && std::memcmp(out + 12, data + 12, 1) == 0 &&
              std::memcmp(out + 19, data + 19, n - 19) == 0);
        Check(DecodeArtRdm(out, n, &q) == ArtRdmReject::Ok && q.op == p.op);
        Check(q.rdm.frame.pid == p.rdm.frame.pid && q.rdm.frame.transaction == p.rdm.frame.transaction);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ArtRdmPacket p;
    const ArtRdmReject r = DecodeArtRdm(data, size, &p);
    // Any result, Ok included, must have a name that does not begin with a question mark.
    Check(ArtRdmRejectName(r)[0] != '?');
    if (r == ArtRdmReject::Ok)
        RoundTrip(p, data, size);
    return 0;
}
