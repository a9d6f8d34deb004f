#!/usr/bin/env python3
"""Checks that the modules of src/ include one another in one direction only:

    platform  <-  config, utils, healthcheck, model, godruid  <-  spans  <-  druidQuery, analytics
    <-  jaeger  <-  app  <-  main

A file of a module may include its own module's headers and those of the modules below its own
tier; modules of one tier stay apart from each other, so that each tier can be read, tested and
changed without the others of its height. Only project includes ("module/file.h") are checked.

    scripts/check_layers.py [SRC_DIR]     # default: src/ of this checkout

Prints each include that runs against the direction; exits 1 if there is any.
"""

import os
import re
import sys

TIERS = [
    ["platform"],
    ["config", "utils", "healthcheck", "model", "godruid"],
    ["spans"],
    ["druidQuery", "analytics"],
    ["jaeger"],
    ["app"],
    ["main"],  # src/main.cpp
]
TIER_OF = {module: height for height, modules in enumerate(TIERS) for module in modules}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')


def module_of(src, path):
    relative = os.path.relpath(path, src)
    return "main" if os.sep not in relative else relative.split(os.sep, 1)[0]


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
                    match = INCLUDE.match(line)
                    if not match or match.group(1) == module:
                        continue
                    target = match.group(1)
                    if TIER_OF.get(target, len(TIERS)) >= TIER_OF[module]:
                        found.append(f"{path}:{number}: {module} includes {target}/, which is not "
                                     f"below it: {line.strip()}")
    return found


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    src = argv[1] if len(argv) > 1 else os.path.join(here, "..", "src")
    found = violations(src)
    for v in found:
        print(v)
    print(f"check_layers: {len(found)} includes against the direction")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
