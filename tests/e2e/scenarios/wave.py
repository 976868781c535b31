"""Encrypted conversations between the program (Ben's desktop, user 1002) and real IM cores in Node with
encryption on (test peers with MLS engines of their own): a 1:1 with Ada (1001) both ways and a picture in
it; a group Ben founds with Ada and 李雷 (1003) that gets the marker, which 戴维 (1004) joins and 李雷 leaves; a
second device of Ben's. The devserver stores only envelopes, every entitled side's rows hold the clear texts,
and both sides of the 1:1 show the same safety number, which changes when Ben's second device comes."""
from harness import check, control, wait_for, wait_until
from scenarios.chat import THREAD, Peer
from scenarios.composer import HELPERS

ENVELOPE = '{"zqE2EE":1'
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


def program_rows(desktop, conversation_id):
    return desktop.page("page.client.getAdvancedHistoryMessageList({ conversationID: %r, count: 50 })"
                        ".then((r) => r.data.messageList)" % conversation_id)


def program_send(desktop, text, recv_id="", group_id=""):
    return desktop.page("""page.client.createTextMessage(%r).then((r) => page.client.sendMessage({
        message: r.data, recvID: %r, groupID: %r })).then((r) => r.data.clientMsgID)""" % (text, recv_id, group_id))


def run(desktop):
    driver = desktop.driver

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
    carol = ben2 = dave = None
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
        known = {d["deviceID"] for d in control("e2ee/devices", {"userID": "1002"})["devices"]}
        ben2 = Peer("1002", e2ee=True)
        wait_for(lambda: any(d["deviceID"] not in known and d["keyPackages"] > 0
                             for d in control("e2ee/devices", {"userID": "1002"})["devices"]),
                 "Ben's second device in the directory", timeout=60)
        direct["from Ben, on two devices"] = program_send(desktop, "from Ben, on two devices", recv_id="1001")
        only_envelopes(THREAD, direct)
        rows_hold("Ada", lambda: ada("newest", to="1002", count=20), direct)
        rows_hold("Ben's second device", lambda: ben2("newest", to="1001", count=20),
                  {"from Ben, on two devices": direct["from Ben, on two devices"]})
        ours_now = export("e2eeGetSafetyNumber", THREAD)
        theirs_now = peer_export(ada, "e2eeGetSafetyNumber", THREAD)
        check(ours_now == theirs_now and ours_now != ours,
              f"with Ben's second device both sides show a new, equal safety number ({ours_now!r}, {theirs_now!r})")
    finally:
        ada.close()
        for peer in (carol, ben2, dave):
            if peer:
                peer.close()
