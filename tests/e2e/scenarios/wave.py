"""Encrypted conversations between the program (Ben's desktop, user 1002) and real IM cores in Node with
encryption on (test peers with MLS engines of their own): a 1:1 with Ada (1001) both ways and a picture in
it; a group Ben founds with Ada and 李雷 (1003) that gets the marker, which 戴维 (1004) joins and 李雷 leaves; a
second device of Ben's, which gets the older messages sent again by their authors' devices (the program for
Ben's own) except the group's from before 戴维 joined, and one of Ada's; the program killed while the answer to its key change is held back, started
again, settling that change. The devserver stores only envelopes; in the end every message is open on every
device entitled to it, only "joined" locks remain, no carrier shows, and both sides of the 1:1 show the same
safety number, which changed with the devices."""
import time

from harness import check, control, start_program, wait_for, wait_until
from scenarios.chat import THREAD, Peer
from scenarios.composer import HELPERS

ENVELOPE = '{"zqE2EE":1'
LOCK = "🔒"
JOINED = "🔒 加入群聊前的消息 (Sent before you joined)"


def stored(conversation_id):
    """What the devserver keeps for the conversation, by client message id."""
    return {m["clientMsgID"]: m for m in control("stored", {"conversationID": conversation_id})["messages"]}


def with_device(user_id):
    """A test peer with encryption on, once its device has key packages in the directory."""
    peer = Peer(user_id, e2ee=True)
    wait_for(lambda: any(d["keyPackages"] > 0 for d in control("e2ee/devices", {"userID": user_id})["devices"]),
             f"{user_id}'s device with key packages in the directory", timeout=60)
    return peer


def only_envelopes(conversation_id, sent):
    """The devserver holds each sent message ({text: client id}) as an envelope without its text."""
    held = wait_until(lambda: stored(conversation_id), lambda found: all(i in found for i in sent.values()),
                      f"the messages of {conversation_id} on the devserver", timeout=30)
    for text, client_id in sent.items():
        content = held[client_id]["content"]
        check(content.startswith(ENVELOPE) and text not in content,
              f"the devserver holds only an envelope of {text!r} ({content[:40]}…)")


def texts_of(rows):
    return {m["clientMsgID"]: (m.get("textElem") or {}).get("content") for m in rows}


def rows_show(who, rows, expected, what):
    """The rows (messages of a core) show each client id's expected text ({client id: text})."""
    def shown():
        found = texts_of(rows())
        return found if all(found.get(i) == t for i, t in expected.items()) else None
    try:
        wait_for(shown, f"{what} in {who}'s rows", timeout=30)
        check(True, f"{who}'s rows hold {what}")
    except RuntimeError:
        found = texts_of(rows())
        check(False, f"{who}'s rows hold {what} ({[found.get(i) for i in expected]})")


def rows_hold(who, rows, sent):
    """Each sent text ({text: client id}) stands in the rows under its client id."""
    rows_show(who, rows, {i: t for t, i in sent.items()}, f"the clear texts {sorted(sent)}")


def key_group_users(conversation_id):
    """The users whose devices the directory lists in the conversation's key group."""
    return sorted({m["userID"] for m in control("e2ee/group", {"conversationID": conversation_id})["members"]})


def new_device(user_id):
    """Another device of the user, once it is in the directory with key packages: (test peer, its device id)."""
    known = {d["deviceID"] for d in control("e2ee/devices", {"userID": user_id})["devices"]}
    peer = Peer(user_id, e2ee=True)
    device = wait_for(lambda: next((d["deviceID"] for d in control("e2ee/devices", {"userID": user_id})["devices"]
                                    if d["deviceID"] not in known and d["keyPackages"] > 0), None),
                      f"a new device of {user_id} in the directory", timeout=60)
    return peer, device


def key_group(conversation_id):
    return control("e2ee/group", {"conversationID": conversation_id})


