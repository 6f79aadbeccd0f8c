// The bridge's statistics as the Python module's Bridge.stats and the web
// page's state give them (front/bridge_records): what universe discovery
// hears is in both, each source with its name, CID, address and universes.
#include <gtest/gtest.h>

#include "bridge_records.h"

namespace {

using namespace enttec::net;

TEST(FrontBridgeRecords, TheSourcesThatUniverseDiscoveryHearsAreInTheStatsAndThePageState)
{
    BridgeStats stats;
    BridgeEvent heard;
    heard.kind = BridgeEvent::Kind::NetworkSource;
    heard.name = "desk";
    heard.cid = "01234567-89ab-cdef-0123-456789abcdef";
    heard.address = "127.0.0.2";
    heard.universes = {1, 7};
    stats.networkSources = {heard};

    const dmxusb::Json record = dmxusb::BridgeStatsRecord(stats);
    ASSERT_EQ(record["network_sources"].size(), 1u);
    const dmxusb::Json& s = record["network_sources"][0];
    EXPECT_EQ(s["name"], "desk");
    EXPECT_EQ(s["cid"], heard.cid);
    EXPECT_EQ(s["address"], "127.0.0.2");
    EXPECT_EQ(s["universes"], dmxusb::Json::array({1, 7}));

    const nlohmann::json page = dmxusb::BridgePageState(BridgeConfig{}, stats, "1.0.0", 0, 100);
    ASSERT_EQ(page["network_sources"].size(), 1u);
    EXPECT_EQ(page["network_sources"][0]["universes"], nlohmann::json::array({1, 7}));

    EXPECT_TRUE(dmxusb::BridgeStatsRecord(BridgeStats{})["network_sources"].empty());
}

}  // namespace
