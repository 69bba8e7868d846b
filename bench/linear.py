"""Time the application's extractor, stripper and recovery on large texts.

    python3.14 linear.py PROJECT MIN_SECONDS SIZE...

For every kind of text below and every SIZE (in bytes of UTF-8), each operation runs
once to warm up and then until MIN_SECONDS have passed and at least three times, the sizes
taking turns of about equal time; the median time of one call is kept. A warm-up call that
alone takes MIN_SECONDS is the only sample. Prints one JSON object with a row per kind,
operation and size.

Recovery gets the text as a response's reasoning with an empty content, the form in which
leaked calls are restored and merged, so it does the most work there.
"""

import gc
import json
import statistics
import sys
import time


def prose_unit(i):
    prose = (
        "The agent read the build log, grouped the failures by package and wrote a short "
        "summary for the team, with the commands it ran and what each of them showed.\n"
        "模型先检查了渲染函数，再对比了两个版本的模板，最后给出了修改建议和需要补的测试。\n\n"
    )
    leak = (
        '<dots_function_call>\n<invoke name="command">\n<parameter name="command">\n'
        f'ls -la /srv/app/release-{i} && grep -rn "render" internal/web/*.go | head -20\n'
        "</parameter>\n</invoke>\n</dots_function_call>\n"
    )
    quoted = (
        'An example of the markup, quoted:\n```xml\n<invoke name="command"><parameter '
        'name="command">echo quoted &amp; kept</parameter></invoke>\n```\n'
    )
    inline = "Run `make test` and `grep -rn invoke` before the next step.\n"
    legacy = f'call tool: command\nparameter: {{"command": "echo step {i}"}}\n\n'
    return prose + leak + prose + quoted + inline + legacy


def repeated(unit):
    return lambda i: unit


# Each kind: a function giving the i-th piece of the text, or None for a text that
# build() makes as a whole.
KINDS = {
    # Ordinary prose with leaked markup, quoted markup in fences, inline code and an older
    # tool-call format, every piece with its own command.
    "prose+markup": prose_unit,
    # One complete opening tag over and over, never closed.
    "open tag x n": repeated('<invoke name="command">'),
    # One element whose parameter tags open and never close.
    "open param x n": None,
    # Quotes that never close, in tags and in an older-format JSON argument.
    "unclosed quotes": repeated(
        '<invoke name="cmd <parameter name=\'p x="y \ncall tool: command\nparameter: {"command": "ls\n'
    ),
    # Wrapper, element and parameter nested n deep, then all closed.
    "deep nesting": None,
    # Runs of one, two and three backticks, fences with tool tags, markup between them.
    "backticks": repeated('``` `` ` ```tool\n<invoke name="a">` ``\n'),
    # Opening and closing tags that lack their ">", each ending where the next tag begins.
    "tags without >": repeated(
        "<dots_function_call\n<invoke name=\"a\"\n<parameter name='p'\n<parameter name=q<"
        'parameter name="r"x</parameter\n</invoke\n'
    ),
    # One element whose parameter tags leave a quote open, never closed.
    "open quote attrs": None,
    # One element whose values hide tags in fences and end at the next parameter.
    "fences in values": None,
}


# The kinds that are one element: its opening, then one piece over and over.
ONE_ELEMENT = {
    "open param x n": ('<invoke name="command">', '<parameter name="command">x'),
    "open quote attrs": ('<invoke name="command">', "<parameter name=\"p x='y "),
    "fences in values": (
        '<invoke name="command"><parameter name="command">',
        '```\n<invoke name="b">\n```\n<parameter name="q">x',
    ),
}


def build(kind, size):
    if kind in ONE_ELEMENT:
        head, unit = ONE_ELEMENT[kind]
        return head + unit * ((size - len(head)) // len(unit))
    if kind == "deep nesting":
        opening = '<dots_function_call><invoke name="a"><parameter name="p">'
        closing = "</parameter></invoke></dots_function_call>"
        depth = size // (len(opening) + len(closing))
        return opening * depth + "x" + closing * depth
    piece = KINDS[kind]
    parts, total, i = [], 0, 0
    while total < size:
        part = piece(i)
        parts.append(part)
        total += len(part.encode("utf-8"))
        i += 1
    # Cut back to the size at a character boundary.
    return "".join(parts).encode("utf-8")[:size].decode("utf-8", "ignore")


def wanted(taken, min_ns):
    """Whether a size needs another sample: none yet, or fewer than three or than the time
    given, unless its first call alone took that time."""
    return not taken or (len(taken) < 3 or sum(taken) < min_ns) and taken[0] < min_ns


def main():
    project, min_seconds, sizes = sys.argv[1], float(sys.argv[2]), [int(s) for s in sys.argv[3:]]
    sys.path.insert(0, project)
    from agents.main_agent import MainAgent
    from core.llm import LLMResponse

    agent = MainAgent.__new__(MainAgent)
    extract = MainAgent._extract_invoke_markup_calls
    strip = agent._strip_text_tool_calls
    recover = agent._recover_leaked_tool_call_markup

    def recovery(text):
        response = LLMResponse(success=True, content="", reasoning=text, tool_calls=[])
        recover(response, task_id="bench")

    operations = {"extractor": extract, "stripper": strip, "recovery": recovery}
    clock = time.perf_counter_ns
    min_ns = min_seconds * 1e9

    def timed(op, text):
        start = clock()
        op(text)
        return clock() - start

    rows = []
    for kind in KINDS:
        texts = {size: build(kind, size) for size in sizes}
        for op_name, op in operations.items():
            gc.collect()
            # The sizes take turns, each turn as long as one call of the slowest size, so
            # that the samples of every size come from the same stretches of time and a
            # change of the machine's speed while this runs touches them alike. The first
            # call of each size warms up; when it alone took the time given, it is that
            # size's only sample (a slow case runs once).
            samples, turn_ns = {}, 0
            for size, text in texts.items():
                first = timed(op, text)
                samples[size] = [first] if first >= min_ns else []
                turn_ns = max(turn_ns, first)

            while any(wanted(samples[size], min_ns) for size in sizes):
                for size in sizes:
                    spent = 0
                    while spent < turn_ns and wanted(samples[size], min_ns):
                        samples[size].append(timed(op, texts[size]))
                        spent += samples[size][-1]
            for size in sizes:
                rows.append(
                    {
                        "kind": kind,
                        "op": op_name,
                        "size": size,
                        "bytes": len(texts[size].encode("utf-8")),
                        "ns": statistics.median(samples[size]),
                        "calls": len(samples[size]),
                    }
                )
    json.dump({"rows": rows}, sys.stdout)
    sys.stdout.write("\n")


main()
