"""The chat screen against a second real IM core (the test peer, user 1001): messages arrive in order in
the list and the thread, one in another conversation notifies, the unread count reaches the badge, the
peer's quote, edit, recall and typing show, replies to a long message (the peer's and the own) stay inside
the thread, its read receipt turns the own message's mark to ✓✓, and the menus recall and delete messages (the
list row showing the recall on both sides), pin, unpin and delete a chat; last, the rows, the window title and
the tray count the unread of a group opened before its first message, a recall of an unread message counts
down by one (also one made while the program was closed), and after a restart the counts hold (a message
recalled while closed counts nowhere, also before a newer one), a read on the phone while closed reads only up
to its seq (the message after it counts), and a recall of a message that never arrived names who recalled
it; an older page pulled from the server by scrolling to the top stays on screen where the user scrolled to, also
when a new message arrives meanwhile; an older page pulled over a link that drops the answer is said so above
the thread, and its Retry loads it and it stays; read back to its first message, the chat's row clicked again
shows its newest page at its end, and the wheel turned up brings the first message back; deleting one of those
older messages (read on the phone) counts nothing, in the rows, the title and the tray, for seconds and after a
restart, and the long chat's next message counts one."""
import json
import os
import re
import subprocess
import time
import urllib.request

import harness
from harness import (IM_API_URL, WEB, check, connected_users, control, holds, send_as, start, start_program,
                     wait_for, wait_until, x_window)

THREAD = "si_1001_1002"
OTHER = "si_1002_1003"
LONG = "si_1002_1005"
EARLIER = "si_1002_1006"
# How long an older page must stay on screen once it showed.
OLDER_HELD_S = 10
# How long the unread counts must stay as they are once they settled.
COUNTS_HELD_S = 4
# How long a chat opened again must stay at the end of its newest page.
END_HELD_S = 3


def read_on_phone(conversation_id):
    """Ben's phone (1002 on another platform) reads the conversation up to its newest seq."""
    newest = max(m["seq"] for m in control("stored", {"conversationID": conversation_id})["messages"])
    token = control("token", {"userID": "1002", "platformID": 2})["token"]
    request = urllib.request.Request(
        IM_API_URL + "/msg/mark_conversation_as_read", method="POST",
        data=json.dumps({"userID": "1002", "conversationID": conversation_id, "hasReadSeq": newest}).encode(),
        headers={"content-type": "application/json", "token": token, "operationID": "e2e-phone-read"})
    with urllib.request.urlopen(request, timeout=15) as answer:
        check(json.load(answer)["errCode"] == 0, f"the phone reads {conversation_id} up to seq {newest}")


class Peer:
    started = 0

    def __init__(self, user_id, e2ee=False):
        # Its core's log lines are kept in the results, one file per peer started.
        Peer.started += 1
        log = open(harness.results() / f"e2e-peer-{Peer.started}-{user_id}.log", "w")
        self.process = start(["npx", "tsx", "../tests/e2e/peer/peer.ts", "--user", user_id, "--api", IM_API_URL,
                              "--ws", IM_API_URL.replace("http", "ws").replace("10002", "10001")]
                             + (["--e2ee"] if e2ee else []),
                             cwd=WEB, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True,
                             env=dict(os.environ, ZELQUIN_DEVSERVER_SECRET=harness.CONTROL_SECRET),
                             start_new_session=True)
        check(json.loads(self.process.stdout.readline() or "{}").get("ready") is True, f"the test peer {user_id} signs in")

    def __call__(self, cmd, **args):
        for attempt in range(3):
            self.process.stdin.write(json.dumps(dict(args, cmd=cmd)) + "\n")
            self.process.stdin.flush()
            answer = json.loads(self.process.stdout.readline())
            # The peer's database runs on the peer's one thread: on a machine busy with other tests a read of
            # its rows can outlast the database's time limit. A read is asked again; anything else fails.
            if answer["ok"] or cmd != "newest" or "invoke javascript timeout" not in answer["error"]:
                break
        if not answer["ok"]:
            raise RuntimeError(f"peer {cmd}: {answer['error']}")
        return answer["value"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=20)