def nothing_lost(who, rows, sent, unservable=(), since=0):
    """Every sent message ({client id: text, or None for a picture}) is open in the rows; of the rows shown
    (hidden carriers aside) none stays locked except as sent before its reader joined, or one no device may
    send it again (`unservable`: its author left the group before this device asked, or it came after its
    reader left). Rows sent before `since` (ms) belong to earlier scenarios: the history scenario leaves
    placeholder rows in the 1:1 that only this desktop's backup opens."""
    def opened(row, text):
        return row["contentType"] == 102 if text is None else (row.get("textElem") or {}).get("content") == text

    def state():
        by_id = {m["clientMsgID"]: m for m in rows() if m.get("sendTime", 0) >= since}
        closed = sorted(i for i, text in sent.items() if not (i in by_id and opened(by_id[i], text)))
        locked = sorted({(m.get("textElem") or {}).get("content", "") for m in by_id.values()
                         if m.get("status") != 4 and (m.get("textElem") or {}).get("content", "").startswith(LOCK)
                         and (m.get("textElem") or {}).get("content") != JOINED
                         and m["clientMsgID"] not in unservable})
        return closed, locked
    try:
        wait_for(lambda: state() == ([], []), f"everything open at {who}", timeout=45)
    except RuntimeError:
        pass
    closed, locked = state()
    check(not closed and not locked,
          f"{who}: all {len(sent)} messages open, no lock but \"joined\" shown (unopened {closed}, locks {locked})")


def program_rows(desktop, conversation_id):
    return desktop.page("page.client.getAdvancedHistoryMessageList({ conversationID: %r, count: 50 })"
                        ".then((r) => r.data.messageList)" % conversation_id)


def program_send_unanswered(desktop, text, recv_id):
    """Starts a send from the program without waiting for it; answers its client message id."""
    return desktop.page("""page.client.createTextMessage(%r).then((r) => {
        page.client.sendMessage({ message: r.data, recvID: %r, groupID: '' }).catch(() => undefined);
        return r.data.clientMsgID; })""" % (text, recv_id))


def program_send(desktop, text, recv_id="", group_id=""):
    return desktop.page("""page.client.createTextMessage(%r).then((r) => page.client.sendMessage({
        message: r.data, recvID: %r, groupID: %r })).then((r) => r.data.clientMsgID)""" % (text, recv_id, group_id))


