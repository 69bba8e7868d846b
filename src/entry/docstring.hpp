// The module's docstring: a note for the developers of the application under test.
#pragma once

#include "engine/constants.hpp"

namespace entry {

// Holds the text, in Chinese, that the module definition in entry/module.cpp takes as its
// documentation, so Python shows it as the module's `__doc__`. The adjacent literals join into one
// string: a row breaks only where it carries its own `\n`, and a row without one runs on into the
// next. The interpreter decodes the bytes as UTF-8, so the source must keep that encoding. The
// definition stores just the pointer, which the array's static storage keeps valid.
inline constexpr const char docstring[] =
    "invoke_markup_regress：回归测试 —— 主智能体输出中出现裸露的 <dots_function_call> 标记，已在 "
    "1.53.4 修复。\n"
    "\n"
    "根因：\n"
    "  经网关接入的模型有时不返回结构化的 tool_calls，而是直接输出它自己的原生工具调用序列化：\n"
    "  <dots_function_call> 包裹 <invoke name=\"command\">，其中是 <parameter name=\"command\"> "
    "子元素。\n"
    "  网关没有把这段标记转换成结构化 tool_calls，于是它以纯文本进入了响应：\n"
    "  - 形态 B：标记进入思考流（reasoning），正文为空，随后被当作智能体的最终回复保存并展示；\n"
    "  - 形态 C：模型给出了原生调用，但参数丢失为 {}，完整调用只以标记形式泄漏在思考流里。\n"
    "\n"
    "修复：\n"
    "  1. 提取器 _extract_invoke_markup_calls：包裹层与属性引号均可省略，解码 XML 实体，\n"
    "     忽略三反引号围栏内引用的标记，去除重复调用并重新编号 id；\n"
    "  2. _parse_text_tool_calls 与 _strip_text_tool_calls 在入口处先调用提取器；\n"
    "  3. 回收 _recover_leaked_tool_call_markup 在主循环使用每个响应之前运行：形态 A、B\n"
    "     还原为可执行调用，形态 C 按工具名合并参数，正文之后引用的标记只剥离、绝不执行；\n"
    "  4. 主循环调用点接入回收，并清洗缓存的思考流片段；\n"
    "  5. package.json 版本升至 1.53.4。\n"
    "\n"
    "检查分三组：\n"
    "  Part1 源码断言：智能体源码中的修复片段与 package.json 版本；\n"
    "  Part2 行为级：提取、剥离与回收，逐字重放真实泄漏样本，并覆盖 A 至 F 六种响应形态；\n"
    "  Part3 回归：旧文本格式仍可解析，另加智能体源码的字节编译。\n"
    "\n"
    "用法：把本模块放进项目的 scripts 目录，执行 import scripts.invoke_markup_regress；\n"
    "被测项目的根目录是本模块所在目录的上一级，从那里读取 agents/main_agent.py 与 package.json；\n"
    "导入即运行全部检查，每项一行输出，最后打印汇总与结论，并以 sys.exit(0 或 1) 结束。\n"
    "任何语句抛出异常时测试就此停止，异常的回溯条目指明该语句的源码行号。\n"
    "全部检查通过时输出 RESULT: PASS=43 FAIL=0 与 INVOKE_REGRESS: PASS。";

// The docstring's code units, decoded when the module is compiled; the creation step makes
// the module's __doc__ of them (the interpreter would otherwise decode the UTF-8 of the
// module definition's m_doc at every creation).
inline constexpr const auto& docstring_units = engine::decoded_literal<docstring>::value;

// A new text of the docstring, or null with an exception pending.
inline PyObject* make_docstring() noexcept {
    return engine::text_of(docstring_units);
}

}  // namespace entry
