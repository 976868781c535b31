#!/usr/bin/env python3
"""Adds up the JUnit reports of every test runner into one closing line."""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

folder = Path(sys.argv[1] if len(sys.argv) > 1 else "test-results")
passed = failed = skipped = 0
for report in sorted(folder.glob("*.xml")):
    root = ET.parse(report)
    own = [0, 0, 0]
    for case in root.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            own[1] += 1
        elif case.find("skipped") is not None:
            own[2] += 1
        else:
            own[0] += 1
    print(f"{report.stem}: {own[0]} passed, {own[1]} failed, {own[2]} skipped")
    passed, failed, skipped = passed + own[0], failed + own[1], skipped + own[2]
print(f"total: {passed} passed, {failed} failed, {skipped} skipped")
sys.exit(1 if failed or passed == 0 else 0)
