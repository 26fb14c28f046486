#!/usr/bin/env python3
"""The tests' desktop application: a .desktop entry's program that appends one JSON line
{"args": [...]} with the arguments it was launched with to the file named first."""
import json
import sys

with open(sys.argv[1], "a", encoding="utf-8") as record:
    record.write(json.dumps({"args": sys.argv[2:]}) + "\n")
