"""invoke_markup_regress：回归测试 —— 主智能体输出中出现裸露的 <dots_function_call> 标记，已在 1.53.4 修复。

根因：
  经网关接入的模型有时不返回结构化的 tool_calls，而是直接输出它自己的原生工具调用序列化：
  <dots_function_call> 包裹 <invoke name="command">，其中是 <parameter name="command"> 子元素。
  网关没有把这段标记转换成结构化 tool_calls，于是它以纯文本进入了响应：
  - 形态 B：标记进入思考流（reasoning），正文为空，随后被当作智能体的最终回复保存并展示；
  - 形态 C：模型给出了原生调用，但参数丢失为 {}，完整调用只以标记形式泄漏在思考流里。

修复：
  1. 提取器 _extract_invoke_markup_calls：包裹层与属性引号均可省略，解码 XML 实体，
     忽略三反引号围栏内引用的标记，去除重复调用并重新编号 id；
  2. _parse_text_tool_calls 与 _strip_text_tool_calls 在入口处先调用提取器；
  3. 回收 _recover_leaked_tool_call_markup 在主循环使用每个响应之前运行：形态 A、B
     还原为可执行调用，形态 C 按工具名合并参数，正文之后引用的标记只剥离、绝不执行；
  4. 主循环调用点接入回收，并清洗缓存的思考流片段；
  5. package.json 版本升至 1.53.4。

检查分三组：
  Part1 源码断言：智能体源码中的修复片段与 package.json 版本；
  Part2 行为级：提取、剥离与回收，逐字重放真实泄漏样本，并覆盖 A 至 F 六种响应形态；
  Part3 回归：旧文本格式仍可解析，另加智能体源码的字节编译。

用法：把本模块放进项目的 scripts 目录，执行 import scripts.invoke_markup_regress；
被测项目的根目录是本模块所在目录的上一级，从那里读取 agents/main_agent.py 与 package.json；
导入即运行全部检查，每项一行输出，最后打印汇总与结论，并以 sys.exit(0 或 1) 结束。
任何语句抛出异常时测试就此停止，异常的回溯条目指明该语句的源码行号。
全部检查通过时输出 RESULT: PASS=43 FAIL=0 与 INVOKE_REGRESS: PASS。"""

print = print  # the built-in, taken once at start-up: every line goes through it
import json  # noqa: E402
import py_compile  # noqa: E402
import sys  # noqa: E402
from pathlib import Path  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))  # not formatted below (fmt: off): each statement keeps its line
# fmt: off
PASS = 0
FAIL = 0


def check(name, cond, detail=""):
    global PASS, FAIL
    if cond:
        PASS += 1
        print(f"  ok  {name}")
    else:
        FAIL += 1
        print(f"  FAIL {name} {detail}")


ma_src = (ROOT / "agents" / "main_agent.py").read_text(encoding="utf-8")
pkg = json.loads((ROOT / "package.json").read_text(encoding="utf-8"))

# The model's answer, replayed verbatim, and the shell command it carries.
REAL_LEAK = (
    "<dots_function_call>\n<invoke name=\"command\">\n<parameter name=\"command\">\n"
    "cd /home/wren/桌面/gridnest && echo \"=== 渲染相关函数 ===\" && grep -rn "
    "\"func.*[Rr]ender\\|func.*[Rr]enderHTML\\|func.*[Rr]enderPage\\|func.*[Rr]enderBase\" "
    "internal/web/*.go | head -20"
    "\n</parameter>\n</invoke>\n</dots_function_call>"
)
REAL_CMD = (
    "cd /home/wren/桌面/gridnest && echo \"=== 渲染相关函数 ===\" && grep -rn "
    "\"func.*[Rr]ender\\|func.*[Rr]enderHTML\\|func.*[Rr]enderPage\\|func.*[Rr]enderBase\" "
    "internal/web/*.go | head -20"
)

print("============================================================")
print("Part1 源码断言")
print("============================================================")
check("提取器方法存在", "_extract_invoke_markup_calls" in ma_src)
check("回收方法存在", "_recover_leaked_tool_call_markup" in ma_src)
check("解析器接入提取器", "_invoke_calls, content = self._extract_invoke_markup_calls(content)" in ma_src)
check("剥离器接入提取器", "_, content = self._extract_invoke_markup_calls(content)" in ma_src)
check("主循环调用点接入", "self._recover_leaked_tool_call_markup(response, task_id=task_id)" in ma_src)
check("思考流缓存清洗", "_cleaned_parts = self._strip_text_tool_calls(_joined_parts)" in ma_src)
check("围栏忽略逻辑", "_FENCE_SPAN_RE" in ma_src)
check("截断流兜底", "</invoke>\" not in content[_m.start():].lower()" in ma_src)

