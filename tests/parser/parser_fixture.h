// The interface object's reader as the reference for the parser: a detected
// DMX USB PRO object on the emulator, bytes pushed from the emulator, and
// recieve called until it gives 0, with what each call took.
#ifndef DMX_TESTS_PARSER_FIXTURE_H
#define DMX_TESTS_PARSER_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../input/input_fixture.h"
#include "enttecdmxusb.h"
#include "object_config.h"
#include "widget_emulator.h"
#include <enttec/widget_parser.h>
#include <enttec/widget_rules.h>

using namespace enttec;

namespace parsertest {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A frame of `count` bytes: start code 0, then levels through every value
// but 0x7E (so a dropped level never looks like a start byte).
inline Bytes Levels(int count, int seed)
{
    Bytes f(size_t(count), 0);
    for (int i = 1; i < count; ++i) {
        const uint8_t v = uint8_t(i * 37 + seed);
        f[size_t(i)] = v == 0x7E ? 0x7F : v;
    }
    return f;
}

// What one taken message left: the fields of the object, or the parser's
// message and universe.
struct Taken {
    int label = 0;  // the parser's; 0 for the object (it does not say)
    int length = 0;
    int status = -1;
    bool changed = false;
    uint8_t config[5] = {};
    std::string serial;
    Bytes universe;
};

inline Taken FromParser(const WidgetMessage& m, const WidgetParser& p)
{
    Taken t;
    t.label = m.label;
    t.length = m.length;
    t.status = m.status;
    t.changed = m.changed;
    memcpy(t.config, m.config, 5);
    t.serial = SerialNumberText(m.serial);
    t.universe.assign(p.Universe(), p.Universe() + 513);
    return t;
}

// Feeds `bytes` in chunks of the given sizes (cycled), the rest at the end.
inline std::vector<Taken> ParseInChunks(const Bytes& bytes, const std::vector<size_t>& chunks,
                                        WidgetParser* parser)
{
    std::vector<Taken> out;
    auto sink = [&](const WidgetMessage& m) { out.push_back(FromParser(m, *parser)); };
    size_t at = 0;
    for (size_t k = 0; at < bytes.size(); ++k) {
        size_t n = chunks.empty() ? bytes.size() : chunks[k % chunks.size()];
        n = std::min(std::max<size_t>(n, 1), bytes.size() - at);
        parser->Feed(bytes.data() + at, n, sink);
        at += n;
    }
    return out;
}

// The input tests' fixture: a detected object on the emulator (emu, dev).
class ReaderFixture : public inputtest::InputTest {
protected:
    Taken Observe() const
    {
        Taken t;
        t.length = dev->GetDMXInLength();
        t.status = dev->GetDMXInStatus();
        t.changed = dev->IsDMXInChanged();
        testbench::ObjectConfig(*dev, t.config);
        t.serial = dev->GetSerialNumber();
        t.universe.assign(dev->GetDMXIn(), dev->GetDMXIn() + 513);
        return t;
    }

    // Calls recieve until a call gives 0 after at least `quietMs` (or any 0
    // when quietMs is 0); the state after each call that gave 1. Its prints
    // are captured and dropped.
    std::vector<Taken> ReadAll(int quietMs = 0)
    {
        std::vector<Taken> out;
        fflush(stdout);
        ::testing::internal::CaptureStdout();
        for (int calls = 0; calls < 1000; ++calls) {
            const auto start = std::chrono::steady_clock::now();
            const int r = dev->recieve();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
            if (r == 1)
                out.push_back(Observe());
            else if (ms >= quietMs)
                break;
        }
        fflush(stdout);
        ::testing::internal::GetCapturedStdout();
        return out;
    }
};

// The parser's messages against the object's state after each of its calls
// that took one: the same number, and for each the fields its label sets.
// `before` is the object's state before the first.
inline void ExpectSameAsReader(const std::vector<Taken>& parsed, const std::vector<Taken>& read,
                               Taken before)
{
    ASSERT_EQ(parsed.size(), read.size()) << "messages taken";
    for (size_t i = 0; i < parsed.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i) + " label " + std::to_string(parsed[i].label));
        const Taken& p = parsed[i];
        const Taken& r = read[i];
        EXPECT_EQ(p.universe, r.universe);
        switch (p.label) {
        case PKT_GETCFG: EXPECT_EQ(0, memcmp(p.config, r.config, 5)); break;
        case PKT_GETSERIAL: EXPECT_EQ(p.serial, r.serial); break;
        case PKT_DMXIN:
            EXPECT_EQ(p.length, r.length);
            EXPECT_EQ(p.length > 0 ? p.status : before.status, r.status);
            if (p.length == 0) {
                EXPECT_EQ(p.status, -1);
            }
            EXPECT_EQ(p.changed, p.universe != before.universe);
            EXPECT_EQ(0, memcmp(before.config, r.config, 5));
            break;
        case PKT_DMXIN_UPDATE:
            EXPECT_EQ(p.length, r.length);
            EXPECT_TRUE(p.changed);
            EXPECT_TRUE(r.changed);
            break;
        default: ADD_FAILURE() << "parser gave a label it does not take";
        }
        before = r;
    }
}

}  // namespace parsertest

#endif
