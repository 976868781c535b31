"""Chat history from the account's other device (1002's phone, a test tool): a backup sealed with a recovery
key is shown with its date, restored with the key typed with spaces so that the messages this desktop
could only store locked open, and deleted after the question; a device transfer uploaded in chunks to the
session the IM core prepared brings its messages in; the linked-devices dialog shows the phone as the
primary, then this desktop."""
import base64
import json
import os
import secrets
import subprocess
import time

import harness
from harness import IM_API_URL, WEB, check, control, wait_for, wait_until

THREAD = "si_1001_1002"
PHONE = "phone-of-1002"
# What this device stores for a message it could not open.
LOCKED = json.dumps({"content": "🔒 Encrypted message"}, ensure_ascii=False, separators=(",", ":"))


def history_tool(*args, history):
    """The phone seals and uploads a history export (see tests/e2e/peer/history.ts)."""
    done = subprocess.run(["npx", "tsx", "../tests/e2e/peer/history.ts", *args,
                           "--user", "1002", "--api", IM_API_URL], cwd=WEB, input=json.dumps(history),
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, ZELQUIN_DEVSERVER_SECRET=harness.CONTROL_SECRET))
    answer = json.loads(done.stdout.strip().splitlines()[-1] if done.stdout.strip() else "{}")
    if not answer.get("ok"):
        raise RuntimeError(f"history tool {args[0]}: {answer.get('error') or done.stderr[-500:]}")


def export_of(messages):
    now = int(time.time() * 1000)
    return {"version": 1, "exportedAt": now, "loginUserID": "1002", "conversations": [],
            "messages": {THREAD: [{"clientMsgID": client_id, "sendID": "1001", "recvID": "1002", "sessionType": 1,
                                   "contentType": 101, "content": json.dumps({"content": text}), "status": 2,
                                   "sendTime": now + n} for n, (client_id, text) in enumerate(messages)]}}


