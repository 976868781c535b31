"""A second account by QR with its own data, switching back with the sync filling the gap, and signing
out of both (to the other account, then to none)."""
from harness import check, connected_users, send_as, wait_for, wait_until


def run(desktop):
    driver = desktop.driver
    page = desktop.page

    # A second account by QR: the page logs the core out of Ben and in as 李雷 (1003), with its own data.
    driver.run_async("""const done = arguments[arguments.length - 1];
        location.hash = '#/login?add=1';
        setTimeout(done, 300);""")
    desktop.sign_in_by_qr("1003", "second account")
    wait_for(lambda: desktop.signed_in_as("1003"), "the second account to become the active one", timeout=30)
    wait_for(lambda: desktop.settled_as("1003"), "the IM core of 1003 to connect", timeout=30)
    send_as("1001", "1003", "hello 李雷, from Ada")
    wait_for(lambda: "hello 李雷, from Ada" in desktop.texts("si_1001_1003"), "Ada's message in 李雷's database",
             timeout=20)
    lilei = wait_until(desktop.conversations, lambda listed: "si_1001_1003" in listed, "李雷's conversation with Ada",
                       timeout=10)
    check(list(lilei) == ["si_1001_1003"], f"李雷 sees only his own conversation ({list(lilei)})")
    check(len(desktop.stored_accounts()["accounts"]) == 2, "both accounts are kept")
    driver.run_async("""const done = arguments[arguments.length - 1];
        location.hash = '#/chat';
        setTimeout(done, 800);""")
    driver.screenshot("e2e-second-account.png")

    # While Ben is away Ada writes three more. Switching back shows Ben's data again: the sync right after
    # connecting fetches only the newest message, yet all four count unread, and the history fills in.
    for n in (1, 2, 3):
        send_as("1001", "1002", f"while away {n}")
    switched = page("page.session.switchToAccount('1002')")
    check(switched.get("ok") is True, f"switching back to 1002 succeeds ({switched.get('error')})")
    wait_for(lambda: desktop.settled_as("1002"), "the IM core of 1002 to connect again", timeout=30)
    ben = wait_until(desktop.conversations, lambda listed: listed.get("si_1001_1002", {}).get("unreadCount") == 4,
                     "Ben's unread count after the sync", timeout=20)
    check(list(ben) == ["si_1001_1002"], f"Ben sees only his own conversation again ({list(ben)})")
    check(page("page.client.getTotalUnreadMsgCount().then((r) => r.data)") == 4,
          "the messages that came while away count unread, fetched or not")
    history = desktop.texts("si_1001_1002")
    check(history == ["hello Ben, from Ada", "while away 1", "while away 2", "while away 3"],
          f"Ben's stored message is still there and the history fills the gap ({history})")

    # Signing Ben out leaves 李雷 signed in; signing him out too leaves no account and no connection.
    after = page("page.session.signOut()")
    check(after.get("ok") is True and after.get("value", {}).get("userID") == "1003",
          f"signing out of 1002 switches to the remaining account ({after.get('value', {}).get('userID')})")
    wait_for(lambda: desktop.settled_as("1003"), "the IM core of 1003 after the sign-out", timeout=30)
    check([a["userID"] for a in desktop.stored_accounts()["accounts"]] == ["1003"], "the signed-out account is removed")
    last = page("page.session.signOut()")
    check(last == {"ok": True, "value": None}, f"signing out of the last account leaves none ({last})")
    wait_for(lambda: connected_users() == [], "the IM core to drop its connection", timeout=15)
    check(desktop.stored_accounts()["accounts"] == [], "no account is kept after the last sign-out")
