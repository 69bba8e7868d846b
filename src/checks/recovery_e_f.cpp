// Markup quoted at the end of a long explanation is stripped but never executed (form E);
// a response without markup is left alone (form F). Lines 189 to 199.
#include "agent_api/agent_api.hpp"
#include "checks/checks.hpp"

namespace checks {
namespace {

#define PROSE_SENTENCE "这个问题是这样发生的：网关没有把模型的序列化转换成结构化调用。"
// 186 characters: the 31-character sentence six times.
constexpr const char* long_prose =
    PROSE_SENTENCE PROSE_SENTENCE PROSE_SENTENCE PROSE_SENTENCE PROSE_SENTENCE PROSE_SENTENCE;
#undef PROSE_SENTENCE

}  // namespace

void recovery_e_f(engine::script& s) {
    auto field = [&](const char* response, const char* name) {
        return s.attr(s.g(response), name);
    };

    // Form E.
    s.at(189);
    s.set("long_prose", s.lit(long_prose));
    s.at(190);
    {
        py::object cls = s.g("LLMResponse");
        py::object content = s.add(s.g("long_prose"), "\n");
        content = py::add(content, s.g("REAL_LEAK"));
        s.set("resp_e", agent_api::make_llm_response(s, cls, {content, s.lit(""), s.new_list()}));
    }
    s.at(191);
    agent_api::recover(s, s.g("resp_e"), "t-e");
    s.check(
        192, "E: 引用不执行", [&] { return s.eq(field("resp_e", "tool_calls"), s.new_list()); },
        [&] { return s.head(py::str(field("resp_e", "tool_calls")), 120); });
    s.check(193, "E: 引用仍剥离", [&] { return s.not_in("<invoke", field("resp_e", "content")); });
    s.check(194, "E: 正文保留",
            [&] { return s.in("这个问题是这样发生的", field("resp_e", "content")); });

    // Form F.
    s.at(197);
    {
        py::object cls = s.g("LLMResponse");
        s.set("resp_f", agent_api::make_llm_response(
                            s, cls, {s.lit("正常回复"), s.lit("正常思考"), s.new_list()}));
    }
    s.at(198);
    agent_api::recover(s, s.g("resp_f"), "t-f");
    s.check(199, "F: 无标记不干扰", [&] {
        return engine::all([&] { return s.eq(field("resp_f", "content"), "正常回复"); },
                           [&] { return s.eq(field("resp_f", "tool_calls"), s.new_list()); },
                           [&] { return s.eq(field("resp_f", "reasoning"), "正常思考"); });
    });
}

}  // namespace checks
