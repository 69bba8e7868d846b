// The source assertions: fragments of the fix in the agent's source text, and the
// version in package.json (lines 53 to 87).
#include "checks/checks.hpp"
#include "harness/harness.hpp"

namespace checks {
namespace {

// ROOT / first [/ second], then .read_text(encoding="utf-8")
py::object read_text(engine::script& s, const char* first, const char* second) {
    static constexpr const char* keywords[] = {"encoding"};
    py::object path = py::steal(PyNumber_TrueDivide(s.g("ROOT").get(), s.lit(first).get()));
    if (second != nullptr) {
        path = py::steal(PyNumber_TrueDivide(path.get(), s.lit(second).get()));
    }
    return s.call_method(path, "read_text", s.names(keywords), s.lit("utf-8"));
}

// check(label, fragment in ma_src)
void fragment(engine::script& s, engine::source_line line, const char* label, const char* text) {
    s.check(line, label, [&] { return s.in(text, s.g("ma_src")); });
}

}  // namespace

void source_checks(engine::script& s) {
    s.at(53);
    s.set("ma_src", read_text(s, "agents", "main_agent.py"));
    s.at(54);
    py::object loads = s.attr(s.g("json"), "loads");
    s.set("pkg", py::call(loads, read_text(s, "package.json", nullptr)));

    bind_recorded_leak(s);

    s.banner(70, "Part1 源码断言");
    fragment(s, 73, "提取器方法存在", "_extract_invoke_markup_calls");
    fragment(s, 74, "回收方法存在", "_recover_leaked_tool_call_markup");
    fragment(s, 75, "解析器接入提取器",
             "_invoke_calls, content = self._extract_invoke_markup_calls(content)");
    fragment(s, 76, "剥离器接入提取器", "_, content = self._extract_invoke_markup_calls(content)");
    fragment(s, 77, "主循环调用点接入",
             "self._recover_leaked_tool_call_markup(response, task_id=task_id)");
    fragment(s, 78, "思考流缓存清洗",
             "_cleaned_parts = self._strip_text_tool_calls(_joined_parts)");
    fragment(s, 79, "围栏忽略逻辑", "_FENCE_SPAN_RE");
    fragment(s, 80, "截断流兜底", "</invoke>\" not in content[_m.start():].lower()");

    s.at(82);
    s.set("_ver_tuple", harness::make_ver_tuple(s));

    py::object minimum =
        py::steal(PyTuple_Pack(3, s.num(1).get(), s.num(53).get(), s.num(4).get()));
    auto version = [&] { return s.call_method(s.g("pkg"), "get", s.lit("version")); };
    s.check(
        87, "P1.x package.json 版本 >= 1.53.4",
        [&] {
            py::object ver_tuple = s.g("_ver_tuple");
            return py::compare(py::call(ver_tuple, version()), minimum, Py_GE);
        },
        [&] { return s.got(version()); });
}

}  // namespace checks
