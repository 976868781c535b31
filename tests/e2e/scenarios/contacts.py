"""Contacts, groups and channels through the page's own screens, with the test peer (Ada, 1001) on the other
side: Ben finds and adds Ada, who accepts; 李雷 (1003) asks and Ben accepts; a group with Ada opens its
conversation, is renamed, announced, 李雷 invited and removed, the ownership handed to Ada and the group
left, each change a line of the group's thread on both sides; another group is dismissed, gone from both
sides' lists, its thread keeping the line and refusing a message; a public channel with a handle, which
Ada joins but cannot post in, has a switch turned and is deleted, gone on both sides; a channel of Ada's
shows Ben the read-only bar, and the forward picker offers Ben his own channel but never hers."""
import hashlib
import json
import urllib.request

from harness import AUTH_URL, IM_API_URL, check, control, holds, wait_for, wait_until
from scenarios.chat import Peer


def post(url, body, token=None):
    headers = {"content-type": "application/json", "operationID": "e2e-contacts"}
    if token:
        headers["token"] = token
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST", headers=headers)
    with urllib.request.urlopen(request, timeout=15) as answer:
        reply = json.load(answer)
    if reply.get("errCode"):
        raise RuntimeError(f"{url}: {reply}")
    return reply.get("data") or {}


def peer_lines(peer, group_id, self_id):
    """The group's lines in the peer's thread, worded as the page words them (English: "You" opening the line,
    "you" within it, for the peer)."""
    def name(user, opens=False):
        user = user or {}
        if user.get("userID") == self_id:
            return "You" if opens else "you"
        return user.get("nickname") or user.get("userID") or ("Someone" if opens else "someone")

    def names(users):
        return "、".join(name(user) for user in (users or [])[:3]) + ("…" if len(users or []) > 3 else "")
    words = {1501: lambda t: f"{name(t.get('opUser'), True)} created the group",
             1520: lambda t: f"{name(t.get('opUser'), True)} changed the group name",
             1519: lambda t: f"{name(t.get('opUser'), True)} updated the announcement",
             1509: lambda t: f"{name(t.get('opUser'), True)} invited {names(t.get('invitedUserList'))}",
             1508: lambda t: f"{name(t.get('opUser'), True)} removed {names(t.get('kickedUserList'))}",
             1507: lambda t: f"{name(t.get('opUser'), True)} transferred ownership to {name(t.get('newGroupOwner'))}",
             1504: lambda t: f"{name(t.get('quitUser'), True)} left the group",
             1511: lambda t: f"{name(t.get('opUser'), True)} dismissed the group"}
    lines = []
    for message in peer("newest", conversationID=f"sg_{group_id}", count=50):
        kind = message.get("contentType")
        if kind in words:
            lines.append(words[kind](json.loads((message.get("notificationElem") or {}).get("detail") or "{}")))
    return lines


