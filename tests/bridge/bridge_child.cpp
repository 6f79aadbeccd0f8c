// A bridge in a process of its own, for the tests that need another
// process: bridge_child BIND SACN-UNIVERSE [ARTNET-PORT-ADDRESS]. One output
// on an absent device (its merger runs all the same). Prints "started" or
// "error: WHY", then each event's name on a line of its own; stops when
// standard input ends.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <enttec/net/dmx_bridge.h>

using namespace enttec::net;

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    BridgeConfig config;
    config.bind = argv[1];
    BridgeOutput out;
    out.device = "/nonexistent/ttyUSB-bridge-child";
    out.sacnUniverse = std::atoi(argv[2]);
    out.artnetPortAddress = argc > 3 ? std::atoi(argv[3]) : -1;
    config.outputs.push_back(out);
    DmxBridge bridge;
    bridge.SetEventCallback([](const BridgeEvent& e) {
        std::printf("%s\n", BridgeEventName(e.kind));
        std::fflush(stdout);
    });
    const std::string error = bridge.Start(config);
    std::printf("%s\n", error.empty() ? "started" : ("error: " + error).c_str());
    std::fflush(stdout);
    if (!error.empty())
        return 1;
    char c;
    while (read(0, &c, 1) > 0) {
    }
    bridge.Stop();
    return 0;
}
