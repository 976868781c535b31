"""A second account by QR (the account rail's "+") with its own data, switching back by the rail with the
sync filling the gap, and signing out of both: the settings' sign-out asks first and leads to the other
account, then none is left."""
from harness import check, connected_users, send_as, wait_for, wait_until


def run(desktop):
    driver = desktop.driver
    page = desktop.page

    def route():
        return driver.run_async("arguments[arguments.length - 1](location.hash);")

    # A second account by QR: the page logs the core out of Ben and in as 李雷 (1003), with its own data.
    driver.click(".rail-add")
    check(wait_until(route, lambda h: h == "#/login?add=1", "the sign-in screen to add an account") == "#/login?add=1",
          "the rail's + opens the sign-in screen for another account")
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
    wait_until(route, lambda h: h == "#/chat", "the chats of the second account", timeout=20)
    desktop.wait_painted()
    driver.screenshot("e2e-second-account.png")
    # The accounts menu lists both, the active one checked.
    driver.click(".own-accounts")
    listed = wait_until(lambda: driver.run_async("""arguments[arguments.length - 1]([...document.querySelectorAll(
        '.account-menu .account-row')].map((row) => [row.querySelector('.account-row-id').textContent, row.disabled]));"""),
                        lambda rows: len(rows) == 2, "the accounts menu")
    check(sorted(listed) == [["ID: 1002", False], ["ID: 1003", True]],
          f"the accounts menu lists both accounts, the active one not selectable ({listed})")
    desktop.wait_painted(300)
    driver.screenshot("e2e-accounts.png")
    driver.click(".menu-scrim")

    # While Ben is away Ada writes three more. Switching back shows Ben's data again: the sync right after
    # connecting fetches only the newest message, yet all four count unread, and the history fills in.
    for n in (1, 2, 3):
        send_as("1001", "1002", f"while away {n}")
    driver.click(".rail-account:not(.active)")
    wait_for(lambda: desktop.settled_as("1002"), "the IM core of 1002 to connect again", timeout=30)
    check(desktop.stored_accounts()["activeUserID"] == "1002", "clicking Ben in the rail switches back to him")
    ben = wait_until(desktop.conversations, lambda listed: listed.get("si_1001_1002", {}).get("unreadCount") == 4,
                     "Ben's unread count after the sync", timeout=20)
    check(list(ben) == ["si_1001_1002"], f"Ben sees only his own conversation again ({list(ben)})")
    check(page("page.client.getTotalUnreadMsgCount().then((r) => r.data)") == 4,
          "the messages that came while away count unread, fetched or not")
    history = desktop.texts("si_1001_1002")
    check(history == ["hello Ben, from Ada", "while away 1", "while away 2", "while away 3"],
          f"Ben's stored message is still there and the history fills the gap ({history})")

    # Signing Ben out in the settings asks first: "no" changes nothing, "yes" leaves 李雷 signed in.
    def sign_out_question(answer):
        driver.click(".settings-row.danger")
        wait_for(lambda: driver.run_async("arguments[arguments.length - 1](!!document.querySelector('.confirm-dialog'));"),
                 "the sign-out question")
        driver.click(".confirm-dialog .dialog-actions " + ("button.primary" if answer else "button:not(.primary)"))

    driver.click(".nav-settings")
    sign_out_question(False)
    check(desktop.signed_in_as("1002") is not None and len(desktop.stored_accounts()["accounts"]) == 2,
          "answering no to the sign-out question keeps the account")
    sign_out_question(True)
    wait_for(lambda: desktop.settled_as("1003"), "the IM core of 1003 after the sign-out", timeout=30)
    landed = (desktop.stored_accounts()["activeUserID"], route())
    check(landed == ("1003", "#/chat"), f"signing out of 1002 leads to the remaining account's chats ({landed})")
    check([a["userID"] for a in desktop.stored_accounts()["accounts"]] == ["1003"], "the signed-out account is removed")
    last = page("page.session.signOut()")
    check(last == {"ok": True, "value": None}, f"signing out of the last account leaves none ({last})")
    wait_for(lambda: connected_users() == [], "the IM core to drop its connection", timeout=15)
    check(desktop.stored_accounts()["accounts"] == [], "no account is kept after the last sign-out")
