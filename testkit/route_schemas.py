"""One API family's reply schemas: a JSON Schema file whose `$defs` name each route's replies,
and the route patterns (of the encoded path) that pick the definition of a request's reply."""

from __future__ import annotations

import functools
import json
import re
import urllib.parse
from pathlib import Path

import jsonschema


class RouteSchemas:
    def __init__(self, schema_path: Path, routes: list[tuple[str, str]]):
        self._schema_path = schema_path
        self._routes = [(re.compile(pattern), name) for pattern, name in routes]

    def route_of(self, target: str) -> str | None:
        """The definition of the replies of the route `target` names, or None for none."""
        path = urllib.parse.urlsplit(target).path
        return next((name for rx, name in self._routes if rx.fullmatch(path)), None)

    @functools.cache
    def _validator(self, definition: str):
        schema = json.loads(self._schema_path.read_text())
        jsonschema.Draft202012Validator.check_schema(schema)
        return jsonschema.Draft202012Validator({**schema, "$ref": f"#/$defs/{definition}"})

    def check(self, where: str, definition: str, doc) -> None:
        """An AssertionError naming `where` and the first place where `doc` breaks `definition`."""
        errors = sorted(self._validator(definition).iter_errors(doc),
                        key=lambda e: list(e.absolute_path))
        if errors:
            at = "/".join(str(p) for p in errors[0].absolute_path) or "(body)"
            raise AssertionError(f"{where}: body at {at}: {errors[0].message}")
