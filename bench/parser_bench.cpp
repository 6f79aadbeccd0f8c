// Benchmarks of the widget-message parser (Google Benchmark):
//  - BM_InputReaderVsParser: label 5 full frames through the pseudo-terminal,
//    taken by the interface object's recieve and by the parser fed with
//    CRS232::RecvAvailable reads, batch after batch in the same run: both
//    rates and their ratio, and beside them the same reads with no parsing
//    (what any reader of the node pays).
//  - BM_ParserInMemory: the parser alone on bytes in memory, in MB/s, with
//    the allocations it makes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "enttecdmxusb.h"
#include "reader_bench_util.h"
#include "usbserial_standin.h"
#include "widget_emulator.h"
#include <enttec/widget_parser.h>
#include <enttec/widget_rules.h>

using namespace enttec;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// A pseudo-terminal takes about 20 KiB from the master before its reader
// drains it: batches stay well below, so each is all in before it is read.
// Its line discipline hands the reader at most 4 KiB at a time, refilled by a
// kernel worker: a batch of 4 KiB or less comes in one read.

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Alternating full frames of universes 1 and 2, as many as fit in `bytes`.
Bytes FrameBatch(size_t bytes, size_t* messages)
{
    const Bytes a = testbench::Frame(PKT_DMXIN, testbench::DmxInPayload(0, Universe(1)));
    const Bytes b = testbench::Frame(PKT_DMXIN, testbench::DmxInPayload(0, Universe(2)));
    const size_t count = std::max<size_t>(1, bytes / a.size());
    Bytes batch;
    for (size_t i = 0; i < count; ++i)
        batch.insert(batch.end(), (i % 2 ? b : a).begin(), (i % 2 ? b : a).end());
    *messages = count;
    return batch;
}

// Pushes a batch and waits until the emulator has written all of it.
bool Prefill(testbench::WidgetEmulator& emu, const Bytes& batch)
{
    emu.Push(batch);
    return emu.WaitForSent(500);
}

// Reads and parses until `count` label 5 messages were taken; false when a
// read failed.
bool ParseBatch(CRS232& port, WidgetParser& parser, size_t count, char* chunk, size_t cap,
                int64_t* reads)
{
    size_t taken = 0;
    auto sink = [&](const WidgetMessage& m) { taken += m.label == PKT_DMXIN; };
    while (taken < count) {
        const int64_t got = port.RecvAvailable(chunk, cap, 1000);
        if (got <= 0)
            return false;
        ++*reads;
        parser.Feed(reinterpret_cast<const uint8_t*>(chunk), size_t(got), sink);
    }
    return true;
}

// The same reads of `size` bytes with nothing parsed; false when one failed.
bool ReadBatch(CRS232& port, size_t size, char* chunk, size_t cap)
{
    for (size_t bytes = 0; bytes < size;) {
        const int64_t got = port.RecvAvailable(chunk, cap, 1000);
        if (got <= 0)
            return false;
        bytes += size_t(got);
    }
    return true;
}

