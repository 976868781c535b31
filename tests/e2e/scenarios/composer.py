"""The composer against the test peer (user 1001): markup text arrives with its entity, a reply, a forward,
several messages forwarded as one chat history, a recall; a photo, a 20 MB file with upload progress whose
bytes the peer reads back equal, an album of two; clicking a file hands it to the system (the page stays),
and a saved file lands in the download folder under a safe name, never over an existing one; a file whose
upload stalls twice on a dead link is marked failed, said in words, and Resend sends it; a photo with a
caption stalled so is its failed row only, and once Resend sent it nothing sends it again."""
import json
from pathlib import Path

from harness import check, connected_users, control, holds, wait_for, wait_until
from scenarios.chat import THREAD, Peer

STOPPED_LINE = "Message failed: The file could not be uploaded: the connection stopped. Resend to try again."

# Page-side helpers: generated pictures and files, dropped on the thread as a user's drop would.
HELPERS = """
window.__e2e = {
  async picture(name, color) {
    const canvas = document.createElement('canvas'); canvas.width = 64; canvas.height = 48;
    const pen = canvas.getContext('2d'); pen.fillStyle = color; pen.fillRect(0, 0, 64, 48);
    const blob = await new Promise((done) => canvas.toBlob(done, 'image/png'));
    return new File([blob], name, { type: 'image/png' });
  },
  bigFile(name, size) {
    const bytes = new Uint8Array(size);
    for (let at = 0; at < size; at += 65536) crypto.getRandomValues(bytes.subarray(at, Math.min(size, at + 65536)));
    return new File([bytes], name, { type: 'application/octet-stream' });
  },
  async sha256(file) {
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', await file.arrayBuffer()));
    return [...digest].map((b) => b.toString(16).padStart(2, '0')).join('');
  },
  drop(files) {
    const transfer = new DataTransfer();
    for (const file of files) transfer.items.add(file);
    document.querySelector('.thread').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  },
  progressSeen: false,
};
new MutationObserver(() => { if (document.querySelector('.msg-progress')) window.__e2e.progressSeen = true; })
  .observe(document.body, { subtree: true, childList: true, characterData: true });
return true;
"""


