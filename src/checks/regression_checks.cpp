// The older text formats through the parser, the new markup through the same parser, and
// the byte-compilation of the agent source (lines 201 to 219).
#include "agent_api/agent_api.hpp"
#include "checks/checks.hpp"
#include "checks/records.hpp"

namespace checks {

void regression_checks(engine::script& s) {
    s.banner(201, "Part3 回归（旧 7 种文本格式 + 编译）"_t);

    s.at(206);
    s.set("calls_g1"_id,
          agent_api::parse(s, s.lit("call tool: command\nparameter: {\"command\": \"ls -la\"}"_t)));
    s.check(207, "旧格式1 仍解析"_t, [&] { return one_call_named_command(s, "calls_g1"_id); });

    s.at(210);
    s.set(
        "calls_g6"_id,
        agent_api::parse(
            s,
            s.lit(
                "```tool\n{\"name\": \"command\", \"arguments\": {\"command\": \"pwd\"}}\n```"_t)));
    s.check(211, "旧格式6 仍解析"_t, [&] { return one_call_named_command(s, "calls_g6"_id); });

    s.at(214);
    {
        py::object parse = s.attr(s.g("agent"_id), "_parse_text_tool_calls"_id);
        s.set("calls_n"_id, py::call(parse, s.add("查看：\n"_t, s.g("REAL_LEAK"_id))));
    }
    s.check(215, "新格式经 _parse_text_tool_calls 可达"_t,
            [&] { return one_call_named_command(s, "calls_n"_id); });

    // The compile step counts its own pass.
    s.at(217);
    {
        py::object compile = s.attr(s.g("py_compile"_id), "compile"_id);
        py::object path =
            py::steal(PyNumber_TrueDivide(s.g("ROOT"_id).get(), s.lit("agents"_t).get()));
        path = py::steal(PyNumber_TrueDivide(path.get(), s.lit("main_agent.py"_t).get()));
        py::call(compile, s.names<"doraise">(), py::str(path), Py_True);
    }
    s.at(218);
    s.print("  ok  py_compile main_agent.py"_t);
    s.at(219);
    {
        // In one critical section on the namespace, as check counts: a check called at the
        // same time from another thread without the GIL is not lost, nor is this one.
        const py::critical_section section(s.globals());
        s.set("PASS"_id, py::steal(PyNumber_InPlaceAdd(s.g("PASS"_id).get(), s.num(1).get())));
    }
}

}  // namespace checks
