#include <enttec/widget_rules.h>
#include <enttec/widget_probe.h>

#include "monotonic_clock.h"

namespace enttec {

namespace {

int64_t nowMs()
{
    return monotonic::NowNs() / 1000000;
}

// One whole message within what is left of the limit.
ProbeResult send(CRS232& port, int label, const uint8_t* payload, int length, int64_t deadline)
{
    uint8_t message[5 + 513];
    const size_t size = EncodeWidgetMessage(label, payload, length, message, sizeof message);
    const int64_t left = deadline - nowMs();
    if (left <= 0)
        return ProbeResult::NoAnswer;
    const int64_t sent = port.SendBlock(reinterpret_cast<const char*>(message), size, uint64_t(left));
    if (sent == int64_t(size))
        return ProbeResult::Detected;
    return sent == TX_TIMEOUT ? ProbeResult::NoAnswer : ProbeResult::Lost;
}

// Reads and parses until a message with `label` has been taken or the
// deadline passes; Detected when it came.
ProbeResult awaitReply(CRS232& port, WidgetParser& parser, int label, int64_t deadline,
                       WidgetMessage* reply)
{
    bool taken = false;
    auto sink = [&](const WidgetMessage& m) {
        if (!taken && m.label == label) {
            *reply = m;
            taken = true;
        }
    };
    uint8_t chunk[1024];
    while (!taken) {
        const int64_t now = nowMs();
        parser.Tick(now);
        if (now >= deadline)
            return ProbeResult::NoAnswer;
        const int64_t got =
            port.RecvAvailable(reinterpret_cast<char*>(chunk), sizeof chunk, uint64_t(deadline - now));
        if (got == RX_TIMEOUT)
            continue;
        if (got <= 0)
            return ProbeResult::Lost;
        parser.Tick(nowMs());
        parser.Feed(chunk, size_t(got), sink);
    }
    return ProbeResult::Detected;
}

}  // namespace

ProbeResult ProbeWidget(CRS232& port, int limitMs, WidgetInfo* info, WidgetParser* parser)
{
    WidgetParser own;
    WidgetParser& p = parser ? *parser : own;
    const int64_t deadline = nowMs() + (limitMs > 0 ? limitMs : 0);

    const uint8_t zeros[513] = {};
    ProbeResult r = send(port, PKT_DMXOUT, zeros, sizeof zeros, deadline);
    if (r != ProbeResult::Detected)
        return r;
    monotonic::SleepUntilNs(monotonic::NowNs() + 100000);
    // Input only: flushing output as well could cut the frame just written
    // while the driver still holds it, and the widget would then take the
    // request that follows as part of that frame.
    port.flushInput();
    // A message cut by the purge must not swallow the reply.
    p.Reset();

    WidgetMessage config;
    r = send(port, PKT_GETCFG, nullptr, 0, deadline);
    if (r == ProbeResult::Detected)
        r = awaitReply(port, p, PKT_GETCFG, deadline, &config);
    if (r != ProbeResult::Detected)
        return r;

    WidgetInfo found;
    found.firmwareLSB = config.config[0];
    found.firmwareMSB = config.config[1];
    found.breakTime = config.config[2];
    found.mabTime = config.config[3];
    found.frameRate = config.config[4];

    WidgetMessage serial;
    r = send(port, PKT_GETSERIAL, nullptr, 0, deadline);
    if (r == ProbeResult::Detected)
        r = awaitReply(port, p, PKT_GETSERIAL, deadline, &serial);
    if (r == ProbeResult::Lost)
        return r;
    if (r == ProbeResult::Detected)
        found.serialNumber = SerialNumberText(serial.serial);
    if (info)
        *info = found;
    return ProbeResult::Detected;
}

}  // namespace enttec
