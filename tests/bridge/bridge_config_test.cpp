// The bridge's configuration check: each fault is a value with the field's
// path and a message whose ranges are the library's own.
#include <gtest/gtest.h>

#include <string>

#include <enttec/dmx_stream.h>
#include <enttec/net/dmx_bridge.h>

using namespace enttec;
using namespace enttec::net;

namespace {

// Starts from a configuration that CheckBridgeConfig accepts, breaks one thing in it and compares
// the returned error's path and wording. OneOutput() supplies that start, a single output on sACN
// universe 1; the caller picks the interface kind because the stream limits depend on it. The
// first test runs a table of such changes against a DMX USB PRO, each on a fresh configuration.
// The second takes one configuration through the limits of an OPEN DMX USB, so a broken value has
// to be put back in range before the next one is tried.
BridgeConfig OneOutput(_EnttecInterfaces kind)
{
    BridgeConfig c;
    BridgeOutput o;
    o.device = "/dev/ttyUSB0";
    o.kind = kind;
    o.sacnUniverse = 1;
    c.outputs.push_back(o);
    return c;
}

// `change` is a plain function pointer, so the lambdas in the table can capture nothing. `message`
// is a std::string because some of the texts are joined from library constants at run time.
struct Case {
    const char* what;
    void (*change)(BridgeConfig&);
    const char* path;
    std::string message;
};

const std::string kOpenRates = std::to_string(kStreamRateMin) + ".." + std::to_string(kOpenRateMax);

TEST(BridgeConfigCheck, EachFaultNamesItsFieldAndTheRangeItBreaks)
{
    const Case cases[] = {
        {"bind", [](BridgeConfig& c) { c.bind = "224.0.0.1"; }, "bind",
         "'224.0.0.1' is no unicast address"},
        {"allow",
         [](BridgeConfig& c) {
             c.allow = {"127.0.0.0/8", "127.0.0.1/8"};
         },
         "allow[1]", "'127.0.0.1/8' is no network such as 10.0.0.0/8"},
        {"nothing", [](BridgeConfig& c) { c.outputs.clear(); }, "outputs",
         "no output (and no input) is given"},
        {"universe", [](BridgeConfig& c) { c.outputs[0].sacnUniverse = 64000; }, "outputs[0].sacn",
         "64000 is outside 1..63999"},
        {"second device twice",
         [](BridgeConfig& c) {
             c.outputs.push_back(c.outputs[0]);
             c.outputs[1].sacnUniverse = 2;
         },
         "outputs[1].device", "'/dev/ttyUSB0' is given twice"},
        {"port-address", [](BridgeConfig& c) { c.outputs[0].artnetPortAddress = 32768; },
         "outputs[0].artnet", "32768 is outside 0..32767"},
        {"priority", [](BridgeConfig& c) { c.outputs[0].merge.artnetPriority = 201; },
         "outputs[0].priority", "201 is outside 0..200"},
        {"PRO rate", [](BridgeConfig& c) { c.outputs[0].stream.rate = kProRateMax + 1; },
         "outputs[0].rate",
         std::to_string(kProRateMax + 1) + " is outside 1.." + std::to_string(kProRateMax) +
             " for a DMX USB PRO"},
        {"PRO break", [](BridgeConfig& c) { c.outputs[0].stream.breakUs = 200; }, "outputs[0].break",
         "only for an OPEN DMX USB (a DMX USB PRO times its own)"},
        {"PRO detection", [](BridgeConfig& c) { c.outputs[0].stream.detectMs = 10; },
         "outputs[0].detect",
         "10 is outside " + std::to_string(kDetectMsMin) + ".." + std::to_string(kDetectMsMax) +
             " for a DMX USB PRO"},
        {"input priority",
         [](BridgeConfig& c) {
             BridgeInput in;
             in.device = "/dev/ttyUSB1";
             in.priority = -1;
             c.inputs.push_back(in);
         },
         "inputs[0].priority", "-1 is outside 0..200"},
    };
    for (const Case& k : cases) {
        BridgeConfig c = OneOutput(DMX_USB_PRO);
        ASSERT_TRUE(CheckBridgeConfig(c).Ok());
        k.change(c);
        const BridgeConfigError e = CheckBridgeConfig(c);
        EXPECT_EQ(e.path, k.path) << k.what;
        EXPECT_EQ(e.message, k.message) << k.what;
        EXPECT_EQ(e.line, 0) << k.what;
        EXPECT_EQ(e.Text(), std::string(k.path) + ": " + k.message) << k.what;
    }
}

TEST(BridgeConfigCheck, AnOpenLineTakesTheStreamsRangesAndTheHighestRateItsFrameHolds)
{
    BridgeConfig c = OneOutput(OPEN_DMX_USB);
    c.outputs[0].stream.rate = kOpenRateMax + 1;
    EXPECT_EQ(CheckBridgeConfig(c).Text(), "outputs[0].rate: " + std::to_string(kOpenRateMax + 1) +
                                               " is outside " + kOpenRates + " for an OPEN DMX USB");
    c.outputs[0].stream.rate = 30;
    c.outputs[0].stream.mabUs = kMabUsMin - 1;
    EXPECT_EQ(CheckBridgeConfig(c).Text(), "outputs[0].mab: " + std::to_string(kMabUsMin - 1) +
                                               " is outside " + std::to_string(kMabUsMin) + ".." +
                                               std::to_string(kMabUsMax) + " for an OPEN DMX USB");
    // A long break and mark with 512 slots: about 40 frames a second at most.
    c.outputs[0].stream.mabUs = 1000;
    c.outputs[0].stream.breakUs = 1000;
    c.outputs[0].stream.rate = kOpenRateMax;
    const int highest = OpenMaxRate(1000, 1000, 512);
    ASSERT_LT(highest, kOpenRateMax);
    const BridgeConfigError e = CheckBridgeConfig(c);
    EXPECT_EQ(e.path, "outputs[0].rate");
    EXPECT_EQ(e.message, "break, mark and 512 slots do not fit in 1/" + std::to_string(kOpenRateMax) +
                             " s (" + std::to_string(highest) + " at most)");
    c.outputs[0].stream.rate = highest;
    EXPECT_TRUE(CheckBridgeConfig(c).Ok());
}

}  // namespace
