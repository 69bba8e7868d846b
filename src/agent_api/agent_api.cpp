#include "agent_api/agent_api.hpp"

namespace agent_api {

void import_classes(engine::script& s, engine::source_line main_agent_line,
                    engine::source_line llm_response_line) {
    s.at(main_agent_line);
    s.import_from("agents.main_agent", "MainAgent");
    s.at(llm_response_line);
    s.import_from("core.llm", "LLMResponse");
}

void make_agent(engine::script& s) {
    py::object new_fn = s.attr(s.g("MainAgent"), "__new__");
    s.set("agent", py::call(new_fn, s.g("MainAgent")));
}

py::object extract(engine::script& s, const py::object& text) {
    return s.call_method(s.g("MainAgent"), "_extract_invoke_markup_calls", text);
}

py::object strip(engine::script& s, const py::object& text) {
    return s.call_method(s.g("agent"), "_strip_text_tool_calls", text);
}

py::object parse(engine::script& s, const py::object& text) {
    return s.call_method(s.g("agent"), "_parse_text_tool_calls", text);
}

void recover(engine::script& s, const py::object& response, const char* task_id) {
    static constexpr const char* keywords[] = {"task_id"};
    s.call_method(s.g("agent"), "_recover_leaked_tool_call_markup", s.names(keywords), response,
                  s.lit(task_id));
}

py::object make_llm_response(engine::script& s, const py::object& llm_response,
                             const response_fields& f) {
    static constexpr const char* four[] = {"success", "content", "reasoning", "tool_calls"};
    static constexpr const char* five[] = {"success", "content", "reasoning", "tool_calls",
                                           "finish_reason"};
    if (f.finish_reason == nullptr) {
        return py::call(llm_response, s.names(four), Py_True, f.content, f.reasoning, f.tool_calls);
    }
    return py::call(llm_response, s.names(five), Py_True, f.content, f.reasoning, f.tool_calls,
                    s.lit(f.finish_reason));
}

}  // namespace agent_api
