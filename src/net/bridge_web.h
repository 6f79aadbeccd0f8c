// The web page's console: on each output it is taken on, one source of the
// page's own (named "web", an identity no sender has), merged by the
// output's rules at its priority, fed again each second so that no silence
// loses it, and ended as a source that terminates its stream.
#ifndef ENTTECDMXUSB_NET_BRIDGE_WEB_H
#define ENTTECDMXUSB_NET_BRIDGE_WEB_H

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "bridge_outputs.h"

namespace enttec {
namespace net {
namespace bridge {

class WebConsoles {
public:
    // `cid`: the bridge's own (read at each use); the page's source takes
    // its complement.
    explicit WebConsoles(const uint8_t* cid) : bridgeCid_(cid) {}

    // Take (at `priority`) or release output `index`'s console; false: no
    // such output.
    bool Take(std::vector<std::unique_ptr<Output>>& outputs, int index, bool take, int priority,
              int64_t now);
    // Slots (1..512) and levels of a taken console; false: not taken.
    bool Set(std::vector<std::unique_ptr<Output>>& outputs, int index,
             const std::vector<std::pair<int, int>>& slots, int64_t now);
    // Each taken console fed again once a second.
    void Feed(std::vector<std::unique_ptr<Output>>& outputs, int64_t now);

private:
    struct Console {
        uint8_t levels[512] = {};
        int priority = 100;
        int64_t fedNs = 0;
    };
    void Give(Output& o, Console& c, bool terminated, int64_t now);

    const uint8_t* bridgeCid_;
    uint8_t cid_[16] = {};
    uint8_t name_[64] = {'w', 'e', 'b'};
    std::map<int, Console> consoles_;
};

}  // namespace bridge
}  // namespace net
}  // namespace enttec

#endif
