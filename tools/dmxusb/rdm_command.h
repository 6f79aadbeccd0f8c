// dmxusb rdm's parts: its options and what the subcommands share
// (rdm.cpp), discover (rdm_discover.cpp), get, set, identify and address
// (rdm_getset.cpp).
#ifndef DMXUSB_RDM_COMMAND_H
#define DMXUSB_RDM_COMMAND_H

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"
#include <enttec/rdm/rdm_controller.h>

namespace dmxusb {
namespace rdmtool {

enum RdmExit { EXIT_NO_RESPONSE = 4, EXIT_NACK = 5, EXIT_INCOMPLETE = 6 };

struct Args {
    bool json = false;
    bool blackout = false;
    long waitMs = enttec::rdm::ControllerSettings{}.responseLimitMs;
    long limitS = enttec::rdm::ControllerSettings{}.discoveryLimitMs / 1000;
    std::vector<std::string> operands;
};

// The stream the commands work on: PRO, no DMX output sent (--blackout: one
// all-zero frame), input left as the widget has it. -1 open, else the exit
// status.
int Open(const Command& c, const Args& a, DmxStream& stream);
enttec::rdm::ControllerSettings SettingsOf(const Args& a);
bool Lost(const DmxStream& stream);
// Why a late answer was not waited for: what it asked against the limit.
std::string LateText(const enttec::rdm::Result& r);
// After a failed request: the message and the exit status.
int RequestFailed(const Args& a, const DmxStream& stream, enttec::rdm::Uid uid, uint16_t pid,
                  const enttec::rdm::Result& r);

// The subcommands, their options and operands parsed.
int Discover(const Command& c, const Args& a);
int Get(const Command& c, const Args& a);
int Set(const Command& c, const Args& a);
// identify and address: set with fixed PIDs.
int SetShortcut(const Command& c, const Args& a, uint16_t pid, const char* what);

}  // namespace rdmtool
}  // namespace dmxusb

#endif
