"""The body of every error reply of the routes, byte for byte, as the service writes it: compact
JSON with HTML-safe escapes of <, > and &, other text as UTF-8, and one line feed. Shared by the
end-to-end suites and the soak tool."""

import json


def error_envelope(message, code=400):
    text = json.dumps({"data": None, "total": 0, "limit": 0, "offset": 0,
                       "errors": [{"code": code, "msg": message}]},
                      separators=(",", ":"), ensure_ascii=False)
    for c, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026")):
        text = text.replace(c, escaped)
    return (text + "\n").encode()
