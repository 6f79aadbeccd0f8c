// A chase on a DmxStream: channels 1 to 8 lit one after another, eight
// steps a second, for a few seconds, then all eight at full. The stream
// keeps refreshing the interface on its own thread meanwhile.
//
//   dmxchase open|pro NODE [SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <sched.h>

#include <enttec/dmx_stream.h>

using namespace enttec;

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4 || (strcmp(argv[1], "open") != 0 && strcmp(argv[1], "pro") != 0)) {
        fprintf(stderr, "usage: dmxchase open|pro NODE [SECONDS]\n");
        return 1;
    }
    const _EnttecInterfaces kind = strcmp(argv[1], "pro") == 0 ? DMX_USB_PRO : OPEN_DMX_USB;
    const std::string node = argv[2];
    const int seconds = argc == 4 ? atoi(argv[3]) : 3;
    using namespace std::chrono_literals;

    DmxStream stream;
    const StreamResult r = stream.Open(node, kind);  // 40 frames/s, 512 slots
    if (r != StreamResult::Ok) {
        fprintf(stderr, "dmxchase: %s: %s\n", node.c_str(), StreamResultText(r));
        return 2;
    }
    printf("chase on %s at %s for %d s\n", nomInterfaces[kind], node.c_str(), seconds);
    for (int step = 0; step < seconds * 8; ++step) {
        uint8_t levels[8] = {};
        levels[step % 8] = 255;
        stream.SetSlots(1, levels, 8);  // one batch: never half of it in a frame
        std::this_thread::sleep_for(125ms);
    }
    const uint8_t all[8] = {255, 255, 255, 255, 255, 255, 255, 255};
    stream.SetSlots(1, all, 8);
    std::this_thread::sleep_for(200ms);
    const DmxStreamStats st = stream.Stats();
    stream.Stop();

    printf("sent %llu, late %llu, reconnects %llu, %s\n", (unsigned long long)st.framesSent,
           (unsigned long long)st.lateFrames, (unsigned long long)st.reconnects,
           st.policy == SCHED_FIFO ? "SCHED_FIFO" : "normal priority");
    return 0;
}
