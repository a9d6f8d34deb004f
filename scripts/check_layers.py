#!/usr/bin/env python3
"""Checks that the modules of src/ include one another in one direction only:

    platform  <-  config, druid, replies, analytics  <-  spans  <-  api_v1, jaeger, signup, tempo
    <-  server  <-  main

A file of a module may include its own module's headers and those of the modules below its own
tier; modules of one tier stay apart from each other, so that each tier can be read, tested and
changed without the others of its height: the API families (api_v1, jaeger, signup, tempo) never
include one another, and only the server's wiring includes them all. Only project includes
("module/file.h") are checked.

Inside platform/ the parts keep an order of their own (a part is a sub-folder, or a file directly
in platform/ by its stem):

    result  <-  host_port, time_text, uuid, heap_trim, deadline_wheel, protobuf  <-  json
            <-  log, metrics
            <-  http, event_loop

Each third-party library is included only where it is wrapped (THIRD_PARTY below).

Python: the developer tools (tools/, bench/, scripts/) and the shared test kit (testkit/) never
import from tests/ (neither `tests.…` nor a module that only tests/ holds, nor a path into tests/
put on sys.path): the suites may use the tools' kit, not the other way round.

    scripts/check_layers.py [ROOT]     # default: this checkout (its src/, tools/, bench/, ...)

Prints each include or import that runs against the direction; exits 1 if there is any.
"""

import os
import re
import sys

TIERS = [
    ["platform"],
    # The settings record; the Druid client; the reply helpers and each family's status table;
    # the analytics client.
    ["config", "druid", "replies", "analytics"],
    ["spans"],  # the span schema; its tag conditions are the Druid client's filters
    ["api_v1", "jaeger", "signup", "tempo"],  # the API families, peers
    ["server"],
    ["main"],  # src/main.cpp
]
PLATFORM_TIERS = [
    ["result"],
    ["host_port", "time_text", "uuid", "heap_trim", "deadline_wheel", "protobuf"],
    ["json"],
    ["log", "metrics"],
    ["http", "event_loop"],
]
PLATFORM_TIER_OF = {part: height for height, parts in enumerate(PLATFORM_TIERS) for part in parts}
PLATFORM_INCLUDE = re.compile(r'^\s*#\s*include\s+"platform/([^"]+)"')

# Library include prefix -> the files (a path below src/) or folders (ending in "/") that may
# include it.
THIRD_PARTY = {
    "simdjson": ["platform/json/reply_reader.cpp"],
    "curl/": ["platform/http/client.cpp", "platform/http/blocking_poster.cpp"],
    "prometheus/": ["platform/metrics/"],
    "boost/beast": ["platform/http/"],
}
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s+<([^>]+)>")

TIER_OF = {module: height for height, modules in enumerate(TIERS) for module in modules}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')


def module_of(src, path):
    relative = os.path.relpath(path, src)
    return "main" if os.sep not in relative else relative.split(os.sep, 1)[0]


def platform_part(relative):
    """The part of a path below platform/ ("http/router.h" -> "http", "result.h" -> "result")."""
    return relative.split("/", 1)[0] if "/" in relative else relative.rsplit(".", 1)[0]


def third_party_violations(src, path, number, line):
    match = SYSTEM_INCLUDE.match(line)
    if not match:
        return []
    relative = os.path.relpath(path, src).replace(os.sep, "/")
    for library, places in THIRD_PARTY.items():
        if match.group(1).startswith(library) and not any(
                relative == place or (place.endswith("/") and relative.startswith(place))
                for place in places):
            return [f"{path}:{number}: {library} is wrapped in {', '.join(places)}, not here: "
                    f"{line.strip()}"]
    return []


def platform_violations(src, path, number, line):
    relative = os.path.relpath(path, os.path.join(src, "platform")).replace(os.sep, "/")
    if relative.startswith(".."):
        return []
    match = PLATFORM_INCLUDE.match(line)
    if not match:
        return []
    part, target = platform_part(relative), platform_part(match.group(1))
    if part == target:
        return []
    if part not in PLATFORM_TIER_OF:
        return [f"{path}: platform part {part!r} has no tier in scripts/check_layers.py"]
    if PLATFORM_TIER_OF.get(target, len(PLATFORM_TIERS)) >= PLATFORM_TIER_OF[part]:
        return [f"{path}:{number}: platform/{part} includes platform/{target}, which is not below "
                f"it: {line.strip()}"]
    return []


def violations(src):
    found = []
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            module = module_of(src, path)
            if module not in TIER_OF:
                found.append(f"{path}: module {module!r} has no tier in scripts/check_layers.py")
                continue
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    found += third_party_violations(src, path, number, line)
                    found += platform_violations(src, path, number, line)
                    match = INCLUDE.match(line)
                    if not match or match.group(1) == module:
                        continue
                    target = match.group(1)
                    if TIER_OF.get(target, len(TIERS)) >= TIER_OF[module]:
                        found.append(f"{path}:{number}: {module} includes {target}/, which is not "
                                     f"below it: {line.strip()}")
    return found


PY_FOLDERS = ["tools", "bench", "scripts", "testkit"]
PY_IMPORT = re.compile(r"^\s*(?:from\s+([\w.]+)\s+import|import\s+([\w.]+))")
# A literal path part "tests" in a line that changes sys.path: a tool reaching into the suites.
PY_TESTS_PATH = re.compile(r"""sys\.path.*(["'/]tests["'/]|\btests\b["']?\s*\))""")


def modules_under(folder):
    """The top-level module names that a folder's Python files and packages provide."""
    names = set()
    for parent, dirs, files in os.walk(folder):
        names.update(name[:-3] for name in files if name.endswith(".py"))
        names.update(d for d in dirs if os.path.exists(os.path.join(parent, d, "__init__.py")))
    return names


def python_violations(root):
    tests_only = modules_under(os.path.join(root, "tests")) | {"tests"}
    elsewhere = set()
    for folder in PY_FOLDERS:
        elsewhere |= modules_under(os.path.join(root, folder))
    tests_only -= elsewhere - {"tests"}
    found = []
    for top in PY_FOLDERS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(".py"):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        match = PY_IMPORT.match(line)
                        target = match and (match.group(1) or match.group(2)).split(".")[0]
                        if target in tests_only:
                            found.append(f"{path}:{number}: {top}/ imports {target!r} from "
                                         f"tests/: {line.strip()}")
                        elif PY_TESTS_PATH.search(line):
                            found.append(f"{path}:{number}: {top}/ puts a folder of tests/ on "
                                         f"its path: {line.strip()}")
    return found


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    root = argv[1] if len(argv) > 1 else os.path.join(here, "..")
    found = violations(os.path.join(root, "src")) + python_violations(root)
    for v in found:
        print(v)
    print(f"check_layers: {len(found)} includes or imports against the direction")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
