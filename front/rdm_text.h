// RDM values as dmxusb writes them, in its text and its JSON (and the Python
// module, which gives the same keys).
#ifndef DMXUSB_RDM_TEXT_H
#define DMXUSB_RDM_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

#include <enttec/rdm/rdm_codec.h>

namespace dmxusb {

// "7FF0:00000001".
std::string UidText(enttec::rdm::Uid uid);
// "0x00F0".
std::string PidText(uint16_t pid);
// The PID's name from the codec's table, else its number as PidText.
std::string PidLabel(uint16_t pid);
// Bytes as upper-case hex digits, two each, nothing between.
std::string Hex(const std::vector<uint8_t>& data);
// A NACK reason in words, else "reason 0x0005".
std::string NackText(uint16_t reason);
// A responder's text as it may be shown and put in JSON: up to its first
// zero byte, control bytes and bytes that are no UTF-8 escaped.
std::string TextShown(const std::string& text);

}  // namespace dmxusb

#endif
