// The recorded leak, the agent objects and the extraction checks (lines 57, 64, 89 to 129).
#include "agent_api/agent_api.hpp"
#include "checks/checks.hpp"
#include "checks/records.hpp"

namespace checks {
namespace {

// The shell command of the recorded leak, 172 characters.
#define RECORDED_COMMAND                                                                     \
    "cd /home/wren/桌面/gridnest && echo \"=== 渲染相关函数 ===\" && grep -rn "              \
    "\"func.*[Rr]ender\\|func.*[Rr]enderHTML\\|func.*[Rr]enderPage\\|func.*[Rr]enderBase\" " \
    "internal/web/*.go | head -20"

// The model's answer, replayed verbatim: 289 characters, seven lines.
constexpr const char* real_leak =
    "<dots_function_call>\n"
    "<invoke name=\"command\">\n"
    "<parameter name=\"command\">\n" RECORDED_COMMAND
    "\n</parameter>\n"
    "</invoke>\n"
    "</dots_function_call>";
constexpr const char* real_cmd = RECORDED_COMMAND;

#undef RECORDED_COMMAND

// args = json.loads(calls[0]["function"]["arguments"]) if calls else {}
void bind_first_arguments(engine::script& s, const char* args, const char* calls) {
    s.set(args, py::truth(s.g(calls)) ? decoded_arguments(s, s.g(calls), 0) : s.empty_dict());
}

}  // namespace

void bind_recorded_leak(engine::script& s) {
    s.at(57);
    s.set("REAL_LEAK", s.lit(real_leak));
    s.at(64);
    s.set("REAL_CMD", s.lit(real_cmd));
}

void extraction_checks(engine::script& s) {
    s.banner(89, "Part2 行为级");
    agent_api::import_classes(s, 93, 94);
    s.at(96);
    agent_api::make_agent(s);

    // The recorded leak alone.
    s.at(104);
    s.unpack2(agent_api::extract(s, s.g("REAL_LEAK")), "calls", "cleaned");
    s.check(
        105, "真实样本解析出 1 个调用", [&] { return s.eq(s.len(s.g("calls")), 1); },
        [&] { return s.got(s.len(s.g("calls"))); });
    s.check(106, "工具名 command", [&] {
        return engine::all(
            [&] { return s.g("calls"); },
            [&] { return s.eq(function_field(s, s.g("calls"), 0, "name"), "command"); });
    });
    s.check(107, "参数完整还原", [&] {
        return engine::all([&] { return s.g("calls"); },
                           [&] {
                               py::object found = s.call_method(
                                   decoded_arguments(s, s.g("calls"), 0), "get", s.lit("command"));
                               return s.eq(found, s.g("REAL_CMD"));
                           });
    });
    s.check(
        108, "清理后无标记残留", [&] { return s.eq(s.strip(s.g("cleaned")), ""); },
        [&] { return py::repr(s.head(s.g("cleaned"), 80)); });

    // The leak after a preface.
    s.at(111);
    s.set("text2", s.add("好的，我来查看渲染函数：\n\n", s.g("REAL_LEAK")));
    s.at(112);
    s.unpack2(agent_api::extract(s, s.g("text2")), "calls2", "cleaned2");
    s.check(113, "前言+标记解析", [&] { return s.eq(s.len(s.g("calls2")), 1); });
    s.check(
        114, "前言保留", [&] { return s.eq(s.strip(s.g("cleaned2")), "好的，我来查看渲染函数："); },
        [&] { return py::repr(s.head(s.g("cleaned2"), 60)); });

    // Two parameters and XML character entities.
    s.at(117);
    s.set(
        "text3",
        s.lit("<invoke name=\"write_file\"><parameter name=\"path\">/tmp/a.txt</parameter>"
              "<parameter name=\"content\">a &amp; b &lt;c&gt; &#39;q&#39;</parameter></invoke>"));
    s.at(121);
    s.unpack2(agent_api::extract(s, s.g("text3")), "calls3", "_");
    s.at(122);
    bind_first_arguments(s, "args3", "calls3");
    auto get = [&](const char* args, const char* key) {
        return s.call_method(s.g(args), "get", s.lit(key));
    };
    s.check(
        123, "多参数字典",
        [&] {
            return engine::all([&] { return s.eq(get("args3", "path"), "/tmp/a.txt"); },
                               [&] { return s.eq(get("args3", "content"), "a & b <c> 'q'"); });
        },
        [&] { return py::str(s.g("args3")); });

    // Single-quoted and bare attribute values.
    s.at(126);
    s.set("text4", s.lit("<invoke name='command'><parameter name=timeout>30</parameter></invoke>"));
    s.at(127);
    s.unpack2(agent_api::extract(s, s.g("text4")), "calls4", "_");
    s.at(128);
    bind_first_arguments(s, "args4", "calls4");
    s.check(
        129, "单引号+无引号属性",
        [&] {
            return engine::all(
                [&] { return s.g("calls4"); },
                [&] { return s.eq(function_field(s, s.g("calls4"), 0, "name"), "command"); },
                [&] { return s.eq(s.g("args4"), s.new_dict({{"timeout", s.lit("30").get()}})); });
        },
        [&] { return py::str(s.g("args4")); });
}

}  // namespace checks
