#!/usr/bin/env python3
"""Counts of a ctest JUnit file: prints "passed failed skipped" on one line and, on standard
error, the names of the tests that failed, did not run or were skipped. A test that ctest could
not run at all (a missing program, a failed fixture) counts as failed, as ctest counts it."""
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
passed, failed, skipped = [], [], []
for case in root.iter("testcase"):
    name = case.get("name", "?")
    status = case.get("status", "")
    if status == "run" and case.find("failure") is None:
        passed.append(name)
    elif status == "disabled" or (status == "notrun" and case.find("skipped") is not None):
        skipped.append(name)
    else:
        failed.append(name)
for label, names in (("failed", failed), ("skipped", skipped)):
    for name in names:
        print(f"{label}: {name}", file=sys.stderr)
if not passed and not failed and not skipped:
    sys.exit("no test cases in " + sys.argv[1])
print(len(passed), len(failed), len(skipped))