def run(desktop):
    driver = desktop.driver
    started = int(time.time() * 1000)

    def peer_export(peer, name, conversation_id):
        answer = peer("core", name=name, args=[conversation_id])
        return answer[0] if isinstance(answer, list) else answer

    def export(name, conversation_id):
        return driver.run_async("""const done = arguments[arguments.length - 1];
            window[arguments[0]]('e2e-wave', arguments[1]).then((r) => done(Array.isArray(r) ? r[0] : r),
              (e) => done('error: ' + e));""", name, conversation_id)

    if not desktop.signed_in_as("1002"):
        desktop.sign_in_by_qr("1002", "the encrypted conversations")
        wait_for(lambda: desktop.signed_in_as("1002"), "the account for the encrypted conversations", timeout=30)
    wait_for(lambda: desktop.settled_as("1002"), "the IM core of 1002", timeout=30)
    ada = with_device("1001")
    carol = ben2 = ada2 = dave = None
    try:
        # 1:1 both ways.
        direct = {"from Ben, sealed": program_send(desktop, "from Ben, sealed", recv_id="1001")}
        direct["from Ada, sealed"] = ada("text", to="1002", text="from Ada, sealed")
        only_envelopes(THREAD, direct)
        rows_hold("the program", lambda: program_rows(desktop, THREAD), direct)
        rows_hold("Ada", lambda: ada("newest", to="1002", count=10), direct)
        check(export("e2eeConversationEncrypted", THREAD) == "1"
              and peer_export(ada, "e2eeConversationEncrypted", THREAD) == "1",
              "both sides hold the 1:1 as encrypted")
        # The safety number comes from the key group's members: both sides read the same 71 characters.
        ours = export("e2eeGetSafetyNumber", THREAD)
        theirs = peer_export(ada, "e2eeGetSafetyNumber", THREAD)
        check(len(ours) == 71 and ours == theirs, f"both sides show the same safety number ({ours!r}, {theirs!r})")

        driver.run_async("""const done = arguments[arguments.length - 1];
            document.querySelector(`[data-conversation-id='%s']`).click(); done(true);""" % THREAD)
        wait_for(lambda: driver.run_async("""const done = arguments[arguments.length - 1];
            done([...document.querySelectorAll('.msg-bubble')].some((b) => b.textContent.includes('from Ada, sealed')));"""),
                 "the thread showing the peer's sealed message", timeout=20)
        desktop.wait_painted()
        driver.screenshot("e2e-wave-1to1.png")

        # A picture in the 1:1: the devserver holds an envelope; Ada's core opens the sealed upload to the very
        # bytes that were dropped.
        def dom(body):
            return driver.run_async("const done = arguments[arguments.length - 1];"
                                    "Promise.resolve().then(async () => { %s }).then(done, (e) => done('error: ' + e));"
                                    % body)
        dom(HELPERS)
        seen = {m["clientMsgID"] for m in ada("newest", to="1002", count=20)}
        plain = dom("""const file = await window.__e2e.picture('sealed.png', '#0a7f5a'); window.__e2e.drop([file]);
            return window.__e2e.sha256(file);""")
        dom("document.querySelector('.composer-send').click(); return true;")
        picture = wait_until(lambda: ada("newest", to="1002", count=10),
                             lambda found: any(m["contentType"] == 102 and m["clientMsgID"] not in seen for m in found), "the picture at Ada", timeout=30)
        picture = next(m for m in picture if m["contentType"] == 102 and m["clientMsgID"] not in seen)
        only_envelopes(THREAD, {"sealed.png": picture["clientMsgID"]})
        elem = picture["pictureElem"]
        opened = ada("openMedia", url=elem["sourcePicture"]["url"], enc=elem.get("zqSourceEnc"))
        check(opened["sha256"] == plain, f"Ada's core opens the sealed picture to the dropped bytes ({opened}, {plain})")
        wait_for(lambda: dom("return !!document.querySelector('.media-picture img');"), "the picture in the thread")
        desktop.wait_painted()
        driver.screenshot("e2e-wave-picture.png")

        # A group Ben founds with Ada and 李雷: his first send founds the key group and writes the marker;
        # then the members send too, and every message opens everywhere.
        carol = with_device("1003")
        group_id = desktop.page("""page.client.createGroup({ memberUserIDs: ['1001', '1003'],
            groupInfo: { groupName: 'Sealed circle', groupType: 2 } }).then((r) => r.data.groupID)""")
        conversation = f"sg_{group_id}"
        members = {"Ada": ada, "李雷": carol}
        circle = {"circle: from Ben": program_send(desktop, "circle: from Ben", group_id=group_id)}

        def marked(peer):
            found = peer("core", name="getSpecifiedGroupsInfo", args=[[group_id]]) or []
            return found and '"zqE2EE"' in (found[0].get("ex") or "")
        for name, peer in members.items():
            wait_for(lambda: marked(peer), f"the group marker at {name}", timeout=30)
        check(True, "the founder's send wrote the group marker, which reached every member")
        # Each member answers once Ben's message has opened there: a member's core decides from its own
        # records, which take the marker from the server's notice, and from the key group it joined.
        for name, peer in members.items():
            rows_hold(name, lambda: peer("newest", conversationID=conversation, count=10),
                      {"circle: from Ben": circle["circle: from Ben"]})
        for name, peer in members.items():
            circle[f"circle: from {name}"] = peer("groupText", groupID=group_id, text=f"circle: from {name}")
        only_envelopes(conversation, circle)
        rows_hold("the program", lambda: program_rows(desktop, conversation), circle)
        for name, peer in members.items():
            rows_hold(name, lambda: peer("newest", conversationID=conversation, count=10), circle)

        # 戴维 (1004) joins: Ben's next send adds his device, he reads it, and what was sent before he
        # joined shows as such (not as asked again from its senders).
        dave = with_device("1004")
        desktop.page("page.client.inviteUserToGroup({ groupID: %r, reason: '', userIDList: ['1004'] })" % group_id)
        joined = {"circle: 戴维 is in": program_send(desktop, "circle: 戴维 is in", group_id=group_id)}
        check(key_group_users(conversation) == ["1001", "1002", "1003", "1004"],
              f"Ben's send after the join added 戴维's device ({key_group_users(conversation)})")
        rows_hold("戴维", lambda: dave("newest", conversationID=conversation, count=20), joined)
        rows_show("戴维", lambda: dave("newest", conversationID=conversation, count=20),
                  {i: JOINED for i in circle.values()}, "the earlier messages as sent before he joined")

        # 李雷 leaves: Ben's next send removes 李雷's device; that envelope, handed to 李雷's core anyway,
        # does not open there, while the others read it.
        carol("core", name="quitGroup", args=[group_id])
        left = {"circle: 李雷 is out": program_send(desktop, "circle: 李雷 is out", group_id=group_id)}
        check(key_group_users(conversation) == ["1001", "1002", "1004"],
              f"Ben's send after 李雷 left removed 李雷's device ({key_group_users(conversation)})")
        for name, peer in (("Ada", ada), ("戴维", dave)):
            rows_hold(name, lambda: peer("newest", conversationID=conversation, count=20), left)
        control("hand", {"userID": "1003", "conversationID": conversation, "clientMsgID": left["circle: 李雷 is out"]})
        handed = wait_until(lambda: texts_of(carol("newest", conversationID=conversation, count=20)),
                            lambda found: left["circle: 李雷 is out"] in found, "the handed envelope in 李雷's rows",
                            timeout=30)[left["circle: 李雷 is out"]]
        check(handed != "circle: 李雷 is out", f"the envelope sent after 李雷 left does not open on 李雷's core ({handed!r})")

        # Ben's second device signs in: his next 1:1 send adds it and it reads that message; the safety number
        # changes with it.
        ben2, ben2_device = new_device("1002")
        direct["from Ben, on two devices"] = program_send(desktop, "from Ben, on two devices", recv_id="1001")
        only_envelopes(THREAD, direct)
        rows_hold("Ada", lambda: ada("newest", to="1002", count=20), direct)
        rows_hold("Ben's second device", lambda: ben2("newest", to="1001", count=20),
                  {"from Ben, on two devices": direct["from Ben, on two devices"]})
        ours_now = export("e2eeGetSafetyNumber", THREAD)
        theirs_now = peer_export(ada, "e2eeGetSafetyNumber", THREAD)
        check(ours_now == theirs_now and ours_now != ours,
              f"with Ben's second device both sides show a new, equal safety number ({ours_now!r}, {theirs_now!r})")

        # What came before Ben's second device reached it locked; it asked, the authors' devices (the program
        # for Ben's own) sent it again, and it opens. The device is a member of both key groups.
        program_device = next(d["deviceID"] for d in control("e2ee/devices", {"userID": "1002"})["devices"]
                              if d["deviceID"] != ben2_device)
        older = {i: t for t, i in direct.items() if t != "from Ben, on two devices"}
        older[picture["clientMsgID"]] = None
        nothing_lost("Ben's second device in the 1:1", lambda: ben2("newest", to="1001", count=30), older,
                     since=started)
        # 李雷 left the group before Ben's second device came: his message there cannot be sent again. What
        # came before 戴维 joined is not sent again either while his device holds the group's key (a
        # redelivery goes to the whole group): the second devices go without it, and 戴维 never reads it.
        gone = {circle["circle: from 李雷"]} | set(circle.values())
        in_group = {i: t for t, i in {**circle, **joined, **left}.items()}
        nothing_lost("Ben's second device in the group", lambda: ben2("newest", conversationID=conversation, count=30),
                     {i: t for i, t in in_group.items() if i not in gone}, gone)
        for conversation_id in (THREAD, conversation):
            members = wait_until(lambda: key_group(conversation_id)["members"],
                                 lambda found: any(m["deviceID"] == ben2_device for m in found),
                                 f"Ben's second device in the key group of {conversation_id}", timeout=30)
            check(True, f"Ben's second device is in the key group of {conversation_id} ({len(members)} devices)")

        # Ada's second device signs in: it takes in the older messages locked, joins both key groups by itself
        # and gets them from their authors (checked in the sweep below).
        ada2, ada2_device = new_device("1001")
        for conversation_id in (THREAD, conversation):
            wait_until(lambda: key_group(conversation_id)["members"],
                       lambda found: any(m["deviceID"] == ada2_device for m in found),
                       f"Ada's second device in the key group of {conversation_id}", timeout=60)

        # Ben signs his second device out and the directory drops it, so the program's next send must remove
        # it: the program dies while the answer to that key change is held back. Started again, it settles the
        # change from the log instead of joining afresh, and what Ada sent meanwhile opens.
        ben2.close()
        ben2 = None
        control("e2ee/revoked", {"userID": "1002", "deviceIDs": [ben2_device]})
        before = key_group(THREAD)
        control("answer", {"target": "/e2ee/group/change", "action": "drop"})
        unanswered = program_send_unanswered(desktop, "from Ben, into a lost answer", "1001")
        changed = wait_until(lambda: key_group(THREAD), lambda group: group["step"] > before["step"],
                             "the program's key change in the directory", timeout=30)
        change = changed["changes"][-1]
        check(change["kind"] == "change" and change["submitter"]["deviceID"] == program_device
              and not any(m["deviceID"] == ben2_device for m in changed["members"]),
              f"the program's change removing Ben's second device was accepted, its answer held back ({change})")
        desktop.program.kill()
        desktop.program.wait(timeout=20)
        direct["from Ada, while Ben was away"] = ada("text", to="1002", text="from Ada, while Ben was away")
        start_program(desktop)
        driver = desktop.driver  # (the helpers above reach the page through it)
        def settled_again():
            try:  # (Ben's second device is connected as 1002 too)
                return desktop.session_user() == "1002" and \
                    desktop.page("page.client.getLoginStatus().then((r) => r.data)") == 3
            except RuntimeError:  # the page is still loading its core
                return False
        wait_for(settled_again, "the IM core of 1002 after the program started again", timeout=60)
        rows_hold("the program after it started again", lambda: program_rows(desktop, THREAD),
                  {"from Ada, while Ben was away": direct["from Ada, while Ben was away"]})
        direct["from Ben, after starting again"] = program_send(desktop, "from Ben, after starting again", recv_id="1001")
        rows_hold("Ada", lambda: ada("newest", to="1002", count=30),
                  {"from Ben, after starting again": direct["from Ben, after starting again"]})
        since = [c for c in key_group(THREAD)["changes"] if c["fromStep"] > change["fromStep"]]
        check(not any(c["submitter"]["deviceID"] == program_device for c in since),
              f"the program merged its own change rather than joining again ({since})")
        # The send cut off by the kill keeps its row (status 1 sending, 2 sent or 3 failed).
        kept = {m["clientMsgID"]: m["status"] for m in program_rows(desktop, THREAD)}
        check(kept.get(unanswered) in (1, 2, 3), f"the send cut off by the kill keeps its row ({kept.get(unanswered)})")
        if kept.get(unanswered) == 2:
            direct["from Ben, into a lost answer"] = unanswered

        # Nothing lost: every message is open on every device entitled to it (Ben's second device was checked
        # before it signed out), only "joined" locks remain, no carrier shows; both sides of the 1:1 show one
        # safety number, changed again with the devices.
        in_direct = {i: t for t, i in direct.items()}
        in_direct[picture["clientMsgID"]] = None
        for who, rows, unservable in (("the program", lambda c: program_rows(desktop, c), set()),
                                      ("Ada", lambda c: ada("newest", conversationID=c, count=30), set()),
                                      ("Ada's second device", lambda c: ada2("newest", conversationID=c, count=30),
                                       gone)):
            nothing_lost(f"{who} in the 1:1", lambda: rows(THREAD), in_direct, since=started)
            nothing_lost(f"{who} in the group", lambda: rows(conversation),
                         {i: t for i, t in in_group.items() if i not in unservable}, unservable)
        after_joining = {i: t for t, i in {**joined, **left}.items()}
        nothing_lost("戴维 in the group", lambda: dave("newest", conversationID=conversation, count=30), after_joining)
        rows_show("戴维", lambda: dave("newest", conversationID=conversation, count=30),
                  {i: JOINED for i in circle.values()}, "the earlier messages still as sent before he joined")
        out = set(left.values())
        nothing_lost("李雷 in the group", lambda: carol("newest", conversationID=conversation, count=30),
                     {i: t for i, t in in_group.items() if i not in out}, out)
        ours_last = export("e2eeGetSafetyNumber", THREAD)
        theirs_last = peer_export(ada, "e2eeGetSafetyNumber", THREAD)
        check(ours_last == theirs_last and ours_last not in (ours, ours_now),
              f"at the end both sides show one safety number, new with the devices ({ours_last!r})")
        for name, conversation_id in (("1to1", THREAD), ("group", conversation)):
            driver.run_async("""const done = arguments[arguments.length - 1];
                document.querySelector(`[data-conversation-id='%s']`).click(); done(true);""" % conversation_id)
            wait_for(lambda: desktop.dom("return document.querySelectorAll('.msg-bubble').length > 0;"),
                     f"the {name} thread after the restart", timeout=20)
            shown = desktop.dom("""return [...document.querySelectorAll('.msg-bubble')].map((b) => b.textContent)
                .filter((text) => text.includes(args[0]) && !text.includes(args[1]));""", LOCK, JOINED)
            check(shown == [], f"the program's {name} thread shows no lock but \"joined\" ({shown})")
            desktop.wait_painted()
            driver.screenshot(f"e2e-wave-{name}-end.png")
    finally:
        ada.close()
        for peer in (carol, ben2, ada2, dave):
            if peer:
                peer.close()
