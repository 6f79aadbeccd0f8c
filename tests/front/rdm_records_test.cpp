// The RDM records that dmxusb rdm --json and the Python module's Rdm share
// (front/rdm_records): which keys an answer has, and in what order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rdm_records.h"

namespace {

using namespace enttec::rdm;
using dmxusb::Json;

// Returns the keys in the order the object iterates them. Comparing with a vector therefore checks
// order as well as presence, and an extra key fails too.
std::vector<std::string> Keys(const Json& o)
{
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

TEST(FrontRdmRecords, AnAnswerHasDeviceInfosFieldsOrAValueThatDecodes)
{
    const Uid uid{0x7A70, 1};
    dmxusb::RdmAnswer address;
    address.uid = uid;
    address.pid = kPidDmxStartAddress;
    // The value is big-endian: 0x00 * 256 + 0x2A = 42. The record gives the same bytes as hex text
    // under data.
    address.data = {0x00, 0x2A};
    // data and valueData are separate: the first is shown as hex, the second is decoded into
    // value. Changing only valueData below removes value and keeps data.
    address.valueData = address.data;
    address.broadcast = true;
    Json doc = dmxusb::RdmAnswerJson(address);
    EXPECT_EQ(Keys(doc), (std::vector<std::string>{"uid", "pid", "name", "data", "value", "broadcast"}));
    EXPECT_EQ(doc["uid"], "7A70:00000001");
    EXPECT_EQ(doc["data"], "002A");
    EXPECT_EQ(doc["value"], 42);

    // Data that is not the PID's value: no value key, never a guess.
    address.valueData = {0x01};
    // The broadcast key is written only when the flag is set, so it leaves the key list here.
    address.broadcast = false;
    doc = dmxusb::RdmAnswerJson(address);
    EXPECT_EQ(Keys(doc), (std::vector<std::string>{"uid", "pid", "name", "data"}));

    DeviceInfo info;
    info.footprint = 0;  // no slots: no start address
    dmxusb::RdmAnswer read;
    read.uid = uid;
    read.pid = kPidDeviceInfo;
    // This is a pointer to the local info, which must outlive each RdmAnswerJson call on read.
    // Once it is set, the record has device fields such as start_address instead of value.
    read.deviceInfo = &info;
    doc = dmxusb::RdmAnswerJson(read);
    EXPECT_EQ(doc.count("value"), 0u);
    EXPECT_TRUE(doc["start_address"].is_null());
    EXPECT_TRUE(doc["personalities"].is_null());
    EXPECT_EQ(doc["protocol_version"], "1.0");

    // Personalities not read give null above; with one entry the key holds a list. The control
    // byte in the description must not reach the output as it is.
    read.personalities = {{1, 4, std::string("dim\x01mer")}};
    doc = dmxusb::RdmAnswerJson(read);
    ASSERT_EQ(doc["personalities"].size(), 1u);
    EXPECT_NE(doc["personalities"][0]["description"].get<std::string>().find("dim"), std::string::npos);
    EXPECT_EQ(doc["personalities"][0]["description"].get<std::string>().find('\x01'), std::string::npos);
}

// A responder that was found but did not answer keeps the full set of keys, with null for what
// could not be read.
TEST(FrontRdmRecords, AResponderNotReadHasNullFigures)
{
    dmxusb::RdmFound f;
    f.uid = Uid{0x7A70, 2};
    f.shared = true;
    // All three reads are marked as unanswered, each having its own status.
    f.info.result.status = f.maker.result.status = f.model.result.status = Status::NoResponse;
    const Json doc = dmxusb::RdmFoundJson(f);
    EXPECT_EQ(Keys(doc),
              (std::vector<std::string>{"uid", "manufacturer", "model", "start_address", "footprint",
                                        "personality", "personality_count", "shared"}));
    for (const char* key : {"manufacturer", "model", "start_address", "footprint", "personality"})
        EXPECT_TRUE(doc[key].is_null()) << key;
    EXPECT_EQ(doc["shared"], true);
}

}  // namespace
