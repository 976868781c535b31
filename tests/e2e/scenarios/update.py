"""The update: a local HTTPS server (certificate made by openssl) offers 0.2.27, signed with a key made by
minisign; the "new release" is a script that records the arguments it was started with. A copy of the
program whose updater points there finds it, installs it over itself when the dialog's button is pressed,
and restarts as that release with the same arguments."""
import base64
import json
import shutil
import subprocess
from pathlib import Path

from harness import attach_driver, check, free_port, start, wait_for, window_shown


def run(desktop, updatable_program):
    home = desktop.home
    update = home / "update"
    (update / "www" / "app").mkdir(parents=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", "server.key", "-out", "server.crt"], cwd=update, check=True, capture_output=True)
    subprocess.run(["minisign", "-G", "-W", "-p", "key.pub", "-s", "key.sec"], cwd=update, check=True,
                   capture_output=True)
    marker = update / "restarted-with.txt"
    release = f'#!/bin/sh\nprintf "%s\\n" "$@" > "{marker}"\n'
    (update / "www" / "zelquin").write_text(release)
    subprocess.run(["minisign", "-S", "-s", "key.sec", "-m", "www/zelquin", "-x", "zelquin.minisig",
                    "-t", "version:0.2.27"], cwd=update, check=True, capture_output=True)
    server_script = Path(__file__).resolve().parents[3] / "native" / "shell" / "tests" / "https_server.py"
    server = start(["python3", str(server_script), str(update / "www"), str(update / "server.crt"),
                    str(update / "server.key")], stdout=subprocess.PIPE, text=True)
    origin = "https://127.0.0.1:" + server.stdout.readline().split()[-1]
    (update / "www" / "app" / "latest.json").write_text(json.dumps({
        "version": "0.2.27", "notes": "The end-to-end release.",
        "platforms": {"linux-x86_64": {"url": origin + "/zelquin", "signature": base64.b64encode(
            (update / "zelquin.minisig").read_bytes()).decode()}}}))

    installed = home / "installed" / "zelquin"
    installed.parent.mkdir()
    shutil.copy2(updatable_program, installed)
    inspector = free_port()
    update_env = dict(desktop.env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}",
                      ZELQUIN_E2E_UPDATE_ENDPOINT=origin + "/app/latest.json",
                      ZELQUIN_E2E_UPDATE_PUBKEY=base64.b64encode((update / "key.pub").read_bytes()).decode(),
                      ZELQUIN_E2E_UPDATE_CA=str(update / "server.crt"))
    arguments = ["--automation", "an argument with spaces"]
    updatable = start([str(installed), *arguments], env=update_env)
    wait_for(window_shown, "the updatable program's window")
    driver = attach_driver(inspector, "WebKitWebDriver for the updatable program")

    # The page's first automatic check comes 8 seconds after start and offers the release.
    def offer():
        return driver.run_async("""const done = arguments[arguments.length - 1];
            const button = document.querySelector('.update-buttons button.primary');
            done(button ? document.querySelector('.update-buttons').parentElement.textContent : null);""")
    offered = wait_for(offer, "the update dialog", timeout=40)
    check("0.2.27" in offered and "The end-to-end release." in offered, f"the dialog offers 0.2.27 ({offered})")
    driver.screenshot("e2e-update-offer.png")
    # The button installs the release and restarts into it: the answer goes back first, and should the program
    # still end before the driver hears it, the exit code, the installed file and the marker below tell.
    try:
        driver.run_async("""const done = arguments[arguments.length - 1];
            const button = document.querySelector('.update-buttons button.primary');
            done(true);
            setTimeout(() => button.click(), 0);""")
    except RuntimeError:
        pass  # the program is going; the checks below say whether it went as the release
    code = updatable.wait(timeout=60)
    check(code == 0, f"the program restarted as the new release, which ended with 0 (got {code})")
    check(installed.read_text() == release, "the installed program is the signed release")
    check(marker.exists() and marker.read_text().splitlines() == arguments,
          f"the restart kept the arguments ({marker.read_text().splitlines() if marker.exists() else None})")
