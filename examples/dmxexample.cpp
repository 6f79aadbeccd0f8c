// dmxexample: drives a DMX USB PRO the way a lighting program would.
//
//   dmxexample DEVICE      e.g. /dev/serial/by-id/usb-FTDI_...-if00-port0
//
// Sets a few output channels and sends the universe, sends a block of levels,
// asks the widget to report input changes only, then reads what comes in for
// a few seconds. Exit status: 0 done, 1 usage, 2 no DMX USB PRO answered.
#include <cstdint>
#include <cstdio>
#include <string>

#include "enttecdmxusb.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::printf("usage: %s DEVICE\n", argc > 0 ? argv[0] : "dmxexample");
        return 1;
    }

    // Construction opens the node and asks the widget for its configuration.
    EnttecDMXUSB dmx(DMX_USB_PRO, argv[1]);
    if (!dmx.IsAvailable()) {
        std::printf("no %s answered on %s\n", dmx.GetNomInterface().c_str(), argv[1]);
        return 2;
    }
    std::printf("%s on %s: firmware %d.%d, serial number %s\n", dmx.GetNomInterface().c_str(), argv[1],
                dmx.GetFirmwareMSB(), dmx.GetFirmwareLSB(),
                dmx.GetSerialNumber().empty() ? "unknown" : dmx.GetSerialNumber().c_str());

    // Channels are numbered 1 to 512; SetCanalDMX only changes the universe
    // held by the object, SendDMX puts it on the line.
    dmx.SetCanalDMX(1, 255);
    dmx.SetCanalDMX(2, 128);
    dmx.SetCanalDMX(3, 64);
    if (!dmx.SetCanalDMX(513, 1))
        std::printf("channel 513 refused: channels are 1 to 512\n");
    dmx.SendDMX();
    std::printf("sent channels 1-3 = 255 128 64 (%d bytes with the start code)\n", dmx.GetNbCanauxDMX());

    // A block of levels for channels 10 to 17, sent at once. From now on each
    // send carries the start code and channels 1 to 17 only.
    const uint8_t block[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    if (dmx.SendDatasDMX(block, 10, 8))
        std::printf("sent block 10-17 = 10 .. 80 (%d bytes with the start code)\n",
                    dmx.GetNbCanauxDMX());

    // Input: ask for changes only, then take whatever the widget sends. Each
    // recieve call returns after one message, or after about a second.
    dmx.widgetRecieveOnChangeMode();
    std::printf("receive mode: on change\n");
    for (int i = 1; i <= 3; ++i) {
        if (!dmx.recieve()) {
            std::printf("read %d: no DMX input\n", i);
            continue;
        }
        const uint8_t* in = dmx.GetDMXIn();
        std::printf("read %d: message length %d, input %s, channels 1-3 = %d %d %d\n", i,
                    dmx.GetDMXInLength(), dmx.IsDMXInChanged() ? "changed" : "unchanged", in[1], in[2],
                    in[3]);
    }
    // The destructor closes the node.
    return 0;
}
