"""Sign-in by QR against the devserver: a new profile starts on the built-in domain, so the server dialog
(the sign-in screen's gear) switches it to the IP preset, which is the devserver's; the page then shows a
new code, the phone confirms it, the account is kept; the IM core connects over the gateway's WebSocket, the
chat route shows, and a message from a second client arrives in the page's database, counted unread."""
import json
import re

from harness import WEB, check, connected_users, pending_logins, send_as, wait_for, wait_until, window_shown


def server_dialog(desktop):
    """Gear, "switch_to_ip", save: the form shows the preset's addresses, the save is announced and the
    panel starts a new code on the devserver. Nothing was stored before."""
    driver = desktop.driver

    def page(body):
        return driver.run_async("const done = arguments[arguments.length - 1]; done((() => { %s })());" % body)

    check(page("return localStorage.getItem('zelquin.serverConfig');") is None, "a new profile has no server setting")
    # The built-in domain is out of this test's reach: the panel says so readably, the devserver sees nothing.
    shown = wait_until(lambda: page("const e = document.querySelector('.qr-error'); return e && e.textContent;"),
                       bool, "the QR panel's error on the built-in domain", timeout=30)
    check(not shown.startswith("desktop_login:") and pending_logins() == [],
          f"on the built-in domain the panel shows a readable error and no login reaches the devserver ({shown})")

    driver.click(".login-tools .icon-button:last-child")
    wait_for(lambda: page("return !!document.querySelector('.server-dialog');"), "the server dialog")
    form = lambda: page("""return Object.fromEntries([...document.querySelectorAll('.server-dialog input')]
        .map((input) => [input.name, input.value]).concat([['ip', document.querySelector(
          '.server-dialog .segmented button').getAttribute('aria-pressed')]]));""")
    before = form()
    check(before["authUrl"].startswith("https://") and before["ip"] == "false",
          f"the dialog starts from the built-in domain ({before})")
    driver.click(".server-dialog .segmented button:first-child")
    preset = wait_until(form, lambda f: f["ip"] == "true", "switch_to_ip to fill the form")
    check(preset == {"serverIP": "127.0.0.1", "authUrl": "http://127.0.0.1:10008",
                     "imApiUrl": "http://127.0.0.1:10002", "imWsUrl": "ws://127.0.0.1:10001",
                     "logLevel": before["logLevel"], "ip": "true"},
          f"switch_to_ip loads the IP preset with the log level kept, and is lit ({preset})")
    desktop.wait_painted(300)
    driver.screenshot("e2e-server-dialog.png")
    driver.click(".server-dialog .dialog-actions .primary")
    toast = wait_until(lambda: page("const e = document.querySelector('.toast'); return e && e.textContent;"),
                       bool, "the saved toast")
    check(toast == "Server configuration saved", f"the save is announced ({toast})")
    stored = json.loads(page("return localStorage.getItem('zelquin.serverConfig');") or "{}")
    check(stored.get("authUrl") == "http://127.0.0.1:10008" and stored.get("logLevel") == int(before["logLevel"]),
          f"the configuration is stored ({stored})")


def run(desktop):
    driver = desktop.driver
    desktop.tray_click("打开 Zelquin")
    wait_for(window_shown, "the window to come back for the sign-in")
    server_dialog(desktop)

    desktop.sign_in_by_qr("1002", "first account")
    accounts = wait_for(lambda: desktop.signed_in_as("1002"), "the account in storage", timeout=30)
    check(any(a.get("userID") == "1002" for a in accounts["accounts"]), "the signed-in account is kept in the page's storage")
    driver.screenshot("e2e-signed-in.png")

    # The IM core connects over the WebSocket of the devserver's IM gateway, syncs, and the chat route shows.
    wait_for(lambda: desktop.settled_as("1002"), "the IM core of 1002 to connect to the gateway", timeout=30)
    check(connected_users() == ["1002"], "the IM core holds one WebSocket to the IM gateway, as 1002")
    route = wait_until(lambda: driver.run_async("arguments[arguments.length - 1](location.hash);"),
                       lambda h: h == "#/chat", "the chat route", timeout=30)
    check(route == "#/chat", "the chat route shows after the sign-in")
    check(desktop.page("page.client.getLoginStatus().then((r) => r.data)") == 3, "the IM core reports logged in")
    shipped = (WEB / "dist" / "imcore.js.version").read_text()
    fingerprint = re.search(r"^fingerprint ([0-9a-f]{16})$", shipped, re.M).group(1)
    check(desktop.page("window.imcoreFingerprint") == fingerprint, f"the page runs the shipped core ({fingerprint})")
    desktop.wait_painted()
    driver.screenshot("e2e-chat.png")

    # A message from a second client arrives, is stored in the page's database and counted unread.
    send_as("1001", "1002", "hello Ben, from Ada")
    wait_for(lambda: "hello Ben, from Ada" in desktop.texts("si_1001_1002"), "Ada's message in Ben's database",
             timeout=20)
    # (The message rows are stored before their conversation is updated.)
    ben_chat = wait_for(lambda: desktop.conversations().get("si_1001_1002"), "the conversation with Ada", timeout=10)
    check(ben_chat.get("unreadCount") == 1 and ben_chat.get("showName") == "Ada",
          f"the conversation with Ada counts it unread ({ben_chat.get('unreadCount')}, {ben_chat.get('showName')})")
    check(desktop.page("page.client.getTotalUnreadMsgCount().then((r) => r.data)") == 1, "the total unread count is 1")
