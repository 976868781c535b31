"""Bots and search from the chat toolbar. The bots dialog lists the featured bots and opens one; Start
shows the bot typing, then its buttons; a press gives one toast although the bot answers twice; the link
and web-app buttons reach the system's opener; a command chosen from the menu is sent. The search dialog
finds a contact, a group, a message and a file with one word and opens each."""
import json
import urllib.request

from harness import IM_API_URL, check, control, send_as, wait_for, wait_until

BOT_CHAT = "si_1002_bot_helper"


def as_user(user_id, path, body):
    """A call of the IM server's REST API as another user."""
    token = control("token", {"userID": user_id})["token"]
    request = urllib.request.Request(IM_API_URL + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"content-type": "application/json", "token": token,
                                              "operationID": "e2e-bots-search"})
    with urllib.request.urlopen(request, timeout=15) as answer:
        return json.load(answer)


def run(desktop):
    dom = desktop.dom
    if not desktop.signed_in_as("1002"):
        desktop.sign_in_by_qr("1002", "the bots scenario")
    wait_for(lambda: desktop.settled_as("1002"), "the IM core of 1002 for bots and search", timeout=30)

    def click(selector, text=None):
        """Clicks the first element matching the selector (and holding the text, when given)."""
        return dom("""const found = [...document.querySelectorAll(args[0])]
            .find((node) => args[1] === null || node.textContent.includes(args[1]));
            if (!found) return false; found.click(); return true;""", selector, text)

    def texts(selector):
        return dom("return [...document.querySelectorAll(args[0])].map((node) => node.textContent);", selector)

    def thread():
        """The texts of the thread's messages (without their time stamps)."""
        return dom("""return [...document.querySelectorAll('.msg-row .msg-bubble')]
            .map((bubble) => bubble.firstChild.textContent);""")

    def opened_links():
        return desktop.opened.read_text().splitlines() if desktop.opened.exists() else []

    # The bots dialog (from the chats tab): featured bots, then the helper's conversation.
    click(".nav-rail .nav-item")
    check(wait_for(lambda: click(".bots-button"), "the chats tab"), "the toolbar's bots button")
    listed = wait_until(lambda: texts(".bots-dialog .result-row"), lambda rows: len(rows) >= 2, "the featured bots")
    check(any("Helper" in row and "BOT" in row for row in listed), f"the featured bots are listed ({listed})")
    desktop.wait_painted()
    desktop.driver.screenshot("e2e-bots.png")
    click(".bots-dialog .result-row", "Helper")
    wait_for(lambda: dom("return !document.querySelector('.bots-dialog') && !!document.querySelector('.bot-start');"),
             "the bot's conversation with Start")
    check(texts(".thread-name") == ["Helper"], f"the bot's conversation is open ({texts('.thread-name')})")

    # Start: typing first, then the message with its buttons; Start goes once the chat has messages.
    click(".bot-start")
    check(wait_for(lambda: dom("return !!document.querySelector('.thread-typing');"), "the bot typing", timeout=20),
          "the bot's typing shows")
    buttons = wait_until(lambda: texts(".inline-keyboard-button"), lambda found: len(found) == 3, "the bot's buttons",
                         timeout=20)
    check(buttons == ["Ping", "Website ↗", "Open app ↗"], f"the keyboard shows under the bot's message ({buttons})")
    check(wait_for(lambda: dom("return !document.querySelector('.thread-typing, .bot-start');"),
                   "the typing and the Start button to go"),
          "the typing and the Start button are gone once the bot answered")
    desktop.wait_painted()
    desktop.driver.screenshot("e2e-bot-keyboard.png")

    # A press: the answer shows once (its repeat comes just before the reply and must not show again).
    click(".inline-keyboard-button", "Ping")
    wait_for(lambda: texts(".toast") == ["Pong! (ping)"], "the answer's toast", timeout=20)
    click(".toast")
    wait_until(thread, lambda found: "You pressed ping." in found, "the bot's reply to the press", timeout=20)
    desktop.wait_painted(0)
    check(texts(".toast") == [], "the repeated answer shows no second toast")

    # The link and the web app go to the system's opener, as the bot gave them.
    before = len(opened_links())
    click(".inline-keyboard-button", "Website")
    click(".inline-keyboard-button", "Open app")
    wait_for(lambda: len(opened_links()) >= before + 2, "the system to open the bot's links", timeout=20)
    links = opened_links()[before:]
    check(links[0] == "https://example.org/zelquin-bot" and links[1].endswith("/bots/app"),
          f"the url and web-app buttons reach the opener ({links})")

    # A command from the menu is sent at once and answered.
    click(".bot-menu-button")
    check(wait_for(lambda: "/help" in texts(".bot-command-name"), "the command menu"), "the menu lists the commands")
    click(".bot-command", "/help")
    answered = wait_until(thread, lambda found: any(text.startswith("/start — ") for text in found),
                          "the answer to /help", timeout=20)
    check("/help" in answered, f"the chosen command is sent ({answered[-3:]})")

    # Search: one word finds a contact, a group, a message and a file.
    # (Ada may be Ben's friend already: 1302 says so.)
    asked = as_user("1002", "/friend/add_friend", {"fromUserID": "1002", "toUserID": "1001", "reqMsg": ""})
    if asked.get("errCode") == 0:
        accepted = as_user("1001", "/friend/add_friend_response",
                           {"fromUserID": "1002", "toUserID": "1001", "handleResult": 1})
        check(accepted.get("errCode") == 0, f"Ada accepts Ben ({accepted})")
    else:
        check(asked.get("errCode") == 1302, f"Ben asks Ada, or they are friends already ({asked})")
    made = as_user("1002", "/group/create_group", {"ownerUserID": "1002", "memberUserIDs": ["1001"],
                                                   "groupInfo": {"groupName": "Ada's team", "groupType": 2}})
    check(made.get("errCode") == 0, f"a group with Ada is made ({made})")
    send_as("1001", "1002", "ask Ada about the numbers")
    control("push", {"msg": {"sendID": "1001", "recvID": "1002", "sessionType": 1, "contentType": 105,
                             "senderPlatformID": 1, "content": json.dumps(
                                 {"fileName": "ada-report.pdf", "sourceUrl": "http://127.0.0.1:10002/object/ada",
                                  "fileSize": 1200})}})
    wait_for(lambda: desktop.page("""page.client.searchLocalMessages({ conversationID: '', keywordList: ['ada'],
        messageTypeList: [105], pageIndex: 1, count: 5 }).then((r) => r.data.totalCount)"""), "the file to be stored",
             timeout=20)

    def search(word, kinds=4):
        click(".search-button")
        dom("""const input = document.querySelector('.search-dialog input'); input.value = args[0];
            input.dispatchEvent(new Event('input', { bubbles: true })); return true;""", word)
        return wait_until(lambda: texts(".search-section-title"), lambda found: len(found) == kinds,
                          f"{kinds} kinds of results", timeout=20)

    sections = search("ada")
    check(sections == ["Contacts", "Groups", "Messages", "Files"], f"the search finds all four kinds ({sections})")
    subtitles = texts(".search-dialog .result-subtitle")
    check("ID: 1001" in subtitles and "ada-report.pdf" in subtitles, f"the contact and the file show ({subtitles})")
    desktop.wait_painted()
    desktop.driver.screenshot("e2e-search.png")
    for index, kind in enumerate(["contact", "group", "message", "file"]):
        if index > 0:
            search("ada")
        name = dom("""const row = document.querySelectorAll('.search-section')[args[0]].querySelector('.result-row');
            row.click(); return row.querySelector('.result-title').textContent;""", index)
        wait_for(lambda: dom("return !document.querySelector('.search-dialog');"), f"the {kind} hit to open")
        check(wait_for(lambda: texts(".thread-name") == [name], f"the {kind}'s conversation"),
              f"choosing the {kind} opens its conversation ({texts('.thread-name')})")

    # A tab with nothing to show says so: "numbers" is in a message and in no file.
    sections = search("numbers", kinds=1)
    check(sections == ["Messages"], f"only the message is found ({sections})")
    click(".search-tab", "Files")
    empty = wait_until(lambda: texts(".search-dialog .search-state"), lambda found: found != [], "the Files tab")
    check(empty == ["No results"], f"the empty Files tab says so ({empty})")
    desktop.wait_painted()
    desktop.driver.screenshot("e2e-search-files-empty.png")
    dom("globalThis.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return true;")
    wait_for(lambda: dom("return !document.querySelector('.search-dialog');"), "the search dialog to close")
