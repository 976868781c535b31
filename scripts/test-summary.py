#!/usr/bin/env python3
"""Adds up the JUnit reports of every test runner into one closing line, after naming each failed case
with what it said about the failure: a long run's log is cut in the middle where CI shows it, so the
lines that tell why it failed are repeated here, at its end."""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

TAIL = 12
CONTEXT = 10
LIMIT = 40


def failure_lines(case, verdict):
    """The case's own FAIL lines (the end-to-end run prints one a failed check), else its output's end."""
    said = [verdict.get("message", "")] + [(part.text or "") for part in (verdict, case.find("system-out"))
                                           if part is not None]
    lines = [line for text in said for line in text.splitlines() if line.strip()]
    # A failed end-to-end check prints "FAIL ..." (the program's and page's own lines before it tell what
    # led there); a failed googletest assertion "file:line: Failure" and then what it expected and found.
    marked = set()
    for at, line in enumerate(lines):
        if line.startswith("FAIL "):
            marked.update(range(max(0, at - CONTEXT), at + 1))
            after = at + 1  # and the report's own indented lines
            while after < len(lines) and lines[after].startswith(" "):
                marked.add(after)
                after += 1
        elif ": Failure" in line:
            marked.update(range(at, min(len(lines), at + 4)))
    return [lines[at] for at in sorted(marked)][:LIMIT] if marked else lines[-TAIL:]


folder = Path(sys.argv[1] if len(sys.argv) > 1 else "test-results")
passed = failed = skipped = 0
closing = []
for report in sorted(folder.glob("*.xml")):
    root = ET.parse(report)
    own = [0, 0, 0]
    for case in root.iter("testcase"):
        verdict = case.find("failure")
        if verdict is None:
            verdict = case.find("error")
        if verdict is not None:
            own[1] += 1
            names = dict.fromkeys([case.get("classname", ""), case.get("name", "")])  # ctest gives both alike
            print(f"failed in {report.stem}: {' '.join(n for n in names if n)}")
            for line in failure_lines(case, verdict):
                print(f"    {line[:300]}")
        elif case.find("skipped") is not None:
            own[2] += 1
        else:
            own[0] += 1
    closing.append(f"{report.stem}: {own[0]} passed, {own[1]} failed, {own[2]} skipped")
    passed, failed, skipped = passed + own[0], failed + own[1], skipped + own[2]
print("\n".join(closing))
print(f"total: {passed} passed, {failed} failed, {skipped} skipped")
sys.exit(1 if failed or passed == 0 else 0)
