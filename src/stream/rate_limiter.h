// The DMX USB PRO's message rate: a token bucket of kProBurstMessages label
// 6 messages, filled at `rate` a second and kept as the time it is full
// again. Given the time, it answers whether a message may go now and when
// the next may; each message written takes a token, counted from when its
// write returned, so however late a write starts (or however long it
// stalls) no second of writes holds more than rate + kProBurstMessages.
// A value type: no clock, no lock.
#ifndef ENTTECDMXUSB_RATE_LIMITER_H
#define ENTTECDMXUSB_RATE_LIMITER_H

#include <algorithm>
#include <cstdint>

#include <enttec/dmx_stream.h>

namespace enttec {

class RateLimiter {
public:
    static constexpr int kDepth = kProBurstMessages;

    explicit RateLimiter(int rate = kProRateMax) { SetRate(rate); }
    // From the next message on (the bucket keeps what it holds).
    void SetRate(int rate) { periodNs_ = 1000000000LL / std::max(rate, 1); }
    int64_t PeriodNs() const { return periodNs_; }
    // Full at nowNs: kDepth messages may go at once.
    void Fill(int64_t nowNs) { fullNs_ = nowNs; }

    // Whether a message may go at nowNs.
    bool MaySend(int64_t nowNs) const { return fullNs_ - nowNs <= (kDepth - 1) * periodNs_; }
    // When the next token comes (at or before now when one is there).
    int64_t NextTokenNs() const { return fullNs_ - (kDepth - 1) * periodNs_; }
    // A message's write returned at writeEndNs: it took a token. A bucket
    // left full a long while (or a clock that jumped on) holds kDepth, no more.
    void Sent(int64_t writeEndNs) { fullNs_ = std::max(fullNs_, writeEndNs) + periodNs_; }

private:
    int64_t periodNs_ = 0;
    int64_t fullNs_ = 0;
};

}  // namespace enttec

#endif
