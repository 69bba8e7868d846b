// The calls into the application under test, one wrapper per operation. Each looks its
// class or object up afresh among the module's globals and passes exactly what the
// application's contract names: positional texts, keyword-only responses.
#pragma once

#include "module/script.hpp"

namespace agent_api {

// from agents.main_agent import MainAgent; from core.llm import LLMResponse
void import_classes(module::script& s, int main_agent_line, int llm_response_line);

// agent = MainAgent.__new__(MainAgent): an agent whose initialiser never runs.
void make_agent(module::script& s);

// MainAgent._extract_invoke_markup_calls(text), called on the class: (records, cleaned).
py::object extract(module::script& s, const py::object& text);

// agent._strip_text_tool_calls(text): the text without tool-call markup.
py::object strip(module::script& s, const py::object& text);

// agent._parse_text_tool_calls(text): the tool-call records written in the text.
py::object parse(module::script& s, const py::object& text);

// agent._recover_leaked_tool_call_markup(response, task_id=task_id), result dropped.
void recover(module::script& s, const py::object& response, const char* task_id);

// LLMResponse(success=True, content=..., reasoning=..., tool_calls=...[, finish_reason=...]),
// `make_llm_response` given the class looked up before the arguments were built.
struct response_fields {
    py::object content;
    py::object reasoning;
    py::object tool_calls;
    const char* finish_reason = nullptr;  // not passed when null
};
py::object make_llm_response(module::script& s, const py::object& llm_response,
                             const response_fields& fields);

}  // namespace agent_api