def run(desktop):
    driver = desktop.driver

    def dom(body, *args):
        return driver.run_async("const done = arguments[arguments.length - 1]; const args = arguments;"
                                "Promise.resolve().then(() => { %s }).then(done, (e) => done('error: ' + e));" % body,
                                *args)

    def shown(client_id):
        return dom("""const row = document.querySelector(`[data-msg-id='${args[0]}'] .msg-bubble`);
            return row ? row.firstChild.textContent : null;""", client_id)

    def answer(name, *args):
        """An encryption export's answer, as the page's IM core gives it."""
        return driver.run_async("""const done = arguments[arguments.length - 1];
            window[arguments[0]]('e2e-' + arguments[0], ...arguments[1]).then((r) => done(r[0]), (e) => done(String(e)));""",
                                name, list(args))

    def export(name, *args):
        """An encryption export of the page's IM core, its JSON answer read."""
        text = answer(name, *args)
        if not text.startswith("{"):
            raise RuntimeError(f"{name} answered {text!r}, not an object")
        return json.loads(text)

    def settings_dialog(row):
        driver.click(".nav-settings")
        driver.click(f"//section[@class='settings']//button[text()='{row}']", using="xpath")

    # Two messages reach this desktop only as the locked placeholder.
    locked = ["locked-one", "locked-two"]
    for client_id in locked:
        control("push", {"msg": {"sendID": "1001", "recvID": "1002", "sessionType": 1, "contentType": 101,
                                 "senderPlatformID": 1, "clientMsgID": client_id, "content": LOCKED}})
    # The scenario before may end on a page just reloaded: its main screen can still be on the way.
    wait_for(lambda: dom("return !!document.querySelector('.nav-item');"), "the main screen", timeout=30)
    driver.click(".nav-item")  # the chats
    wait_for(lambda: dom("return !!document.querySelector(`[data-conversation-id='%s']`);" % THREAD), "the chat with Ada")
    driver.click(f"[data-conversation-id='{THREAD}']")
    wait_for(lambda: all(shown(i) == "🔒 Encrypted message" for i in locked), "the locked rows", timeout=20)

    # The phone keeps a backup holding those two messages.
    key = secrets.token_bytes(32)
    history_tool("backup", "--key", base64.b64encode(key).decode(),
                 history=export_of([(locked[0], "opened from the backup"), (locked[1], "also from the backup")]))
    settings_dialog("Chat backup")
    status = wait_until(lambda: dom("const e = document.querySelector('.chat-backup .backup-status-value');"
                                    "return e ? e.textContent : '';"), bool, "the backup's status", timeout=20)
    check(status != "No backup found" and time.strftime("%Y") in status, f"the dialog shows the backup's date ({status})")
    # Typed as it was written down: in groups, with spaces and a line break.
    written = base64.b64encode(key).decode()
    driver.type(".chat-backup .recovery-key", " ".join(written[i:i + 4] for i in range(0, 24, 4)) + "\n" +
                " ".join(written[i:i + 4] for i in range(24, len(written), 4)))
    driver.screenshot("e2e-chat-backup.png")
    driver.click(".chat-backup .restore-action")
    toast = wait_until(lambda: dom("const e = document.querySelector('.toast'); return e ? e.textContent : '';"),
                       bool, "the restore's toast", timeout=30)
    check(toast == "Messages restored", f"the key typed with spaces restores the backup ({toast})")
    driver.click(".chat-backup .delete-action")
    driver.click(".chat-backup .confirm-yes")
    gone = wait_until(lambda: dom("const e = document.querySelector('.chat-backup .backup-status-value');"
                                  "return e ? e.textContent : '';"), lambda s: s == "No backup found",
                      "the status after deleting", timeout=20)
    check(gone == "No backup found", "deleting asks first, then the status reads none")
    driver.click(".chat-backup > .update-buttons button")

    driver.click(".nav-item")
    opened = wait_until(lambda: [shown(i) for i in locked],
                        lambda texts: texts == ["opened from the backup", "also from the backup"],
                        "the locked rows to open", timeout=20)
    check(opened == ["opened from the backup", "also from the backup"], f"the restored rows open ({opened})")

    # A device transfer: the phone seals two messages to the session the core prepared and uploads them in
    # three chunks; the core receives, opens and imports them.
    # A transfer needs the encryption manager, which a page just loaded may still be starting (its device id
    # answers once it is registered).
    wait_until(lambda: answer("e2eeDeviceID"), bool, "the encryption manager", timeout=60)
    prepared = export("e2eePrepareTransfer")
    check(len(prepared.get("sessionID", "")) == 32 and prepared.get("pubKey"), "the core prepares a transfer session")
    history_tool("transfer", "--session", prepared["sessionID"], "--pubkey", prepared["pubKey"], "--chunks", "3",
                 history=export_of([("moved-one", "moved from the phone"), ("moved-two", "moved as well")]))
    received = wait_until(lambda: export("e2eeReceiveTransfer", prepared["sessionID"]),
                          lambda answer: answer != {"ready": False}, "the transfer", timeout=20)
    check(received == {"done": True, "ready": True}, f"e2eeReceiveTransfer answers done ({received})")
    moved = wait_until(lambda: [shown("moved-one"), shown("moved-two")],
                       lambda texts: texts == ["moved from the phone", "moved as well"], "the moved messages", timeout=20)
    check(moved == ["moved from the phone", "moved as well"], "the transferred messages appear in the thread")

    # The phone is the primary device, this desktop the next section.
    control("e2ee/primary", {"userID": "1002", "deviceID": PHONE, "platform": 2, "model": "Pixel 8",
                             "osVersion": "Android 15", "appVersion": "2.4.0", "lastSeenAt": int(time.time() * 1000)})
    native = driver.invoke("e2ee_device_identity", {})["v"]["deviceId"]
    settings_dialog("Linked devices")
    sections = wait_until(lambda: dom("""return [...document.querySelectorAll('.device-section')].map((section) =>
        [section.classList[1], [...section.querySelectorAll('.device-row')].map((row) => row.dataset.device)]);"""),
                          lambda found: len(found) > 1, "the linked devices", timeout=20)
    check(sections[:2] == [["primary", [PHONE]], ["self", [native]]],
          f"the linked devices show the phone under the primary heading, then this desktop ({sections})")
    desktop.wait_painted()
    driver.screenshot("e2e-linked-devices.png")
    driver.click(".e2ee-dialog > .update-buttons button")
