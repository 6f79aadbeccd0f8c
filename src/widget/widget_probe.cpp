#include <enttec/widget_probe.h>
#include <enttec/widget_rules.h>

#include <cstdlib>

#include "fs_read.h"
#include "monotonic_clock.h"

namespace enttec {

namespace {

int64_t nowMs() { return monotonic::NowNs() / 1000000; }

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

// ASYNC_LOW_LATENCY for the exchange when it was clear, cleared again at the
// end: the node is left as it was found.
class LowLatencyForExchange {
public:
    explicit LowLatencyForExchange(CRS232& port) : port_(port), found_(port.GetLowLatency())
    {
        taken_ = found_ == 0 && port_.SetLowLatency(true) == 0;
    }
    ~LowLatencyForExchange()
    {
        if (taken_)
            port_.SetLowLatency(false);
    }
    LowLatencyForExchange(const LowLatencyForExchange&) = delete;
    LowLatencyForExchange& operator=(const LowLatencyForExchange&) = delete;
    bool On() const { return found_ == 1 || taken_; }

private:
    CRS232& port_;
    int found_;
    bool taken_ = false;
};

std::string resolvedPath(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return "";
    std::string out(real);
    std::free(real);
    return out;
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<int> latencyTimerOf(const std::string& sysRoot, const std::string& tty)
{
    if (tty.empty() || tty == "." || tty == "..")
        return std::nullopt;
    const std::optional<std::string> text =
        ReadAttribute(sysRoot + "/class/tty/" + tty + "/device/latency_timer");
    if (!text || text->empty() || text->size() > 3)
        return std::nullopt;
    int ms = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        ms = ms * 10 + (c - '0');
    }
    return ms <= 255 ? std::optional<int>(ms) : std::nullopt;
}

}  // namespace

std::optional<int> ReadLatencyTimer(const std::string& nodePath, const std::string& sysRoot,
                                    const std::string& devRoot)
{
    const std::string real = resolvedPath(nodePath);
    if (real.empty())
        return std::nullopt;
    auto isNode = [&](const std::string& tty) { return resolvedPath(devRoot + "/" + tty) == real; };
    const std::string name = baseName(real);
    if (isNode(name))
        return latencyTimerOf(sysRoot, name);
    // A node whose file has another name than its tty (a fixture's link to a
    // pseudo-terminal): the tty whose node under the /dev root is the same.
    for (const std::string& tty : ListDirectory(sysRoot + "/class/tty"))
        if (isNode(tty))
            return latencyTimerOf(sysRoot, tty);
    return std::nullopt;
}

ProbeResult ProbeWidget(CRS232& port, int limitMs, WidgetInfo* info, WidgetParser* parser)
{
    WidgetParser own;
    WidgetParser& p = parser ? *parser : own;
    const int64_t deadline = nowMs() + (limitMs > 0 ? limitMs : 0);

    const LowLatencyForExchange lowLatency(port);
    // Stale input would only be passed over, and a message it cuts must not
    // swallow the reply.
    port.flushInput();
    p.Reset();

    WidgetMessage config;
    ProbeResult r = send(port, PKT_GETCFG, nullptr, 0, deadline);
    if (r == ProbeResult::Detected)
        r = awaitReply(port, p, PKT_GETCFG, deadline, &config);
    if (r != ProbeResult::Detected)
        return r;

    WidgetInfo found;
    found.lowLatency = lowLatency.On();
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
