// Recovery of a native call whose arguments were lost while the call leaked into the
// reasoning (form C), and of the same leak in both channels (form D), lines 173 to 186.
#include "agent_api/agent_api.hpp"
#include "checks/checks.hpp"
#include "checks/records.hpp"

namespace checks {

void recovery_c_d(engine::script& s) {
    // Form C.
    s.at(173);
    {
        py::object cls = s.g("LLMResponse");
        py::object reasoning = s.add("思考：", s.g("REAL_LEAK"));
        s.at(175);
        py::object function =
            s.new_dict({{"name", s.lit("command").get()}, {"arguments", s.lit("{}").get()}});
        s.at(174);
        py::object native = s.new_dict({{"id", s.lit("call_native_1").get()},
                                        {"type", s.lit("function").get()},
                                        {"function", function.get()}});
        py::object tool_calls = s.new_list({native.get()});
        s.at(173);
        s.set("resp_c",
              agent_api::make_llm_response(
                  s, cls, {s.lit("看看导航模板。"), reasoning, tool_calls, "tool_calls"}));
    }
    s.at(177);
    agent_api::recover(s, s.g("resp_c"), "t-c");
    auto tool_calls = [&](const char* response) { return s.attr(s.g(response), "tool_calls"); };
    auto native_id = [&] {
        return s.call_method(s.item(tool_calls("resp_c"), 0), "get", s.lit("id"));
    };
    s.check(
        178, "C: 合并后 1 个调用", [&] { return s.eq(s.len(tool_calls("resp_c")), 1); },
        [&] { return py::format(s.len(tool_calls("resp_c"))); });
    s.check(
        179, "C: 保留原生 id", [&] { return s.eq(native_id(), "call_native_1"); },
        [&] { return native_id(); });
    s.check(180, "C: 参数恢复", [&] {
        py::object command = s.item(decoded_arguments(s, tool_calls("resp_c"), 0), "command");
        return s.eq(command, s.g("REAL_CMD"));
    });
    s.check(181, "C: reasoning 已剥离",
            [&] { return s.not_in("<invoke", s.or_empty(s.attr(s.g("resp_c"), "reasoning"))); });

    // Form D.
    s.at(184);
    {
        py::object cls = s.g("LLMResponse");
        py::object content = s.g("REAL_LEAK");
        py::object reasoning = s.g("REAL_LEAK");
        s.set("resp_d", agent_api::make_llm_response(s, cls, {content, reasoning, s.new_list()}));
    }
    s.at(185);
    agent_api::recover(s, s.g("resp_d"), "t-d");
    s.check(
        186, "D: 双通道去重", [&] { return s.eq(s.len(tool_calls("resp_d")), 1); },
        [&] { return py::format(s.len(tool_calls("resp_d"))); });
}

}  // namespace checks