def run(desktop):
    driver = desktop.driver

    def dom(body, *args):
        return driver.run_async("const done = arguments[arguments.length - 1]; const args = arguments;"
                                "Promise.resolve().then(() => { %s }).then(done, (e) => done('error: ' + e));" % body,
                                *args)

    def click(label, within="body"):
        """Clicks the button with this text (or title) inside the first element matching `within`."""
        found = dom("""const scope = document.querySelector(args[1]);
            const button = scope && [...scope.querySelectorAll('button')].find((b) =>
              !b.disabled && (b.textContent.trim() === args[0] || b.title === args[0]));
            if (!button) return false; button.click(); return true;""", label, within)
        check(found is True, f"the button {label!r} in {within}")

    def type_into(selector, value):
        dom("""const field = document.querySelector(args[0]);
            const proto = field.tagName === 'TEXTAREA' ? HTMLTextAreaElement : HTMLInputElement;
            Object.getOwnPropertyDescriptor(proto.prototype, 'value').set.call(field, args[1]);
            field.dispatchEvent(new Event('input', { bubbles: true })); return true;""", selector, value)

    def texts(selector):
        return dom("return [...document.querySelectorAll(args[0])].map((e) => e.textContent.trim());", selector)

    def shown(selector, text, what, timeout=20):
        return wait_until(lambda: texts(selector), lambda found: any(text in t for t in found), what, timeout=timeout)

    def click_row(name, within):
        """Clicks the list row (avatar and name) whose name is this."""
        found = dom("""const row = [...document.querySelectorAll(args[1] + ' .contact-row')]
              .find((r) => r.querySelector('.contact-name').textContent.trim() === args[0]);
            if (!row) return false; row.click(); return true;""", name, within)
        check(found is True, f"the row {name!r} in {within}")

    def answer_yes():
        wait_for(lambda: dom("return !!document.querySelector('.confirm-dialog');"), "the question")
        dom("document.querySelector('.confirm-dialog button.primary').click(); return true;")

    def create_group(name):
        """Creates a group with Ada from the groups tab; answers its ID once its pane shows."""
        click("Create group", ".contacts-screen")
        type_into(".contacts-dialog input.text-input", name)
        tick("Ada")
        click("Create group", ".contacts-dialog .dialog-actions")
        shown(".group-info .pane-name", name, f"the pane of the new group {name}")
        return next(g["groupID"] for g in desktop.page("page.client.getJoinedGroupList().then((r) => r.data)")
                    if g["groupName"] == name)

    def open_chat(conversation_id, name):
        click("Chats", ".nav-rail")
        dom("document.querySelector(`[data-conversation-id='${args[0]}']`).click(); return true;", conversation_id)
        shown(".thread-header .thread-name", name, f"the conversation of {name}")

    def tick(name):
        dom("""const row = [...document.querySelectorAll('.picker-row')].find((r) => r.textContent.trim() === args[0]);
            row.querySelector('input').click(); return true;""", name)

    ben = desktop.session_user()
    check(ben == "1002", f"the contacts scenario starts as Ben ({ben})")
    ada = Peer("1001")
    try:
        # Search, add; Ada accepts. 李雷 asks, and Ben accepts.
        click("Contacts", ".nav-rail")
        click("Add contact", ".contacts-screen")
        type_into(".contacts-dialog input", "1001")
        click("Search", ".contacts-dialog")
        shown(".contacts-dialog .contact-name", "Ada", "Ada in the search results")
        click("Add", ".contacts-dialog")
        shown(".contacts-dialog .row-status", "Request sent ✓", "the sent request")
        click("Close", ".contacts-dialog")
        ada("core", name="acceptFriendApplication", args=[{"toUserID": "1002", "handleMsg": ""}])
        shown(".contacts-list .contact-name", "Ada", "Ada among the friends")
        lilei = control("token", {"userID": "1003"})["token"]
        post(IM_API_URL + "/friend/add_friend", {"fromUserID": "1003", "toUserID": "1002", "reqMsg": "hi Ben"}, lilei)
        shown(".contacts-list .row-badge", "1", "the request's badge")
        click_row("New friends", ".contacts-list")
        click("Accept", ".contacts-detail")
        friends = shown(".contacts-list .contact-name", "李雷", "李雷 among the friends")
        check(friends[-2:] == ["Ada", "李雷"], f"friends in letter sections ({friends})")
        check(texts(".letter-head") == ["A", "L"], f"Ada under A, 李雷 under L ({texts('.letter-head')})")
        desktop.wait_painted()
        driver.screenshot("e2e-contacts.png")

        # A group with Ada: created, its line in the chat, renamed, announced, 李雷 invited and removed.
        click("Groups", ".contacts-tabs")
        tea = create_group("Tea club")
        click("Open chat", ".group-info")
        shown(".thread-header .thread-name", "Tea club", "the group's conversation")
        shown(".msg-list-content .system-row", "You created the group", "the group's first line")
        click("Contacts", ".nav-rail")
        click("Groups", ".contacts-tabs")
        click_row("Tea club", ".contacts-list")
        shown(".group-info .pane-section", "Members (2)", "the group's members")
        dom("document.querySelectorAll('.group-info .edit-button')[0].click(); return true;")
        type_into(".group-info .edit-row input", "Tea club Z")
        click("Save", ".group-info")
        shown(".group-info .pane-name", "Tea club Z", "the new name")
        dom("document.querySelectorAll('.group-info .edit-button')[1].click(); return true;")
        type_into(".group-info .edit-row textarea", "Tuesdays at ten\nbring a cup")
        click("Save", ".group-info")
        shown(".group-info .edit-button", "bring a cup", "the announcement")
        click("+ Invite", ".group-info")
        tick("李雷")
        click("Invite", ".contact-pane")
        shown(".group-info .pane-section", "Members (3)", "李雷 invited")
        desktop.wait_painted()
        driver.screenshot("e2e-group-info.png")
        removable = texts(".member-cell:has(.member-remove) .member-name")
        check(sorted(removable) == ["Ada", "李雷"], f"the owner may remove the two others ({removable})")
        dom("""[...document.querySelectorAll('.member-cell')].find((c) => c.textContent.includes('李雷'))
            .querySelector('.member-remove').click(); return true;""")
        answer_yes()
        shown(".group-info .pane-section", "Members (2)", "李雷 removed")
        click("Transfer ownership", ".group-info")
        click_row("Ada", ".contact-pane")
        answer_yes()
        shown(".group-info .member-cell", "AdaOwner", "Ada the owner")
        click("Leave group", ".group-info")
        answer_yes()
        wait_for(lambda: not any("Tea club" in t for t in texts(".contacts-list .contact-name")),
                 "the group gone from Ben's list")

        # Each change is a line of the group's thread, in order, on Ben's side and on Ada's; the last one is
        # the row's preview, and none of them counts as unread.
        life = ["You created the group", "You changed the group name", "You updated the announcement",
                "You invited 李雷", "You removed 李雷", "You transferred ownership to Ada", "You left the group"]
        open_chat(f"sg_{tea}", "Tea club Z")  # the conversation goes by the new name
        lines = wait_until(lambda: texts(".msg-list-content .system-row"), lambda found: found == life,
                           "the group's life in Ben's thread")
        check(lines == life, f"Ben's thread tells the group's life in order ({lines})")
        row = dom("""const row = document.querySelector(`[data-conversation-id='${args[0]}']`);
            return { preview: row.querySelector('.conv-preview').textContent,
                     unread: (row.querySelector('.conv-unread') || {}).textContent || '' };""", f"sg_{tea}")
        check(row == {"preview": "You left the group", "unread": ""}, f"the row shows the last line, no count ({row})")
        # A message into the group Ben left is refused in plain words, and nothing of it is kept: the row's last
        # line stays the leaving, in the core's records as on screen.
        dom("""const box = document.querySelector('[data-composer-input]'); box.focus(); box.value = args[0];
            box.dispatchEvent(new InputEvent('input', { bubbles: true }));
            box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
            return true;""", "still here?")
        shown(".composer-error", "You left this group or were removed from it. Messages can no longer be sent to it.",
              "the refusal of a send into the group Ben left, in plain words")
        desktop.wait_painted()
        driver.screenshot("e2e-group-left-send.png")
        latest = json.loads(desktop.page("page.client.getOneConversation({ sessionType: 3, sourceID: %s })"
                                         ".then((r) => r.data.latestMsg)" % json.dumps(tea)))
        check(latest.get("contentType") == 1504, f"the refused message is not the row's last message ({latest})")
        kept = desktop.page("page.client.searchLocalMessages({ conversationID: %s, keywordList: ['still here?'],"
                            " messageTypeList: [101], pageIndex: 1, count: 10 }).then((r) => r.data.totalCount)"
                            % json.dumps(f"sg_{tea}"))
        check(kept == 0, f"nothing of the refused message is stored ({kept})")
        preview = dom("""return document.querySelector(`[data-conversation-id='${args[0]}'] .conv-preview`).textContent;""",
                      f"sg_{tea}")
        check(preview == "You left the group", f"the row's preview stays the leaving ({preview})")
        ada_life = ["Ben created the group", "Ben changed the group name", "Ben updated the announcement",
                    "Ben invited 李雷", "Ben removed 李雷", "Ben transferred ownership to you", "Ben left the group"]
        wait_until(lambda: peer_lines(ada, tea, "1001"), lambda found: found == ada_life,
                   "the group's life in Ada's thread")
        desktop.wait_painted()
        driver.screenshot("e2e-group-life.png")

        # Another group, dismissed: gone at once from Ben's groups and Ada's, also on a second look; its
        # chat keeps the history with the line, and a message to it is refused in plain words.
        click("Contacts", ".nav-rail")
        click("Groups", ".contacts-tabs")
        book = create_group("Book club")
        wait_for(lambda: book in [g.get("groupID") for g in ada("core", name="getJoinedGroupList") or []],
                 "the second group among Ada's")
        click("Dismiss group", ".group-info")
        answer_yes()
        wait_for(lambda: not any("Book club" in t for t in texts(".contacts-list .contact-name")),
                 "the dismissed group gone from Ben's list")
        wait_for(lambda: book not in [g.get("groupID") for g in ada("core", name="getJoinedGroupList") or []],
                 "the dismissed group gone from Ada's groups")
        click("Chats", ".nav-rail")
        click("Contacts", ".nav-rail")
        click("Groups", ".contacts-tabs")
        listed = [g["groupID"] for g in desktop.page("page.client.getJoinedGroupList().then((r) => r.data)")]
        check(book not in listed and not any("Book club" in t for t in texts(".contacts-list .contact-name")),
              f"the dismissed group stays gone on a second look ({listed})")
        open_chat(f"sg_{book}", "Book club")
        shown(".msg-list-content .system-row", "You dismissed the group", "the dismissal's line")
        dom("""const box = document.querySelector('[data-composer-input]'); box.focus(); box.value = args[0];
            box.dispatchEvent(new InputEvent('input', { bubbles: true }));
            box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
            return true;""", "anyone there?")
        shown(".composer-error", "This group was dismissed. Messages can no longer be sent to it.",
              "the refusal in plain words")
        marks = texts(".msg-list-content .msg-row--self .msg-status")
        check(marks[-1:] == ["!"], f"the refused message is not shown as sent ({marks})")
        wait_until(lambda: peer_lines(ada, book, "1001"),
                   lambda found: found == ["Ben created the group", "Ben dismissed the group"],
                   "the dismissal in Ada's thread")
        desktop.wait_painted()
        driver.screenshot("e2e-group-dismissed.png")

        # A public channel with a handle: Ada joins but may not post; a switch; deleted, gone on both sides.
        click("New chat", ".chat-toolbar")
        click("Create channel", ".plus-menu")
        type_into(".channel-dialog input[name=title]", "Zelquin News")
        type_into(".channel-dialog input[name=username]", "zelquin_news")
        click("Confirm", ".channel-dialog")
        shown(".thread-header .channel-tag", "Channel", "the new channel's conversation")
        groups = desktop.page("page.client.getJoinedGroupList().then((r) => r.data)")
        channel_id = next(g["groupID"] for g in groups if g["groupName"] == "Zelquin News")
        ada("core", name="joinGroup", args=[channel_id, "", 3, ""])
        try:
            ada("groupText", groupID=channel_id, text="from a subscriber")
            check(False, "a subscriber's post in the channel is refused")
        except RuntimeError as refused:
            check("NoPermission" in str(refused) or "1002" in str(refused), f"a subscriber's post is refused ({refused})")
        dom("document.querySelector('.thread-header .thread-name').click(); return true;")
        shown(".channel-dialog .pane-section", "Members (2)", "the channel's members")
        dom("document.querySelector(\".channel-dialog input[name=signMessages]\").click(); return true;")
        ada_token = post(AUTH_URL + "/account/login", {"account": "ada", "password": hashlib.md5(b"ada-dev").hexdigest()})["zelquinToken"]
        seen = wait_until(lambda: post(AUTH_URL + "/channel/get", {"groupId": channel_id}, ada_token),
                          lambda record: record.get("signMessages") is True, "the switch on the service")
        check(seen.get("username") == "zelquin_news" and seen.get("isSubscribed") is True and not seen.get("isAdmin"),
              f"Ada sees the handle as a subscriber ({seen})")
        desktop.wait_painted()
        driver.screenshot("e2e-channel-settings.png")
        dom("document.querySelector('.modal-backdrop').dispatchEvent(new MouseEvent('mousedown', { bubbles: true })); return true;")

        # Ada's own channel: Ben joins it by its ID and gets the read-only bar.
        notes = post(AUTH_URL + "/channel/create", {"title": "Ada's notes", "description": "", "avatarUrl": "",
                                                    "channelType": 1}, ada_token)
        click("New chat", ".chat-toolbar")
        click("Join group", ".plus-menu")
        type_into(".contacts-dialog input", notes["imGroupId"])
        click("Join", ".contacts-dialog")
        shown(".thread-header .thread-name", "Ada's notes", "Ada's channel opened")
        shown(".thread-bottom .readonly-bar", "Only admins can post", "the read-only bar")
        desktop.wait_painted()
        driver.screenshot("e2e-channel-readonly.png")

        # Ada posts in her channel; Ben may forward it into his own channel, never into hers.
        ada("groupText", groupID=notes["imGroupId"], text="from the editor")
        shown(".msg-list-content .msg-bubble", "from the editor", "Ada's post in Ben's view of her channel")
        dom("""const bubble = [...document.querySelectorAll('.msg-bubble')].find((b) => b.textContent.includes(args[0]));
            const box = bubble.getBoundingClientRect();
            bubble.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true,
              clientX: box.left + 10, clientY: box.top + 5 }));
            return true;""", "from the editor")
        wait_for(lambda: dom("return !!document.querySelector('.context-menu');"), "the message menu")
        click("Forward", ".context-menu")
        shown(".forward-dialog .forward-row", "Zelquin News", "Ben's own channel offered as a forward target")
        offered, rows = holds(lambda: texts(".forward-dialog .forward-row"),
                              lambda found: any("Zelquin News" in row for row in found)
                              and not any("Ada's notes" in row for row in found), 3)
        check(offered, f"Ben's own channel stays offered and the one he may not post in never is ({rows})")
        desktop.wait_painted()
        driver.screenshot("e2e-forward-channels.png")
        click("Cancel", ".forward-dialog")

        # Ben deletes his channel: gone from his list and from Ada's groups.
        dom(f"document.querySelector(\"[data-conversation-id='sg_{channel_id}']\").click(); return true;")
        shown(".thread-header .thread-name", "Zelquin News", "the channel again")
        dom("document.querySelector('.thread-header .thread-name').click(); return true;")
        shown(".channel-dialog button", "Delete channel", "the owner's settings")
        click("Delete channel", ".channel-dialog")
        answer_yes()
        conversation_rows = "return [...document.querySelectorAll('.conv-row')].map((r) => r.dataset.conversationId);"
        wait_for(lambda: f"sg_{channel_id}" not in dom(conversation_rows), "the deleted channel gone from Ben's list")
        wait_for(lambda: channel_id not in [g.get("groupID") for g in ada("core", name="getJoinedGroupList") or []],
                 "the deleted channel gone from Ada's groups")
    finally:
        ada.close()
