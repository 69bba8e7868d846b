// Reading tool-call records the way the checks read them: by subscription.
#pragma once

#include "engine/script.hpp"

namespace checks {

using namespace engine::literals;

// records[index]["function"][field]
inline py::object function_field(engine::script& s, const py::object& records,
                                 engine::small_int index, engine::text_ref field) {
    // Subscription raises on a missing record or key: index 1 in a list of one is an IndexError.
    // Callers that can meet a short list test its length or truth first.
    return s.item(s.item(s.item(records, index), "function"_t), field);
}

// json.loads(records[index]["function"]["arguments"]), with `records()` giving the records:
// as in Python, the callee json.loads is read before its argument is.
template <class Records>
py::object decoded_arguments(engine::script& s, const Records& records, engine::small_int index) {
    py::object loads = s.attr(s.g("json"_id), "loads"_id);
    return py::call(loads, function_field(s, records(), index, "arguments"_t));
}

// len(records) == 1 and records[0]["function"]["name"] == "command"
inline py::object one_call_named_command(engine::script& s, engine::name_ref global) {
    // Two records give false even when the first is named command.
    return engine::all(
        [&] { return s.eq(s.len(s.g(global)), 1); },
        [&] { return s.eq(function_field(s, s.g(global), 0, "name"_t), "command"_t); });
}

}  // namespace checks
