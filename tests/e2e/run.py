#!/usr/bin/env python3
"""End-to-end test of the real program: run it under a private X server (with openbox) and a private
session bus (with a recording notification service and tray watcher), drive its page through
WebKitWebDriver against one devserver, and run the scenarios in scenarios/ in order on that one program:
the window and shell, the QR sign-in with the IM core connecting and a message arriving, a second account,
switching and signing out; then "退出" in the tray menu must end the process with 0. Last, a copy of the
program whose updater points at a local HTTPS server installs a signed newer release and restarts.

A new scenario is a module in scenarios/ with `run(desktop)`, added to SCENARIOS below where its state
(signed in or not, which account) fits.

Run under xvfb-run and dbus-run-session (see CMakeLists.txt)."""
import argparse
import shutil
import sys
import tempfile
from pathlib import Path

import harness
from harness import check, private_desktop, start_devserver, start_program
from scenarios import (accounts, bench_webview, bots_search, chat, composer, contacts, e2ee, history, settings, signin,
                       update, wave, window)

# In order, on one running program and devserver.
SCENARIOS = [window, signin, settings, accounts, chat, composer, e2ee, history, contacts, bots_search, wave]

parser = argparse.ArgumentParser()
parser.add_argument("--program", required=True)
parser.add_argument("--updatable-program", required=True)
parser.add_argument("--desktop-bus", required=True)
parser.add_argument("--x-window", required=True)
parser.add_argument("--results", required=True)
parser.add_argument("--bench-webview", action="store_true",
                    help="print the database benchmark in the program's page instead of testing")
parser.add_argument("--wave", action="store_true", help="no effect: the encryption wave is in every run")
parser.add_argument("--only", action="append", default=[], metavar="SCENARIO",
                    help="run only the named scenarios (module names, the wave among them), in their usual order")
options = parser.parse_args()
harness.configure(options)


home = Path(tempfile.mkdtemp(prefix="zelquin-e2e-"))
desktop = None
try:
    desktop = private_desktop(home)
    start_program(desktop)
    if options.bench_webview:
        bench_webview.run(desktop)
    else:
        start_devserver(desktop)
        for scenario in [s for s in SCENARIOS if not options.only or s.__name__.rsplit(".", 1)[-1] in options.only]:
            scenario.run(desktop)

        # "退出" in the tray menu ends the process with 0, window hidden or not.
        desktop.tray_click("退出")
        code = desktop.program.wait(timeout=20)
        check(code == 0, f"the tray's quit ends the process with 0 (got {code})")

        update.run(desktop, options.updatable_program)
except Exception as error:  # a step that cannot go on is one failure, reported as such
    check(False, f"{type(error).__name__}: {error}")
finally:
    if desktop is not None and desktop.events_log().exists():
        shutil.copy(desktop.events_log(), harness.results() / "e2e-events.log")
    harness.stop_children()
    shutil.rmtree(home, ignore_errors=True)

failures = harness.failures
print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)
