#!/usr/bin/env python3
"""End-to-end test of the real program: run it under a private X server (with openbox) and a private
session bus (with a recording notification service and tray watcher), drive its page through
WebKitWebDriver, and check the window, the page served from the asset table, a page-to-native round trip,
close-to-tray with its single notice, the QR sign-in with the IM core connecting to the devserver's IM
gateway, a message from a second client arriving in the page's database, a second account, switching
and signing out, and "退出" in the tray menu ending the process with 0. Then a copy of the program whose
updater points at a local HTTPS server finds a signed newer release, installs it over itself when the
dialog's button is pressed, and restarts as that release with the same arguments.

Run under xvfb-run and dbus-run-session (see CMakeLists.txt)."""
import argparse
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

parser = argparse.ArgumentParser()
parser.add_argument("--program", required=True)
parser.add_argument("--updatable-program", required=True)
parser.add_argument("--desktop-bus", required=True)
parser.add_argument("--x-window", required=True)
parser.add_argument("--results", required=True)
options = parser.parse_args()

failures = []
children = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def wait_for(predicate, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError("timed out waiting for " + what)


def wait_until(produce, accept, what, timeout=20.0):
    """Waits until `accept` takes what `produce` answers, and answers that."""
    def accepted():
        value = produce()
        return value if accept(value) else None
    return wait_for(accepted, what, timeout)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start(args, **kwargs):
    child = subprocess.Popen(args, **kwargs)
    children.append(child)
    return child


def x_window(action):
    return subprocess.run([options.x_window, action], capture_output=True, text=True).stdout.strip()


def x_window_pointer(action, *numbers):
    subprocess.run([options.x_window, action, *map(str, numbers)], check=True)


def geometry():
    fields = x_window("geometry").split()
    if len(fields) != 9:
        return None
    return {"screen": (int(fields[1]), int(fields[2])), "x": int(fields[4]), "y": int(fields[5]),
            "width": int(fields[6]), "height": int(fields[7]), "shown": fields[8] == "shown"}


def window_shown():
    """Whether the main window is shown; None while there is none."""
    shape = geometry()
    return shape["shown"] if shape else None


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read())["value"]

    def open(self):
        value = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {}}})
        self.session = value["sessionId"]

    def get(self, what):
        return self.call("GET", f"/session/{self.session}/{what}")

    def run_async(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command, args):
        """Calls a command through the page's invoke function: {"ok": True, "v": value} or {"ok": False, "e": error}."""
        return self.run_async("""const done = arguments[arguments.length - 1];
            window.__ZELQUIN_INTERNALS__.invoke(%s, %s)
              .then((v) => done({ ok: true, v }), (e) => done({ ok: false, e }));"""
                              % (json.dumps(command), json.dumps(args)))

    def screenshot(self, name):
        """Keeps the page's picture in the results folder under this name."""
        (results / name).write_bytes(base64.b64decode(self.get("screenshot")))


