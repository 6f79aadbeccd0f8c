/*
 * Turns RDM discovery results, UID ranges and answers into JSON records. An answer starts with its
 * identifying keys and its raw data in hex; device info is then merged in beside them, while other
 * decodable data goes under one "value" key. Texts from a responder pass through TextShown before
 * they enter a record. The functions keep no state, so they can be called in any order.
 */
#include "rdm_records.h"

#include "rdm_text.h"

namespace dmxusb {

using namespace enttec::rdm;

namespace {

// A reading that is not Ok gives null, so the key stays in the record and differs from an empty
// text.
Json OrNull(const Typed<std::string>& t) { return t.Ok() ? Json(TextShown(t.value)) : Json(nullptr); }

}  // namespace

Json RdmFoundJson(const RdmFound& f)
{
    const Typed<DeviceInfo>& info = f.info;
    Json o;
    o["uid"] = UidText(f.uid);
    o["manufacturer"] = OrNull(f.maker);
    o["model"] = OrNull(f.model);
    // A responder that takes no slots has no start address (0xFFFF).
    o["start_address"] =
        info.Ok() && info.value.footprint != 0 ? Json(info.value.startAddress) : Json(nullptr);
    o["footprint"] = info.Ok() ? Json(info.value.footprint) : Json(nullptr);
    o["personality"] = info.Ok() ? Json(info.value.personality) : Json(nullptr);
    o["personality_count"] = info.Ok() ? Json(info.value.personalityCount) : Json(nullptr);
    o["shared"] = f.shared;
    return o;
}

Json UidRangeJson(const UidRange& r)
{
    return Json{{"lower", UidText(r.lower)}, {"upper", UidText(r.upper)}};
}

// Writes into the caller's object, replacing keys of the same name. The protocol version is split
// into its high and low byte: 0x0100 gives "1.0".
void AddDeviceInfoKeys(const DeviceInfo& i, const std::vector<PersonalityDescription>& names, Json* o)
{
    (*o)["protocol_version"] =
        std::to_string(i.protocolVersion >> 8) + "." + std::to_string(i.protocolVersion & 0xFF);
    (*o)["model_id"] = i.modelId;
    (*o)["category"] = i.category;
    const char* category = ProductCategoryName(i.category);
    (*o)["category_name"] = category ? Json(category) : Json(nullptr);
    (*o)["software_version"] = i.softwareVersion;
    (*o)["footprint"] = i.footprint;
    (*o)["personality"] = i.personality;
    (*o)["personality_count"] = i.personalityCount;
    // A responder that takes no slots has no start address (0xFFFF).
    (*o)["start_address"] = i.footprint != 0 ? Json(i.startAddress) : Json(nullptr);
    (*o)["sub_devices"] = i.subDevices;
    (*o)["sensors"] = i.sensors;
    // With no descriptions the key is null, not an empty list.
    Json list = Json::array();
    for (const PersonalityDescription& d : names)
        list.push_back(Json{{"personality", d.personality},
                            {"footprint", d.footprint},
                            {"description", TextShown(d.description)}});
    (*o)["personalities"] = names.empty() ? Json(nullptr) : list;
}

Json RdmValueJson(uint16_t pid, const std::vector<uint8_t>& d)
{
    const auto v = DecodeValue(pid, d.data(), int(d.size()));
    if (!v)
        return nullptr;
    switch (v->kind) {
    case ValueKind::Text: return TextShown(v->text);
    case ValueKind::PidList: return v->pids;
    case ValueKind::Personality: return Json{{"current", v->current}, {"count", v->count}};
    case ValueKind::PersonalityDescription:
        return Json{{"personality", v->description.personality},
                    {"footprint", v->description.footprint},
                    {"description", TextShown(v->description.description)}};
    case ValueKind::StartAddress: return v->address;
    case ValueKind::OnOff: return v->on;
    // Device info has no single value here; RdmAnswerJson spreads its fields through
    // AddDeviceInfoKeys.
    case ValueKind::DeviceInfo:
    case ValueKind::None: break;
    }
    return nullptr;
}

Json RdmAnswerJson(const RdmAnswer& a)
{
    Json doc;
    doc["uid"] = UidText(a.uid);
    doc["pid"] = a.pid;
    doc["name"] = PidName(a.pid) ? Json(PidName(a.pid)) : Json(nullptr);
    doc["data"] = Hex(a.data);
    if (a.deviceInfo) {
        AddDeviceInfoKeys(*a.deviceInfo, a.personalities, &doc);
    } else {
        const Json value = RdmValueJson(a.pid, a.valueData);
        // Only null drops the key: an off state (false) or an empty PID list is still written.
        if (!value.is_null())
            doc["value"] = value;
    }
    // Present only when true, so a reader must take a missing key as false.
    if (a.broadcast)
        doc["broadcast"] = true;
    return doc;
}

}  // namespace dmxusb
