#!/usr/bin/env python3
"""Writes deterministic span rows as newline-delimited JSON; the generator itself, and what the
rows look like, is testkit/spans.py, which the real-Druid suite also imports."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                ".."))  # the shared test kit (testkit/)
from testkit import spans  # noqa: E402

if __name__ == "__main__":
    sys.exit(spans.main())
