// Fuzz target for the discovery-answer decoder. An input that decodes as one
// clean answer must be exactly what the encoder makes of that UID with the
// input's preamble; and a UID and preamble drawn from the input, encoded,
// must decode back.
#include <cstdlib>
#include <cstring>

#include <enttec/rdm/rdm_codec.h>

using namespace enttec::rdm;

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t out[kDiscoveryAnswerMax];

    const DiscoveryDecoded d = DecodeDiscoveryAnswer(data, size);
    Check((d.outcome == DiscoveryOutcome::Silence) == (size == 0));
    if (d.outcome == DiscoveryOutcome::Answer) {
        int preamble = 0;
        while (preamble < int(size) && data[preamble] == 0xFE)
            ++preamble;
        const size_t n = EncodeDiscoveryAnswer(d.uid, preamble, out, sizeof out);
        Check(n == size && std::memcmp(out, data, n) == 0);
    }

    if (size >= 7) {
        const Uid uid = ReadUid(data);
        const int preamble = data[6] % (kMaxPreamble + 1);
        const size_t n = EncodeDiscoveryAnswer(uid, preamble, out, sizeof out);
        Check(n == size_t(preamble + 17));
        const DiscoveryDecoded back = DecodeDiscoveryAnswer(out, n);
        Check(back.outcome == DiscoveryOutcome::Answer && back.uid == uid);
    }
    return 0;
}
