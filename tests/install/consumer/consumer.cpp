// Built against an installed enttecdmxusb, once through its CMake package and
// once through pkg-config. Exits 0 when the library behaves as installed.
#include <cstdio>
#include <string>

#include <enttec/dmx_stream.h>
#include <enttec/net/dmx_bridge.h>
#include <enttec/rdm/rdm_controller.h>
#include <enttec/widget_parser.h>
#include <enttec/widget_rules.h>

#include "enttecdmxusb.h"
#include "rs232.h"

int main()
{
    int faults = 0;
    // An OPEN DMX USB is available as soon as its node opens for writing.
    EnttecDMXUSB line(OPEN_DMX_USB, "/dev/null");
    if (!line.IsAvailable()) {
        std::puts("OPEN DMX USB on /dev/null not available");
        ++faults;
    }
    if (line.GetNomInterface() != "Enttec OPEN DMX USB") {
        std::printf("wrong name: %s\n", line.GetNomInterface().c_str());
        ++faults;
    }
    if (line.SetCanalDMX(1, 255) != 1 || line.SetCanalDMX(513, 1) != 0) {
        std::puts("SetCanalDMX bounds wrong");
        ++faults;
    }
    line.SendDMX();

    // Nothing answers on /dev/null: no DMX USB PRO there.
    EnttecDMXUSB widget(DMX_USB_PRO, "/dev/null");
    if (widget.IsAvailable() || widget.GetNomInterface() != "Enttec DMX USB PRO") {
        std::puts("DMX USB PRO on /dev/null misreported");
        ++faults;
    }

    CRS232 port;
    if (port.OpenSerial("/dev/null") != 0) {
        std::puts("CRS232 cannot open /dev/null");
        ++faults;
    }
    port.CloseSerial();

    // The library's own types, in namespace enttec: a configuration reply
    // encoded and read back, and a stream refused on a node that is no
    // terminal.
    const uint8_t config[5] = {44, 1, 9, 1, 40};
    uint8_t message[16];
    const size_t size = enttec::EncodeWidgetMessage(PKT_GETCFG, config, 5, message, sizeof message);
    enttec::WidgetParser parser;
    int rate = -1;
    parser.Feed(message, size, [&](const enttec::WidgetMessage& m) {
        if (m.label == PKT_GETCFG)
            rate = m.config[4];
    });
    if (size != 10 || rate != 40) {
        std::printf("widget message round trip gave %zu bytes, rate %d\n", size, rate);
        ++faults;
    }
    // The free rules of the interface object, the network and RDM headers.
    const uint8_t serial[4] = {0x12, 0x34, 0xAB, 0x09};
    if (enttec::SerialNumberText(serial) != "1234AB09") {
        std::puts("SerialNumberText wrong");
        ++faults;
    }
    uint32_t loopback = 0;
    if (!enttec::net::ParseIpv4("127.0.0.1", &loopback) || loopback != 0x7F000001) {
        std::puts("ParseIpv4 wrong");
        ++faults;
    }
    enttec::DmxStream stream;
    if (stream.Open("/dev/null", OPEN_DMX_USB) != enttec::StreamResult::NotATerminal) {
        std::puts("stream on /dev/null not refused as no terminal");
        ++faults;
    }

    if (faults == 0)
        std::printf("consumer ok: %s\n", line.GetNomInterface().c_str());
    return faults == 0 ? 0 : 1;
}
