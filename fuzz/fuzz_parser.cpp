// Differential fuzz target for the widget-message parser. Each input is a
// byte stream as an interface would send it. The interface object's reader
// takes it from a pipe (reader_pipe.h), recieve() called until it gives 0
// with the stream used up, and after each message the bytes it consumed and
// the state it shows are noted. The parser then takes the same stream one
// byte at a time, whole, and in chunks of sizes drawn from the input: each
// run must take the same messages, ending at the same byte, with the same
// fields and the same input universe after each. A message the stream ends
// inside is taken by neither. The parser's Reader mode is the one compared;
// its Framed mode must take the same messages in every chunking.
#include "../testbench/object_config.h"
#include "enttecdmxusb.h"
#include "reader_pipe.h"
#include <enttec/widget_parser.h>
#include <enttec/widget_rules.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/ioctl.h>

using namespace enttec;

namespace {

using fuzzpipe::Fail;

uint64_t Hash(const uint8_t* p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// What the object shows after a call of recieve that gave 1.
struct ReaderTook {
    size_t end;  // bytes consumed from the stream's start
    uint8_t config[5];
    std::string serial;
    int length;
    int status;
    uint64_t universe;
};

struct ParserTook {
    size_t end;  // known in the byte-at-a-time run only
    WidgetMessage message;
    uint64_t universe;
    uint64_t payload;  // the payload view, while it was valid
};

std::vector<ReaderTook> ReadAll(const uint8_t* data, size_t size, uint8_t* finalUniverse)
{
    int fd = -1;
    const std::unique_ptr<EnttecDMXUSB> dev = fuzzpipe::ObjectReading(data, size, &fd);
    std::vector<ReaderTook> out;
    for (;;) {
        const int result = dev->recieve();
        int left = 0;
        if (ioctl(fd, FIONREAD, &left) == -1)
            Fail("FIONREAD: %s", strerror(errno));
        if (result == 0) {
            if (left != 0)
                Fail("recieve gave 0 with %d bytes unread", left);
            break;
        }
        ReaderTook t;
        t.end = size - size_t(left);
        testbench::ObjectConfig(*dev, t.config);
        t.serial = dev->GetSerialNumber();
        t.length = dev->GetDMXInLength();
        t.status = dev->GetDMXInStatus();
        t.universe = Hash(dev->GetDMXIn(), 513);
        out.push_back(t);
    }
    memcpy(finalUniverse, dev->GetDMXIn(), 513);
    return out;
}

// Feeds the stream in chunks; chunk 0 means whole, sizes empty means one
// byte at a time (with the end offset of every message).
std::vector<ParserTook> Parse(const uint8_t* data, size_t size, const std::vector<size_t>& sizes,
                              WidgetParser* parser)
{
    std::vector<ParserTook> out;
    size_t fed = 0;
    auto sink = [&](const WidgetMessage& m) {
        out.push_back({fed, m, Hash(parser->Universe(), 513), Hash(m.payload, size_t(m.payloadLength))});
    };
    if (sizes.empty()) {
        for (size_t i = 0; i < size; ++i) {
            fed = i + 1;
            parser->Feed(data + i, 1, sink);
        }
        return out;
    }
    for (size_t k = 0; fed < size; ++k) {
        const size_t n = std::min(sizes[k % sizes.size()], size - fed);
        parser->Feed(data + fed, n, sink);
        fed += n;
    }
    return out;
}

void CompareWithReader(const std::vector<ParserTook>& parsed, const std::vector<ReaderTook>& read)
{
    if (parsed.size() != read.size())
        Fail("the parser took %zu messages, the reader %zu", parsed.size(), read.size());
    uint64_t universe = Hash(std::vector<uint8_t>(513, 0).data(), 513);
    int status = -1;
    for (size_t i = 0; i < parsed.size(); ++i) {
        const WidgetMessage& m = parsed[i].message;
        const ReaderTook& r = read[i];
        if (parsed[i].end != r.end)
            Fail("message %zu (label %d) ends at byte %zu for the parser, %zu for the reader", i,
                 m.label, parsed[i].end, r.end);
        if (parsed[i].universe != r.universe)
            Fail("message %zu (label %d, length %d): universes differ", i, m.label, m.length);
        bool same = true;
        switch (m.label) {
        case PKT_GETCFG: same = memcmp(m.config, r.config, 5) == 0; break;
        case PKT_GETSERIAL: same = SerialNumberText(m.serial) == r.serial; break;
        case PKT_DMXIN:
            same = m.length == r.length && r.status == (m.length > 0 ? m.status : status) &&
                   (m.length > 0 || m.status == -1) && m.changed == (r.universe != universe);
            break;
        case PKT_DMXIN_UPDATE: same = m.length == r.length && m.changed && m.status == -1; break;
        default: Fail("message %zu has label %d", i, m.label);
        }
        if (!same)
            Fail("message %zu (label %d, length %d): fields differ from the reader's", i, m.label,
                 m.length);
        universe = r.universe;
        status = r.status;
    }
}

bool SameMessages(const WidgetMessage& a, const WidgetMessage& b)
{
    return a.label == b.label && a.length == b.length && memcmp(a.config, b.config, 5) == 0 &&
           memcmp(a.serial, b.serial, 4) == 0 && a.status == b.status && a.changed == b.changed &&
           a.payloadLength == b.payloadLength;
}

void CompareRuns(const std::vector<ParserTook>& run, const std::vector<ParserTook>& byByte,
                 const char* what)
{
    if (run.size() != byByte.size())
        Fail("%s: %zu messages, one byte at a time %zu", what, run.size(), byByte.size());
    for (size_t i = 0; i < run.size(); ++i)
        if (!SameMessages(run[i].message, byByte[i].message) || run[i].universe != byByte[i].universe ||
            run[i].payload != byByte[i].payload)
            Fail("%s: message %zu differs from the byte-at-a-time run", what, i);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzpipe::Init("fuzz_parser");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t readerUniverse[513];
    const std::vector<ReaderTook> read = ReadAll(data, size, readerUniverse);

    WidgetParser byByte(ParseMode::Reader);
    const std::vector<ParserTook> parsed = Parse(data, size, {}, &byByte);
    CompareWithReader(parsed, read);
    if (memcmp(byByte.Universe(), readerUniverse, 513) != 0)
        Fail("universes differ at the end of the stream");

    WidgetParser whole(ParseMode::Reader);
    CompareRuns(Parse(data, size, {size ? size : 1}, &whole), parsed, "whole");

    std::mt19937_64 rng(Hash(data, size));
    std::vector<size_t> sizes(32);
    for (size_t& s : sizes)
        s = 1 + rng() % (rng() % 2 ? 8 : 1100);
    WidgetParser chunked(ParseMode::Reader);
    CompareRuns(Parse(data, size, sizes, &chunked), parsed, "chunked");
    if (memcmp(chunked.Universe(), readerUniverse, 513) != 0 ||
        chunked.InMessage() != byByte.InMessage() || chunked.Resyncs() != byByte.Resyncs() ||
        whole.Resyncs() != byByte.Resyncs())
        Fail("chunked: state at the end differs from the byte-at-a-time run");

    WidgetParser framedByByte(ParseMode::Framed), framedChunked(ParseMode::Framed);
    const std::vector<ParserTook> framed = Parse(data, size, {}, &framedByByte);
    CompareRuns(Parse(data, size, sizes, &framedChunked), framed, "framed, chunked");
    if (framedChunked.Resyncs() != framedByByte.Resyncs() ||
        framedChunked.InMessage() != framedByByte.InMessage())
        Fail("framed, chunked: state at the end differs from the byte-at-a-time run");
    return 0;
}
