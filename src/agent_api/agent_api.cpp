/*
 * Replays single Python statements against the script's globals. import_classes binds MainAgent
 * and LLMResponse, and make_agent then binds agent from the first of them, so both must run before
 * strip, parse and recover, which read agent. make_llm_response alone takes its class as an
 * argument.
 */
#include "agent_api/agent_api.hpp"

namespace agent_api {

void import_classes(engine::script& s, engine::source_line main_agent_line,
                    engine::source_line llm_response_line) {
    s.at(main_agent_line);
    s.import_from("agents.main_agent"_id, "MainAgent"_id);
    s.at(llm_response_line);
    s.import_from("core.llm"_id, "LLMResponse"_id);
}

void make_agent(engine::script& s) {
    // `__new__` is a static method, so the class is passed to it explicitly.
    py::object new_fn = s.attr(s.g("MainAgent"_id), "__new__"_id);
    s.set("agent"_id, py::call(new_fn, s.g("MainAgent"_id)));
}

py::object extract(engine::script& s, engine::name_ref text) {
    // The local fixes the order: as arguments of one C++ call, the two lookups could run either
    // way round.
    py::object method = s.attr(s.g("MainAgent"_id), "_extract_invoke_markup_calls"_id);
    return py::call(method, s.g(text));
}

py::object strip(engine::script& s, engine::name_ref text) {
    py::object method = s.attr(s.g("agent"_id), "_strip_text_tool_calls"_id);
    return py::call(method, s.g(text));
}

// The text arrives finished, so whatever builds it has run before the method is looked up.
py::object parse(engine::script& s, const py::object& text) {
    return s.call_method(s.g("agent"_id), "_parse_text_tool_calls"_id, text);
}

void recover(engine::script& s, engine::name_ref response, engine::text_ref task_id) {
    py::object method = s.attr(s.g("agent"_id), "_recover_leaked_tool_call_markup"_id);
    // One keyword name for two arguments: it belongs to the last, and response stays positional.
    py::call(method, s.names<"task_id">(), s.g(response), s.lit(task_id));
}

py::object make_llm_response(engine::script& s, const py::object& llm_response,
                             const response_fields& f) {
    // A null slot leaves the keyword out of the call altogether; it is not passed as None.
    if (f.finish_reason.slot == nullptr) {
        return py::call(llm_response, s.names<"success", "content", "reasoning", "tool_calls">(),
                        Py_True, f.content, f.reasoning, f.tool_calls);
    }
    // Names and values pair up by position after the callable, so both lists must change together.
    return py::call(llm_response,
                    s.names<"success", "content", "reasoning", "tool_calls", "finish_reason">(),
                    Py_True, f.content, f.reasoning, f.tool_calls, s.lit(f.finish_reason));
}

}  // namespace agent_api
