"""The case catalogue: for every case the test reports (each check and the pass line of
the byte-compilation), a stable ASCII id and one English sentence saying what it checks
and why that matters for the fix, keyed by the case's label. Everything else about a case
is read from the test's Python form (sketch/invoke_markup_regress.py): its source line,
its statement, its condition and what it is about in the application.

    python3 tools/catalog.py        # prints the README's table of ids and sentences

The run order comes from tools/outcome.py's statements(); the functions here take it as
an argument (`order`: (banner title, label, source line) per case).
"""

import ast
import sys
from pathlib import Path
from typing import NamedTuple

SKETCH = Path(__file__).resolve().parent.parent / "sketch" / "invoke_markup_regress.py"

# label -> (id, sentence)
ENTRIES = {
    # The fix's fragments in agents/main_agent.py and the version in package.json.
    "提取器方法存在": (
        "source.extractor-defined",
        "The agent source names the extractor _extract_invoke_markup_calls, without which "
        "no leaked markup is turned into tool calls.",
    ),
    "回收方法存在": (
        "source.recovery-defined",
        "The agent source names the recovery _recover_leaked_tool_call_markup, the step "
        "that repairs a response before the agent uses it.",
    ),
    "解析器接入提取器": (
        "source.parser-uses-extractor",
        "The text parser _parse_text_tool_calls calls the extractor first, so markup in a "
        "reply is parsed into calls before the older formats are tried.",
    ),
    "剥离器接入提取器": (
        "source.stripper-uses-extractor",
        "The stripper _strip_text_tool_calls calls the extractor first, so markup is removed "
        "from text that is stored or shown.",
    ),
    "主循环调用点接入": (
        "source.loop-calls-recovery",
        "The main loop calls the recovery on every response (with its task_id) before it "
        "acts on it; without the call the fix never runs.",
    ),
    "思考流缓存清洗": (
        "source.reasoning-parts-stripped",
        "The main loop strips markup from the joined reasoning chunks it keeps, so the "
        "transcript of the thinking holds no markup.",
    ),
    "围栏忽略逻辑": (
        "source.fence-pattern",
        "The agent source has the fence pattern _FENCE_SPAN_RE that keeps markup quoted in "
        "fenced code blocks from being parsed or removed.",
    ),
    "截断流兜底": (
        "source.cut-stream-guard",
        "The agent source has the guard for markup cut off without </invoke>, so an "
        "unfinished stream's tail is dropped instead of shown.",
    ),
    "P1.x package.json 版本 >= 1.53.4": (
        "package.version",
        "package.json gives version 1.53.4 or later, the release that carries the fix.",
    ),
    # The extractor on the recorded leak and its variants.
    "真实样本解析出 1 个调用": (
        "extract.leak.one-call",
        "The extractor finds exactly one call in the recorded leak, the model answer that "
        "showed the fault.",
    ),
    "工具名 command": (
        "extract.leak.tool-name",
        "The call extracted from the recorded leak names the tool command.",
    ),
    "参数完整还原": (
        "extract.leak.arguments",
        "The extracted call's command argument is the recorded shell command exactly "
        "(quotes, backslashes, pipes, Chinese text), so the right command would run.",
    ),
    "清理后无标记残留": (
        "extract.leak.cleaned",
        "Nothing but white space is left of the recorded leak once the extractor removed "
        "its markup, so none of it is shown.",
    ),
    "前言+标记解析": (
        "extract.preface.one-call",
        "The extractor still finds the one call when the leak follows a line of prose.",
    ),
    "前言保留": (
        "extract.preface.kept",
        "The prose before the leak is kept, unchanged, in the text the extractor returns.",
    ),
    "多参数字典": (
        "extract.multi-param",
        "Two parameters of one invoke element land in one arguments object, with the XML "
        "entities &amp; &lt; &gt; &#39; decoded.",
    ),
    "单引号+无引号属性": (
        "extract.attribute-quotes",
        "Single-quoted and bare attribute values are read like double-quoted ones, and a "
        'value stays text ("30", not 30).',
    ),
    "双 invoke 解析": (
        "extract.two-invokes.names",
        "Both invoke elements of one wrapper are extracted, in order (command, then web-search).",
    ),
    "双 invoke 清理干净": (
        "extract.two-invokes.cleaned",
        "Nothing but white space is left of a wrapper with two invoke elements.",
    ),
    "id 不冲突": (
        "extract.two-invokes.distinct-ids",
        "The two calls extracted from one wrapper get different ids, so their results "
        "cannot be confused.",
    ),
    "围栏内不解析": (
        "extract.fenced.not-parsed",
        "Markup quoted inside a fenced code block gives no call: an example in a reply "
        "must never run.",
    ),
    "围栏内不剥离": (
        "extract.fenced.kept",
        "Markup quoted inside a fenced code block stays in the text, so the example is "
        "still shown.",
    ),
    # The stripper.
    "混合剥离": (
        "strip.mixed.removed",
        "The stripper removes both the new markup and an older call tool: format that follows it.",
    ),
    "正文保留": (
        "strip.mixed.prose-kept",
        "The stripper keeps the prose before the markup.",
    ),
    "截断流尾部丢弃": (
        "strip.cut-stream",
        "The stripper drops markup cut off inside a parameter value by the end of the "
        "stream and keeps the prose before it.",
    ),
    # The recovery, on the six response forms.
    "B: 还原为可执行 tool_calls": (
        "recover.b.one-call",
        "Form B (markup in the reasoning, content empty): the recovery restores exactly "
        "one tool call named command, so the agent acts instead of showing the markup.",
    ),
    "B: 参数正确": (
        "recover.b.args",
        "Form B: the restored call's command argument is the recorded shell command exactly.",
    ),
    "B: reasoning 已剥离": (
        "recover.b.reasoning-stripped",
        "Form B: the reasoning is left empty (or blank) once its markup became the call.",
    ),
    "A: 还原执行": (
        "recover.a.one-call",
        "Form A (the markup is the whole content): the recovery restores exactly one tool call.",
    ),
    "A: content 清空": (
        "recover.a.content-cleared",
        "Form A: the content is left blank, so the markup is not stored or shown as the answer.",
    ),
    "C: 合并后 1 个调用": (
        "recover.c.merged",
        "Form C (a native call with lost arguments, the call leaked into the reasoning): "
        "the leaked call is merged into the native one, leaving one call.",
    ),
    "C: 保留原生 id": (
        "recover.c.native-id",
        "Form C: the merged call keeps the native call's id call_native_1, which the tool "
        "result must answer.",
    ),
    "C: 参数恢复": (
        "recover.c.args",
        "Form C: the merged call carries the recorded shell command as its command "
        "argument instead of the lost {}.",
    ),
    "C: reasoning 已剥离": (
        "recover.c.reasoning-stripped",
        "Form C: no <invoke markup is left in the reasoning.",
    ),
    "D: 双通道去重": (
        "recover.d.deduplicated",
        "Form D (the same markup in content and reasoning): the recovery yields one call, "
        "not one per channel, so the command does not run twice.",
    ),
    "E: 引用不执行": (
        "recover.e.not-run",
        "Form E (markup quoted at the end of a long explanation): no tool call is made from "
        "it, since quoted markup must never run.",
    ),
    "E: 引用仍剥离": (
        "recover.e.stripped",
        "Form E: the quoted markup is still removed from the content.",
    ),
    "E: 正文保留": (
        "recover.e.prose-kept",
        "Form E: the explanation before the quoted markup is kept in the content.",
    ),
    "F: 无标记不干扰": (
        "recover.f.untouched",
        "Form F (no markup at all): content, tool calls and reasoning are left exactly as "
        "they were.",
    ),
    # The text parser on older formats, and the byte-compilation.
    "旧格式1 仍解析": (
        "parse.old-format-1",
        "The parser still reads the older call tool:/parameter: format as one command "
        "call: the fix broke no older format.",
    ),
    "旧格式6 仍解析": (
        "parse.old-format-6",
        "The parser still reads the older fenced block tagged tool, holding one JSON "
        "object, as one command call.",
    ),
    "新格式经 _parse_text_tool_calls 可达": (
        "parse.new-markup",
        "The parser reaches the new markup after a line of prose and gives exactly one "
        "command call (not one per route).",
    ),
    "py_compile main_agent.py": (
        "compile.main-agent",
        "agents/main_agent.py byte-compiles, and its byte-code cache can be written.",
    ),
}

