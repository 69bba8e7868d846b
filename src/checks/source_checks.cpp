// The source assertions: fragments of the fix in the agent's source text, and the
// version in package.json (lines 53 to 87).
#include "checks/checks.hpp"
#include "harness/harness.hpp"

namespace checks {
namespace {

// ROOT / first [/ second], then .read_text(encoding="utf-8")
py::object read_text(engine::script& s, engine::text_ref first,
                     engine::text_ref second = {nullptr}) {
    py::object path = py::steal(PyNumber_TrueDivide(s.g("ROOT"_id).get(), s.lit(first).get()));
    // A null slot means a path of one part: package.json lies directly under ROOT, while
    // main_agent.py is one directory down.
    if (second.slot != nullptr) {
        path = py::steal(PyNumber_TrueDivide(path.get(), s.lit(second).get()));
    }
    // The encoding is named so that decoding does not depend on the locale.
    return s.call_method(path, "read_text"_id, s.names<"encoding">(), s.lit("utf-8"_t));
}

// check(label, fragment in ma_src)
void fragment(engine::script& s, engine::source_line line, engine::text_ref label,
              engine::text_ref text) {
    // A plain substring test: spacing and quotes in the fragment must match the source text
    // exactly.
    s.check(line, label, [&] { return s.in(text, s.g("ma_src"_id)); });
}

}  // namespace

void source_checks(engine::script& s) {
    s.at(53);
    // Every fragment check below reads this global, so it is bound first.
    s.set("ma_src"_id, read_text(s, "agents"_t, "main_agent.py"_t));
    s.at(54);
    // `loads` is looked up before the file is read, so a failure of the lookup comes first, as in
    // Python.
    py::object loads = s.attr(s.g("json"_id), "loads"_id);
    s.set("pkg"_id, py::call(loads, read_text(s, "package.json"_t)));

    // These bindings come between reading the files and the first banner, in the order of the
    // script's lines.
    bind_recorded_leak(s);

    s.banner(70, "Part1 源码断言"_t);
    fragment(s, 73, "提取器方法存在"_t, "_extract_invoke_markup_calls"_t);
    fragment(s, 74, "回收方法存在"_t, "_recover_leaked_tool_call_markup"_t);
    fragment(s, 75, "解析器接入提取器"_t,
             "_invoke_calls, content = self._extract_invoke_markup_calls(content)"_t);
    // This needs an occurrence of its own: `_invoke_calls, content` in the fragment before does
    // not contain `_, content`.
    fragment(s, 76, "剥离器接入提取器"_t,
             "_, content = self._extract_invoke_markup_calls(content)"_t);
    fragment(s, 77, "主循环调用点接入"_t,
             "self._recover_leaked_tool_call_markup(response, task_id=task_id)"_t);
    fragment(s, 78, "思考流缓存清洗"_t,
             "_cleaned_parts = self._strip_text_tool_calls(_joined_parts)"_t);
    fragment(s, 79, "围栏忽略逻辑"_t, "_FENCE_SPAN_RE"_t);
    fragment(s, 80, "截断流兜底"_t, "</invoke>\" not in content[_m.start():].lower()"_t);

    s.at(82);
    s.set("_ver_tuple"_id, harness::make_ver_tuple(s));

    // Tuples compare item by item, so (1, 100, 0) passes against (1, 53, 4), although the text
    // "1.100.0" sorts below "1.53.4".
    py::object minimum = s.ints<1, 53, 4>();
    // A package without a version gives None here rather than a KeyError.
    auto version = [&] { return s.call_method(s.g("pkg"_id), "get"_id, s.lit("version"_t)); };
    s.check(
        87, "P1.x package.json 版本 >= 1.53.4"_t,
        [&] {
            // The function is fetched before version() runs, which keeps Python's order of
            // callable, then argument.
            py::object ver_tuple = s.g("_ver_tuple"_id);
            return py::compare(py::call(ver_tuple, version()), minimum, Py_GE);
        },
        [&] { return s.got(version()); });
}

}  // namespace checks
