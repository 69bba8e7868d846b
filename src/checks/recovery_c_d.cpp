// Recovery of a native call whose arguments were lost while the call leaked into the
// reasoning (form C), and of the same leak in both channels (form D), lines 173 to 186.
#include "agent_api/agent_api.hpp"
#include "checks/checks.hpp"
#include "checks/records.hpp"

namespace checks {

// Form C starts with one native call and form D with none, yet both must end with exactly one. The
// first tests merging a leaked call into an existing record, the second dropping a duplicate.
void recovery_c_d(engine::script& s) {
    // Form C.
    s.at(173);
    {
        py::object cls = s.g("LLMResponse"_id);
        py::object reasoning = s.add("思考："_t, s.g("REAL_LEAK"_id));
        // The line tags go 173, 175, 174, 173 because the nested literal is built from the inside
        // out: the function dict, then the record around it, then the call that takes them.
        s.at(175);
        // The arguments are the JSON text "{}", not a dict, because the checks pass this field
        // through json.loads.
        py::object function = s.new_dict(
            {{"name"_t, s.lit("command"_t).get()}, {"arguments"_t, s.lit("{}"_t).get()}});
        s.at(174);
        py::object native = s.new_dict({{"id"_t, s.lit("call_native_1"_t).get()},
                                        {"type"_t, s.lit("function"_t).get()},
                                        {"function"_t, function.get()}});
        py::object tool_calls = s.new_list({native.get()});
        s.at(173);
        s.set("resp_c"_id, agent_api::make_llm_response(s, cls,
                                                        {.content = s.lit("看看导航模板。"_t),
                                                         .reasoning = reasoning,
                                                         .tool_calls = tool_calls,
                                                         .finish_reason = "tool_calls"_t}));
    }
    s.at(177);
    agent_api::recover(s, "resp_c"_id, "t-c"_t);
    auto tool_calls = [&](engine::name_ref response) {
        return s.attr(s.g(response), "tool_calls"_id);
    };
    auto native_id = [&] {
        return s.call_method(s.item(tool_calls("resp_c"_id), 0), "get"_id, s.lit("id"_t));
    };
    // A count of 2 would mean that the leaked call was added beside the native one instead of
    // being merged with it.
    s.check(
        178, "C: 合并后 1 个调用"_t, [&] { return s.eq(s.len(tool_calls("resp_c"_id)), 1); },
        [&] { return py::format(s.len(tool_calls("resp_c"_id))); });
    s.check(
        179, "C: 保留原生 id"_t, [&] { return s.eq(native_id(), "call_native_1"_t); },
        [&] { return native_id(); });
    // The native call began with "{}", so a command equal to REAL_CMD must have come from the
    // markup in the reasoning.
    s.check(180, "C: 参数恢复"_t, [&] {
        py::object command =
            s.item(decoded_arguments(s, [&] { return tool_calls("resp_c"_id); }, 0), "command"_t);
        return s.eq(command, s.g("REAL_CMD"_id));
    });
    // Looks only for the markup: the reasoning began with a preface, so it is not required to be
    // blank as in form B.
    s.check(181, "C: reasoning 已剥离"_t, [&] {
        return s.not_in("<invoke"_t, s.or_empty(s.attr(s.g("resp_c"_id), "reasoning"_id)));
    });

    // Form D.
    s.at(184);
    {
        py::object cls = s.g("LLMResponse"_id);
        py::object content = s.g("REAL_LEAK"_id);
        py::object reasoning = s.g("REAL_LEAK"_id);
        // Both channels hold the same leak, so counting each separately would give 2 calls. No
        // finish_reason is given, which leaves its slot null and the keyword out of the call.
        s.set(
            "resp_d"_id,
            agent_api::make_llm_response(
                s, cls, {.content = content, .reasoning = reasoning, .tool_calls = s.new_list()}));
    }
    s.at(185);
    agent_api::recover(s, "resp_d"_id, "t-d"_t);
    s.check(
        186, "D: 双通道去重"_t, [&] { return s.eq(s.len(tool_calls("resp_d"_id)), 1); },
        [&] { return py::format(s.len(tool_calls("resp_d"_id))); });
}

}  // namespace checks
