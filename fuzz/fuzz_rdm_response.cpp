// Fuzz target for the RDM response decoder. Each input is taken three ways:
// as a frame (a frame that parses must encode back to the same bytes); as a
// response to a request drawn from the input's own fields (taken only when
// every field ties it to that request); and as the fields of a frame to
// encode, which must decode back to the same values.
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

bool SameFields(const Frame& a, const Frame& b)
{
    return a.destination == b.destination && a.source == b.source && a.transaction == b.transaction &&
           a.portOrType == b.portOrType && a.messageCount == b.messageCount &&
           a.subDevice == b.subDevice && a.commandClass == b.commandClass && a.pid == b.pid &&
           a.dataLength == b.dataLength &&
           (a.dataLength == 0 || std::memcmp(a.data, b.data, size_t(a.dataLength)) == 0);
}

// The request a response with these fields answers.
Frame RequestFor(const Frame& response)
{
    Frame r = response;
    r.destination = response.source;
    r.source = response.destination;
    r.commandClass = CommandClass(uint8_t(uint8_t(response.commandClass) - 1));
    r.portOrType = 1;
    r.dataLength = 0;
    r.data = nullptr;
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t out[kMaxFrame];

    const Decoded parsed = ParseFrame(data, size);
    if (parsed.fault == Fault::None) {
        const size_t n = EncodeFrame(parsed.frame, out, sizeof out);
        Check(n == size && std::memcmp(out, data, n) == 0);
        const Decoded answer = DecodeResponse(RequestFor(parsed.frame), data, size);
        const uint8_t cc = uint8_t(parsed.frame.commandClass);
        const bool responseClass = cc == 0x11 || cc == 0x21 || cc == 0x31;
        const ResponseType t = parsed.frame.Type();
        const bool typeOk = parsed.frame.portOrType <= 3 &&
                            ((t != ResponseType::AckTimer && t != ResponseType::NackReason) ||
                             parsed.frame.dataLength == 2);
        Check((answer.fault == Fault::None) == (responseClass && typeOk));
        if (answer.fault == Fault::None)
            Check(SameFields(answer.frame, parsed.frame));
    }

    // A request drawn from the input's first bytes: a response taken for it
    // must be a frame that parses, addressed back to it.
    if (size >= 16) {
        Frame request;
        request.destination = ReadUid(data);
        request.source = ReadUid(data + 6);
        request.transaction = data[12];
        request.commandClass = CommandClass(data[13] & 0xF0);
        request.pid = uint16_t(data[14] << 8 | data[15]);
        const Decoded d = DecodeResponse(request, data + 16, size - 16);
        if (d.fault == Fault::None) {
            Check(ParseFrame(data + 16, size - 16).fault == Fault::None);
            // A queued message answers a GET with the class of the request it belongs to.
            const bool queued = request.pid == kPidQueuedMessage &&
                                request.commandClass == CommandClass::Get &&
                                (d.frame.commandClass == CommandClass::GetResponse ||
                                 d.frame.commandClass == CommandClass::SetResponse);
            Check(
                d.frame.destination == request.source && d.frame.source == request.destination &&
                d.frame.transaction == request.transaction &&
                (queued || uint8_t(d.frame.commandClass) == uint8_t(uint8_t(request.commandClass) + 1)));
        }
    }

    // Fields from the input, encoded, must come back.
    if (size >= 19) {
        Frame f;
        f.destination = ReadUid(data);
        f.source = ReadUid(data + 6);
        f.transaction = data[12];
        f.portOrType = data[13];
        f.messageCount = data[14];
        f.subDevice = uint16_t(data[15] << 8 | data[16]);
        f.commandClass = CommandClass(data[17]);
        f.pid = uint16_t(data[18] << 8 | (size > 19 ? data[19] : 0));
        f.dataLength = int(size > 20 ? (size - 20) % (kMaxData + 1) : 0);
        f.data = f.dataLength > 0 ? data + 20 : nullptr;
        const size_t n = EncodeFrame(f, out, sizeof out);
        Check(n == size_t(kHeaderSize + 2 + f.dataLength));
        const Decoded back = ParseFrame(out, n);
        Check(back.fault == Fault::None && SameFields(back.frame, f));
    }
    return 0;
}
