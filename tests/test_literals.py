"""The texts that the module carries: the recorded leak and the samples bound as globals.

They are read back from the module object after a complete run, with `sys.exit`
replaced by a function that returns, so the module stays as the run left it.
"""

import pytest
from support import KEEP_MODULE, REAL_CMD, REAL_LEAK, SNIPPET_HELPERS, VARIANTS_314, last_json

PREFACE = "好的，我来查看渲染函数：\n\n"
SENTENCE = "这个问题是这样发生的：网关没有把模型的序列化转换成结构化调用。"
TEXT3 = '<invoke name="write_file"><parameter name="path">/tmp/a.txt</parameter><parameter name="content">a &amp; b &lt;c&gt; &#39;q&#39;</parameter></invoke>'
TEXT4 = "<invoke name='command'><parameter name=timeout>30</parameter></invoke>"
TEXT5 = '<dots_function_call><invoke name="command"><parameter name="command">ls</parameter></invoke><invoke name="web-search"><parameter name="query">dots model</parameter></invoke></dots_function_call>'
TEXT8 = '让我检查一下：\n<dots_function_call>\n<invoke name="command">\n<parameter name="command">\ncd /ho'

NAMES = [
    "REAL_LEAK",
    "REAL_CMD",
    "text2",
    "text3",
    "text4",
    "text5",
    "text6",
    "text7",
    "text8",
    "long_prose",
]

READ_BACK = (
    SNIPPET_HELPERS
    + """
import sys
exits = []
sys.exit = lambda *args: exits.append(list(args))
"""
    + KEEP_MODULE
    + f"""
report({{"ended": failure(ended), "exits": exits,
         "texts": {{name: getattr(mod, name, None) for name in {NAMES!r}}}}})
"""
)


@pytest.fixture
def texts(variant, tmp_path, make_project, run_module):
    found = last_json(run_module(make_project(tmp_path), READ_BACK))
    assert found["ended"] is None and found["exits"] == [[0]]
    return found["texts"]


@pytest.mark.parametrize("variant", VARIANTS_314)
@pytest.mark.parametrize(
    "name, length",
    [
        ("REAL_LEAK", 289),
        ("REAL_CMD", 172),
        ("text3", 149),
        ("text4", 70),
        ("long_prose", 186),
        ("text2", 303),
    ],
)
def test_length(variant, name, length, texts):
    assert isinstance(texts[name], str)
    assert len(texts[name]) == length


def test_recorded_leak(texts):
    assert texts["REAL_CMD"] == REAL_CMD
    assert texts["REAL_LEAK"] == REAL_LEAK
    lines = texts["REAL_LEAK"].split("\n")
    assert len(lines) == 7 and lines[3] == REAL_CMD


def test_samples_built_on_the_leak(texts):
    leak = texts["REAL_LEAK"]
    assert texts["text2"] == PREFACE + leak
    assert texts["text6"] == "这个格式是这样的：\n```xml\n" + leak + "\n```\n以上就是示例。"
    assert texts["text7"] == (
        "先看文件：\n" + leak + '\ncall tool: command\nparameter: {"command": "ls"}'
    )
    assert len(SENTENCE) == 31
    assert texts["long_prose"] == SENTENCE * 6


def test_literal_samples(texts):
    assert texts["text3"] == TEXT3
    assert texts["text4"] == TEXT4
    assert texts["text5"] == TEXT5
    assert texts["text8"] == TEXT8
    assert texts["text8"].endswith(REAL_CMD[:6])
