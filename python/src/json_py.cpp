/*
 * Builds a Python copy of a JSON tree by depth-first recursion: scalars convert directly, arrays
 * and objects call ToPython on each child. It creates Python objects throughout, so the caller
 * must hold the GIL.
 */
#include "json_py.h"

namespace dmxpy {

py::object ToPython(const nlohmann::ordered_json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null: return py::none();
    case nlohmann::json::value_t::boolean: return py::bool_(value.get<bool>());
    case nlohmann::json::value_t::number_integer: return py::int_(value.get<int64_t>());
    // Kept apart from signed integers so that values above 9223372036854775807 do not turn
    // negative.
    case nlohmann::json::value_t::number_unsigned: return py::int_(value.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return py::float_(value.get<double>());
    case nlohmann::json::value_t::string: return Utf8Str(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
        py::list list;
        for (const auto& item : value)
            list.append(ToPython(item));
        return list;
    }
    case nlohmann::json::value_t::object: {
        py::dict dict;
        for (const auto& item : value.items())
            dict[Utf8Str(item.key())] = ToPython(item.value());
        return dict;
    }
    // Binary and discarded values come out as None.
    default: break;
    }
    return py::none();
}

}  // namespace dmxpy
