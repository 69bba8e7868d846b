// The calls into the application under test, one wrapper per operation. Each looks its
// class or object up afresh among the module's globals and passes exactly what the
// application's contract names: positional texts, keyword-only responses. A wrapper that
// takes the name of a global reads it after it has looked the method up, in the order in
// which Python evaluates `obj.method(arg)`: a missing method is reported before a missing
// argument.
#pragma once

#include "engine/script.hpp"

namespace agent_api {

using namespace engine::literals;

// from agents.main_agent import MainAgent; from core.llm import LLMResponse
void import_classes(engine::script& s, engine::source_line main_agent_line,
                    engine::source_line llm_response_line);

// agent = MainAgent.__new__(MainAgent): an agent whose initialiser never runs.
void make_agent(engine::script& s);

// MainAgent._extract_invoke_markup_calls(text), called on the class: (records, cleaned).
py::object extract(engine::script& s, engine::name_ref text);

// agent._strip_text_tool_calls(text): the text without tool-call markup.
py::object strip(engine::script& s, engine::name_ref text);

// agent._parse_text_tool_calls(text): the tool-call records written in the text.
py::object parse(engine::script& s, const py::object& text);

// agent._recover_leaked_tool_call_markup(response, task_id=task_id), result dropped.
void recover(engine::script& s, engine::name_ref response, engine::text_ref task_id);

// LLMResponse(success=True, content=..., reasoning=..., tool_calls=...[, finish_reason=...]),
// `make_llm_response` given the class looked up before the arguments were built.
struct response_fields {
    py::object content;
    py::object reasoning;
    py::object tool_calls;
    engine::text_ref finish_reason = {nullptr};  // not passed when null
};
py::object make_llm_response(engine::script& s, const py::object& llm_response,
                             const response_fields& fields);

}  // namespace agent_api
