// Reading tool-call records the way the checks read them: by subscription.
#pragma once

#include "engine/script.hpp"

namespace checks {

// records[index]["function"][field]
inline py::object function_field(engine::script& s, const py::object& records, int index,
                                 const char* field) {
    return s.item(s.item(s.item(records, index), "function"), field);
}

// json.loads(records[index]["function"]["arguments"])
inline py::object decoded_arguments(engine::script& s, const py::object& records, int index) {
    py::object loads = s.attr(s.g("json"), "loads");
    return py::call(loads, function_field(s, records, index, "arguments"));
}

// len(records) == 1 and records[0]["function"]["name"] == "command"
inline py::object one_call_named_command(engine::script& s, const char* global) {
    return engine::all([&] { return s.eq(s.len(s.g(global)), 1); },
                       [&] { return s.eq(function_field(s, s.g(global), 0, "name"), "command"); });
}

}  // namespace checks
