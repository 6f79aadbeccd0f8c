// Streams against the test bench: the DMX USB PRO emulator (silent for an
// OPEN DMX USB line, where it only drains the node), the driver stand-in
// attached to its node (the wire model at 250000 baud), and the receiver
// model that rebuilds the frames from the stand-in's trace.
#ifndef DMX_TESTS_STREAM_FIXTURE_H
#define DMX_TESTS_STREAM_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "dmx_receiver.h"
#include "emulator_fixture.h"
#include "test_support.h"
#include "usbserial_standin.h"
#include "widget_emulator.h"
#include <enttec/dmx_stream.h>

using namespace enttec;

namespace streamtest {

using Bytes = std::vector<uint8_t>;

using testsupport::NowNs;

using testsupport::SleepMs;
using testsupport::WaitFor;

// Levels through every value but 0 (a slot left at zero shows).
inline Bytes Pattern(int slots, int seed)
{
    Bytes b(static_cast<size_t>(slots));
    for (int i = 0; i < slots; ++i)
        b[size_t(i)] = uint8_t(1 + (i * 7 + seed) % 255);
    return b;
}

// A DMX frame: start code 0, then the levels.
inline Bytes DmxFrame(const Bytes& levels)
{
    Bytes f(levels.size() + 1, 0);
    std::copy(levels.begin(), levels.end(), f.begin() + 1);
    return f;
}

using testsupport::OpenDescriptors;

// The thread ids of this process.
inline std::set<long> Tasks()
{
    std::set<long> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out.insert(atol(e->d_name));
        closedir(d);
    }
    return out;
}

// The one thread id in Tasks() that is not in `before` (0: none or several).
inline long NewTask(const std::set<long>& before)
{
    long found = 0;
    int count = 0;
    for (long t : Tasks())
        if (!before.count(t)) {
            found = t;
            ++count;
        }
    return count == 1 ? found : 0;
}

// Run time of a thread of this process so far, ns (-1 when unread).
inline int64_t TaskCpuNs(long tid)
{
    int64_t ns = -1;
    if (FILE* f = fopen(("/proc/self/task/" + std::to_string(tid) + "/schedstat").c_str(), "r")) {
        if (fscanf(f, "%" SCNd64, &ns) != 1)
            ns = -1;
        fclose(f);
    }
    return ns;
}

// Label 6 messages the emulator received, with their universe (start code
// first) and arrival time.
struct DmxOut {
    Bytes universe;
    int64_t ns;
};
inline std::vector<DmxOut> DmxMessages(const testbench::WidgetEmulator& emu)
{
    std::vector<DmxOut> out;
    for (const testbench::Message& m : emu.Messages())
        if (m.label == PKT_DMXOUT && m.endOk)
            out.push_back({m.payload, m.ns});
    return out;
}

// Frames a receiver sees on the modelled OPEN DMX USB line so far.
inline std::vector<testbench::ReceivedFrame> Received()
{
    return testbench::ReceiveFrames(standin::Trace());
}

// One output of either kind: an OPEN DMX USB frame as the receiver model saw
// it, or a label 6 message as the emulator took it.
struct Output {
    Bytes slots;  // slots 1..n
    int64_t ns;  // OPEN: the break's start; PRO: the end byte's arrival
    bool whole;  // OPEN: not cut; PRO: its end byte was E7
};
inline std::vector<Output> Outputs(_EnttecInterfaces kind, const testbench::WidgetEmulator& emu)
{
    std::vector<Output> out;
    if (kind == OPEN_DMX_USB) {
        for (const testbench::ReceivedFrame& f : Received())
            out.push_back({f.slots, f.startNs, !f.cut});
        return out;
    }
    for (const testbench::Message& m : emu.Messages())
        if (m.label == PKT_DMXOUT && !m.payload.empty())
            out.push_back({Bytes(m.payload.begin() + 1, m.payload.end()), m.ns, m.endOk});
    return out;
}

// Stops the stream when it goes out of scope: declared after the locals that
// a callback uses, it ends the callbacks before those locals go, even when
// an assertion returns early.
struct StopOnExit {
    DmxStream& stream;
    ~StopOnExit() { stream.Stop(); }
};

class StreamFixture : public ::testing::Test {
protected:
    void SetUp() override { AttachStandin(emu); }
    void TearDown() override
    {
        stream.Stop();
        standin::Detach();
        if (!devRoot.empty()) {
            emu.Stop();
            std::string cmd = "rm -rf '" + devRoot + "'";
            (void)!system(cmd.c_str());
        }
    }

    // The emulator laid out under a dev root of the test's own (kernel name
    // ttyUSB0 and its by-id link), the stand-in following the stable link.
    void UseDevRoot()
    {
        char tmpl[] = "/tmp/dmxstream-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        devRoot = tmpl;
        ASSERT_TRUE(emu.SetDevRoot(devRoot, 0));
        ASSERT_TRUE(standin::Follow(emu.LinkPath()));
        standin::Reset();
    }

    StreamOpenResult OpenOpen(DmxStreamOptions opt = DmxStreamOptions(), std::string path = "")
    {
        emu.SetSilent(true);
        if (!devRoot.empty())
            opt.devRoot = devRoot;
        return stream.Open(path.empty() ? emu.NodePath() : path, OPEN_DMX_USB, opt);
    }
    StreamOpenResult OpenPro(DmxStreamOptions opt = DmxStreamOptions(), std::string path = "")
    {
        if (!devRoot.empty())
            opt.devRoot = devRoot;
        return stream.Open(path.empty() ? emu.NodePath() : path, DMX_USB_PRO, opt);
    }

    testbench::WidgetEmulator emu;
    DmxStream stream;
    std::string devRoot;
};

}  // namespace streamtest

#endif