def _ver_tuple(v):
    try:
        return tuple(int(part) for part in str(v).split("."))
    except Exception:
        return (0, 0, 0)
check("P1.x package.json 版本 >= 1.53.4", _ver_tuple(pkg.get("version")) >= (1, 53, 4), f"got {pkg.get('version')}")

print("============================================================")
print("Part2 行为级")
print("============================================================")

from agents.main_agent import MainAgent  # noqa: E402
from core.llm import LLMResponse  # noqa: E402

agent = MainAgent.__new__(MainAgent)

# The extractor is a static method, so it is called on the class with the text alone;
# it gives (records, text without the markup). The stripper, the parser and recovery
# are called on the agent above, which was made without running the initialiser.


# The recorded leak alone.
calls, cleaned = MainAgent._extract_invoke_markup_calls(REAL_LEAK)
check("真实样本解析出 1 个调用", len(calls) == 1, f"got {len(calls)}")
check("工具名 command", calls and calls[0]["function"]["name"] == "command")
check("参数完整还原", calls and json.loads(calls[0]["function"]["arguments"]).get("command") == REAL_CMD)
check("清理后无标记残留", cleaned.strip() == "", repr(cleaned[:80]))

# The leak after a preface.
text2 = "好的，我来查看渲染函数：\n\n" + REAL_LEAK
calls2, cleaned2 = MainAgent._extract_invoke_markup_calls(text2)
check("前言+标记解析", len(calls2) == 1)
check("前言保留", cleaned2.strip() == "好的，我来查看渲染函数：", repr(cleaned2[:60]))

# Two parameters in one element, and XML character entities.
text3 = (
    "<invoke name=\"write_file\"><parameter name=\"path\">/tmp/a.txt</parameter>"
    "<parameter name=\"content\">a &amp; b &lt;c&gt; &#39;q&#39;</parameter></invoke>"
)
calls3, _ = MainAgent._extract_invoke_markup_calls(text3)
args3 = json.loads(calls3[0]["function"]["arguments"]) if calls3 else {}
check("多参数字典", args3.get("path") == "/tmp/a.txt" and args3.get("content") == "a & b <c> 'q'", str(args3))

# Single-quoted and bare attribute values.
text4 = "<invoke name='command'><parameter name=timeout>30</parameter></invoke>"
calls4, _ = MainAgent._extract_invoke_markup_calls(text4)
args4 = json.loads(calls4[0]["function"]["arguments"]) if calls4 else {}
check("单引号+无引号属性", calls4 and calls4[0]["function"]["name"] == "command" and args4 == {"timeout": "30"}, str(args4))

# Two invokes in one wrapper.
text5 = (
    "<dots_function_call><invoke name=\"command\"><parameter name=\"command\">ls</parameter></invoke>"
    "<invoke name=\"web-search\"><parameter name=\"query\">dots model</parameter></invoke></dots_function_call>"
)
calls5, cleaned5 = MainAgent._extract_invoke_markup_calls(text5)
check("双 invoke 解析", len(calls5) == 2 and calls5[0]["function"]["name"] == "command"
      and calls5[1]["function"]["name"] == "web-search", str([c["function"]["name"] for c in calls5]))
check("双 invoke 清理干净", cleaned5.strip() == "")
check("id 不冲突", calls5[0]["id"] != calls5[1]["id"])

# The recorded leak quoted inside a fenced block: neither parsed nor removed.
text6 = "这个格式是这样的：\n```xml\n" + REAL_LEAK + "\n```\n以上就是示例。"
calls6, cleaned6 = MainAgent._extract_invoke_markup_calls(text6)
check("围栏内不解析", calls6 == [], str(calls6))
check("围栏内不剥离", "<invoke" in cleaned6)

# New markup followed by an older text format, through the stripper.
text7 = "先看文件：\n" + REAL_LEAK + "\ncall tool: command\nparameter: {\"command\": \"ls\"}"
s7 = agent._strip_text_tool_calls(text7)
check("混合剥离", "<invoke" not in s7 and "dots_function_call" not in s7 and "call tool" not in s7, repr(s7[:80]))
check("正文保留", "先看文件：" in s7)

# A stream cut off inside a parameter value.
text8 = "让我检查一下：\n<dots_function_call>\n<invoke name=\"command\">\n<parameter name=\"command\">\ncd /ho"
s8 = agent._strip_text_tool_calls(text8)
check("截断流尾部丢弃", "<invoke" not in s8 and "cd /ho" not in s8 and "让我检查一下：" in s8, repr(s8[:60]))

