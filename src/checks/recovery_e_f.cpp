// Markup quoted at the end of a long explanation is stripped but never executed (form E);
// a response without markup is left alone (form F). Lines 189 to 199.
#include "agent_api/agent_api.hpp"
#include "checks/checks.hpp"

namespace checks {
namespace {

// Left without a suffix so that adjacent copies join into one literal. The check of the kept prose
// searches for this sentence's first ten characters, so the two must change together.
#define PROSE_SENTENCE "这个问题是这样发生的：网关没有把模型的序列化转换成结构化调用。"
// 186 characters: the 31-character sentence six times.
constexpr engine::text_ref long_prose =
    PROSE_SENTENCE PROSE_SENTENCE PROSE_SENTENCE PROSE_SENTENCE PROSE_SENTENCE PROSE_SENTENCE ""_t;
#undef PROSE_SENTENCE

}  // namespace

// Form E needs REAL_LEAK, and both forms need LLMResponse and agent, bound by earlier groups. Here
// recovery must leave tool_calls empty, whether markup is present (E) or not (F).
void recovery_e_f(engine::script& s) {
    auto field = [&](engine::name_ref response, engine::name_ref name) {
        return s.attr(s.g(response), name);
    };

    // Form E.
    s.at(189);
    s.set("long_prose"_id, s.lit(long_prose));
    s.at(190);
    {
        py::object cls = s.g("LLMResponse"_id);
        // Joined in two steps, left to right as Python evaluates a chain of +: 186 characters of
        // prose, 1 newline and 289 of markup make 476.
        py::object content = s.add(s.g("long_prose"_id), "\n"_t);
        content = py::add(content, s.g("REAL_LEAK"_id));
        s.set("resp_e"_id,
              agent_api::make_llm_response(
                  s, cls,
                  {.content = content, .reasoning = s.lit(""_t), .tool_calls = s.new_list()}));
    }
    s.at(191);
    agent_api::recover(s, "resp_e"_id, "t-e"_t);
    // The markup is the same as in form A, where it became a call; here prose stands before it.
    // Comparing with a new empty list means that None would fail as well.
    s.check(
        192, "E: 引用不执行"_t,
        [&] { return s.eq(field("resp_e"_id, "tool_calls"_id), s.new_list()); },
        [&] { return s.head<120>(py::str(field("resp_e"_id, "tool_calls"_id))); });
    s.check(193, "E: 引用仍剥离"_t,
            [&] { return s.not_in("<invoke"_t, field("resp_e"_id, "content"_id)); });
    // Guards against a cleanup that drops the prose along with the markup, though only the opening
    // words are looked for.
    s.check(194, "E: 正文保留"_t,
            [&] { return s.in("这个问题是这样发生的"_t, field("resp_e"_id, "content"_id)); });

    // Form F.
    s.at(197);
    {
        py::object cls = s.g("LLMResponse"_id);
        s.set("resp_f"_id, agent_api::make_llm_response(s, cls,
                                                        {.content = s.lit("正常回复"_t),
                                                         .reasoning = s.lit("正常思考"_t),
                                                         .tool_calls = s.new_list()}));
    }
    s.at(198);
    agent_api::recover(s, "resp_f"_id, "t-f"_t);
    // Compares content and reasoning exactly, without strip, so even a change in surrounding
    // whitespace would fail.
    s.check(199, "F: 无标记不干扰"_t, [&] {
        return engine::all([&] { return s.eq(field("resp_f"_id, "content"_id), "正常回复"_t); },
                           [&] { return s.eq(field("resp_f"_id, "tool_calls"_id), s.new_list()); },
                           [&] { return s.eq(field("resp_f"_id, "reasoning"_id), "正常思考"_t); });
    });
}

}  // namespace checks