def run(desktop):
    driver = desktop.driver

    def dom(body, *args):
        """Runs a script body in the page (its arguments as `args`) and answers what it returns."""
        return driver.run_async("const done = arguments[arguments.length - 1]; const args = arguments;"
                                "Promise.resolve().then(() => { %s }).then(done, (e) => done('error: ' + e));" % body,
                                *args)

    def rows():
        return dom("""return [...document.querySelectorAll('.conv-row')].map((row) => ({
            id: row.dataset.conversationId, pinned: row.classList.contains('conv-row--pinned'),
            preview: row.querySelector('.conv-preview').textContent }));""")

    def thread():
        return dom("""return [...document.querySelectorAll('.msg-list-content > *')].map((row) =>
            row.classList.contains('msg-row') ? { id: row.dataset.msgId, self: row.classList.contains('msg-row--self'),
              text: row.querySelector('.msg-bubble').firstChild.textContent,
              quote: (row.querySelector('.msg-quote') || {}).textContent || '',
              status: (row.querySelector('.msg-status') || {}).textContent || '' }
            : { system: row.textContent });""")

    def texts():
        return [row.get("text") for row in thread() if "id" in row]

    def reading():
        """What the thread shows of its older messages: its first and its number of messages, the message at
        the top of the view, and whether it says older messages could not be loaded."""
        return dom("""const list = document.querySelector('.msg-list');
            const rows = [...document.querySelectorAll('.msg-list-content > .msg-row')];
            const edge = list.getBoundingClientRect().top;
            const top = rows.find((row) => row.getBoundingClientRect().bottom > edge);
            return { first: rows.length ? rows[0].querySelector('.msg-bubble').firstChild.textContent : '',
              count: rows.length, top: top ? top.dataset.msgId : '',
              failed: !!document.querySelector('.older-failed') };""")

    def at_end():
        """Whether the thread is scrolled down to its end (and has more above it)."""
        return dom("""const list = document.querySelector('.msg-list');
            return list.scrollTop > 0 && list.scrollTop + list.clientHeight >= list.scrollHeight - 1;""")

    def open_at_end(conversation_id, prefix, what):
        """Opens a chat of 50 numbered texts and waits for its newest page (10 to 49) shown at its end."""
        dom("document.querySelector(`[data-conversation-id='%s']`).click(); return true;" % conversation_id)
        wait_until(texts, lambda found: found[:1] == [f"{prefix} 10"] and found[-1:] == [f"{prefix} 49"],
                   f"the newest page of {what}", timeout=20)
        wait_for(at_end, f"{what} shown at its end")

    def older_page_held(first, count, what, top=None):
        """The thread keeps its older page, from `first` with `count` messages, and the view its place (the
        message `top` at its top, else the one there now), for OLDER_HELD_S seconds; answers the last look."""
        start = reading()
        top = top or start["top"]
        held, seen = holds(reading, lambda now: now["first"] == first and now["count"] == count and
                           now["top"] == top and not now["failed"], OLDER_HELD_S)
        check(held, f"{what}: the older page stays from {first!r} with {top} at the top of the view for "
                    f"{OLDER_HELD_S} s (at first {start}, then {seen})")
        return seen

    def context_menu(selector, label):
        """Right-clicks the element, then chooses the menu entry with this label."""
        dom("""const target = document.querySelector(args[0]); const box = target.getBoundingClientRect();
            target.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true,
              clientX: box.left + 20, clientY: box.top + 10 }));""", selector)
        wait_for(lambda: dom("return !!document.querySelector('[role=menu]');"), "the menu")
        desktop.wait_painted(200)
        return lambda: dom("""const item = [...document.querySelectorAll('[role=menuitem]')]
            .find((button) => button.textContent === args[0]); item.click(); return true;""", label)

    # The scenario before may leave 1002 signed in already.
    if not desktop.signed_in_as("1002"):
        desktop.sign_in_by_qr("1002", "the chat scenario")
        wait_for(lambda: desktop.signed_in_as("1002"), "the account for the chat scenario", timeout=30)
    wait_for(lambda: desktop.settled_as("1002"), "the IM core of 1002", timeout=30)
    ada = Peer("1001")
    try:
        # Messages arrive in order; the list shows the newest as the preview, the badge the unread count.
        for text in ("chat one", "chat two", "chat three"):
            ada("text", to="1002", text=text)
        listed = wait_until(rows, lambda found: any(r["id"] == THREAD and r["preview"] == "chat three" for r in found),
                            "the conversation with the newest preview", timeout=20)
        check(listed[0]["id"] == THREAD, f"the conversation with Ada is listed first ({listed})")
        unread = desktop.page("page.client.getTotalUnreadMsgCount().then((r) => r.data)")
        check(unread > 0 and wait_for(lambda: x_window("title") == f"Zelquin ({unread})", "the badge", timeout=15),
              f"the unread count ({unread}) reaches the badge")
        desktop.wait_painted()
        driver.screenshot("e2e-chat-list.png")

        dom("document.querySelector(`[data-conversation-id='%s']`).click(); return true;" % THREAD)
        shown = wait_until(texts, lambda found: found[-3:] == ["chat one", "chat two", "chat three"],
                           "the thread in order", timeout=20)
        check(shown[-3:] == ["chat one", "chat two", "chat three"], f"the thread shows the messages in order ({shown})")
        check(wait_for(lambda: x_window("title") == "Zelquin", "the badge cleared", timeout=15),
              "opening the conversation marks it read and clears the badge")

        # A message in another conversation chimes and notifies.
        send_as("1003", "1002", "from another chat")
        check(wait_for(lambda: any(n.endswith("\tfrom another chat") for n in desktop.notifications()),
                       "the notification", timeout=20), "a message in another conversation is notified")

        # The peer's quote, edit, typing and recall.
        ids = {row["text"]: row["id"] for row in thread() if "id" in row}
        ada("quote", to="1002", text="about two", clientMsgID=ids["chat two"])
        quoted = wait_until(thread, lambda found: any(r.get("quote") and "chat two" in r["quote"] for r in found),
                            "the quote", timeout=20)
        check(any(r.get("quote", "").endswith("chat two") for r in quoted), "the quote shows the quoted message")
        typo = ada("text", to="1002", text="tpyo")
        wait_until(texts, lambda found: "tpyo" in found, "the message to edit", timeout=20)
        ada("edit", to="1002", text="typo fixed", clientMsgID=typo)
        edited = wait_until(texts, lambda found: "typo fixed" in found, "the edit", timeout=20)
        check("tpyo" not in edited and "typo fixed" in edited, f"the edit replaces the text in place ({edited[-3:]})")
        ada("typing", to="1002")
        check(wait_for(lambda: dom("return !!document.querySelector('.thread-typing');"), "typing", timeout=20),
              "the peer's typing shows")
        ada("revoke", to="1002", clientMsgID=ids["chat three"])
        recalled = wait_until(thread, lambda found: "chat three" not in [r.get("text") for r in found],
                              "the peer's recall", timeout=20)
        check(any("recalled" in r.get("system", "") for r in recalled), "the peer's recall shows as a line")

        # Replies to a long message, Ada's and Ben's own (through the menu and the composer): each bubble
        # stays inside the thread, the quoted message's summary on one line clipped within it, the reply's
        # own text in view.
        long_text = "\n".join(f"line {n}: " + "a long line that is far wider than the thread could ever be " * 3
                               for n in range(1, 6))
        long_id = ada("text", to="1002", text=long_text)
        wait_for(lambda: dom("return !!document.querySelector(`[data-msg-id='${args[0]}']`);", long_id),
                 "the long message", timeout=20)
        ada("quote", to="1002", text="Ada answers the long one", clientMsgID=long_id)

        def replies():
            return dom("""const pane = document.querySelector('.msg-list');
                const box = pane.getBoundingClientRect();
                const left = box.left, right = box.left + pane.clientWidth;
                return [...document.querySelectorAll('.msg-row')].filter((row) =>
                    (row.querySelector('.msg-quote-text') || {}).textContent?.startsWith('line 1:')).map((row) => {
                  const bubble = row.querySelector('.msg-bubble').getBoundingClientRect();
                  const quote = row.querySelector('.msg-quote-text');
                  const reply = row.querySelector('.msg-bubble .rich-text');
                  const said = reply.getBoundingClientRect();
                  return { self: row.classList.contains('msg-row--self'), reply: reply.textContent,
                    bubble: [Math.round(bubble.left), Math.round(bubble.right)], pane: [Math.round(left), Math.round(right)],
                    inside: bubble.left >= left && bubble.right <= right,
                    replyInside: said.width > 0 && said.left >= bubble.left && said.right <= bubble.right,
                    oneLine: Math.round(quote.getBoundingClientRect().height) ===
                      Math.round(quote.previousElementSibling.getBoundingClientRect().height),
                    clipped: quote.scrollWidth > quote.clientWidth };
                });""")
        # Ada's reply first: one arriving while the menu is open would scroll the list and close it.
        wait_until(replies, lambda found: len(found) == 1, "Ada's reply", timeout=20)
        context_menu(f"[data-msg-id='{long_id}'] .msg-bubble", "Reply")()
        wait_for(lambda: dom("return !!document.querySelector('.reply-bar');"), "the reply bar")
        dom("""const box = document.querySelector('[data-composer-input]'); box.focus(); box.value = args[0];
            box.dispatchEvent(new InputEvent('input', { bubbles: true }));
            box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
            return true;""", "Ben answers the long one")
        shown = wait_until(replies, lambda found: sorted(r["reply"] for r in found) ==
                           ["Ada answers the long one", "Ben answers the long one"], "both replies", timeout=20)
        for reply in shown:
            who = "Ben's own" if reply["self"] else "Ada's"
            check(reply["inside"] and reply["replyInside"],
                  f"{who} reply to a long message stays inside the thread, its text in view ({reply})")
            check(reply["oneLine"] and reply["clipped"], f"{who} reply shows the quoted summary on one clipped line")
        desktop.wait_painted()
        driver.screenshot("e2e-reply-to-long.png")

        # An own message is sent and marked ✓✓ once the peer has read it.
        desktop.page("""page.client.createTextMessage('from Ben').then((r) =>
            page.client.sendMessage({ message: r.data, recvID: '1001', groupID: '' })).then(() => true)""")
        # (It shows at once as sending; the mark follows the server's answer.)
        wait_until(thread, lambda found: any(r.get("self") and r["text"] == "from Ben" and r["status"] != "⧖"
                                             for r in found), "the own message to be sent", timeout=20)
        # Reading the open conversation (it changed with the send) must not mark the own message read.
        time.sleep(1)
        marks = [r["status"] for r in thread() if r.get("text") == "from Ben"]
        check(marks == ["✓"], f"sent and not yet read by the peer, the own message shows one ✓ ({marks})")
        ada("read", to="1002")
        read = wait_until(thread, lambda found: [r.get("status") for r in found if r.get("text") == "from Ben"] == ["✓✓"],
                          "the read mark", timeout=20)
        check([r["status"] for r in read if r.get("text") == "from Ben"] == ["✓✓"], "the peer's read turns it to ✓✓")
        desktop.wait_painted()
        driver.screenshot("e2e-thread.png")

        # Recall and delete through the message menu.
        own_id = next(r["id"] for r in read if r.get("text") == "from Ben")
        choose = context_menu(f"[data-msg-id='{own_id}']", "Recall")
        driver.screenshot("e2e-menu.png")
        choose()
        after = wait_until(thread, lambda found: own_id not in [r.get("id") for r in found], "the recall", timeout=20)
        check(any("Ben recalled a message" == r.get("system", "") for r in after), f"recalling shows the line ({after[-2:]})")
        # The list row shows what the thread shows, here and at Ada's.
        listed = wait_until(rows, lambda found: any(r["id"] == THREAD and r["preview"] == "Ben recalled a message"
                                                    for r in found), "the list row after the recall", timeout=20)
        check(True, f"the list row shows the recall ({[r['preview'] for r in listed if r['id'] == THREAD]})")
        desktop.wait_painted()
        driver.screenshot("e2e-list-after-recall.png")
        at_ada = wait_until(lambda: json.loads(ada("core", name="getOneConversation", args=[1, "1002"])["latestMsg"]
                                               or "{}"),
                            lambda latest: latest.get("clientMsgID") == own_id, "Ada's row after the recall", timeout=20)
        check(at_ada.get("contentType") == 2101, f"Ada's row shows the recall too ({at_ada.get('contentType')})")
        first = next(r["id"] for r in after if r.get("text") == "chat one")
        context_menu(f"[data-msg-id='{first}']", "Delete")()
        gone = wait_until(texts, lambda found: "chat one" not in found, "the deletion", timeout=20)
        check("chat one" not in gone, "deleting removes the message from the thread")

        # Pin, unpin and delete a chat through the conversation menu.
        context_menu(f"[data-conversation-id='{OTHER}']", "Pin to top")()
        pinned = wait_until(rows, lambda found: found[0]["id"] == OTHER and found[0]["pinned"], "the pin", timeout=20)
        check(pinned[0]["id"] == OTHER, "a pinned chat moves to the top")
        context_menu(f"[data-conversation-id='{OTHER}']", "Unpin")()
        unpinned = wait_until(rows, lambda found: not any(r["pinned"] for r in found), "the unpin", timeout=20)
        check(unpinned[0]["id"] == THREAD, f"unpinned, the newest chat leads again ({[r['id'] for r in unpinned]})")
        context_menu(f"[data-conversation-id='{OTHER}']", "Delete chat")()
        wait_for(lambda: dom("return !!document.querySelector('.confirm-dialog');"), "the question")
        dom("document.querySelector('.confirm-dialog button.primary').click(); return true;")
        remaining = wait_until(rows, lambda found: OTHER not in [r["id"] for r in found], "the deleted chat", timeout=20)
        check([r["id"] for r in remaining] == [THREAD], f"the deleted chat leaves the list ({remaining})")

        # A group opened before its first message, then four unread in it and one elsewhere: the title and the
        # tray count what the rows count. A recall of an unread message counts down by one, of a read one not
        # at all, also when it comes while the program is closed; after a restart the counts are the same.
        group_id = ada("core", name="createGroup", args=[{"memberUserIDs": ["1002"],
                                                          "groupInfo": {"groupName": "Unread circle", "groupType": 2}}])["groupID"]
        wait_for(lambda: group_id in [g["groupID"] for g in desktop.page(
            "page.client.getJoinedGroupList().then((r) => r.data)")], "the group at Ben", timeout=20)
        desktop.page("page.client.getOneConversation({ sessionType: 3, sourceID: %s }).then(() => true)"
                     % json.dumps(group_id))
        circle = [ada("groupText", groupID=group_id, text=f"circle {n}") for n in range(4)]
        send_as("1004", "1002", "one more elsewhere")

        def unread_rows():
            return dom("""return [...document.querySelectorAll('.conv-row')].map((row) =>
                Number((row.querySelector('.conv-unread') || {}).textContent || 0));""")

        def counted(rows, what):
            """Waits until the rows count these (the others 0), then until the title and the tray count their sum."""
            found = wait_until(unread_rows, lambda counts: sorted(c for c in counts if c) == rows,
                               f"the unread rows {rows} {what}", timeout=30)
            total = sum(rows)
            title = wait_until(lambda: x_window("title"), lambda shown: shown == f"Zelquin ({total})",
                               f"the title's count {what}", timeout=15)
            tray = wait_until(desktop.tray_title, lambda shown: re.search(r"\b%d\b" % total, shown) is not None,
                              f"the tray's count {what}", timeout=15)
            check(True, f"{what} the rows count {found}, the title ({title}) and the tray ({tray}) {total}")

        counted([1, 4], "with four unread in the group")
        ada("core", name="revokeMessage", args=[f"sg_{group_id}", circle[3]])
        counted([1, 3], "after a recall of an unread message")
        # A recall of a message read already: the open thread shows it, no count changes.
        ada("revoke", to="1002", clientMsgID=ids["chat two"])
        wait_until(texts, lambda found: "chat two" not in found, "the recall of a read message", timeout=20)
        desktop.round_trip()
        counted([1, 3], "after a recall of a read message")
        desktop.wait_painted()
        driver.screenshot("e2e-recall-unread.png")

        # While the program is closed: an unread message it received is recalled, and Ada sends a message and
        # recalls it before it could arrive; in the group she sends one, recalls it and sends another, so the
        # newest is a message with a recall notice and a recalled message before it, none of which counts.
        desktop.program.kill()
        desktop.program.wait(timeout=20)
        ada("core", name="revokeMessage", args=[f"sg_{group_id}", circle[2]])
        unseen = ada("text", to="1002", text="sent while Ben was away")
        ada("revoke", to="1002", clientMsgID=unseen)
        ada("core", name="revokeMessage",
            args=[f"sg_{group_id}", ada("groupText", groupID=group_id, text="circle, taken back")])
        ada("groupText", groupID=group_id, text="circle, after the recall")
        # Ben reads the chat with Ada on his phone, then Ada sends one more: the phone's read notice is older
        # than her message and reads only up to its seq. And 1005 writes a long chat, read on the phone, whose
        # older messages only the server holds.
        read_on_phone(THREAD)
        after_read = ada("text", to="1002", text="sent after the phone read")
        for n in range(50):
            send_as("1005", "1002", f"older {n}")
        read_on_phone(LONG)
        for n in range(50):
            send_as("1006", "1002", f"earlier {n}")
        read_on_phone(EARLIER)
        start_program(desktop)
        driver = desktop.driver

        def settled_again():
            try:
                return desktop.session_user() == "1002" and \
                    desktop.page("page.client.getLoginStatus().then((r) => r.data)") == 3
            except RuntimeError:  # the page is still loading its core
                return False
        wait_for(settled_again, "the IM core of 1002 after the restart", timeout=60, seen=desktop.database_probe)
        # The sync has stored both conversations once their rows show what came while closed (the counts
        # alone could match before it). The recall stored in place of the message that never arrived names
        # who recalled it, in the list and in the thread.
        newest = {THREAD: "sent after the phone read", f"sg_{group_id}": "circle, after the recall",
                  LONG: "older 49", EARLIER: "earlier 49"}
        wait_until(rows, lambda found: all(
            any(r["id"] == id and r["preview"] == shown for r in found) for id, shown in newest.items()),
            "the rows after the sync", timeout=30)
        # The group: four, less the recall made while open and the one while closed, and the last message; the
        # chat with Ada the message after the phone's read.
        counted([1, 1, 3], "after a restart, with a recall of an unread message, a message and its recall, "
                           "another message made while closed, and one after a read on the phone")
        desktop.wait_painted()
        driver.screenshot("e2e-unread-after-restart.png")
        dom("document.querySelector(`[data-conversation-id='%s']`).click(); return true;" % THREAD)
        lines = wait_until(thread, lambda found: len(found) > 2 and found[-1].get("id") == after_read,
                           "the thread after the restart", timeout=20)
        check(lines[-2].get("system") == "Ada recalled a message",
              f"after the restart the thread names who recalled the message it never received ({lines[-2:]})")
        desktop.wait_painted()
        driver.screenshot("e2e-recaller-after-restart.png")

        # Another long chat: scrolled to the top, its older page is pulled from the server and stays, the view
        # where the user scrolled to; a new message arriving while the user reads there keeps both.
        open_at_end(EARLIER, "earlier", "the chat with 1006")

        def scrolled_to_older():
            """Scrolls to the top until the older page shows whole: again while a drawing of the thread moved the
            view back to its end, or while part of the page came; never when the thread is back at its newest
            page away from its end (an older page that showed and went must not be asked for again)."""
            return dom("""const first = document.querySelector('.msg-list-content > .msg-row .msg-bubble');
                const shown = first ? first.firstChild.textContent : '';
                if (shown === 'earlier 0') return true;
                const list = document.querySelector('.msg-list');
                if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1 || shown !== 'earlier 10')
                    list.scrollTop = 0;
                return false;""")
        wait_for(scrolled_to_older, "the older page of the chat with 1006", timeout=40)
        place = older_page_held("earlier 0", 50, "scrolled to the top")
        desktop.wait_painted()
        driver.screenshot("e2e-older-scrolled.png")
        send_as("1006", "1002", "new while reading")
        wait_until(texts, lambda found: found[-1:] == ["new while reading"], "the new message in the thread", timeout=20)
        older_page_held("earlier 0", 51, "a new message arrived while reading older ones", place["top"])
        desktop.wait_painted()
        driver.screenshot("e2e-older-new-message.png")

        # The long chat: its older page is pulled over a link that drops the answer. The thread says the older
        # messages could not be loaded, and its Retry loads them.
        open_at_end(LONG, "older", "the long chat")
        control("answer", {"target": 1002, "action": "drop"})

        def older_failed():
            """Scrolls to the top (again while a drawing of the thread moved it back to its end) until the
            thread says the older page failed."""
            return dom("""const failed = document.querySelector('.older-failed span');
                if (failed) return failed.textContent;
                const list = document.querySelector('.msg-list');
                if (list.scrollTop > 0) list.scrollTop = 0;
                return '';""")
        failed = wait_until(older_failed, bool, "the failed older page", timeout=40)
        check(failed == "Older messages could not be loaded." and texts()[0] == "older 10",
              f"a failed older page is said so above the thread, never shown as its start ({failed})")
        desktop.wait_painted()
        driver.screenshot("e2e-older-failed.png")
        driver.click(".older-failed button")
        older = wait_until(texts, lambda found: found[:1] == ["older 0"], "the older page after Retry", timeout=40)
        check(len(older) == 50 and not dom("return !!document.querySelector('.older-failed');"),
              f"Retry loads the older page and the line goes ({len(older)} messages)")
        older_page_held("older 0", 50, "after Retry")
        desktop.wait_painted()
        driver.screenshot("e2e-older-after-retry.png")

        # Read back to its first message, the long chat's row is clicked again: it shows its newest page at its
        # end and stays there, and the wheel turned up brings the older page again, down to the first message.
        open_at_end(LONG, "older", "the long chat clicked again")
        held, seen = holds(lambda: (texts(), at_end()), lambda now: now[0][:1] == ["older 10"] and
                           now[0][-1:] == ["older 49"] and now[1], END_HELD_S)
        check(held, f"the chat clicked again stays at the end of its newest page for {END_HELD_S} s ({seen})")
        desktop.wait_painted()
        driver.screenshot("e2e-older-clicked-again.png")

        def wheeled_to_first():
            """Turns the wheel up over the thread until its first message is in view."""
            if dom("""const list = document.querySelector('.msg-list').getBoundingClientRect();
                const first = document.querySelector('.msg-list-content > .msg-row');
                const row = first && first.getBoundingClientRect();
                return !!row && first.querySelector('.msg-bubble').firstChild.textContent === 'older 0' &&
                  row.top >= list.top && row.bottom <= list.bottom;"""):
                return True
            driver.wheel(".msg-list", -400)
            return False
        wait_for(wheeled_to_first, "the first message of the long chat, wheeled up to", timeout=40)
        older_page_held("older 0", 50, "wheeled up to after the row was clicked again")
        desktop.wait_painted()
        driver.screenshot("e2e-older-wheeled-again.png")

        # The long chat was read on the phone and its oldest messages just came from the server. A message
        # elsewhere counts one; deleting one of those oldest messages counts nothing: the rows, the counts
        # the IM core keeps, the title and the tray agree for seconds, and again after a restart; a message
        # in the long chat after that counts one there.
        def tallies():
            """The count each row shows, the counts the IM core keeps, the title and the tray."""
            shown = dom("""return Object.fromEntries([...document.querySelectorAll('.conv-row')].map((row) =>
                [row.dataset.conversationId, Number((row.querySelector('.conv-unread') || {}).textContent || 0)]));""")
            kept = {id: c["unreadCount"] for id, c in desktop.conversations().items()}
            return {"shown": shown, "kept": kept, "title": x_window("title"), "tray": desktop.tray_title()}

        def agree(now, long_count, total):
            """The long chat counts `long_count`, every row what the core keeps, and the title and tray their sum."""
            return (now["kept"].get(LONG) == long_count and now["shown"] == now["kept"]
                    and sum(now["shown"].values()) == total
                    and now["title"] == (f"Zelquin ({total})" if total else "Zelquin")
                    and (re.search(r"\b%d\b" % total, now["tray"]) is not None if total else now["tray"] == "Zelquin"))

        def counts_hold(long_count, total, what):
            wait_until(tallies, lambda now: agree(now, long_count, total), f"the counts {what}", timeout=30)
            held, seen = holds(tallies, lambda now: agree(now, long_count, total), COUNTS_HELD_S)
            check(held, f"{what}: the long chat counts {long_count}, the rows, the title and the tray {total}, "
                        f"for {COUNTS_HELD_S} s ({seen})")

        total = sum(wait_until(tallies, lambda now: now["shown"] == now["kept"], "the counts before",
                               timeout=30)["shown"].values())
        send_as("1007", "1002", "one more from someone new")
        counts_hold(0, total + 1, "with a message from someone new")
        oldest = next(r["id"] for r in thread() if r.get("text") == "older 0")
        context_menu(f"[data-msg-id='{oldest}']", "Delete")()
        wait_until(texts, lambda found: "older 0" not in found, "the deletion of the oldest message", timeout=20)
        held, seen = holds(texts, lambda found: "older 0" not in found, COUNTS_HELD_S)
        check(held, f"the deleted oldest message stays out of the thread for {COUNTS_HELD_S} s ({seen[:3]})")
        counts_hold(0, total + 1, "after deleting a message pulled from the server below the read position")
        desktop.wait_painted()
        driver.screenshot("e2e-counts-after-delete.png")
        desktop.program.kill()
        desktop.program.wait(timeout=20)
        start_program(desktop)
        driver = desktop.driver
        wait_for(settled_again, "the IM core of 1002 after the second restart", timeout=60,
                 seen=desktop.database_probe)
        counts_hold(0, total + 1, "after a restart")
        send_as("1005", "1002", "older, and then one more")
        counts_hold(1, total + 2, "with a new message in the long chat")
        desktop.wait_painted()
        driver.screenshot("e2e-counts-after-restart.png")
    finally:
        ada.close()
    # The next scenario starts signed out, as the accounts scenario leaves it.
    check(desktop.page("page.session.signOut()") == {"ok": True, "value": None}, "signing out after the chat")
    wait_for(lambda: connected_users() == [], "the IM core to drop its connection after the chat", timeout=15)
