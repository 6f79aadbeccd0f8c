// What the parts of the Python module share: the exception classes, raising
// one with its attributes, and timeouts in seconds.
#ifndef DMXUSB_PYTHON_BINDING_H
#define DMXUSB_PYTHON_BINDING_H

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

#include <enttec/dmx_stream.h>

namespace dmxpy {

namespace py = pybind11;

// The exception classes, made once when the module is imported and kept for
// the interpreter's life.
struct Errors {
    py::handle error;
    py::handle stream[16];  // by StreamResult; [Ok] unused
    py::handle badConfig;
    py::handle rdmError, rdmNoResponse, rdmNack;
};
const Errors& GetErrors();
void AddErrors(py::module_& m);

using Attribute = std::pair<const char*, py::object>;
// Raises `type` with `message` and the attributes set on the instance.
[[noreturn]] void Raise(py::handle type, const std::string& message,
                        std::initializer_list<Attribute> attributes = {});

// A timeout in seconds (a number, or None for no bound) as milliseconds, -1
// for None; ValueError when negative or not a number.
int64_t TimeoutMs(const py::object& seconds);

void BindStream(py::module_& m);
void BindDiscovery(py::module_& m);
void BindRdm(py::module_& m);
void BindBridge(py::module_& m);

}  // namespace dmxpy

#endif
