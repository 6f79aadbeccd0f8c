#include "levels_view.h"

#include <cstdio>

namespace testbench {

namespace {

// " A=L" or " A-B=L".
std::string Range(int first, int last, int level)
{
    char buf[32];
    if (first == last)
        std::snprintf(buf, sizeof buf, " %d=%d", first, level);
    else
        std::snprintf(buf, sizeof buf, " %d-%d=%d", first, last, level);
    return buf;
}

}  // namespace

std::string LevelsView::Take(const Message& m)
{
    if (m.label != 6 || !m.endOk)
        return std::string();
    ++count_;
    const int slots = m.payload.empty() ? 0 : int(m.payload.size()) - 1;
    const int startCode = m.payload.empty() ? 0 : m.payload[0];
    const bool first = slots_ < 0;
    std::string changes;
    // The limit of 512 keeps k inside the 513 levels. Slots beyond a shorter message keep their
    // old level.
    for (int k = 1; k <= slots && k <= 512;) {
        const int level = m.payload[size_t(k)];
        if (level == levels_[size_t(k)]) {
            ++k;
            continue;
        }
        int last = k;
        // A run takes in only slots that changed themselves: old levels 0, 0, 200 and new 200,
        // 200, 200 give " 1-2=200".
        while (last + 1 <= slots && last + 1 <= 512 && m.payload[size_t(last + 1)] == level &&
               m.payload[size_t(last + 1)] != levels_[size_t(last + 1)])
            ++last;
        changes += Range(k, last, level);
        for (int j = k; j <= last; ++j)
            levels_[size_t(j)] = uint8_t(level);
        k = last + 1;
    }
    const bool newCount = slots != slots_;
    // An empty payload carries no start code, so the last one stays.
    const bool newStart = startCode != startCode_ && !m.payload.empty();
    slots_ = slots;
    if (!m.payload.empty())
        startCode_ = startCode;
    if (changes.empty() && !newCount && !newStart)
        return std::string();

    std::string line = "dmx " + std::to_string(count_);
    if (newCount)
        line += " (" + std::to_string(slots) + (slots == 1 ? " slot)" : " slots)");
    if (newStart) {
        char buf[24];
        std::snprintf(buf, sizeof buf, " start code 0x%02X", unsigned(startCode));
        line += buf;
    }
    if (!changes.empty())
        return line + ":" + changes;
    return line + (first ? ": all 0" : ": levels as before");
}

}  // namespace testbench
