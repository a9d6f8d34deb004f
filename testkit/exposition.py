"""Reads the Prometheus text exposition that the service's /metrics answers with.

    samples = parse(text)               # {(name, (("label", "value"), ...)): value}
    value(samples, "x_total", kind="sql", outcome="ok")   # 0.0 when the series is absent
    types(text)                         # {"x_total": "counter", ...} from the # TYPE lines
"""

import re

_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)(?: \d+)?$')
_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


_ESCAPE = re.compile(r'\\(.)')
_ESCAPED = {"n": "\n", '"': '"', "\\": "\\"}


def _unescape(value):
    # One pass, so that an escaped backslash before an "n" stays a backslash and an "n".
    return _ESCAPE.sub(lambda m: _ESCAPED.get(m.group(1), m.group(0)), value)


def parse(text):
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = _SAMPLE.match(line)
        assert match, f"not a sample line: {line!r}"
        name, labels, number = match.groups()
        pairs = tuple(sorted((k, _unescape(v)) for k, v in _LABEL.findall(labels or "")))
        samples[(name, pairs)] = float(number)
    return samples


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


def types(text):
    found = {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ", 3)
            found[name] = kind
    return found
