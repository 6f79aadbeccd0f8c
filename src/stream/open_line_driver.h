// The OPEN DMX USB line: the stream makes break, mark-after-break and slots
// itself, on absolute deadlines, at the options' rate.
#ifndef ENTTECDMXUSB_OPEN_LINE_DRIVER_H
#define ENTTECDMXUSB_OPEN_LINE_DRIVER_H

#include <cstdint>

#include "line_end.h"
#include "stream_context.h"

namespace enttec {

class OpenLineDriver {
public:
    explicit OpenLineDriver(StreamContext& ctx) : ctx_(ctx) {}
    // The line carries DMX only: no widget messages.
    static constexpr bool kTakesMessages = false;

    // On the node just opened: the line set up (250000 baud, 8N2) and the
    // descriptor made non-blocking. Ok or NotATerminal / OpenFailed.
    StreamResult SetUp(int detectMs, bool sliced);
    // Frames until the node is lost or Stop is asked.
    LineEnd Run();
    // At Stop: one last frame when the universe changed since the last
    // frame began (a receiver holds the last frame it got).
    void Last();
    // Before the node closes: the last frame's slots leave the wire first.
    void BeforeClose();

private:
    // Waits until the last frame's slots are off the line; false when the
    // node stopped taking them within drainLimitNs (lost). A Stop ends the
    // wait (*stopped) when given `stopped`.
    bool AwaitWireFree(bool* stopped, int64_t drainLimitNs);
    // Break, mark and slots; false when the node failed.
    bool SendFrame(int64_t deadline, int64_t* breakStart);

    StreamContext& ctx_;
    int64_t wireFreeNs_ = 0;
    uint64_t sentVersion_ = 0;
    uint8_t frame_[513] = {};
};

}  // namespace enttec

#endif