void BM_InputReaderVsParser(benchmark::State& state)
{
    // The reader: a detected object on one emulator (stand-in attached for
    // the detection's purge, then detached).
    testbench::WidgetEmulator readerEmu;
    testbench::WidgetEmulator parserEmu;
    if (!readerEmu.Ok() || !parserEmu.Ok() || !standin::Attach(readerEmu.NodePath())) {
        state.SkipWithError("no pseudo-terminal or stand-in");
        return;
    }
    std::unique_ptr<EnttecDMXUSB> dev(new EnttecDMXUSB(DMX_USB_PRO, readerEmu.NodePath()));
    standin::Detach();
    if (!dev->IsAvailable()) {
        state.SkipWithError("interface not available on the emulator");
        return;
    }
    // The parser: a port on the other emulator, set up as for a PRO.
    CRS232 port;
    if (port.OpenSerial(parserEmu.NodePath()) != 0) {
        state.SkipWithError("cannot open the parser's node");
        return;
    }
    SetUpProLine(port);
    port.SetNonBlocking(true);

    size_t perBatch = 0;
    const Bytes batch = FrameBatch(size_t(state.range(0)), &perBatch);
    const Bytes last = Universe(perBatch % 2 ? 1 : 2);
    WidgetParser parser(ParseMode::Framed);  // as the stream reads
    char chunk[16384];
    double readerSeconds = 0, parserSeconds = 0, readSeconds = 0;
    int64_t failed = 0, unfilled = 0, reads = 0;
    {
        QuietStdout quiet;
        for (auto _ : state) {
            if (!Prefill(readerEmu, batch))
                ++unfilled;
            auto start = Clock::now();
            for (size_t i = 0; i < perBatch; ++i)
                if (dev->recieve() != 1)
                    ++failed;
            readerSeconds += SecondsSince(start);
            if (!std::equal(last.begin(), last.end(), dev->GetDMXIn()))
                ++failed;

            if (!Prefill(parserEmu, batch))
                ++unfilled;
            start = Clock::now();
            if (!ParseBatch(port, parser, perBatch, chunk, sizeof chunk, &reads))
                ++failed;
            const double s = SecondsSince(start);
            parserSeconds += s;
            state.SetIterationTime(s);
            if (!std::equal(last.begin(), last.end(), parser.Universe()))
                ++failed;

            // The floor: the same reads of the same batch, nothing parsed.
            if (!Prefill(parserEmu, batch))
                ++unfilled;
            start = Clock::now();
            if (!ReadBatch(port, batch.size(), chunk, sizeof chunk))
                ++failed;
            readSeconds += SecondsSince(start);
        }
    }
    port.CloseSerial();
    const double messages = double(state.iterations() * perBatch);
    state.SetItemsProcessed(int64_t(messages));
    state.counters["reader_msgs_per_s"] = messages / readerSeconds;
    state.counters["parser_msgs_per_s"] = messages / parserSeconds;
    state.counters["speedup"] = readerSeconds / parserSeconds;
    state.counters["reads_only_msgs_per_s"] = messages / readSeconds;
    state.counters["parser_reads_per_batch"] = double(reads) / double(state.iterations());
    state.counters["batches_not_prefilled"] = double(unfilled);
    state.counters["failed"] = double(failed);
    state.SetLabel("label 5, length 514, " + std::to_string(perBatch) + " a batch");
    if (failed != 0)
        state.SkipWithError("a message was not taken or the universe is wrong");
}
BENCHMARK(BM_InputReaderVsParser)
    ->ArgName("batch_bytes")
    ->Arg(4095)
    ->Arg(8000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

enum Content { kFrames = 0, kChanges = 1, kNoise = 2 };

Bytes Stream(int content, size_t bytes)
{
    Bytes out;
    std::mt19937 rng(5);
    while (out.size() < bytes) {
        Bytes m;
        switch (content) {
        case kFrames:
            m = testbench::Frame(PKT_DMXIN, testbench::DmxInPayload(0, Universe(int(out.size() % 7))));
            break;
        case kChanges: {
            std::vector<std::pair<int, uint8_t>> c;
            for (int i = 0; i < 40; i += 2)
                c.emplace_back(i, uint8_t(rng() % 0x7E));
            m = testbench::Frame(PKT_DMXIN_UPDATE, testbench::ChangePayload(uint8_t(rng() % 64), c));
            break;
        }
        default:
            m.resize(4096);
            for (uint8_t& b : m)
                b = uint8_t(rng());
        }
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

void BM_ParserInMemory(benchmark::State& state)
{
    const int content = int(state.range(0));
    const size_t chunkSize = size_t(state.range(1));
    const Bytes stream = Stream(content, 1 << 20);
    const ParseMode mode = state.range(2) ? ParseMode::Framed : ParseMode::Reader;
    WidgetParser parser(mode);
    uint64_t messages = 0;
    auto sink = [&](const WidgetMessage&) { ++messages; };
    const bool counting = alloccount::Available() && alloccount::SelfTest();
    uint64_t allocs = 0;
    for (auto _ : state) {
        if (counting)
            alloccount::Arm();
        for (size_t at = 0; at < stream.size(); at += chunkSize)
            parser.Feed(stream.data() + at, std::min(chunkSize, stream.size() - at), sink);
        if (counting)
            allocs += alloccount::Disarm();
        benchmark::DoNotOptimize(parser.Universe()[1]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    state.counters["messages_per_pass"] = double(messages) / double(state.iterations());
    state.counters["allocs"] = counting ? double(allocs) : -1;
    static const char* names[] = {"label 5 full frames", "label 9, 20 changes", "random bytes"};
    state.SetLabel(std::string(names[content]) + ", chunks of " + std::to_string(chunkSize) +
                   (mode == ParseMode::Framed ? ", framed" : ", as the reader"));
}
BENCHMARK(BM_ParserInMemory)
    ->ArgNames({"content", "chunk", "framed"})
    ->Args({kFrames, 4096, 0})
    ->Args({kFrames, 4096, 1})
    ->Args({kFrames, 1, 0})
    ->Args({kFrames, 1, 1})
    ->Args({kChanges, 4096, 0})
    ->Args({kChanges, 4096, 1})
    ->Args({kNoise, 4096, 0})
    ->Args({kNoise, 4096, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
