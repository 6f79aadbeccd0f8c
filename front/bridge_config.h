// The bridge's configuration as JSON (a file, or a text such as Python's
// json.dumps of a dict) read into an enttec::net::BridgeConfig, with the
// line of every field, for dmxusb bridge and the Python module (its events'
// and state's records are bridge_records.h').
//
// A file is read only when it is a regular file, opened without blocking (a
// FIFO swapped in never stalls the reader), of at most kBridgeConfigMaxBytes;
// JSON nested deeper than kBridgeConfigMaxDepth is refused. Time and memory
// are linear in the size of the text. Nothing is opened but the file.
#ifndef DMXUSB_FRONT_BRIDGE_CONFIG_H
#define DMXUSB_FRONT_BRIDGE_CONFIG_H

#include <cstddef>
#include <string>

#include <enttec/net/dmx_bridge.h>

#include "bridge_records.h"

namespace dmxusb {

constexpr size_t kBridgeConfigMaxBytes = 1 << 20;
constexpr int kBridgeConfigMaxDepth = 16;

// What is wrong with a configuration: the library's error (path, line,
// message), the line where the text gave the field (from 1; 0 where there is
// none, such as a file that cannot be read). The message is safe to print:
// what it quotes of the text is escaped, and it never holds more of the text
// than a key or a token.
using BridgeConfigError = enttec::net::BridgeConfigError;

// A configuration that was read and checked (CheckBridgeConfig), or why not.
struct BridgeConfigRead {
    bool ok = false;
    enttec::net::BridgeConfig config;
    BridgeConfigError error;
    // "http": {"listen": "[ADDR:]PORT", "token_file": FILE}: the web page's
    // settings as the file gives them (listen "": no page), for its program
    // to check and serve.
    std::string httpListen, httpTokenFile;
};

// The text is one JSON object:
//   {"bind", "allow": [...], "name", "outputs": [...], "inputs": [...], "http": {...},
//    "comment": "..." or ["...", ...]}
// Every key is optional; "comment" (also in each output and input) is
// ignored. A configuration with no outputs and no inputs is read (it runs
// nothing). Device paths are absolute. The streams' options keep the
// library's defaults but for their input, which is off; devRoot is left for
// the caller.
BridgeConfigRead ReadBridgeConfigText(const std::string& text);
BridgeConfigRead ReadBridgeConfigFile(const std::string& path);

// "FILE:LINE: PATH: MESSAGE", leaving out what the error has not; FILE and
// PATH escaped. FILE "" leaves it out too.
std::string BridgeConfigErrorText(const std::string& file, const BridgeConfigError& error);

}  // namespace dmxusb

#endif
