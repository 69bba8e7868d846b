// Recovery of a leak in the reasoning with empty content (form B) and of a leak that is
// the whole content (form A), lines 160 to 170.
#include "agent_api/agent_api.hpp"
#include "checks/checks.hpp"
#include "checks/records.hpp"

namespace checks {

// Both forms build a response, bind it as a global, pass it to recover and read its fields back.
// The result of recover is dropped, so the checks see only what it changed on the response itself.
// REAL_LEAK, REAL_CMD, LLMResponse and agent must already be bound.
void recovery_b_a(engine::script& s) {
    // Form B.
    s.at(160);
    {
        // Looked up into a local first, because Python evaluates the callee before its arguments
        // while C++ leaves the order of function arguments unspecified.
        py::object cls = s.g("LLMResponse"_id);
        py::object reasoning = s.g("REAL_LEAK"_id);
        s.set("resp_b"_id, agent_api::make_llm_response(s, cls,
                                                        {.content = s.lit(""_t),
                                                         .reasoning = reasoning,
                                                         .tool_calls = s.new_list(),
                                                         .finish_reason = "stop"_t}));
    }
    s.at(161);
    agent_api::recover(s, "resp_b"_id, "t-b"_t);
    // Reads the attribute afresh on each use, so a check sees the list the response holds now,
    // even if recovery replaced the one passed in.
    auto tool_calls = [&](engine::name_ref response) {
        return s.attr(s.g(response), "tool_calls"_id);
    };
    s.check(162, "B: 还原为可执行 tool_calls"_t, [&] {
        return engine::all([&] { return s.eq(s.len(tool_calls("resp_b"_id)), 1); },
                           [&] {
                               return s.eq(function_field(s, tool_calls("resp_b"_id), 0, "name"_t),
                                           "command"_t);
                           });
    });
    s.check(163, "B: 参数正确"_t, [&] {
        // A subscription here, unlike the get of the extraction checks: a missing "command" raises
        // KeyError.
        py::object command =
            s.item(decoded_arguments(s, [&] { return tool_calls("resp_b"_id); }, 0), "command"_t);
        return s.eq(command, s.g("REAL_CMD"_id));
    });
    auto reasoning = [&] { return s.or_empty(s.attr(s.g("resp_b"_id), "reasoning"_id)); };
    s.check(164, "B: reasoning 已剥离"_t, [&] {
        return engine::all([&] { return s.not_in("<invoke"_t, reasoning()); },
                           [&] { return s.eq(s.strip(reasoning()), ""_t); });
    });

    // Form A.
    s.at(167);
    {
        py::object cls = s.g("LLMResponse"_id);
        py::object content = s.g("REAL_LEAK"_id);
        // The mirror of form B: the leak is now the content and the reasoning is empty, so a
        // recovered call can come only from the content.
        s.set("resp_a"_id, agent_api::make_llm_response(s, cls,
                                                        {.content = content,
                                                         .reasoning = s.lit(""_t),
                                                         .tool_calls = s.new_list(),
                                                         .finish_reason = "stop"_t}));
    }
    s.at(168);
    agent_api::recover(s, "resp_a"_id, "t-a"_t);
    s.check(169, "A: 还原执行"_t, [&] { return s.eq(s.len(tool_calls("resp_a"_id)), 1); });
    s.check(170, "A: content 清空"_t,
            [&] { return s.eq(s.strip(s.attr(s.g("resp_a"_id), "content"_id)), ""_t); });
}

}  // namespace checks
