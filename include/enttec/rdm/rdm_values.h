// The values of the PIDs of the codec's table (PidTable, ValueKind): a
// parameter's data decoded for display, and a SET's data made from words
// (a command line's VALUE operands). Unlike the frame codec these allocate
// (texts, lists); every result is still a value.
#ifndef ENTTECDMXUSB_RDM_VALUES_H
#define ENTTECDMXUSB_RDM_VALUES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <enttec/rdm/rdm_codec.h>

namespace enttec {
namespace rdm {

// DMX_PERSONALITY_DESCRIPTION's answer.
struct PersonalityDescription {
    uint8_t personality = 0;
    uint16_t footprint = 0;
    std::string description;  // as given, up to kMaxLabel bytes (not escaped)
};
// The personality (1), its footprint (2), then 0..32 bytes of text.
std::optional<PersonalityDescription> DecodePersonalityDescription(const uint8_t* data, int length);

// One decoded value; only the members of its kind are set.
struct PidValue {
    ValueKind kind = ValueKind::None;
    std::string text;  // Text: the bytes up to the first zero (some devices
        // pad), as given: escape them for a terminal
    std::vector<uint16_t> pids;  // PidList
    DeviceInfo info;  // DeviceInfo
    int current = 0;  // Personality
    int count = 0;  // Personality
    int address = 0;  // StartAddress
    bool on = false;  // OnOff
    PersonalityDescription description;  // PersonalityDescription
};
// The value of the data of a PID of the table (a GET's answer, or the data
// of a SET); nullopt for a PID outside the table or of kind None, and for
// data that does not fit its kind (DMX_PERSONALITY's value is its GET
// answer's two bytes: a SET's single byte decodes to nothing).
std::optional<PidValue> DecodeValue(uint16_t pid, const uint8_t* data, int length);

// Whether a GET's answer carries what the PID's value kind needs: false for
// a PID of the table with a value of its own whose data does not decode
// (none where the kind needs some, or the wrong size); true for a PID
// outside the table or of kind None (its data is shown as bytes). An answer
// that does not fit is malformed: never shown as the PID's value.
bool AnswerFits(uint16_t pid, const uint8_t* data, int length);

// Whether the table lets a request of class `cc` (Get or Set) go to `pid`:
// "" when it may (and for every PID outside the table), else why not, in
// words ("DEVICE_INFO can only be read (get), not set"). Refuse such a
// request before anything is sent: the responder could only NACK it.
std::string CommandProblem(CommandClass cc, uint16_t pid);

// The data of a SET of `pid` from words: a settable PID of the table takes
// its kind's (StartAddress: one number 1..512; Personality: one number
// 1..255; OnOff: "on" or "off" in any case; Text: the words joined by single
// spaces, at most kMaxLabel bytes); any other PID its data as bytes, each
// 0..255 in decimal or 0x hexadecimal, at most kMaxData. "" when *out is
// the data, else what is wrong (in words, naming the PID).
std::string EncodeSetData(uint16_t pid, const std::vector<std::string>& words,
                          std::vector<uint8_t>* out);

}  // namespace rdm
}  // namespace enttec

#endif
