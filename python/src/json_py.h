// The front end's JSON records (the objects dmxusb prints with --json) as
// Python values: the module's dicts come from the same builders.
#ifndef DMXUSB_PYTHON_JSON_PY_H
#define DMXUSB_PYTHON_JSON_PY_H

#include <nlohmann/json.hpp>

#include "binding.h"

namespace dmxpy {

// Objects as dicts in their order, arrays as lists, numbers as int or
// float, strings as str (invalid UTF-8 replaced), null as None.
py::object ToPython(const nlohmann::ordered_json& value);

}  // namespace dmxpy

#endif
