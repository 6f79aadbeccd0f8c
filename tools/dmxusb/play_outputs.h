// dmxusb play's arguments and its run: the outputs a show goes to (streams
// and sACN senders), the loop on the clock, and the service's --config.
#ifndef DMXUSB_PLAY_OUTPUTS_H
#define DMXUSB_PLAY_OUTPUTS_H

#include <string>
#include <vector>

#include "common.h"
#include <enttec/show/show_player.h>

namespace dmxusb {

struct PlayTarget {
    enum Kind { Pro, Open, Sacn } kind = Pro;
    std::string device;
    std::string name;  // --map: the universe's name; "" for the next in order
    int sacn = 0;  // Sacn: the universe sent
    bool ownStream = false;  // --config: the output's own settings, in `stream`
    DmxStreamOptions stream;
};

struct PlayArgs {
    std::vector<PlayTarget> targets;
    DmxStreamOptions stream;
    bool loop = false;
    bool blackoutAtEnd = false;
    bool info = false;
    bool json = false;
    double startS = 0;
    double endS = -1;
    double speed = 1;
    std::string config;
    std::string file;
    std::string Add(PlayTarget t)
    {
        targets.push_back(std::move(t));
        return std::string();
    }
};

// Plays a.file to a.targets until its end or a stop signal. `service`: the
// outputs are waited for when absent, a file that cannot be played is
// waited for (a message, then again on SIGHUP), and SIGHUP reads the file
// again and starts it over. The exit status.
int PlayShow(const Command& c, const PlayArgs& a, bool service);
// --config FILE: the show, its outputs and loop from the file, then PlayShow.
int RunPlayConfig(const Command& c, PlayArgs a);
// The cut and the damaged stretches of a file, on standard error.
void TellShowFaults(const std::string& file, const enttec::show::ShowSummary& s);

}  // namespace dmxusb

#endif
