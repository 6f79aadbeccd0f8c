// dmxusb.Bridge: the network bridge from a configuration dict.
#include "binding.h"

namespace dmxpy {

void BindBridge(py::module_&) {}

}  // namespace dmxpy
