// sACN decoder: never reads outside the datagram; whatever it takes, the
// encoder gives back (a data packet byte for byte, a sync packet but for its
// reserved bytes), and decoding that again gives the same fields.
#include <cstdlib>
#include <cstring>

#include <enttec/net/sacn.h>

using namespace enttec::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SacnPacket p;
    if (DecodeSacn(data, size, &p) != SacnReject::Ok)
        return 0;
    uint8_t out[kSacnMaxPacket];
    SacnPacket q;
    if (p.kind == SacnPacket::Kind::Data) {
        const size_t n = EncodeSacnData(p.data, out, sizeof out);
        if (n != size || std::memcmp(out, data, size) != 0)
            abort();
        if (DecodeSacn(out, n, &q) != SacnReject::Ok || q.kind != p.kind ||
            q.data.slotCount != p.data.slotCount || q.data.universe != p.data.universe ||
            q.data.priority != p.data.priority || q.data.sequence != p.data.sequence ||
            q.data.options != p.data.options || q.data.startCode != p.data.startCode ||
            std::memcmp(q.data.cid, p.data.cid, 16) != 0 ||
            std::memcmp(q.data.slots, p.data.slots, size_t(p.data.slotCount)) != 0)
            abort();
    } else {
        const size_t n = EncodeSacnSync(p.sync, out, sizeof out);
        if (n != size || std::memcmp(out, data, 47) != 0)
            abort();
        if (DecodeSacn(out, n, &q) != SacnReject::Ok || q.kind != p.kind ||
            q.sync.sequence != p.sync.sequence || q.sync.syncAddress != p.sync.syncAddress ||
            std::memcmp(q.sync.cid, p.sync.cid, 16) != 0)
            abort();
    }
    return 0;
}