# Form B: the markup in the reasoning, the content empty.
resp_b = LLMResponse(success=True, content="", reasoning=REAL_LEAK, tool_calls=[], finish_reason="stop")
agent._recover_leaked_tool_call_markup(resp_b, task_id="t-b")
check("B: 还原为可执行 tool_calls", len(resp_b.tool_calls) == 1 and resp_b.tool_calls[0]["function"]["name"] == "command")
check("B: 参数正确", json.loads(resp_b.tool_calls[0]["function"]["arguments"])["command"] == REAL_CMD)
check("B: reasoning 已剥离", "<invoke" not in (resp_b.reasoning or "") and (resp_b.reasoning or "").strip() == "")

# Form A: the markup is the whole content.
resp_a = LLMResponse(success=True, content=REAL_LEAK, reasoning="", tool_calls=[], finish_reason="stop")
agent._recover_leaked_tool_call_markup(resp_a, task_id="t-a")
check("A: 还原执行", len(resp_a.tool_calls) == 1)
check("A: content 清空", resp_a.content.strip() == "")

# Form C: a native call whose arguments were lost, the whole call leaked into the reasoning.
resp_c = LLMResponse(success=True, content="看看导航模板。", reasoning="思考：" + REAL_LEAK,
                     tool_calls=[{"id": "call_native_1", "type": "function",
                                  "function": {"name": "command", "arguments": "{}"}}],
                     finish_reason="tool_calls")
agent._recover_leaked_tool_call_markup(resp_c, task_id="t-c")
check("C: 合并后 1 个调用", len(resp_c.tool_calls) == 1, str(len(resp_c.tool_calls)))
check("C: 保留原生 id", resp_c.tool_calls[0].get("id") == "call_native_1", resp_c.tool_calls[0].get("id"))
check("C: 参数恢复", json.loads(resp_c.tool_calls[0]["function"]["arguments"])["command"] == REAL_CMD)
check("C: reasoning 已剥离", "<invoke" not in (resp_c.reasoning or ""))

# Form D: the same markup in content and reasoning gives one call.
resp_d = LLMResponse(success=True, content=REAL_LEAK, reasoning=REAL_LEAK, tool_calls=[])
agent._recover_leaked_tool_call_markup(resp_d, task_id="t-d")
check("D: 双通道去重", len(resp_d.tool_calls) == 1, str(len(resp_d.tool_calls)))

# Form E: markup quoted at the end of a long explanation is stripped, never run.
long_prose = "这个问题是这样发生的：网关没有把模型的序列化转换成结构化调用。" * 6
resp_e = LLMResponse(success=True, content=long_prose + "\n" + REAL_LEAK, reasoning="", tool_calls=[])
agent._recover_leaked_tool_call_markup(resp_e, task_id="t-e")
check("E: 引用不执行", resp_e.tool_calls == [], str(resp_e.tool_calls)[:120])
check("E: 引用仍剥离", "<invoke" not in resp_e.content)
check("E: 正文保留", "这个问题是这样发生的" in resp_e.content)

# Form F: no markup at all, nothing touched.
resp_f = LLMResponse(success=True, content="正常回复", reasoning="正常思考", tool_calls=[])
agent._recover_leaked_tool_call_markup(resp_f, task_id="t-f")
check("F: 无标记不干扰", resp_f.content == "正常回复" and resp_f.tool_calls == [] and resp_f.reasoning == "正常思考")

print("============================================================")
print("Part3 回归（旧 7 种文本格式 + 编译）")
print("============================================================")

# Old format 1: "call tool:" and "parameter:" lines.
calls_g1 = agent._parse_text_tool_calls("call tool: command\nparameter: {\"command\": \"ls -la\"}")
check("旧格式1 仍解析", len(calls_g1) == 1 and calls_g1[0]["function"]["name"] == "command")

# Old format 6: a ```tool fence holding one JSON object.
calls_g6 = agent._parse_text_tool_calls("```tool\n{\"name\": \"command\", \"arguments\": {\"command\": \"pwd\"}}\n```")
check("旧格式6 仍解析", len(calls_g6) == 1 and calls_g6[0]["function"]["name"] == "command")

# The new markup through the same parser.
calls_n = agent._parse_text_tool_calls("查看：\n" + REAL_LEAK)
check("新格式经 _parse_text_tool_calls 可达", len(calls_n) == 1 and calls_n[0]["function"]["name"] == "command")

py_compile.compile(str(ROOT / "agents" / "main_agent.py"), doraise=True)
print("  ok  py_compile main_agent.py")
PASS += 1

print("============================================================")
print(f"RESULT: PASS={PASS} FAIL={FAIL}")
print("INVOKE_REGRESS: PASS" if FAIL == 0 else "INVOKE_REGRESS: FAIL")
sys.exit(0 if FAIL == 0 else 1)
