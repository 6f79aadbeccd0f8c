/*
 * Puts a console's levels into an output's merger as one more sACN source. Take, Set and Feed all
 * send through Give, which passes the full 512 levels, flushes the output and restarts the feed
 * interval. An entry in consoles_ means that output's console is taken, so Set works only after
 * Take.
 */
#include "bridge_web.h"

namespace enttec {
namespace net {
namespace bridge {

namespace {

const int64_t kFeedNs = 1000000000;

Output* Find(std::vector<std::unique_ptr<Output>>& outputs, int index)
{
    for (auto& o : outputs)
        if (o->index == index)
            return o.get();
    return nullptr;
}

}  // namespace

void WebConsoles::Give(Output& o, Console& c, bool terminated, int64_t now)
{
    // Worked out on each call because the bridge fills in its CID after this object is
    // constructed; a byte 0x4A becomes 0xB5.
    for (int i = 0; i < 16; ++i)
        cid_[i] = uint8_t(~bridgeCid_[i]);
    MergeInput in;
    in.protocol = Protocol::Sacn;
    in.cid = cid_;
    in.name = name_;
    in.priority = c.priority;
    in.terminated = terminated;
    in.slots = c.levels;
    in.slotCount = 512;
    o.merger->Take(in, now);
    o.Flush();
    c.fedNs = now;
}

bool WebConsoles::Take(std::vector<std::unique_ptr<Output>>& outputs, int index, bool take, int priority,
                       int64_t now)
{
    Output* o = Find(outputs, index);
    if (o == nullptr)
        return false;
    auto it = consoles_.find(index);
    if (!take) {
        if (it != consoles_.end()) {
            // The terminating packet needs the console's levels and priority, so it goes out
            // before the entry is erased.
            Give(*o, it->second, true, now);
            consoles_.erase(it);
        }
        return true;
    }
    // A new console starts with all levels at 0; taking one again keeps its levels and changes
    // only the priority.
    Console& c = consoles_[index];
    c.priority = priority;
    Give(*o, c, false, now);
    return true;
}

bool WebConsoles::Set(std::vector<std::unique_ptr<Output>>& outputs, int index,
                      const std::vector<std::pair<int, int>>& slots, int64_t now)
{
    Output* o = Find(outputs, index);
    auto it = consoles_.find(index);
    if (o == nullptr || it == consoles_.end())
        return false;
    for (const auto& s : slots)
        if (s.first >= 1 && s.first <= 512)
            it->second.levels[s.first - 1] = uint8_t(s.second);
    Give(*o, it->second, false, now);
    return true;
}

void WebConsoles::Feed(std::vector<std::unique_ptr<Output>>& outputs, int64_t now)
{
    for (auto it = consoles_.begin(); it != consoles_.end();) {
        Output* o = Find(outputs, it->first);
        if (o == nullptr) {  // the output went with a reload
            it = consoles_.erase(it);
            continue;
        }
        if (now - it->second.fedNs >= kFeedNs)
            Give(*o, it->second, false, now);
        ++it;
    }
}

}  // namespace bridge
}  // namespace net
}  // namespace enttec
