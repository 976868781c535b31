"""Sign-in by QR against the devserver: the page shows a code, the phone confirms it, the account is kept;
the IM core connects over the gateway's WebSocket, the chat route shows, and a message from a second client
arrives in the page's database, counted unread."""
import re
import time

from harness import WEB, check, connected_users, send_as, wait_for, wait_until, window_shown


def run(desktop):
    driver = desktop.driver
    desktop.tray_click("打开 Zelquin")
    wait_for(window_shown, "the window to come back for the sign-in")
    driver.run_async("""const done = arguments[arguments.length - 1];
        localStorage.setItem('zelquin.serverConfig', JSON.stringify({ serverIP: '127.0.0.1',
          authUrl: 'http://127.0.0.1:10008', imApiUrl: 'http://127.0.0.1:10002', imWsUrl: 'ws://127.0.0.1:10001',
          logLevel: 5, version: 4 }));
        done(true);
        setTimeout(() => location.reload(), 0);""")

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
    time.sleep(0.5)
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