# The globals through which the test calls into the application.
APPLICATION_OBJECTS = ("agent", "MainAgent")


class Case(NamedTuple):
    group: str  # the banner title
    label: str
    line: int  # the source line of the statement
    id: str
    sentence: str
    statement: str  # the statement as the Python form writes it, on one line
    about: tuple  # what the case is about in the application, see about()


def _tree():
    return ast.parse(SKETCH.read_text(encoding="utf-8"))


def _source():
    return SKETCH.read_text(encoding="utf-8")


def one_line(text, limit=240):
    """`text` with its line breaks and runs of blanks folded into one blank, cut to `limit`
    characters."""
    text = " ".join(text.split())
    return text if len(text) <= limit else text[: limit - 1] + "…"


def statement_nodes(tree=None):
    """Source line -> module-level statement of the Python form."""
    return {node.lineno: node for node in (tree or _tree()).body}


def check_call(node):
    """The check(...) call of a module-level statement, or None."""
    call = node.value if isinstance(node, ast.Expr) else None
    if isinstance(call, ast.Call) and isinstance(call.func, ast.Name) and call.func.id == "check":
        return call
    return None


def root_path(node):
    """The project path ("agents/main_agent.py") that an expression builds from ROOT with
    `/`, or None."""
    parts = []
    while isinstance(node, ast.BinOp) and isinstance(node.op, ast.Div):
        if not (isinstance(node.right, ast.Constant) and isinstance(node.right.value, str)):
            return None
        parts.insert(0, node.right.value)
        node = node.left
    return "/".join(parts) if isinstance(node, ast.Name) and node.id == "ROOT" and parts else None