def attach_driver(inspector, what):
    """A WebKitWebDriver session on the program whose inspector listens on this port."""
    port = free_port()
    start(["WebKitWebDriver", f"--port={port}", f"--target=127.0.0.1:{inspector}"],
          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = Driver(port)
    wait_for(lambda: _try(driver.open), what)
    return driver


def gdbus(*args):
    done = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("gdbus " + " ".join(args) + ": " + done.stderr.strip())
    return done.stdout


def tray_click(records, label):
    """Clicks the tray menu item with this label through the tray icon's exported menu."""
    line = wait_for(lambda: next((l for l in records.read_text().splitlines() if l.startswith("tray\t")), None),
                    "the tray icon to register")
    _, sender, item = line.split("\t")
    path = item if item.startswith("/") else "/StatusNotifierItem"
    menu = re.search(r"objectpath '([^']+)'", gdbus("--dest", sender, "--object-path", path, "--method",
                                                     "org.freedesktop.DBus.Properties.Get",
                                                     "org.kde.StatusNotifierItem", "Menu")).group(1)
    layout = gdbus("--dest", sender, "--object-path", menu, "--method", "com.canonical.dbusmenu.GetLayout", "0",
                   "int32 -1", "@as []")
    found = re.search(r"\((\d+), \{[^}]*'label': <'" + re.escape(label) + "'>", layout)
    if not found:
        raise RuntimeError("no tray menu item " + label + " in " + layout)
    gdbus("--dest", sender, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event", found.group(1),
          "clicked", "<0>", "0")


def _try(action):
    try:
        action()
        return True
    except Exception:
        return False


def notifications(records):
    return [l for l in records.read_text().splitlines() if l.startswith("notify\t")]


home = Path(tempfile.mkdtemp(prefix="zelquin-e2e-"))
results = Path(options.results)
results.mkdir(parents=True, exist_ok=True)
records = home / "desktop.log"
records.write_text("")
try:
    start(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bus = start([options.desktop_bus, str(records)], stdout=subprocess.PIPE, text=True)
    check(bus.stdout.readline().strip() == "ready", "the test desktop owns the notification and tray names")

    # The system's handler for web and mail links records what it is asked to open.
    opened = home / "opened.log"
    opener = home / "opener.sh"
    opener.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    opener.chmod(0o755)
    (home / "data" / "applications").mkdir(parents=True)
    (home / "data" / "applications" / "e2e-opener.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=e2e opener\nExec=" + str(opener) + " %u\n"
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n")
    (home / "config").mkdir()
    (home / "config" / "mimeapps.list").write_text(
        "[Default Applications]\n" + "".join(f"x-scheme-handler/{scheme}=e2e-opener.desktop\n"
                                              for scheme in ("http", "https", "mailto", "tel")))

    inspector = free_port()
    env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data"), ZELQUIN_PROFILE=" e2e ",
               XDG_CONFIG_HOME=str(home / "config"),
               XDG_RUNTIME_DIR=str(home / "run"), WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}")
    (home / "run").mkdir(mode=0o700)
    # The private session's Secret Service: a keyring of the test's own, unlocked, so the device identity
    # is kept there and nothing waits on a password prompt.
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"e2e-password", env=env,
                   stdout=subprocess.DEVNULL, check=True)
    program = start([options.program, "--automation"], env=env)
    wait_for(window_shown, "the main window")

    driver = attach_driver(inspector, "WebKitWebDriver")

    # The window: title, inner size, centred on the screen.
    shape = geometry()
    check((shape["width"], shape["height"]) == (1024, 726), f"inner size 1024x726 (got {shape['width']}x{shape['height']})")
    screen_w, screen_h = shape["screen"]
    check(abs(shape["x"] - (screen_w - 1024) // 2) <= 1 and abs(shape["y"] - (screen_h - 726) // 2) <= 1,
          f"window centred (at {shape['x']},{shape['y']} on {screen_w}x{screen_h})")
    check(driver.get("title") == "Zelquin", "document title Zelquin")

    # The page comes from the asset table at the fixed origin.
    check(driver.get("url").startswith("zelquin://localhost/"), "page served from zelquin://localhost")
    served = driver.run_async("""const done = arguments[arguments.length - 1];
        Promise.all(['/index.html', '/chat', '/no/such/asset.js'].map((p) => fetch(p).then((r) =>
          r.text().then((t) => [r.status, r.headers.get('content-type'), t.length]))))
        .then(done, (e) => done(String(e)));""")
    check(isinstance(served, list) and all(s[0] == 200 for s in served), f"assets answer 200 ({served})")
    check(isinstance(served, list) and [s[1] for s in served] == ["text/html", "text/html", "text/html"],
          "start document and fallbacks typed text/html")

    # A page-to-native round trip through the real IPC.
    answer = driver.invoke("zelquin_log_line", {"line": "e2e round trip"})
    check(answer == {"ok": True, "v": None}, f"zelquin_log_line resolves null ({answer})")
    log = home / "data" / "im.zelquin.desktop" / "profile-e2e" / "events.log"
    # The page logs its own lines there too; ours must be one of them, whole.
    check(log.exists() and "e2e round trip" in log.read_text().splitlines(), "the line landed in the profile's events.log")
    refused = driver.invoke("plugin:window|set_title", {"value": "x"})
    check(refused == {"ok": False, "e": "Command plugin:window|set_title not allowed by ACL"},
          f"ungranted plugin command refused with the plain text ({refused})")

    # Let the page paint its first frames before the picture is taken.
    driver.run_async("""const done = arguments[arguments.length - 1];
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 1000)));""")
    driver.screenshot("e2e-window.png")
    subprocess.run(["scrot", "-o", str(results / "e2e-screen.png")], check=False)
    check((results / "e2e-window.png").stat().st_size > 1000, "screenshot kept as test-results/e2e-window.png")

    # The page's title bar moves the window (drag region), but not from a button inside it; the frameless
    # window still resizes from its edges.
    driver.run_async("""const done = arguments[arguments.length - 1];
        const bar = document.createElement('div');
        bar.setAttribute('data-zelquin-drag-region', '');
        bar.style.cssText = 'position:fixed;top:0;left:0;right:0;height:40px;background:#128c7e';
        const button = document.createElement('button');
        button.textContent = 'button';
        button.style.cssText = 'position:absolute;left:300px;top:5px;width:80px;height:30px';
        bar.appendChild(button);
        document.body.appendChild(bar);
        requestAnimationFrame(() => setTimeout(done, 200));""")
    before = geometry()
    x_window_pointer("drag", before["x"] + 100, before["y"] + 20, 60, 40)
    after = wait_until(geometry, lambda g: (g["x"], g["y"]) != (before["x"], before["y"]), "the window to move",
                       timeout=15)
    check((after["x"] - before["x"], after["y"] - before["y"]) == (60, 40),
          f"dragging the title bar moves the window by the pointer's path ({before['x']},{before['y']} -> "
          f"{after['x']},{after['y']})")
    x_window_pointer("drag", after["x"] + 330, after["y"] + 20, 60, 40)
    still = geometry()
    check((still["x"], still["y"]) == (after["x"], after["y"]), "a button inside the title bar does not drag")
    x_window_pointer("drag", still["x"] + still["width"] - 2, still["y"] + still["height"] - 2, 40, 30)
    resized = wait_until(geometry, lambda g: g["width"] != still["width"], "the window to resize", timeout=15)
    check((resized["width"], resized["height"]) == (1064, 756),
          f"the frameless window resizes from its corner ({resized['width']}x{resized['height']})")

    # Under load the two synthetic clicks can land further apart than the double-click time and count as
    # two single clicks; such a try is repeated (a single click never maximises, so this proves nothing less).
    maximised = None
    for _ in range(3):
        x_window_pointer("click", resized["x"] + 100, resized["y"] + 20, 2)
        try:
            maximised = wait_until(geometry, lambda g: g["width"] == g["screen"][0], "the window to maximise",
                                   timeout=5)
            break
        except RuntimeError:
            pass
    if maximised is None:
        raise RuntimeError("timed out waiting for the window to maximise")
    check(maximised["width"] == maximised["screen"][0], "a double click on the title bar maximises")
    # (A second double click on a maximised window races the window manager's move grab under Xvfb, so the
    # way back is the same toggle asked for directly.)
    driver.run_async("""const done = arguments[arguments.length - 1];
        window.__ZELQUIN_INTERNALS__.invoke('plugin:window|internal_toggle_maximize').then(done, done);""")
    restored = wait_until(geometry, lambda g: g["width"] == 1064, "the window to restore", timeout=15)
    check(restored["width"] == 1064, "the toggle restores it")

    # The unread badge: the count reaches the window title, and the tray's image carries the badge.
    check(driver.invoke("set_unread_badge", {"count": 7}) == {"ok": True, "v": None}, "set_unread_badge resolves null")
    check(wait_for(lambda: x_window("title") == "Zelquin (7)", "the badge title", timeout=15),
          "the count reaches the window title")
    tray_icons = sorted((home / "run" / "im.zelquin.desktop").glob("tray-main-*.png"), key=lambda p: p.stat().st_mtime)
    check(bool(tray_icons), "the tray shows an image with the badge")
    if tray_icons:
        shutil.copy(tray_icons[-1], results / "e2e-tray-badge.png")
    driver.invoke("set_unread_badge", {"count": 0})
    check(wait_for(lambda: x_window("title") == "Zelquin", "the plain title", timeout=15), "a count of 0 restores the title")


    # Close hides the window; two closes in a run show the notice once.
    x_window("close")
    wait_for(lambda: window_shown() is False, "the window to hide")
    check(program.poll() is None, "closing the window does not end the process")
    wait_for(lambda: notifications(records), "the background notice")
    tray_click(records, "打开 Zelquin")
    wait_for(window_shown, "the window to come back from the tray")
    closed = driver.run_async("""const done = arguments[arguments.length - 1];
        window.__ZELQUIN_INTERNALS__.invoke('plugin:window|close').then(() => done('closed'), (e) => done(e));""")
    check(closed == "closed", "the page's close button reaches the close handler")
    wait_for(lambda: window_shown() is False, "the window to hide again")
    time.sleep(1)
    shown = [n for n in notifications(records) if "仍在后台运行" in n]
    check(len(shown) == 1, f"exactly one notification over two closes ({len(shown)})")
    check(shown and shown[0] == "notify\tZelquin\tZelquin 仍在后台运行，点击系统托盘图标即可打开。",
          "the notice's title and text")

    # Page-side scripts: links to the web and mail open in the system's handler, others stay in the page;
    # the page's notifications reach the desktop.
    driver.run_async("""const done = arguments[arguments.length - 1];
        const click = (href, target, init) => {
          const link = document.createElement('a');
          link.href = href;
          if (target) link.target = target;
          document.body.appendChild(link);
          link.dispatchEvent(new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true, button: 0 }, init)));
          link.remove();
        };
        click('https://zelquin.example/a', '_blank');
        click('mailto:someone@zelquin.example', '', { ctrlKey: true });
        click('file:///etc/hostname', '_blank');
        click('https://zelquin.example/alt', '_blank', { altKey: true });
        new Notification('From the page', { body: 'hello' });
        setTimeout(done, 500);""")
    wait_for(lambda: opened.exists() and len(opened.read_text().splitlines()) >= 2, "the system to open the links")
    time.sleep(0.5)
    check(opened.read_text().splitlines() == ["https://zelquin.example/a", "mailto:someone@zelquin.example"],
          f"web and mail links opened by the system, others not ({opened.read_text().splitlines()})")
    wait_for(lambda: "notify\tFrom the page\thello" in notifications(records), "the page's notification")

    # Sign-in by QR against the devserver: the page shows a code, the phone confirms it, the account is kept.
    tray_click(records, "打开 Zelquin")
    wait_for(window_shown, "the window to come back for the sign-in")
    web = Path(__file__).resolve().parents[2] / "web"
    # In a process group of its own: npx starts the server as a grandchild, which must end with the test.
    devserver = start(["npx", "tsx", "devserver/src/main.ts", "--port", "0", "--derived-ports"], cwd=web,
                      stdout=subprocess.PIPE, text=True, env=env, start_new_session=True)
    wait_for(lambda: "devserver listening on" in devserver.stdout.readline(), "the devserver", timeout=60)
    driver.run_async("""const done = arguments[arguments.length - 1];
        localStorage.setItem('zelquin.serverConfig', JSON.stringify({ serverIP: '127.0.0.1',
          authUrl: 'http://127.0.0.1:10008', imApiUrl: 'http://127.0.0.1:10002', imWsUrl: 'ws://127.0.0.1:10001',
          logLevel: 5, version: 4 }));
        done(true);
        setTimeout(() => location.reload(), 0);""")

    def pending_login():
        try:
            with urllib.request.urlopen("http://127.0.0.1:10008/phone", timeout=15) as answer:
                found = re.findall(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", answer.read().decode())
                return found[-1] if found else None
        except OSError:
            return None

    def stored_accounts():
        kept = driver.run_async("""const done = arguments[arguments.length - 1];
            done([localStorage.getItem('zelquin.accounts'), localStorage.getItem('zelquin.accounts.active')]);""")
        return {"accounts": json.loads(kept[0]) if kept[0] else [], "activeUserID": kept[1] or ""}

    def signed_in_as(user_id):
        stored = stored_accounts()
        return stored if stored.get("activeUserID") == user_id and any(
            a.get("userID") == user_id and a.get("imToken") for a in stored.get("accounts", [])) else None

    def sign_in_by_qr(user_id, what):
        """Waits for the page's QR code to reach the phone page, confirms it as this user."""
        uuid = wait_for(pending_login, f"the page's QR login ({what}) to reach the devserver", timeout=30)
        time.sleep(1)  # the code is on screen
        driver.screenshot(f"e2e-qr-{user_id}.png")
        confirm = urllib.request.Request("http://127.0.0.1:10008/phone/confirm", method="POST",
                                         data=json.dumps({"uuid": uuid, "userID": user_id}).encode(),
                                         headers={"content-type": "application/json"})
        with urllib.request.urlopen(confirm, timeout=15) as answer:
            check(json.load(answer) == {"confirmed": True}, f"the phone confirms the desktop login of {user_id}")

    sign_in_by_qr("1002", "first account")
    accounts = wait_for(lambda: signed_in_as("1002"), "the account in storage", timeout=30)
    check(any(a.get("userID") == "1002" for a in accounts["accounts"]), "the signed-in account is kept in the page's storage")
    driver.screenshot("e2e-signed-in.png")

    # From here the test reaches the page's own session and IM client wrapper (installed under WebDriver).
    def page(expression):
        answer = driver.run_async("""const done = arguments[arguments.length - 1];
            const page = window.__zelquinAutomation;
            Promise.resolve().then(() => %s).then(
              (value) => done({ ok: true, value: value === undefined ? null : value }),
              (error) => done({ ok: false, error: (error && (error.errMsg || error.message)) || JSON.stringify(error) }));"""
                                 % expression)
        if not answer["ok"]:
            raise RuntimeError(f"{expression}: {answer['error']}")
        return answer["value"]

    def control(path, body=None):
        request = urllib.request.Request("http://127.0.0.1:10002/devserver/im/" + path,
                                         data=None if body is None else json.dumps(body).encode(),
                                         method="GET" if body is None else "POST",
                                         headers={"content-type": "application/json"})
        with urllib.request.urlopen(request, timeout=15) as answer:
            return json.load(answer)

    def connected_users():
        return sorted(c["userID"] for c in control("stats")["connections"])

    def conversations():
        listed = page("page.client.getConversationListSplit({ offset: 0, count: 100 }).then((r) => r.data)")
        return {c["conversationID"]: c for c in listed}

    def texts(conversation_id):
        found = page("page.client.getAdvancedHistoryMessageList({ conversationID: %s, count: 50 }).then((r) => r.data)"
                     % json.dumps(conversation_id))
        return [m.get("textElem", {}).get("content") for m in found.get("messageList", [])]

    def send_as(sender, receiver, text):
        """A second client of the devserver sends a text message (the IM server stores and pushes it)."""
        control("push", {"msg": {"sendID": sender, "recvID": receiver, "sessionType": 1, "contentType": 101,
                                 "senderPlatformID": 1, "content": json.dumps({"content": text})}})

    def session_user():
        return page("page.session.signedInUserID()")

    def settled_as(user_id):
        return session_user() == user_id and connected_users() == [user_id]

    # The IM core connects over the WebSocket of the devserver's IM gateway, syncs, and the chat route shows.
    wait_for(lambda: settled_as("1002"), "the IM core of 1002 to connect to the gateway", timeout=30)
    check(connected_users() == ["1002"], "the IM core holds one WebSocket to the IM gateway, as 1002")
    route = wait_until(lambda: driver.run_async("arguments[arguments.length - 1](location.hash);"),
                       lambda h: h == "#/chat", "the chat route", timeout=30)
    check(route == "#/chat", "the chat route shows after the sign-in")
    check(page("page.client.getLoginStatus().then((r) => r.data)") == 3, "the IM core reports logged in")
    shipped = (web / "dist" / "imcore.js.version").read_text()
    fingerprint = re.search(r"^fingerprint ([0-9a-f]{16})$", shipped, re.M).group(1)
    check(page("window.imcoreFingerprint") == fingerprint, f"the page runs the shipped core ({fingerprint})")
    time.sleep(0.5)
    driver.screenshot("e2e-chat.png")

    # A message from a second client arrives, is stored in the page's database and counted unread.
    send_as("1001", "1002", "hello Ben, from Ada")
    wait_for(lambda: "hello Ben, from Ada" in texts("si_1001_1002"), "Ada's message in Ben's database", timeout=20)
    # (The message rows are stored before their conversation is updated.)
    ben_chat = wait_for(lambda: conversations().get("si_1001_1002"), "the conversation with Ada", timeout=10)
    check(ben_chat.get("unreadCount") == 1 and ben_chat.get("showName") == "Ada",
          f"the conversation with Ada counts it unread ({ben_chat.get('unreadCount')}, {ben_chat.get('showName')})")
    check(page("page.client.getTotalUnreadMsgCount().then((r) => r.data)") == 1, "the total unread count is 1")

    # A second account by QR: the page logs the core out of Ben and in as 李雷 (1003), with its own data.
    driver.run_async("""const done = arguments[arguments.length - 1];
        location.hash = '#/login?add=1';
        setTimeout(done, 300);""")
    sign_in_by_qr("1003", "second account")
    wait_for(lambda: signed_in_as("1003"), "the second account to become the active one", timeout=30)
    wait_for(lambda: settled_as("1003"), "the IM core of 1003 to connect", timeout=30)
    send_as("1001", "1003", "hello 李雷, from Ada")
    wait_for(lambda: "hello 李雷, from Ada" in texts("si_1001_1003"), "Ada's message in 李雷's database", timeout=20)
    lilei = wait_until(conversations, lambda listed: "si_1001_1003" in listed, "李雷's conversation with Ada",
                       timeout=10)
    check(list(lilei) == ["si_1001_1003"], f"李雷 sees only his own conversation ({list(lilei)})")
    check(len(stored_accounts()["accounts"]) == 2, "both accounts are kept")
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
    wait_for(lambda: settled_as("1002"), "the IM core of 1002 to connect again", timeout=30)
    ben = wait_until(conversations, lambda listed: listed.get("si_1001_1002", {}).get("unreadCount") == 4,
                     "Ben's unread count after the sync", timeout=20)
    check(list(ben) == ["si_1001_1002"], f"Ben sees only his own conversation again ({list(ben)})")
    check(page("page.client.getTotalUnreadMsgCount().then((r) => r.data)") == 4,
          "the messages that came while away count unread, fetched or not")
    history = texts("si_1001_1002")
    check(history == ["hello Ben, from Ada", "while away 1", "while away 2", "while away 3"],
          f"Ben's stored message is still there and the history fills the gap ({history})")

    # Signing Ben out leaves 李雷 signed in; signing him out too leaves no account and no connection.
    after = page("page.session.signOut()")
    check(after.get("ok") is True and after.get("value", {}).get("userID") == "1003",
          f"signing out of 1002 switches to the remaining account ({after.get('value', {}).get('userID')})")
    wait_for(lambda: settled_as("1003"), "the IM core of 1003 after the sign-out", timeout=30)
    check([a["userID"] for a in stored_accounts()["accounts"]] == ["1003"], "the signed-out account is removed")
    last = page("page.session.signOut()")
    check(last == {"ok": True, "value": None}, f"signing out of the last account leaves none ({last})")
    wait_for(lambda: connected_users() == [], "the IM core to drop its connection", timeout=15)
    check(stored_accounts()["accounts"] == [], "no account is kept after the last sign-out")

    # "退出" in the tray menu ends the process with 0, window hidden or not.
    tray_click(records, "退出")
    code = program.wait(timeout=20)
    check(code == 0, f"the tray's quit ends the process with 0 (got {code})")

    # The update: a local HTTPS server (certificate made by openssl) offers 0.2.27, signed with a key made by
    # minisign; the "new release" is a script that records the arguments it was started with.
    update = home / "update"
    (update / "www" / "app").mkdir(parents=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", "server.key", "-out", "server.crt"], cwd=update, check=True, capture_output=True)
    subprocess.run(["minisign", "-G", "-W", "-p", "key.pub", "-s", "key.sec"], cwd=update, check=True,
                   capture_output=True)
    marker = update / "restarted-with.txt"
    release = f'#!/bin/sh\nprintf "%s\\n" "$@" > "{marker}"\n'
    (update / "www" / "zelquin").write_text(release)
    subprocess.run(["minisign", "-S", "-s", "key.sec", "-m", "www/zelquin", "-x", "zelquin.minisig",
                    "-t", "version:0.2.27"], cwd=update, check=True, capture_output=True)
    server_script = Path(__file__).resolve().parents[2] / "native" / "shell" / "tests" / "https_server.py"
    server = start(["python3", str(server_script), str(update / "www"), str(update / "server.crt"),
                    str(update / "server.key")], stdout=subprocess.PIPE, text=True)
    origin = "https://127.0.0.1:" + server.stdout.readline().split()[-1]
    (update / "www" / "app" / "latest.json").write_text(json.dumps({
        "version": "0.2.27", "notes": "The end-to-end release.",
        "platforms": {"linux-x86_64": {"url": origin + "/zelquin", "signature": base64.b64encode(
            (update / "zelquin.minisig").read_bytes()).decode()}}}))

    installed = home / "installed" / "zelquin"
    installed.parent.mkdir()
    shutil.copy2(options.updatable_program, installed)
    inspector = free_port()
    update_env = dict(env, WEBKIT_INSPECTOR_SERVER=f"127.0.0.1:{inspector}",
                      ZELQUIN_E2E_UPDATE_ENDPOINT=origin + "/app/latest.json",
                      ZELQUIN_E2E_UPDATE_PUBKEY=base64.b64encode((update / "key.pub").read_bytes()).decode(),
                      ZELQUIN_E2E_UPDATE_CA=str(update / "server.crt"))
    arguments = ["--automation", "an argument with spaces"]
    updatable = start([str(installed), *arguments], env=update_env)
    wait_for(window_shown, "the updatable program's window")
    driver = attach_driver(inspector, "WebKitWebDriver for the updatable program")

    # The page's first automatic check comes 8 seconds after start and offers the release.
    def offer():
        return driver.run_async("""const done = arguments[arguments.length - 1];
            const button = document.querySelector('.update-buttons button.primary');
            done(button ? document.querySelector('.update-buttons').parentElement.textContent : null);""")
    offered = wait_for(offer, "the update dialog", timeout=40)
    check("0.2.27" in offered and "The end-to-end release." in offered, f"the dialog offers 0.2.27 ({offered})")
    driver.screenshot("e2e-update-offer.png")
    driver.run_async("""const done = arguments[arguments.length - 1];
        document.querySelector('.update-buttons button.primary').click();
        done(true);""")
    code = updatable.wait(timeout=60)
    check(code == 0, f"the program restarted as the new release, which ended with 0 (got {code})")
    check(installed.read_text() == release, "the installed program is the signed release")
    check(marker.exists() and marker.read_text().splitlines() == arguments,
          f"the restart kept the arguments ({marker.read_text().splitlines() if marker.exists() else None})")
except Exception as error:  # a step that cannot go on is one failure, reported as such
    check(False, f"{type(error).__name__}: {error}")
finally:
    events = home / "data" / "im.zelquin.desktop" / "profile-e2e" / "events.log"
    if events.exists():
        shutil.copy(events, results / "e2e-events.log")
    for child in reversed(children):
        if child.poll() is None:
            child.terminate()
        if child.args[0] == "npx":
            try:
                os.killpg(child.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                child.wait(timeout=15)
            except subprocess.TimeoutExpired:
                child.kill()
    shutil.rmtree(home, ignore_errors=True)

print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)
