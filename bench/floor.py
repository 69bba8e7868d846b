"""The floor of one regression run: only the work that any implementation of the test
has to do, with nothing checked and nothing printed.

Put into a project's scripts/ folder under the test module's name and imported the same
way, it starts like the test (the standard modules, the project root first on sys.path),
reads the agent source and package.json, imports the application, makes the calls that
the test makes with the same samples, and byte-compiles the agent source. What a real
run costs beyond this is the test's own work: its checks, its output and, for the native
module, loading it.
"""

import json
import py_compile
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

source = (ROOT / "agents" / "main_agent.py").read_text(encoding="utf-8")
manifest = json.loads((ROOT / "package.json").read_text(encoding="utf-8"))

LEAK = (
    '<dots_function_call>\n<invoke name="command">\n<parameter name="command">\n'
    'cd /home/wren/桌面/gridnest && echo "=== 渲染相关函数 ===" && grep -rn '
    '"func.*[Rr]ender\\|func.*[Rr]enderHTML\\|func.*[Rr]enderPage\\|func.*[Rr]enderBase" '
    "internal/web/*.go | head -20"
    "\n</parameter>\n</invoke>\n</dots_function_call>"
)

from agents.main_agent import MainAgent  # noqa: E402
from core.llm import LLMResponse  # noqa: E402

agent = MainAgent.__new__(MainAgent)
extract = MainAgent._extract_invoke_markup_calls

# The extractor and the stripper, on the test's samples.
extract(LEAK)
extract("好的，我来查看渲染函数：\n\n" + LEAK)
extract(
    '<invoke name="write_file"><parameter name="path">/tmp/a.txt</parameter>'
    '<parameter name="content">a &amp; b &lt;c&gt; &#39;q&#39;</parameter></invoke>'
)
extract("<invoke name='command'><parameter name=timeout>30</parameter></invoke>")
extract(
    '<dots_function_call><invoke name="command"><parameter name="command">ls</parameter></invoke>'
    '<invoke name="web-search"><parameter name="query">dots model</parameter></invoke></dots_function_call>'
)
extract("这个格式是这样的：\n```xml\n" + LEAK + "\n```\n以上就是示例。")
agent._strip_text_tool_calls(
    "先看文件：\n" + LEAK + '\ncall tool: command\nparameter: {"command": "ls"}'
)
agent._strip_text_tool_calls(
    '让我检查一下：\n<dots_function_call>\n<invoke name="command">\n<parameter name="command">\ncd /ho'
)

# Recovery of the six response forms.
long_prose = "这个问题是这样发生的：网关没有把模型的序列化转换成结构化调用。" * 6
responses = [
    LLMResponse(success=True, content="", reasoning=LEAK, tool_calls=[], finish_reason="stop"),
    LLMResponse(success=True, content=LEAK, reasoning="", tool_calls=[], finish_reason="stop"),
    LLMResponse(
        success=True,
        content="看看导航模板。",
        reasoning="思考：" + LEAK,
        tool_calls=[
            {
                "id": "call_native_1",
                "type": "function",
                "function": {"name": "command", "arguments": "{}"},
            }
        ],
        finish_reason="tool_calls",
    ),
    LLMResponse(success=True, content=LEAK, reasoning=LEAK, tool_calls=[]),
    LLMResponse(success=True, content=long_prose + "\n" + LEAK, reasoning="", tool_calls=[]),
    LLMResponse(success=True, content="正常回复", reasoning="正常思考", tool_calls=[]),
]
for response, task_id in zip(responses, ("t-b", "t-a", "t-c", "t-d", "t-e", "t-f")):
    agent._recover_leaked_tool_call_markup(response, task_id=task_id)

# The parser on the two older formats and on the new markup.
agent._parse_text_tool_calls('call tool: command\nparameter: {"command": "ls -la"}')
agent._parse_text_tool_calls('```tool\n{"name": "command", "arguments": {"command": "pwd"}}\n```')
agent._parse_text_tool_calls("查看：\n" + LEAK)

py_compile.compile(str(ROOT / "agents" / "main_agent.py"), doraise=True)
