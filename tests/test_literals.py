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


_texts = {}


@pytest.fixture
def texts(variant, build, tmp_path_factory, make_project, run_module):
    """The texts of one complete run of the variant, read back once per variant."""
    if build.variant not in _texts:
        project = make_project(tmp_path_factory.mktemp("literals"))
        found = last_json(run_module(project, READ_BACK))
        assert found["ended"] is None and found["exits"] == [[0]]
        _texts[build.variant] = found["texts"]
    return _texts[build.variant]


@pytest.mark.parametrize("variant", VARIANTS_314)
def test_recorded_leak(variant, texts):
    assert texts["REAL_CMD"] == REAL_CMD
    assert texts["REAL_LEAK"] == REAL_LEAK
    lines = texts["REAL_LEAK"].split("\n")
    assert len(lines) == 7 and lines[3] == REAL_CMD


@pytest.mark.parametrize("variant", VARIANTS_314)
def test_samples_built_on_the_leak(variant, texts):
    leak = texts["REAL_LEAK"]
    assert texts["text2"] == PREFACE + leak
    assert texts["text6"] == "这个格式是这样的：\n```xml\n" + leak + "\n```\n以上就是示例。"
    assert texts["text7"] == (
        "先看文件：\n" + leak + '\ncall tool: command\nparameter: {"command": "ls"}'
    )
    assert len(SENTENCE) == 31
    assert texts["long_prose"] == SENTENCE * 6


@pytest.mark.parametrize("variant", VARIANTS_314)
def test_literal_samples(variant, texts):
    assert texts["text3"] == TEXT3
    assert texts["text4"] == TEXT4
    assert texts["text5"] == TEXT5
    assert texts["text8"] == TEXT8
    assert texts["text8"].endswith(REAL_CMD[:6])


# Every text the module hands to the application is one of its constants: the application
# returns records and texts that note each object compared with them, looked up in them or
# searched for in them, and each text is one object wherever in the module it is written
# (the keys "function" and "name", "command", "<invoke" come from several check groups).
SEEN_CONSTANTS = (
    SNIPPET_HELPERS
    + """
import sys
import agents.main_agent as _ma

seen = []
depth = [0]

class Text(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        seen.append(other)
        return str.__eq__(self, other)
    def __ne__(self, other):
        seen.append(other)
        return str.__ne__(self, other)
    def __contains__(self, part):
        seen.append(part)
        return str.__contains__(self, part)

class Record(dict):
    def __getitem__(self, key):
        seen.append(key)
        return wrap(dict.__getitem__(self, key))
    def get(self, key, default=None):
        seen.append(key)
        return wrap(dict.get(self, key, default))

def wrap(value):
    if type(value) is str:
        return Text(value)
    if type(value) is dict:
        return Record(value)
    if type(value) is list:
        return [wrap(v) for v in value]
    if type(value) is tuple:
        return tuple(wrap(v) for v in value)
    return value

def outermost(function, after=wrap):
    def call(*args, **kwargs):
        depth[0] += 1
        try:
            result = function(*args, **kwargs)
        finally:
            depth[0] -= 1
        return after(result, *args) if depth[0] == 0 else result
    return call

def wrap_response(result, agent, response):
    for field in ("tool_calls", "content", "reasoning"):
        setattr(response, field, wrap(getattr(response, field)))
    return result

MainAgent = _ma.MainAgent
MainAgent._extract_invoke_markup_calls = staticmethod(
    outermost(MainAgent._extract_invoke_markup_calls, lambda result, *args: wrap(result)))
for name in ("_strip_text_tool_calls", "_parse_text_tool_calls"):
    setattr(MainAgent, name, outermost(getattr(MainAgent, name), lambda result, *args: wrap(result)))
MainAgent._recover_leaked_tool_call_markup = outermost(
    MainAgent._recover_leaked_tool_call_markup, wrap_response)

try:
    import scripts.invoke_markup_regress
except SystemExit as e:
    status = e.code
objects = dict()
for obj in seen:
    if type(obj) is str:
        objects.setdefault(obj, []).append(obj)
report({"status": status,
        "uses": {text: len(found) for text, found in objects.items()},
        "objects": {text: len({id(o) for o in found}) for text, found in objects.items()}})
"""
)


@pytest.mark.parametrize("variant", VARIANTS_314)
def test_each_text_is_one_object_wherever_it_is_written(
    variant, tmp_path, make_project, run_module
):
    run = run_module(make_project(tmp_path), SEEN_CONSTANTS)
    found = last_json(run)
    assert found["status"] == 0, run.stdout
    assert run.stdout[-2] == "INVOKE_REGRESS: PASS"
    uses = found["uses"]
    # Written in several check groups and records helpers, so seen from many statements.
    for text, least in [("function", 10), ("name", 8), ("command", 5), ("<invoke", 5)]:
        assert uses.get(text, 0) >= least, (text, uses)
    assert {text for text, count in found["objects"].items() if count != 1} == set()