def root_paths(node):
    """The project paths that an expression builds from ROOT, each whole (not its
    prefixes)."""
    path = root_path(node)
    if path:
        return {path}
    return {p for child in ast.iter_child_nodes(node) for p in root_paths(child)}


def project_reads(tree=None):
    """Global name -> project file whose text it was made from (ma_src, pkg)."""
    found = {}
    for node in (tree or _tree()).body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1:
            target, paths = node.targets[0], root_paths(node.value)
            if isinstance(target, ast.Name) and len(paths) == 1:
                found[target.id] = paths.pop()
    return found


def method_called(node):
    """The name of the application method a statement calls on agent or MainAgent, or None."""
    for sub in ast.walk(node):
        if (
            isinstance(sub, ast.Call)
            and isinstance(sub.func, ast.Attribute)
            and isinstance(sub.func.value, ast.Name)
            and sub.func.value.id in APPLICATION_OBJECTS
            and not sub.func.attr.startswith("__")
        ):
            return sub.func.attr
    return None


def about(line, nodes, reads):
    """What the case at `line` is about in the application:
    ("fragment", file, text)  a text looked for in a project file;
    ("key", file, key)        a key read from a project file's data;
    ("method", name)          the application method whose result the check judges;
    ("file", file)            a project file as a whole (the byte-compilation)."""
    node = nodes[line]
    call = check_call(node)
    if call is None:
        paths = root_paths(node)
        return ("file", paths.pop()) if len(paths) == 1 else ()
    condition = call.args[1]
    for sub in ast.walk(condition):
        if (
            isinstance(sub, ast.Compare)
            and isinstance(sub.left, ast.Constant)
            and isinstance(sub.left.value, str)
            and isinstance(sub.ops[0], (ast.In, ast.NotIn))
            and isinstance(sub.comparators[0], ast.Name)
            and sub.comparators[0].id in reads
        ):
            return ("fragment", reads[sub.comparators[0].id], sub.left.value)
        if (
            isinstance(sub, ast.Call)
            and isinstance(sub.func, ast.Attribute)
            and isinstance(sub.func.value, ast.Name)
            and sub.func.value.id in reads
            and sub.args
            and isinstance(sub.args[0], ast.Constant)
        ):
            return ("key", reads[sub.func.value.id], sub.args[0].value)
    for earlier in sorted((n for n in nodes if n < line), reverse=True):
        name = method_called(nodes[earlier])
        if name:
            return ("method", name)
    return ()


def cases(order):
    """The catalogue's Case of every case of `order`, in run order (KeyError for a case
    without an entry: problems() names them)."""
    tree, source = _tree(), _source()
    nodes, reads = statement_nodes(tree), project_reads(tree)
    found = []
    for group, label, line in order:
        ident, sentence = ENTRIES[label]
        text = ast.get_source_segment(source, nodes[line]) if line in nodes else ""
        found.append(
            Case(group, label, line, ident, sentence, one_line(text), about(line, nodes, reads))
        )
    return found


def problems(order):
    """What is wrong with the catalogue against `order` (empty when nothing): a case
    without an entry, an entry without an id or sentence, an id that is not unique or not
    lower-case ASCII, an entry that names no case."""
    found = []
    labels = [label for _, label, _ in order]
    for label in labels:
        entry = ENTRIES.get(label)
        if entry is None:
            found.append(f"no entry for the case {label!r}")
        elif not (entry[0] and entry[1].strip()):
            found.append(f"the entry of {label!r} has no id or no sentence")
    ids = [entry[0] for entry in ENTRIES.values()]
    found += [f"id {i!r} is not unique" for i in sorted({i for i in ids if ids.count(i) > 1})]
    found += [
        f"id {i!r} is not lower-case ASCII (a-z, 0-9, '.', '-')"
        for i in ids
        if not i or not all(c in "abcdefghijklmnopqrstuvwxyz0123456789.-" for c in i)
    ]
    found += [f"the entry {label!r} names no case" for label in ENTRIES if label not in labels]
    return found


def markdown_cell(text):
    """Text for a cell of a Markdown table, shown as it is (no emphasis, code or HTML)."""
    for c in "\\`*_[]|~#":
        text = text.replace(c, "\\" + c)
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    return text.replace("\r", "").replace("\n", "<br>")


def markdown_table(order):
    """The README's table: source line, id, label and sentence of every case."""
    rows = ["| line | id | label | what it checks |", "|---|---|---|---|"]
    for case in cases(order):
        label, sentence = markdown_cell(case.label), markdown_cell(case.sentence)
        rows.append(f"| {case.line} | `{case.id}` | {label} | {sentence} |")
    return "\n".join(rows) + "\n"


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from outcome import ORDER

    sys.stdout.write(markdown_table(ORDER))
