// The RDM records that dmxusb rdm gives with --json and the Python module's
// Rdm as dicts, built once here: a responder a discovery found, a range it
// could not resolve, and the answer to a GET or SET (DEVICE_INFO's fields
// among them).
#ifndef DMXUSB_FRONT_RDM_RECORDS_H
#define DMXUSB_FRONT_RDM_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <enttec/rdm/rdm_controller.h>
#include <enttec/rdm/rdm_values.h>

namespace dmxusb {

using Json = nlohmann::ordered_json;

// One responder found, and what it told of itself.
struct RdmFound {
    enttec::rdm::Uid uid;
    bool shared = false;  // its mute answered garbled: not read
    enttec::rdm::Typed<enttec::rdm::DeviceInfo> info;
    enttec::rdm::Typed<std::string> maker, model;
};

// uid, manufacturer, model, start_address, footprint, personality,
// personality_count (null where not read; start_address null for a
// responder of no slots) and shared.
Json RdmFoundJson(const RdmFound& found);

// {"lower", "upper"}.
Json UidRangeJson(const enttec::rdm::UidRange& range);

// DEVICE_INFO's decoded fields, added to *out: protocol_version,
// model_id, category, category_name, software_version, footprint,
// personality, personality_count, start_address, sub_devices, sensors and
// personalities (the descriptions the responder gave; null when none).
void AddDeviceInfoKeys(const enttec::rdm::DeviceInfo& info,
                       const std::vector<enttec::rdm::PersonalityDescription>& names, Json* out);

// The value of a table PID's data; null when it does not decode (and for
// DEVICE_INFO, whose fields are AddDeviceInfoKeys').
Json RdmValueJson(uint16_t pid, const std::vector<uint8_t>& data);

// What a GET or SET answered.
struct RdmAnswer {
    enttec::rdm::Uid uid;
    uint16_t pid = 0;
    std::vector<uint8_t> data;  // the answer's data
    std::vector<uint8_t> valueData;  // what `value` is decoded from: a GET's data, what a SET sent
    const enttec::rdm::DeviceInfo* deviceInfo =
        nullptr;  // DEVICE_INFO read: its fields instead of value
    std::vector<enttec::rdm::PersonalityDescription> personalities;
    bool broadcast = false;
};

// uid, pid, name (null for a PID of no name), data (hex), then DEVICE_INFO's
// fields or value (left out when it does not decode), and broadcast: true
// where the request was one.
Json RdmAnswerJson(const RdmAnswer& answer);

}  // namespace dmxusb

#endif
