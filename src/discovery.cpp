#include "discovery.h"

std::vector<SerialNode> ListSerialNodes(const std::string&, const std::string&) { return {}; }

std::string FindByIdLink(const std::string&, const std::string&) { return ""; }
