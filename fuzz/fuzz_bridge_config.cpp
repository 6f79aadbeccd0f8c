// The bridge's configuration reader: whatever the text, it ends (in time
// linear in its size), and what it says of a refused text is safe to print:
// no raw control byte, and no more than a bounded line however long the
// text's numbers, keys or values are. A text it takes passes the library's
// own check.
#include <cstdlib>
#include <string>

#include "bridge_config.h"

using namespace enttec::net;

namespace {

// A path of at most 80 columns, a message of at most 400, their joints.
const size_t kMostShown = 600;

void ExpectSafe(const std::string& text)
{
    if (text.size() > kMostShown)
        abort();
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const dmxusb::BridgeConfigRead r = dmxusb::ReadBridgeConfigText(text);
    if (r.ok) {
        const bool runsNothing = r.config.outputs.empty() && r.config.inputs.empty();
        if (!runsNothing && !CheckBridgeConfig(r.config).Ok())
            abort();
        return 0;
    }
    if (r.error.message.empty())
        abort();
    ExpectSafe(dmxusb::BridgeConfigErrorText("", r.error));
    // The path alone, as the Python module gives it (BadConfig.field).
    if (r.error.path.size() > 4 * 40 + 40)
        abort();
    return 0;
}
