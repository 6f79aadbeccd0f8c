// Keeps channels 1 to 3 of an interface lit for about two seconds on a stream,
// and shows the first DMX input a DMX USB PRO received meanwhile.
//   dmxstream [NODE [pro|open]]      (default /dev/ttyUSB0, pro)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <enttec/dmx_stream.h>

int main(int argc, char** argv)
{
    const char* node = argc > 1 ? argv[1] : "/dev/ttyUSB0";
    const bool open = argc > 2 && std::strcmp(argv[2], "open") == 0;

    enttec::DmxStream stream;  // the library's own types are in enttec::
    enttec::DmxStreamOptions opt;  // rate 40, break 176 us, mark 16 us
    const enttec::StreamResult r = stream.Open(node, open ? OPEN_DMX_USB : DMX_USB_PRO, opt);
    if (r != enttec::StreamResult::Ok) {
        std::fprintf(stderr, "dmxstream: %s: %s\n", node, enttec::StreamResultText(r));
        return 1;
    }
    const uint8_t levels[3] = {255, 128, 64};
    stream.SetSlots(1, levels, 3);  // channels 1-3, from any thread

    enttec::DmxInputFrame in;  // DMX USB PRO input: the next
    if (!open && stream.WaitInput(0, 1000, &in))  // frame, 1 s at most
        std::printf("input frame %llu, channel 1 = %d\n", (unsigned long long)in.sequence, in.slots[0]);
    std::this_thread::sleep_for(std::chrono::seconds(open ? 2 : 1));

    const enttec::DmxStreamStats stats = stream.Stats();
    stream.Stop();  // also the destructor; within 100 ms
    std::printf("%llu %s sent\n", (unsigned long long)stats.framesSent, open ? "frames" : "messages");
    return 0;
}
