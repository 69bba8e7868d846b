// Two invokes in one wrapper, the leak quoted in a fence, mixed old and new markup, and a
// stream cut off inside a parameter (lines 132 to 157).
#include "agent_api/agent_api.hpp"
#include "checks/checks.hpp"
#include "checks/records.hpp"

namespace checks {
namespace {

// [c["function"]["name"] for c in records]
py::object tool_names(engine::script& s, const py::object& records) {
    py::object names = s.new_list();
    py::object it = py::steal(PyObject_GetIter(records.get()));
    while (PyObject* record = PyIter_Next(it.get())) {
        py::object r = py::steal(record);
        py::object name = s.item(s.item(r, "function"), "name");
        py::check_status(PyList_Append(names.get(), name.get()));
    }
    if (PyErr_Occurred()) {
        throw py::error{};
    }
    return names;
}

}  // namespace

void markup_checks(engine::script& s) {
    // Two invokes in one wrapper.
    s.at(132);
    s.set("text5", s.lit("<dots_function_call><invoke name=\"command\"><parameter "
                         "name=\"command\">ls</parameter></invoke>"
                         "<invoke name=\"web-search\"><parameter name=\"query\">dots "
                         "model</parameter></invoke></dots_function_call>"));
    s.at(136);
    s.unpack2(agent_api::extract(s, s.g("text5")), "calls5", "cleaned5");
    s.check(
        137, "双 invoke 解析",
        [&] {
            return engine::all(
                [&] { return s.eq(s.len(s.g("calls5")), 2); },
                [&] { return s.eq(function_field(s, s.g("calls5"), 0, "name"), "command"); },
                [&] {
                    s.at(138);
                    return s.eq(function_field(s, s.g("calls5"), 1, "name"), "web-search");
                });
        },
        [&] {
            s.at(138);
            return py::str(tool_names(s, s.g("calls5")));
        });
    s.check(139, "双 invoke 清理干净", [&] { return s.eq(s.strip(s.g("cleaned5")), ""); });
    s.check(140, "id 不冲突", [&] {
        py::object first = s.item(s.item(s.g("calls5"), 0), "id");
        return s.ne(first, s.item(s.item(s.g("calls5"), 1), "id"));
    });

    // The recorded leak quoted inside a fenced block.
    s.at(143);
    s.set("text6",
          s.add(s.add("这个格式是这样的：\n```xml\n", s.g("REAL_LEAK")), "\n```\n以上就是示例。"));
    s.at(144);
    s.unpack2(agent_api::extract(s, s.g("text6")), "calls6", "cleaned6");
    s.check(
        145, "围栏内不解析", [&] { return s.eq(s.g("calls6"), s.new_list()); },
        [&] { return py::str(s.g("calls6")); });
    s.check(146, "围栏内不剥离", [&] { return s.in("<invoke", s.g("cleaned6")); });

    // New markup followed by an older text format.
    s.at(149);
    s.set("text7", s.add(s.add("先看文件：\n", s.g("REAL_LEAK")),
                         "\ncall tool: command\nparameter: {\"command\": \"ls\"}"));
    s.at(150);
    s.set("s7", agent_api::strip(s, s.g("text7")));
    s.check(
        151, "混合剥离",
        [&] {
            return engine::all([&] { return s.not_in("<invoke", s.g("s7")); },
                               [&] { return s.not_in("dots_function_call", s.g("s7")); },
                               [&] { return s.not_in("call tool", s.g("s7")); });
        },
        [&] { return py::repr(s.head(s.g("s7"), 80)); });
    s.check(152, "正文保留", [&] { return s.in("先看文件：", s.g("s7")); });

    // A stream cut off inside a parameter value.
    s.at(155);
    s.set("text8", s.lit("让我检查一下：\n<dots_function_call>\n<invoke "
                         "name=\"command\">\n<parameter name=\"command\">\ncd /ho"));
    s.at(156);
    s.set("s8", agent_api::strip(s, s.g("text8")));
    s.check(
        157, "截断流尾部丢弃",
        [&] {
            return engine::all([&] { return s.not_in("<invoke", s.g("s8")); },
                               [&] { return s.not_in("cd /ho", s.g("s8")); },
                               [&] { return s.in("让我检查一下：", s.g("s8")); });
        },
        [&] { return py::repr(s.head(s.g("s8"), 60)); });
}

}  // namespace checks
