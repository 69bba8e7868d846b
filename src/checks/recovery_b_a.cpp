// Recovery of a leak in the reasoning with empty content (form B) and of a leak that is
// the whole content (form A), lines 160 to 170.
#include "agent_api/agent_api.hpp"
#include "checks/checks.hpp"
#include "checks/records.hpp"

namespace checks {

void recovery_b_a(engine::script& s) {
    // Form B.
    s.at(160);
    {
        py::object cls = s.g("LLMResponse");
        py::object reasoning = s.g("REAL_LEAK");
        s.set("resp_b",
              agent_api::make_llm_response(s, cls, {s.lit(""), reasoning, s.new_list(), "stop"}));
    }
    s.at(161);
    agent_api::recover(s, s.g("resp_b"), "t-b");
    auto tool_calls = [&](const char* response) { return s.attr(s.g(response), "tool_calls"); };
    s.check(162, "B: 还原为可执行 tool_calls", [&] {
        return engine::all(
            [&] { return s.eq(s.len(tool_calls("resp_b")), 1); },
            [&] { return s.eq(function_field(s, tool_calls("resp_b"), 0, "name"), "command"); });
    });
    s.check(163, "B: 参数正确", [&] {
        py::object command = s.item(decoded_arguments(s, tool_calls("resp_b"), 0), "command");
        return s.eq(command, s.g("REAL_CMD"));
    });
    auto reasoning = [&] { return s.or_empty(s.attr(s.g("resp_b"), "reasoning")); };
    s.check(164, "B: reasoning 已剥离", [&] {
        return engine::all([&] { return s.not_in("<invoke", reasoning()); },
                           [&] { return s.eq(s.strip(reasoning()), ""); });
    });

    // Form A.
    s.at(167);
    {
        py::object cls = s.g("LLMResponse");
        py::object content = s.g("REAL_LEAK");
        s.set("resp_a",
              agent_api::make_llm_response(s, cls, {content, s.lit(""), s.new_list(), "stop"}));
    }
    s.at(168);
    agent_api::recover(s, s.g("resp_a"), "t-a");
    s.check(169, "A: 还原执行", [&] { return s.eq(s.len(tool_calls("resp_a")), 1); });
    s.check(170, "A: content 清空",
            [&] { return s.eq(s.strip(s.attr(s.g("resp_a"), "content")), ""); });
}

}  // namespace checks
