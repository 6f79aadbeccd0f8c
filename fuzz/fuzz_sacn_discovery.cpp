// sACN universe discovery decoder: never reads outside the datagram; a list
// it takes encodes again to the same bytes but for the reserved ones, and
// decodes to the same fields.
#include <cstdlib>
#include <cstring>

#include <enttec/net/sacn_discovery.h>

using namespace enttec::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SacnUniverseList l;
    const SacnDiscoveryReject r = DecodeSacnDiscovery(data, size, &l);
    if (SacnDiscoveryRejectName(r)[0] == '?')
        abort();
    if (r != SacnDiscoveryReject::Ok)
        return 0;
    uint16_t universes[kSacnDiscoveryPageMax];
    for (int i = 0; i < l.count; ++i)
        universes[i] = l.UniverseAt(i);
    uint8_t out[kSacnDiscoveryMaxPacket];
    const size_t n = EncodeSacnDiscovery(l, universes, l.count, out, sizeof out);
    if (n != size || std::memcmp(out, data, 108) != 0 ||
        std::memcmp(out + 112, data + 112, n - 112) != 0)
        abort();
    SacnUniverseList q;
    if (DecodeSacnDiscovery(out, n, &q) != SacnDiscoveryReject::Ok || q.count != l.count ||
        q.page != l.page || q.lastPage != l.lastPage || std::memcmp(q.cid, l.cid, 16) != 0 ||
        std::memcmp(q.universes, l.universes, size_t(2 * l.count)) != 0)
        abort();
    return 0;
}
