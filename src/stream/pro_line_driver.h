// The DMX USB PRO line: detection, the receive mode, label 6 whenever the
// universe changed or a fade steps (at the options' rate on average, by a
// token bucket, and at least once a second), queued messages between them,
// and every message read from the line parsed and handed to the input
// publisher.
#ifndef ENTTECDMXUSB_PRO_LINE_DRIVER_H
#define ENTTECDMXUSB_PRO_LINE_DRIVER_H

#include <cstdint>

#include "line_end.h"
#include "pro_outbox.h"
#include "rate_limiter.h"
#include "stream_context.h"
#include <enttec/widget_parser.h>

namespace enttec {

class ProLineDriver {
public:
    explicit ProLineDriver(StreamContext& ctx) : ctx_(ctx) {}
    // Writes the outbox's messages between label 6 messages.
    static constexpr bool kTakesMessages = true;

    // On the node just opened: the line set up, low latency asked, the
    // widget detected within detectMs (in slices that Stop can cut when
    // `sliced`) and the receive mode sent. Ok, NotATerminal, OpenFailed or
    // NoAnswer. The parser starts clean on each Open, not on each reopen.
    StreamResult SetUp(int detectMs, bool sliced);
    // Until the node is lost or Stop is asked.
    LineEnd Run();
    // At Stop: a change not yet sent goes out, and the driver gets a moment
    // to send it.
    void Last();
    // Before the node closes: low latency as it was found.
    void BeforeClose();

private:
    StreamResult Detect(int detectMs, bool sliced);
    bool SendMode();
    enum class Sent { Written, Unchanged, Failed };
    // Steps the fades to nowNs, then writes label 6 when that or an earlier
    // change moved the universe, or `always`.
    Sent SendUniverse(int64_t nowNs, uint64_t timeoutMs, bool always);
    bool WriteOutbox();
    // Writes label 6 when it is due (a change or a fade's step, or the
    // refresh, with a token); false when the node failed. *until is brought
    // forward to when the next one can be due.
    bool OutputDue(int64_t* until);
    // Reads what the line has; false when the node hung up or failed.
    bool Read();

    StreamContext& ctx_;
    WidgetParser parser_{ParseMode::Framed};
    int lowLatencyFound_ = -1;
    uint64_t sentVersion_ = 0;
    int64_t lastSendNs_ = 0;
    RateLimiter limiter_;
    uint8_t frame_[513] = {};
    uint8_t message_[ProOutbox::kMaxEncoded] = {};
    uint8_t rx_[4096] = {};
};

}  // namespace enttec

#endif
