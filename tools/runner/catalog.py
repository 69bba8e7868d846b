"""The case catalogue, as data: for every case the test reports (each check and the pass
line of the byte-compilation), a stable ASCII id and one English sentence saying what it
checks and why that matters for the fix, keyed by the case's label; and an English name
for each banner title.

Nothing here is computed and nothing is imported: the modules above read this table
(runner/cases.py joins it to the cases of the test's Python form).
"""

# banner title -> the English name of the group, the report's class name.
GROUPS: dict[str, str] = {
    "Part1 源码断言": "Part1 source checks",
    "Part2 行为级": "Part2 behaviour",
    "Part3 回归（旧 7 种文本格式 + 编译）": "Part3 regression (older text formats, byte-compilation)",
}

# label -> (id, sentence)
ENTRIES: dict[str, tuple[str, str]] = {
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