def run(desktop):
    driver = desktop.driver

    def dom(body, *args):
        return driver.run_async("const done = arguments[arguments.length - 1]; const args = arguments;"
                                "Promise.resolve().then(async () => { %s }).then(done, (e) => done('error: ' + e));"
                                % body, *args)

    def type_text(text, enter=True):
        dom("""const box = document.querySelector('[data-composer-input]'); box.focus(); box.value = args[0];
            box.dispatchEvent(new InputEvent('input', { bubbles: true }));
            if (args[1]) box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
            return true;""", text, enter)

    def menu(message_id, label):
        dom("""const row = document.querySelector(`[data-msg-id='${args[0]}'] .msg-bubble`); const box = row.getBoundingClientRect();
            row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 10, clientY: box.top + 5 }));
            return true;""", message_id)
        wait_for(lambda: dom("return !!document.querySelector('[role=menu]');"), "the message menu")
        check(dom("""const item = [...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent === args[0]);
            if (!item) return false; item.click(); return true;""", label), f"the menu offers {label}")

    def own_rows():
        return dom("""return [...document.querySelectorAll('.msg-row--self')].map((row) => ({ id: row.dataset.msgId,
            text: row.querySelector('.msg-bubble').textContent }));""")

    def error_line():
        return dom("const e = document.querySelector('.composer-error span'); return e ? e.textContent : '';")

    def stays(predicate, what, seconds=3):
        """What the user must keep seeing, sampled over its window."""
        check(holds(predicate, bool, seconds)[0], what)

    def peer_newest(count=1):
        return ada("newest", to="1002", count=count)

    def peer_gets(accept, what):
        return wait_until(lambda: peer_newest()[-1:], lambda found: bool(found) and accept(found[0]), what, timeout=30)[0]

    def choose_forward_target():
        wait_for(lambda: dom("return document.querySelectorAll('.forward-row').length > 0;"), "the forward dialog")
        dom("""const row = [...document.querySelectorAll('.forward-row')].find((r) => r.textContent.includes('1001')
              || r.textContent.includes('Ada')) || document.querySelector('.forward-row'); row.click(); return true;""")
        wait_for(lambda: dom("return !document.querySelector('.forward-dialog');"), "the forward dialog to close")

    if not desktop.signed_in_as("1002"):
        desktop.sign_in_by_qr("1002", "the composer scenario")
        wait_for(lambda: desktop.signed_in_as("1002"), "the account for the composer scenario", timeout=30)
    wait_for(lambda: desktop.settled_as("1002"), "the IM core of 1002", timeout=30)
    ada = Peer("1001")
    try:
        ada("text", to="1002", text="hello composer")
        wait_for(lambda: dom("return !!document.querySelector(`[data-conversation-id='%s']`);" % THREAD),
                 "the conversation with the peer", timeout=20)
        dom("document.querySelector(`[data-conversation-id='%s']`).click(); return true;" % THREAD)
        wait_for(lambda: dom("return [...document.querySelectorAll('.msg-bubble')].some((b) => b.textContent.includes('hello composer'));"),
                 "the peer's message in the thread", timeout=20)
        dom(HELPERS)

        # Markup: the peer gets the plain text and one bold entity.
        type_text("**bold** move")
        sent = peer_gets(lambda m: m.get("textElem", {}).get("content") == "bold move", "the markup text at the peer")
        check(json.loads(sent.get("ex") or "{}").get("entities") == [{"type": "bold", "offset": 0, "length": 4}],
              f"the peer gets the bold entity ({sent.get('ex')})")

        # Reply: the bar shows the target; the peer gets a quote.
        bold_id = wait_until(own_rows, lambda rows: any("bold move" in r["text"] for r in rows), "the own message")
        bold_id = next(r["id"] for r in bold_id if "bold move" in r["text"])
        menu(bold_id, "Reply")
        wait_for(lambda: dom("return !!document.querySelector('.reply-bar');"), "the reply bar")
        type_text("a **reply**", enter=False)
        desktop.wait_painted(300)
        driver.screenshot("e2e-composer.png")
        type_text("a **reply**")
        quote = peer_gets(lambda m: m.get("contentType") == 114, "the reply at the peer")
        check(quote["quoteElem"]["text"] == "a **reply**" and quote["quoteElem"]["quoteMessage"]["clientMsgID"] == bold_id,
              "the reply quotes the message and keeps the markup as typed")

        # Forward one message, then two selected as one chat history.
        hello_id = dom("""return [...document.querySelectorAll('.msg-row')].find((r) => r.textContent.includes('hello composer')).dataset.msgId;""")
        menu(hello_id, "Forward")
        wait_for(lambda: dom("return document.querySelectorAll('.forward-row').length > 0;"), "the forward dialog")
        desktop.wait_painted(300)
        driver.screenshot("e2e-forward.png")
        choose_forward_target()
        peer_gets(lambda m: m.get("sendID") == "1002" and m.get("textElem", {}).get("content") == "hello composer",
                  "the forwarded message at the peer")
        reply_id = next(r["id"] for r in own_rows() if "a **reply**" in r["text"])
        menu(bold_id, "Select")
        dom("document.querySelector(`[data-msg-id='%s']`).click(); return true;" % reply_id)
        check(dom("return document.querySelector('.selection-count').textContent;") == "2", "two messages are selected")
        dom("[...document.querySelectorAll('.selection-bar button')].find((b) => b.textContent === 'Forward').click(); return true;")
        choose_forward_target()
        merged = peer_gets(lambda m: m.get("contentType") == 107, "the chat history at the peer")
        check(merged["mergeElem"]["title"] == "Chat history" and len(merged["mergeElem"]["abstractList"]) == 2,
              f"several forwarded go as one chat history ({merged['mergeElem'].get('abstractList')})")

        # Recall the reply, once the sent chat history has come into the thread (the view then scrolls to
        # it, and a scroll closes an open menu).
        wait_for(lambda: dom("return [...document.querySelectorAll('.msg-row--self')].some((r) => r.textContent.includes('Chat history'));"),
                 "the sent chat history in the thread")
        menu(reply_id, "Recall")
        check(wait_for(lambda: dom("return !document.querySelector(`[data-msg-id='%s']`);" % reply_id), "the recall",
                       timeout=20), "recalling removes the reply from the thread")

        # A photo, then a 20 MB file with progress; the peer reads equal bytes.
        dom("window.__e2e.drop([await window.__e2e.picture('dot.png', '#7c5cfc')]); return true;")
        wait_for(lambda: dom("return !!document.querySelector('.attach-tray');"), "the photo in the tray")
        dom("document.querySelector('.composer-send').click(); return true;")
        photo = peer_gets(lambda m: m.get("contentType") == 102, "the photo at the peer")
        check(photo["pictureElem"]["sourcePicture"]["width"] == 64, "the photo carries its size")
        size = 20 * 1024 * 1024
        expected = dom("""const file = window.__e2e.bigFile('big.bin', args[0]); window.__e2e.drop([file]);
            return window.__e2e.sha256(file);""", size)
        big = peer_gets(lambda m: m.get("contentType") == 105, "the 20 MB file at the peer")
        got = ada("download", url=big["fileElem"]["sourceUrl"])
        check(got == {"length": size, "sha256": expected}, f"the peer reads the file's bytes back equal ({got})")
        check(dom("return window.__e2e.progressSeen;") is True, "upload progress shows on the sending file")
        wait_for(lambda: dom("return !!document.querySelector('.media-picture img') && !!document.querySelector('.media-file');"),
                 "the photo and file in the thread", timeout=20)
        desktop.wait_painted()
        driver.screenshot("e2e-media.png")

        # An album of two.
        dom("""window.__e2e.drop([await window.__e2e.picture('a.png', '#f3342d'), await window.__e2e.picture('b.png', '#2da44e')]);
            return true;""")
        wait_for(lambda: dom("return document.querySelectorAll('.attach-thumb').length === 2;"), "two photos in the tray")
        type_text("two **pictures**")
        album = peer_gets(lambda m: m.get("contentType") == 110, "the album at the peer")
        data = json.loads(album["customElem"]["data"])
        check(data["customType"] == 930 and len(data["data"]["items"]) == 2 and data["data"]["caption"] == "two pictures",
              "the album carries two items and its caption")
        wait_for(lambda: dom("return [...document.querySelectorAll('.album-grid')].some((g) => g.querySelectorAll('.album-cell img').length === 2);"),
                 "the album's two pictures in the thread", timeout=20)
        desktop.wait_painted()
        driver.screenshot("e2e-album.png")

        # Files never navigate the page: a web file goes to the system's opener, a saved one to the
        # download folder under a safe name, never over an existing file.
        before = dom("return location.href;")
        dom("[...document.querySelectorAll('.media-file')].pop().click(); return true;")
        check(wait_for(lambda: big["fileElem"]["sourceUrl"] in desktop.opened.read_text(), "the opener", timeout=15),
              "clicking a file hands its address to the system")
        for _ in range(2):
            dom("""const link = document.createElement('a'); link.href = URL.createObjectURL(new Blob(['saved bytes']));
                link.download = '../../saved.txt'; link.click(); return true;""")
        home = Path(desktop.env["HOME"])

        def saved():
            """The saved copies, in the download folder (or the home folder where none is configured)."""
            return sorted(p.name for folder in (home / "Downloads", home) for p in folder.glob("*saved*.txt")
                          if p.read_text() == "saved bytes")
        found = wait_until(saved, lambda names: len(names) == 2, "the saved files", timeout=15)
        check(found == ["saved (1).txt", "saved.txt"], f"saving keeps the base name and never overwrites ({found})")
        check(dom("return location.href;") == before, "the page stays put")

        # A file whose part the store takes and never answers, then refuses with an answer that stops short:
        # each upload ends at its stall limit, the page reconnects and tries once more after the first, and the
        # second failure marks the message failed, resendable.
        control("answer", {"target": "PUT part", "action": "drop"})
        control("answer", {"target": "PUT part", "action": "stall"})
        dom("window.__e2e.drop([window.__e2e.bigFile('stalled.bin', 65536)]); return true;")
        stalled = wait_for(lambda: dom("""const row = [...document.querySelectorAll('.msg-row--self')].pop();
            return row && row.querySelector('.msg-status--failed') ? row.dataset.msgId : null;"""),
                           "the stalled file marked failed", timeout=60)
        shown = error_line()
        check(shown == STOPPED_LINE, f"the failure says in words that the upload stopped, with no address ({shown})")
        desktop.wait_painted()
        driver.screenshot("e2e-upload-failed.png")
        menu(stalled, "Resend")
        resent = peer_gets(lambda m: m.get("fileElem", {}).get("fileName") == "stalled.bin",
                           "the stalled file at the peer after Resend")
        check(resent["clientMsgID"] == stalled, "a file whose upload stalled twice goes out when sent again")
        wait_for(lambda: error_line() == "", "the failure line to go once the file went out")

        # A picture with a caption whose upload stalls the same way: its failed row is the one place it is sent
        # again from (the tray and the input stay empty), and once Resend sent it the line is gone for good
        # and a press of Send sends nothing more.
        control("answer", {"target": "PUT part", "action": "drop"})
        control("answer", {"target": "PUT part", "action": "stall"})
        dom("window.__e2e.drop([await window.__e2e.picture('stalled.png', '#2aa9e0')]); return true;")
        wait_for(lambda: dom("return !!document.querySelector('.attach-tray');"), "the stalled photo in the tray")
        type_text("a stalled picture")
        picture = wait_for(lambda: dom("""const row = [...document.querySelectorAll('.msg-row--self')].pop();
            return row && row.querySelector('.media-picture') && row.querySelector('.msg-status--failed')
              ? row.dataset.msgId : null;"""), "the stalled photo marked failed", timeout=60)
        check(error_line() == STOPPED_LINE, f"the photo's failure says in words what happened ({error_line()})")
        stays(lambda: dom("""return !document.querySelector('.attach-tray')
            && document.querySelector('[data-composer-input]').value === '';"""),
              "the failed photo stays out of the tray, its caption out of the input")
        desktop.wait_painted()
        driver.screenshot("e2e-picture-failed.png")
        menu(picture, "Resend")
        sent = peer_gets(lambda m: m.get("contentType") == 102, "the stalled photo at the peer after Resend")
        check(sent["clientMsgID"] == picture and json.loads(sent.get("ex") or "{}").get("caption") == "a stalled picture",
              f"Resend sends the failed photo with its caption ({sent.get('ex')})")
        wait_for(lambda: error_line() == "", "the failure line to go once the photo went out")
        type_text("")
        stays(lambda: error_line() == "" and peer_newest()[-1]["clientMsgID"] == picture,
              "no line comes back, and a press of Send sends the photo no second time")
        desktop.wait_painted()
        driver.screenshot("e2e-picture-resent.png")
    finally:
        ada.close()
    check(desktop.page("page.session.signOut()") == {"ok": True, "value": None}, "signing out after the composer")
    wait_for(lambda: connected_users() == [], "the IM core to drop its connection after the composer", timeout=15)
