// Two invokes in one wrapper, the leak quoted in a fence, mixed old and new markup, and a
// stream cut off inside a parameter (lines 132 to 157).
#include "agent_api/agent_api.hpp"
#include "checks/checks.hpp"
#include "checks/records.hpp"

namespace checks {
namespace {

// [c["function"]["name"] for c in records]
py::object tool_names(engine::script& s, const py::object& records) {
    // Collects the names in record order, for the detail of the two-invoke check.
    py::object names = s.new_list();
    py::object it = py::steal(PyObject_GetIter(records.get()));
    while (PyObject* record = PyIter_Next(it.get())) {
        // PyIter_Next hands over a new reference; owning it at once releases the record even if a
        // subscription below throws.
        py::object r = py::steal(record);
        py::object name = s.item(s.item(r, "function"_t), "name"_t);
        // PyList_Append takes a reference of its own, so name still releases the one it holds.
        py::check_status(PyList_Append(names.get(), name.get()));
    }
    // PyIter_Next returns null both at the end and on failure; only a pending exception tells them
    // apart.
    if (PyErr_Occurred()) {
        throw py::error{};
    }
    return names;
}

}  // namespace

void markup_checks(engine::script& s) {
    // Two invokes in one wrapper.
    s.at(132);
    // The second tool name contains a hyphen and its parameter value a space, so both must survive
    // extraction whole.
    s.set("text5"_id, s.lit("<dots_function_call><invoke name=\"command\"><parameter "
                            "name=\"command\">ls</parameter></invoke>"
                            "<invoke name=\"web-search\"><parameter name=\"query\">dots "
                            "model</parameter></invoke></dots_function_call>"_t));
    s.at(136);
    s.unpack2(agent_api::extract(s, "text5"_id), "calls5"_id, "cleaned5"_id);
    s.check(
        137, "双 invoke 解析"_t,
        [&] {
            // The count comes first: with fewer than two records the chain stops before record 1
            // is subscripted.
            return engine::all(
                [&] { return s.eq(s.len(s.g("calls5"_id)), 2); },
                [&] { return s.eq(function_field(s, s.g("calls5"_id), 0, "name"_t), "command"_t); },
                [&] {
                    // This operand stands on the next source line of the script, so the position
                    // moves only when evaluation gets here.
                    s.at(138);
                    return s.eq(function_field(s, s.g("calls5"_id), 1, "name"_t), "web-search"_t);
                });
        },
        [&] {
            // The detail is on that second line too, and is tagged again because the condition may
            // have stopped before reaching it.
            s.at(138);
            return py::str(tool_names(s, s.g("calls5"_id)));
        });
    s.check(139, "双 invoke 清理干净"_t, [&] { return s.eq(s.strip(s.g("cleaned5"_id)), ""_t); });
    s.check(140, "id 不冲突"_t, [&] {
        // Record 0 is read into a local first, so that it is subscripted before record 1, as in
        // the Python comparison.
        py::object first = s.item(s.item(s.g("calls5"_id), 0), "id"_t);
        return s.ne(first, s.item(s.item(s.g("calls5"_id), 1), "id"_t));
    });

    // The recorded leak quoted inside a fenced block.
    s.at(143);
    // The sums nest from the left, as Python's `+` does. The leak has no final newline, so the
    // last text begins with one to put the closing fence on its own line.
    s.set("text6"_id, s.add(s.add("这个格式是这样的：\n```xml\n"_t, s.g("REAL_LEAK"_id)),
                            "\n```\n以上就是示例。"_t));
    s.at(144);
    s.unpack2(agent_api::extract(s, "text6"_id), "calls6"_id, "cleaned6"_id);
    // Equality with an empty list is stricter than falsehood: None would not pass.
    s.check(
        145, "围栏内不解析"_t, [&] { return s.eq(s.g("calls6"_id), s.new_list()); },
        [&] { return py::str(s.g("calls6"_id)); });
    // Here the markup must still be present in the cleaned text, the reverse of the unfenced
    // cases.
    s.check(146, "围栏内不剥离"_t, [&] { return s.in("<invoke"_t, s.g("cleaned6"_id)); });

    // New markup followed by an older text format.
    s.at(149);
    // One call to strip has to remove both formats: the wrapped invoke and the `call tool:` lines
    // after it.
    s.set("text7"_id, s.add(s.add("先看文件：\n"_t, s.g("REAL_LEAK"_id)),
                            "\ncall tool: command\nparameter: {\"command\": \"ls\"}"_t));
    s.at(150);
    s.set("s7"_id, agent_api::strip(s, "text7"_id));
    s.check(
        151, "混合剥离"_t,
        [&] {
            return engine::all([&] { return s.not_in("<invoke"_t, s.g("s7"_id)); },
                               [&] { return s.not_in("dots_function_call"_t, s.g("s7"_id)); },
                               [&] { return s.not_in("call tool"_t, s.g("s7"_id)); });
        },
        [&] { return py::repr(s.head<80>(s.g("s7"_id))); });
    s.check(152, "正文保留"_t, [&] { return s.in("先看文件："_t, s.g("s7"_id)); });

    // A stream cut off inside a parameter value.
    s.at(155);
    // Nothing is closed: the text ends in the middle of the value, at `cd /ho`.
    s.set("text8"_id, s.lit("让我检查一下：\n<dots_function_call>\n<invoke "
                            "name=\"command\">\n<parameter name=\"command\">\ncd /ho"_t));
    s.at(156);
    s.set("s8"_id, agent_api::strip(s, "text8"_id));
    s.check(
        157, "截断流尾部丢弃"_t,
        [&] {
            // Everything from the opening markup on must go, the partial value included, while the
            // sentence before it stays.
            return engine::all([&] { return s.not_in("<invoke"_t, s.g("s8"_id)); },
                               [&] { return s.not_in("cd /ho"_t, s.g("s8"_id)); },
                               [&] { return s.in("让我检查一下："_t, s.g("s8"_id)); });
        },
        [&] { return py::repr(s.head<60>(s.g("s8"_id))); });
}

}  // namespace checks
