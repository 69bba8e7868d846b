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
constexpr engine::text_ref real_leak =
    "<dots_function_call>\n"
    "<invoke name=\"command\">\n"
    "<parameter name=\"command\">\n" RECORDED_COMMAND
    "\n</parameter>\n"
    "</invoke>\n"
    "</dots_function_call>"_t;
// The closing ""_t gives the suffix to the whole joined literal, since the macro's own pieces
// carry none. The same macro sits inside real_leak, so the expected command and the one in the
// markup cannot drift apart.
constexpr engine::text_ref real_cmd = RECORDED_COMMAND ""_t;

#undef RECORDED_COMMAND

// args = json.loads(calls[0]["function"]["arguments"]) if calls else {}
void bind_first_arguments(engine::script& s, engine::name_ref args, engine::name_ref calls) {
    // A callable rather than an object: the global is read once for the truth test and again
    // inside decoded_arguments, after json.loads has been looked up.
    auto records = [&] { return s.g(calls); };
    // With no calls the conditional never subscripts records[0], so the global becomes {} and a
    // later get("path") gives None instead of an IndexError here.
    s.set(args, py::truth(records()) ? decoded_arguments(s, records, 0) : s.empty_dict());
}

}  // namespace

// Binds the markup and the command expected from it as globals. The extraction and recovery groups
// read both by name, so this has to run before them.
void bind_recorded_leak(engine::script& s) {
    s.at(57);
    s.set("REAL_LEAK"_id, s.lit(real_leak));
    s.at(64);
    s.set("REAL_CMD"_id, s.lit(real_cmd));
}

// Besides its own checks, this group binds LLMResponse and agent, which the recovery groups use
// later. Each case binds the pair that extract returns to two globals, and the checks then read
// those globals by name.
void extraction_checks(engine::script& s) {
    s.banner(89, "Part2 行为级"_t);
    agent_api::import_classes(s, 93, 94);
    s.at(96);
    agent_api::make_agent(s);

    // The recorded leak alone.
    s.at(104);
    s.unpack2(agent_api::extract(s, "REAL_LEAK"_id), "calls"_id, "cleaned"_id);
    s.check(
        105, "真实样本解析出 1 个调用"_t, [&] { return s.eq(s.len(s.g("calls"_id)), 1); },
        [&] { return s.got(s.len(s.g("calls"_id))); });
    s.check(106, "工具名 command"_t, [&] {
        // The list itself is the first operand, as in Python's `and`: an empty list settles the
        // result before calls[0] is subscripted.
        return engine::all(
            [&] { return s.g("calls"_id); },
            [&] { return s.eq(function_field(s, s.g("calls"_id), 0, "name"_t), "command"_t); });
    });
    s.check(107, "参数完整还原"_t, [&] {
        return engine::all([&] { return s.g("calls"_id); },
                           [&] {
                               auto calls = [&] { return s.g("calls"_id); };
                               // Uses get, not a subscription, so a missing "command" key gives
                               // None and compares unequal instead of raising KeyError.
                               py::object found = s.call_method(decoded_arguments(s, calls, 0),
                                                                "get"_id, s.lit("command"_t));
                               return s.eq(found, s.g("REAL_CMD"_id));
                           });
    });
    s.check(
        108, "清理后无标记残留"_t, [&] { return s.eq(s.strip(s.g("cleaned"_id)), ""_t); },
        [&] { return py::repr(s.head<80>(s.g("cleaned"_id))); });

    // The leak after a preface.
    s.at(111);
    // The preface ends in two newlines, but the text expected below has none, which is why the
    // cleaned text is stripped before it is compared.
    s.set("text2"_id, s.add("好的，我来查看渲染函数：\n\n"_t, s.g("REAL_LEAK"_id)));
    s.at(112);
    s.unpack2(agent_api::extract(s, "text2"_id), "calls2"_id, "cleaned2"_id);
    s.check(113, "前言+标记解析"_t, [&] { return s.eq(s.len(s.g("calls2"_id)), 1); });
    s.check(
        114, "前言保留"_t,
        [&] { return s.eq(s.strip(s.g("cleaned2"_id)), "好的，我来查看渲染函数："_t); },
        [&] { return py::repr(s.head<60>(s.g("cleaned2"_id))); });

    // Two parameters and XML character entities.
    s.at(117);
    // Covers named and numeric entities: `a &amp; b &lt;c&gt; &#39;q&#39;` has to come back as `a
    // & b <c> 'q'`.
    s.set(
        "text3"_id,
        s.lit(
            "<invoke name=\"write_file\"><parameter name=\"path\">/tmp/a.txt</parameter>"
            "<parameter name=\"content\">a &amp; b &lt;c&gt; &#39;q&#39;</parameter></invoke>"_t));
    s.at(121);
    // The cleaned text goes to the global `_`, which no check reads and the text4 case binds
    // again.
    s.unpack2(agent_api::extract(s, "text3"_id), "calls3"_id, "_"_id);
    s.at(122);
    bind_first_arguments(s, "args3"_id, "calls3"_id);
    auto get = [&](engine::name_ref args, engine::text_ref key) {
        return s.call_method(s.g(args), "get"_id, s.lit(key));
    };
    s.check(
        123, "多参数字典"_t,
        [&] {
            return engine::all(
                [&] { return s.eq(get("args3"_id, "path"_t), "/tmp/a.txt"_t); },
                [&] { return s.eq(get("args3"_id, "content"_t), "a & b <c> 'q'"_t); });
        },
        [&] { return py::str(s.g("args3"_id)); });

    // Single-quoted and bare attribute values.
    s.at(126);
    s.set("text4"_id,
          s.lit("<invoke name='command'><parameter name=timeout>30</parameter></invoke>"_t));
    s.at(127);
    s.unpack2(agent_api::extract(s, "text4"_id), "calls4"_id, "_"_id);
    s.at(128);
    bind_first_arguments(s, "args4"_id, "calls4"_id);
    s.check(
        129, "单引号+无引号属性"_t,
        [&] {
            return engine::all(
                [&] { return s.g("calls4"_id); },
                [&] { return s.eq(function_field(s, s.g("calls4"_id), 0, "name"_t), "command"_t); },
                [&] {
                    // Compares the whole dict, so an extra parameter fails too. The expected value
                    // is the text "30", not the integer 30. The temporary literal lives until the
                    // full expression ends, so its raw pointer stays valid during the call.
                    return s.eq(s.g("args4"_id), s.new_dict({{"timeout"_t, s.lit("30"_t).get()}}));
                });
        },
        [&] { return py::str(s.g("args4"_id)); });
}

}  // namespace checks
