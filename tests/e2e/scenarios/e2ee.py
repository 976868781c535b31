"""The encryption manager of the real program: each account that signed in registered this desktop under
the native device id with its own files and key packages; signing in again and restarting the program
keeps the id and publishes nothing more; the page's e2eeDeviceID answers the id and the device's
meta reached the directory."""
import json
from pathlib import Path

from harness import LIMIT, check, control, start_program, wait_for


def directory_devices(user_id):
    return control("e2ee/devices", {"userID": user_id})["devices"]


def run(desktop):
    driver = desktop.driver
    identity = driver.invoke("e2ee_device_identity", {})
    check(identity.get("ok") is True, f"the native device identity answers ({identity.get('e')})")
    native = identity["v"]["deviceId"]

    # Both accounts of the earlier scenarios registered this desktop, each with its own files.
    state_dir = Path(desktop.home) / "data" / "im.zelquin.desktop" / "profile-e2e" / "e2ee"
    for user in ("1002", "1003"):
        devices = wait_for(lambda: directory_devices(user), f"{user}'s device in the directory", timeout=30)
        check([d["deviceID"] for d in devices] == [native], f"{user} registered under the native device id ({devices})")
        check(devices[0]["keyPackages"] == 100 and devices[0]["lastResort"] and devices[0]["protocol"] == 2,
              f"{user}'s device holds 100 key packages and a last-resort one, protocol 2 ({devices[0]})")
        record = desktop.page(f"JSON.parse(new TextDecoder().decode(window.fs.readFile('/e2ee_v1_{user}.device').value))")
        check(record == {"deviceID": native}, f"{user}'s device record is its own file ({record})")
        check((state_dir / f"e2ee_v1_{user}.mls").is_file(), f"{user}'s engine state is its own file")

    # Sign in again and restart the program: the same id, nothing published again.
    desktop.sign_in_by_qr("1002", "again after signing out")
    wait_for(lambda: desktop.settled_as("1002"), "the IM core of 1002 after signing in again", timeout=30)
    for restart in ("signing in again", "a restart of the program"):
        if restart == "a restart of the program":
            # Quit from the tray and start again: a new page, core and engine on the same profile. (A reload
            # of the page alone is not a path the program takes, and WebKit can leave an ended database
            # worker's transaction holding the store across one.)
            desktop.tray_click("退出")
            code = desktop.program.wait(timeout=LIMIT)
            check(code == 0, f"quitting before the restart ends the process with 0 (got {code})")
            start_program(desktop)
            driver = desktop.driver
            wait_for(lambda: desktop.settled_as("1002"), "the IM core of 1002 after the restart", timeout=40,
                     seen=desktop.database_probe)
        answered = driver.run_async("""const done = arguments[arguments.length - 1];
            window.e2eeDeviceID('e2e-device-id').then((r) => done(r[0]), (e) => done(String(e)));""")
        check(answered == native, f"after {restart} e2eeDeviceID answers the native id ({answered})")
        devices = directory_devices("1002")
        check([d["deviceID"] for d in devices] == [native] and devices[0]["publishes"] == 1,
              f"after {restart} the device is the same and nothing was republished ({devices})")
    meta = wait_for(lambda: directory_devices("1002")[0]["meta"].get("appVersion"), "the device meta", timeout=20)
    check(bool(meta), f"the device meta reached the directory ({json.dumps(directory_devices('1002')[0]['meta'])})")
    driver.screenshot("e2e-e2ee-device.png")
