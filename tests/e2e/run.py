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
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import harness
from harness import WEB, Desktop, attach_driver, check, free_port, start, wait_for, window_shown
from scenarios import accounts, signin, update, window

# In order, on one running program and devserver.
SCENARIOS = [window, signin, accounts]

parser = argparse.ArgumentParser()
parser.add_argument("--program", required=True)
parser.add_argument("--updatable-program", required=True)
parser.add_argument("--desktop-bus", required=True)
parser.add_argument("--x-window", required=True)
parser.add_argument("--results", required=True)
options = parser.parse_args()
harness.configure(options)


def private_desktop(home):
    """The test's own desktop: window manager, session bus services, the system's link handler (which
    records what it is asked to open), and an unlocked keyring. Answers the program's environment."""
    records = home / "desktop.log"
    records.write_text("")
    start(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bus = start([options.desktop_bus, str(records)], stdout=subprocess.PIPE, text=True)
    check(bus.stdout.readline().strip() == "ready", "the test desktop owns the notification and tray names")

    opened = home / "opened.log"
    opener = home / "opener.sh"
    opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    opener.chmod(0o755)
    (home / "data" / "applications").mkdir(parents=True)
    (home / "data" / "applications" / "e2e-opener.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=e2e opener\nExec=" + str(opener) + " %u\n"
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n")
    (home / "config").mkdir()
    (home / "config" / "mimeapps.list").write_text(
        "[Default Applications]\n" + "".join(f"x-scheme-handler/{scheme}=e2e-opener.desktop\n"
                                              for scheme in ("http", "https", "mailto", "tel")))

    env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data"), ZELQUIN_PROFILE=" e2e ",
               XDG_CONFIG_HOME=str(home / "config"), XDG_RUNTIME_DIR=str(home / "run"))
    (home / "run").mkdir(mode=0o700)
    # The private session's Secret Service: a keyring of the test's own, unlocked, so the device identity
    # is kept there and nothing waits on a password prompt.
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"e2e-password", env=env,
                   stdout=subprocess.DEVNULL, check=True)
    return Desktop(home, env, records, opened)


def start_program(desktop):
    inspector = free_port()
    desktop.program = start([options.program, "--automation"],
                            env=dict(desktop.env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}"))
    wait_for(window_shown, "the main window")
    desktop.driver = attach_driver(inspector, "WebKitWebDriver")


def start_devserver(desktop):
    # In a process group of its own: npx starts the server as a grandchild, which must end with the test.
    # Its output is kept beside the screenshots.
    output = open(harness.results() / "e2e-devserver.log", "w")
    desktop.devserver = start(["npx", "tsx", "devserver/src/main.ts", "--port", "0", "--derived-ports"], cwd=WEB,
                              stdout=output, stderr=subprocess.STDOUT, env=desktop.env, start_new_session=True)
    wait_for(lambda: "devserver listening on" in (harness.results() / "e2e-devserver.log").read_text(),
             "the devserver", timeout=60)


home = Path(tempfile.mkdtemp(prefix="zelquin-e2e-"))
desktop = None
try:
    desktop = private_desktop(home)
    start_program(desktop)
    start_devserver(desktop)
    for scenario in SCENARIOS:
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
    for child in reversed(harness.children):
        if child.poll() is None:
            child.terminate()
        if child.args[0] == "npx":
            try:
                os.killpg(child.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                child.wait(timeout=15)
            except subprocess.TimeoutExpired:
                child.kill()
    shutil.rmtree(home, ignore_errors=True)

failures = harness.failures
print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)
