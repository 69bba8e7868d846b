// The older text formats through the parser, the new markup through the same parser, and
// the byte-compilation of the agent source (lines 201 to 219).
#include "agent_api/agent_api.hpp"
#include "checks/checks.hpp"
#include "checks/records.hpp"

namespace checks {

void regression_checks(engine::script& s) {
    s.banner(201, "Part3 回归（旧 7 种文本格式 + 编译）");

    s.at(206);
    s.set("calls_g1",
          agent_api::parse(s, s.lit("call tool: command\nparameter: {\"command\": \"ls -la\"}")));
    s.check(207, "旧格式1 仍解析", [&] { return one_call_named_command(s, "calls_g1"); });

    s.at(210);
    s.set(
        "calls_g6",
        agent_api::parse(
            s,
            s.lit("```tool\n{\"name\": \"command\", \"arguments\": {\"command\": \"pwd\"}}\n```")));
    s.check(211, "旧格式6 仍解析", [&] { return one_call_named_command(s, "calls_g6"); });

    s.at(214);
    {
        py::object parse = s.attr(s.g("agent"), "_parse_text_tool_calls");
        s.set("calls_n", py::call(parse, s.add("查看：\n", s.g("REAL_LEAK"))));
    }
    s.check(215, "新格式经 _parse_text_tool_calls 可达",
            [&] { return one_call_named_command(s, "calls_n"); });

    // The compile step counts its own pass.
    s.at(217);
    {
        static constexpr const char* keywords[] = {"doraise"};
        py::object compile = s.attr(s.g("py_compile"), "compile");
        py::object path = py::steal(PyNumber_TrueDivide(s.g("ROOT").get(), s.lit("agents").get()));
        path = py::steal(PyNumber_TrueDivide(path.get(), s.lit("main_agent.py").get()));
        py::call(compile, s.names(keywords), py::str(path), Py_True);
    }
    s.at(218);
    s.print("  ok  py_compile main_agent.py");
    s.at(219);
    s.set("PASS", py::steal(PyNumber_InPlaceAdd(s.g("PASS").get(), s.num(1).get())));
}

}  // namespace checks
