#include "agent_api/agent_api.hpp"

namespace agent_api {

void import_classes(module::script& s, int main_agent_line, int llm_response_line) {
    s.at(main_agent_line);
    s.import_from("agents.main_agent", "MainAgent");
    s.at(llm_response_line);
    s.import_from("core.llm", "LLMResponse");
}

void make_agent(module::script& s) {
    py::object new_fn = s.attr(s.g("MainAgent"), "__new__");
    s.set("agent", py::call(new_fn, s.g("MainAgent")));
}

py::object extract(module::script& s, const py::object& text) {
    return s.call_method(s.g("MainAgent"), "_extract_invoke_markup_calls", {text.get()});
}

py::object strip(module::script& s, const py::object& text) {
    return s.call_method(s.g("agent"), "_strip_text_tool_calls", {text.get()});
}

py::object parse(module::script& s, const py::object& text) {
    return s.call_method(s.g("agent"), "_parse_text_tool_calls", {text.get()});
}

void recover(module::script& s, const py::object& response, const char* task_id) {
    static constexpr const char* keywords[] = {"task_id"};
    s.call_method(s.g("agent"), "_recover_leaked_tool_call_markup",
                  {response.get(), s.lit(task_id).get()}, &s.names(keywords));
}

py::object make_llm_response(module::script& s, const py::object& llm_response,
                             const response_fields& f) {
    static constexpr const char* four[] = {"success", "content", "reasoning", "tool_calls"};
    static constexpr const char* five[] = {"success", "content", "reasoning", "tool_calls",
                                           "finish_reason"};
    if (f.finish_reason == nullptr) {
        return py::call_kw(llm_response,
                           {Py_True, f.content.get(), f.reasoning.get(), f.tool_calls.get()},
                           s.names(four));
    }
    return py::call_kw(llm_response,
                       {Py_True, f.content.get(), f.reasoning.get(), f.tool_calls.get(),
                        s.lit(f.finish_reason).get()},
                       s.names(five));
}

}  // namespace agent_api
